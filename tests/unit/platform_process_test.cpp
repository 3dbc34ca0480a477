#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/log_file.hpp"
#include "process_holdings.hpp"
#include "task_scope.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Where the children these tests start are reaped: never closed, so each reaper waits for its child.
TaskScope& tasks() {
    static TaskScope scope;
    return scope;
}

Result<std::string> run(const std::string& program, std::vector<std::string> args,
                        std::vector<std::string> env_defaults = {}) {
    asio::io_context io;
    std::optional<Result<std::string>> result;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            platform::RunOutcome run =
                co_await platform::run_and_collect(program, std::move(args), std::move(env_defaults));
            result.emplace(std::move(run.output));
        },
        asio::detached);
    io.run();
    return std::move(*result);
}

Result<std::string> shell(const std::string& script) {
    return run("/bin/sh", {"-c", script});
}

std::string message_of(const Result<std::string>& result) {
    return result.ok() ? "success: " + result.value() : result.error().message;
}

std::string read_text(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Descriptors open in a child, as its own listing of /proc/self/fd shows them (ls adds one for
// the directory it reads).
std::set<std::string> listed_descriptors(const std::string& listing) {
    std::set<std::string> descriptors;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) descriptors.insert(line);
    return descriptors;
}

// Descriptors of ours without close-on-exec, as a careless library would leave them.
struct PlatformProcessInheritable : ::testing::Test {
    void SetUp() override {
        for (int& fd : fds) {
            fd = ::open("/dev/null", O_RDONLY);
            ASSERT_GE(fd, 0);
        }
    }
    void TearDown() override {
        for (int fd : fds) ::close(fd);
    }
    int fds[3] = {-1, -1, -1};
};

TEST(PlatformProcess, CollectsLargeOutputWhole) {
    const Result<std::string> result = shell("yes 0123456789 | head -c 5000000");
    ASSERT_TRUE(result.ok()) << result.error().message;
    ASSERT_EQ(result.value().size(), 5000000u);
    std::string expected;
    while (expected.size() < 5000000) expected += "0123456789\n";
    expected.resize(5000000);
    EXPECT_TRUE(result.value() == expected) << "output differs from the pattern";
}

TEST(PlatformProcess, StandardInputIsEmptyAndStandardErrorDiscarded) {
    const Result<std::string> result = shell("cat; echo done; echo noise >&2");
    EXPECT_EQ(message_of(result), "success: done\n");
}

// The bytes 0 to 255 over and over, `size` of them.
std::string every_byte(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + i / 256);
    return bytes;
}

// `program` run with `args`, `limits` and `input` on its standard input.
platform::RunOutcome run_with(const std::string& program, std::vector<std::string> args,
                              std::optional<std::string> input, platform::RunLimits limits = {}) {
    asio::io_context io;
    std::optional<platform::RunOutcome> outcome;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            outcome.emplace(
                co_await platform::run_and_collect(program, std::move(args), {}, limits, std::move(input)));
        },
        asio::detached);
    io.run();
    return std::move(*outcome);
}

// `script` run by the shell with `input` on its standard input.
platform::RunOutcome shell_with_input(const std::string& script, std::optional<std::string> input,
                                      platform::RunLimits limits = {}) {
    return run_with("/bin/sh", {"-c", script}, std::move(input), limits);
}

// SIGPIPE ignored, as the server has it, for the life of the object.
class BrokenPipeIgnored {
public:
    BrokenPipeIgnored() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, &previous_);
    }
    ~BrokenPipeIgnored() { ::sigaction(SIGPIPE, &previous_, nullptr); }

private:
    struct sigaction previous_ {};
};

TEST(PlatformProcess, StandardInputGetsItsBytesWhileTheOutputIsRead) {
    // 5 MB each way through cat, which writes as it reads: were the input written whole before
    // the output is read, both sides would wait on a full pipe for ever.
    const std::string bytes = every_byte(5'000'000);
    const Result<std::string> echoed = shell_with_input("cat", bytes).output;
    ASSERT_TRUE(echoed.ok()) << echoed.error().message;
    EXPECT_TRUE(echoed.value() == bytes) << "the output differs from the input";
    // A child that writes more than a pipe holds before it reads anything.
    const Result<std::string> late =
        shell_with_input("head -c 1000000 /dev/zero; wc -c | tr -d ' '", every_byte(3'000'000)).output;
    ASSERT_TRUE(late.ok()) << late.error().message;
    EXPECT_EQ(late.value().size(), 1'000'000u + 8u);
    EXPECT_EQ(late.value().substr(1'000'000), "3000000\n");
    // Empty input is an input that ends at once.
    EXPECT_EQ(message_of(shell_with_input("cat; echo done", std::string()).output), "success: done\n");
}

TEST(PlatformProcess, AChildThatStopsReadingItsInputIsNoFailure) {
    BrokenPipeIgnored ignored;
    const std::string bytes = every_byte(5'000'000);
    const struct {
        const char* script;
        std::string outcome;
    } cases[] = {
        {"exit 0", "success: "},
        {"head -c 10 | od -An -tu1 | tr -s ' '", "success:  0 131 6 137 12 143 18 149 24 155\n"},
        {"exec 0<&-; sleep 0.2; echo done", "success: done\n"},
        {"exit 3", "exit status 3"},
    };
    for (const auto& c : cases) {
        const platform::RunOutcome run = shell_with_input(c.script, bytes);
        EXPECT_EQ(message_of(run.output), c.outcome) << c.script;
        EXPECT_EQ(run.end, platform::RunEnd::exited) << c.script;
    }

    // One that neither reads nor ends is killed at its time-out, input pending or not.
    const platform::RunOutcome stuck =
        shell_with_input("sleep 30", bytes, {std::chrono::milliseconds(300), 0, nullptr});
    EXPECT_EQ(message_of(stuck.output), "signal: killed");
    EXPECT_EQ(stuck.end, platform::RunEnd::timed_out);
}

// Whether the process `pid` has stopped running (gone, or a zombie not reaped yet), waiting up to
// a second for it; one that still runs is killed.
bool stops_running(pid_t pid) {
    std::string state;
    for (int i = 0; i < 100; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        state = line.empty() ? "gone" : line.substr(line.rfind(')') + 2, 1);
        if (state == "gone" || state == "Z") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    return false;
}

// A run that times out ends with all it started: the whole process group is killed.
TEST(PlatformProcess, ATimedOutRunEndsWithWhatItStarted) {
    const fs::path record = fs::temp_directory_path() / ("velk-grandchild-" + std::to_string(::getpid()));
    const platform::RunLimits limits{.timeout = std::chrono::milliseconds(300)};
    // The grandchild holds none of the run's pipes: only the kill can end it with the run.
    const platform::RunOutcome run =
        shell_with_input("sleep 30 </dev/null >/dev/null 2>&1 & echo $! > '" + record.string() + "'; wait",
                         std::nullopt, limits);
    EXPECT_EQ(run.end, platform::RunEnd::timed_out);
    std::ifstream in(record);
    pid_t grandchild = 0;
    ASSERT_TRUE(in >> grandchild);
    fs::remove(record);
    EXPECT_TRUE(stops_running(grandchild)) << "the grandchild still runs";
}

TEST(PlatformProcess, FailureTexts) {
    // The server ignores SIGPIPE and may block signals; its children must not inherit either.
    struct sigaction ignore {
    }, previous_action{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous_action), 0);
    sigset_t blocked, previous_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask), 0);

    const struct {
        const char* script;
        const char* error;
    } cases[] = {
        {"exit 3", "exit status 3"},
        {"exit 255", "exit status 255"},
        {"echo partial; exit 1", "exit status 1"},
        {"kill -KILL $$", "signal: killed"},
        {"kill -TERM $$", "signal: terminated"},
        {"kill -PIPE $$", "signal: broken pipe"},
        {"kill -SEGV $$", "signal: segmentation fault"},
        {"kill -HUP $$", "signal: hangup"},
        {"kill -INT $$", "signal: interrupt"},
        {"kill -RTMIN $$", "signal: signal 34"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of(shell(c.script)), c.error) << c.script;
    }

    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    ::sigaction(SIGPIPE, &previous_action, nullptr);
}

TEST(PlatformProcess, LaunchFailureTexts) {
    const fs::path plain = fs::temp_directory_path() / ("velk-plain-" + std::to_string(::getpid()));
    std::ofstream(plain) << "#!/bin/sh\n";
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    // Executable, but neither a program nor a script the system can start.
    const fs::path text = fs::temp_directory_path() / ("velk-text-" + std::to_string(::getpid()));
    std::ofstream(text) << "echo no interpreter line\n";
    fs::permissions(text, fs::perms::owner_all);

    const std::string missing = "/nonexistent/velk-program";
    const std::string directory = fs::temp_directory_path().string();
    const struct {
        std::string program;
        std::string error;
    } cases[] = {
        {missing, "fork/exec " + missing + ": no such file or directory"},
        {directory, "fork/exec " + directory + ": permission denied"},
        {plain.string(), "fork/exec " + plain.string() + ": permission denied"},
        {text.string(), "fork/exec " + text.string() + ": exec format error"},
    };
    asio::io_context io;
    for (const auto& c : cases) {
        EXPECT_EQ(message_of(run(c.program, {})), c.error) << c.program;
        bool ended = false;
        const Status detached = platform::start_detached(io.get_executor(), tasks(), c.program, {},
                                                         [&ended](const std::string&) { ended = true; });
        ASSERT_FALSE(detached.ok()) << c.program;
        EXPECT_EQ(detached.error().message, c.error) << c.program;
        io.run();
        io.restart();
        EXPECT_FALSE(ended) << "a program that never started cannot end: " << c.program;
        const Result<platform::PipedChild> piped =
            platform::start_piped(io.get_executor(), tasks(), c.program, {});
        EXPECT_EQ(piped.ok() ? "started" : piped.error().message, c.error) << c.program;
    }
    EXPECT_EQ(e2e::child_pids(::getpid()).size(), 0u) << "the children that failed were reaped";
    fs::remove(plain);
    fs::remove(text);
}

TEST(PlatformProcess, EnvironmentDefaultsOnlyFillUnsetNames) {
    ::setenv("VELK_TEST_SET", "outer", 1);
    ::setenv("VELK_TEST_EMPTY", "", 1);
    ::unsetenv("VELK_TEST_UNSET");
    const Result<std::string> result =
        run("/bin/sh", {"-c", "echo \"[$VELK_TEST_SET][$VELK_TEST_EMPTY][$VELK_TEST_UNSET]\""},
            {"VELK_TEST_SET=inner", "VELK_TEST_EMPTY=filled", "VELK_TEST_UNSET=added"});
    EXPECT_EQ(message_of(result), "success: [outer][][added]\n");
    EXPECT_EQ(std::getenv("VELK_TEST_UNSET"), nullptr) << "our own environment must not change";
    ::unsetenv("VELK_TEST_SET");
    ::unsetenv("VELK_TEST_EMPTY");
}

TEST(PlatformProcess, ArgumentsReachTheChildUnsplit) {
    const Result<std::string> result =
        run("/bin/sh", {"-c", "printf '<%s>' \"$0\" \"$@\"", "zero", "a b", "", "$HOME", "'q'"});
    EXPECT_EQ(message_of(result), "success: <zero><a b><><$HOME><'q'>");
}

TEST_F(PlatformProcessInheritable, RunChildSeesOnlyStandardStreams) {
    const Result<std::string> result = run("/bin/ls", {"/proc/self/fd"});
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(listed_descriptors(result.value()), (std::set<std::string>{"0", "1", "2", "3"}));
}

TEST_F(PlatformProcessInheritable, DetachedChildSeesOnlyStandardStreamsInItsOwnSession) {
    const fs::path out = fs::temp_directory_path() / ("velk-detached-" + std::to_string(::getpid()));
    const std::string script = "ls /proc/self/fd > '" + out.string() +
                               ".tmp'; read -r stat < /proc/self/stat; echo \"$stat\" >> '" + out.string() +
                               ".tmp'; mv '" + out.string() + ".tmp' '" + out.string() + "'";
    asio::io_context io;
    ASSERT_TRUE(platform::start_detached(io.get_executor(), tasks(), "/bin/sh", {"-c", script}).ok());
    io.run();  // returns once the child has been reaped
    ASSERT_TRUE(fs::exists(out));

    std::ifstream file(out);
    std::set<std::string> descriptors;
    std::string line, stat;
    while (std::getline(file, line)) {
        if (line.find('(') != std::string::npos)
            stat = line;
        else
            descriptors.insert(line);
    }
    fs::remove(out);
    // ls lists its own directory descriptor; the shell's redirection is descriptor 1.
    EXPECT_EQ(descriptors, (std::set<std::string>{"0", "1", "2", "3"}));
    // Fields after "(comm)": state, parent, process group, session.
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string state;
    pid_t parent = 0, group = 0, session = 0;
    fields >> state >> parent >> group >> session;
    EXPECT_NE(session, ::getsid(0));
    EXPECT_EQ(e2e::zombie_children(::getpid()), 0);
}

TEST(PlatformProcess, DetachedChildrenAreReapedAndReportTheirEnd) {
    constexpr int children = 20;
    asio::io_context io;
    int ends = 0;
    int ends_before_reaping = 0;
    for (int i = 0; i < children; ++i) {
        // Each end is reported once its child is reaped: then at most the others remain.
        const auto on_end = [&](const std::string&) {
            ++ends;
            if (static_cast<int>(e2e::child_pids(::getpid()).size()) > children - ends) ++ends_before_reaping;
        };
        ASSERT_TRUE(
            platform::start_detached(io.get_executor(), tasks(), "/bin/sh", {"-c", "sleep 0.1"}, on_end)
                .ok());
    }
    io.run();
    EXPECT_EQ(ends, children);
    EXPECT_EQ(ends_before_reaping, 0);
    EXPECT_EQ(e2e::zombie_children(::getpid()), 0);
}

// A started program given a log file writes both its standard output and error there (through a
// descriptor of its own: nothing else of ours reaches it), and its end is told as a log says it.
TEST_F(PlatformProcessInheritable, DetachedChildWritesToItsLogAndItsEndIsTold) {
    const fs::path dir = fs::temp_directory_path() / ("velk-detached-log-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    const struct {
        std::string script;
        std::string logged;
        std::string end;
    } cases[] = {
        {"echo out; echo err >&2; exit 3", "out\nerr\n", "exited with status 3"},
        {"ls /proc/self/fd; exit 0", "0\n1\n2\n3\n", "exited with status 0"},
        {"echo out; kill -KILL $$", "out\n", "was killed by signal 9 (killed)"},
    };
    for (const auto& c : cases) {
        fs::remove(dir / "program.log");
        Result<platform::LogFile> log = platform::open_log_for_append(dir.string(), "program.log");
        ASSERT_TRUE(log.ok()) << log.error().message;
        asio::io_context io;
        std::optional<std::string> end;
        ASSERT_TRUE(platform::start_detached(
                        io.get_executor(), tasks(), "/bin/sh", {"-c", c.script},
                        [&end](const std::string& how) { end = how; }, {}, &log.value())
                        .ok());
        io.run();  // returns once the child has been reaped
        EXPECT_EQ(end, c.end) << c.script;
        EXPECT_EQ(read_text(dir / "program.log"), c.logged) << c.script;
    }
    fs::remove_all(dir);
}

// A started program (a model service that others use too) runs on after the service stops: the
// stop closes the scope, whose reaper of it ends its wait then, without calling its end.
TEST(PlatformProcess, ADetachedChildRunsOnWhenItsScopeCloses) {
    TaskScope scope;  // (first: it outlives the tasks the I/O context drops)
    asio::io_context io;
    bool ended = false;
    const fs::path out = fs::temp_directory_path() / ("velk-runs-on-" + std::to_string(::getpid()));
    const std::string script = "echo $$ > '" + out.string() + ".tmp'; mv '" + out.string() + ".tmp' '" +
                               out.string() + "'; exec sleep 20";
    ASSERT_TRUE(platform::start_detached(io.get_executor(), scope, "/bin/sh", {"-c", script},
                                         [&](const std::string&) { ended = true; })
                    .ok());
    EXPECT_EQ(scope.running(), 1u);
    for (int i = 0; i < 500 && !fs::exists(out); ++i) io.run_for(std::chrono::milliseconds(10));
    std::ifstream pid_file(out);
    pid_t child = 0;
    ASSERT_TRUE(pid_file >> child);
    fs::remove(out);
    std::optional<bool> closed;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { closed = co_await scope.close(std::chrono::seconds(5)); },
        asio::detached);
    const auto began = std::chrono::steady_clock::now();
    io.run();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
    EXPECT_EQ(closed, true) << "the reaper ended with the scope";
    EXPECT_FALSE(ended) << "the program has not ended";
    EXPECT_EQ(::kill(child, 0), 0) << "the program runs on";
    ::kill(child, SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
}

TEST(PlatformProcess, ManyRunsLeaveNoDescriptorOrZombie) {
    const int baseline = e2e::descriptor_count(::getpid());
    int succeeded = 0;
    {
        asio::io_context io;  // its own descriptors are gone again once it is
        for (int i = 0; i < 300; ++i) {
            asio::co_spawn(
                io,
                [&succeeded]() -> asio::awaitable<void> {
                    std::vector<std::string> args{"x"};
                    const platform::RunOutcome run = co_await platform::run_and_collect("/bin/echo", args);
                    if (run.output.ok() && run.output.value() == "x\n") ++succeeded;
                },
                asio::detached);
            if (i % 30 == 29) io.run(), io.restart();
        }
        io.run();
    }
    EXPECT_EQ(succeeded, 300);
    EXPECT_EQ(e2e::descriptor_count(::getpid()), baseline);
    EXPECT_EQ(e2e::zombie_children(::getpid()), 0);
}

TEST(PlatformProcess, ChildrenRunConcurrentlyOnOneContext) {
    // Each child marks that it has started, then waits for a release that comes only once all ten
    // have started.
    std::string pattern = (fs::temp_directory_path() / "velk-together-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    const std::string hold =
        "touch \"$1/started-$$\"; i=0; "
        "until [ -e \"$1/release\" ] || [ $i -ge 6000 ]; do sleep 0.01; i=$((i + 1)); done";
    asio::io_context io;
    int finished = 0;
    for (int i = 0; i < 10; ++i) {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                std::vector<std::string> args{"-c", hold, "sh", dir.string()};
                const platform::RunOutcome run = co_await platform::run_and_collect("/bin/sh", args);
                if (run.output.ok()) ++finished;
            },
            asio::detached);
    }
    std::thread runner([&io] { io.run(); });
    const auto started = [&] { return std::distance(fs::directory_iterator(dir), fs::directory_iterator()); };
    bool together = false;
    for (int i = 0; i < 3000 && !(together = started() == 10); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto seen = started();
    std::ofstream(dir / "release").put('\n');
    runner.join();
    fs::remove_all(dir);
    EXPECT_TRUE(together) << "only " << seen << " of the 10 children were under way at once";
    EXPECT_EQ(finished, 10);
}

// With our own standard streams closed, the pipes of a run are among descriptors 0 to 2: each
// must still reach the right stream of the child, and none of them its standard error.
TEST(PlatformProcess, OurStandardStreamsClosed) {
    asio::io_context io;
    // An I/O object makes the context's own descriptors now, so that the pipes get 0 to 2.
    asio::steady_timer first(io);
    std::optional<platform::RunOutcome> outcome;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            int saved[3];
            for (int fd = 0; fd < 3; ++fd) {
                saved[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
                ::close(fd);
            }
            std::vector<std::string> args{"-c", "cat; echo error >&2"};
            outcome.emplace(co_await platform::run_and_collect("/bin/sh", args, {}, {}, std::string("abc")));
            for (int fd = 0; fd < 3; ++fd) {
                ::dup2(saved[fd], fd);
                ::close(saved[fd]);
            }
        },
        asio::detached);
    io.run();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(message_of(outcome->output), "success: abc");
}

const std::string process_child = VELK_PROCESS_CHILD;

std::string status_text(const Status& status) {
    return status.ok() ? "success" : status.error().message;
}

// Runs `body` on an I/O context of its own until it and the work it left behind are done; a
// fault that escapes it fails the test.
void run_coroutine(const std::function<asio::awaitable<void>(asio::any_io_executor)>& body) {
    asio::io_context io;
    asio::co_spawn(io, body(io.get_executor()), [](const std::exception_ptr& e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
}

// What `child` writes up to a line feed, or until its output ends; "error: " and the text of a
// failure.
asio::awaitable<std::string> read_line(platform::PipedChild& child) {
    std::string line;
    char room[4096];
    while (line.empty() || line.back() != '\n') {
        const Result<std::size_t> got = co_await child.read_some(room);
        if (!got.ok()) co_return "error: " + got.error().message;
        if (got.value() == 0) break;
        line.append(room, got.value());
    }
    co_return line;
}

// `size` bytes of what `child` writes, fewer if its output ends first.
asio::awaitable<std::string> read_bytes(platform::PipedChild& child, std::size_t size) {
    std::string bytes(size, '\0');
    std::size_t have = 0;
    while (have < size) {
        const Result<std::size_t> got = co_await child.read_some(std::span(bytes).subspan(have));
        if (!got.ok() || got.value() == 0) break;
        have += got.value();
    }
    bytes.resize(have);
    co_return bytes;
}

asio::awaitable<std::string> exchange(platform::PipedChild& child, std::string request) {
    const Status written = co_await child.write(request);
    if (!written.ok()) co_return "error: " + written.error().message;
    co_return co_await read_line(child);
}

// The cap is in place before the child runs its first instruction of its own: the child maps
// more than the cap at once. A cap set after the program has begun lets some runs of many through.
TEST(PlatformProcess, TheMemoryCapIsInPlaceBeforeTheProgramRuns) {
    constexpr std::uint64_t cap = 256u << 20;
    const std::string over_cap = std::to_string(std::uint64_t{1} << 30);
    const std::string refused = "refused " + std::to_string(cap) + "\n";
    int through = 0;
    std::string seen;
    for (int i = 0; i < 200; ++i) {
        const platform::RunOutcome run =
            run_with(process_child, {"cap", over_cap}, std::nullopt, {.memory_bytes = cap});
        if (message_of(run.output) != "success: " + refused) ++through, seen = message_of(run.output);
    }
    EXPECT_EQ(through, 0) << "collected runs let through, e.g.: " << seen;
    run_coroutine([&](asio::any_io_executor executor) -> asio::awaitable<void> {
        for (int i = 0; i < 200; ++i) {
            Result<platform::PipedChild> child =
                platform::start_piped(executor, tasks(), process_child, {"cap", over_cap}, {}, cap);
            std::string said = child.ok() ? std::string() : child.error().message;
            if (child.ok()) said = co_await read_line(child.value());
            if (said != refused) ++through, seen = said;
        }
    });
    EXPECT_EQ(through, 0) << "piped children let through, e.g.: " << seen;

    // Uncapped, the same child maps as much; a shell tells the cap in KiB.
    EXPECT_TRUE(message_of(run_with(process_child, {"cap", over_cap}, std::nullopt).output)
                    .starts_with("success: mapped"));
    EXPECT_EQ(message_of(shell_with_input("ulimit -v", std::nullopt, {.memory_bytes = cap}).output),
              "success: 262144\n");
}

std::uint64_t mapped_bytes_of_this_process() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
    }
    return 0;
}

// Lowers this process's hard limit of address space for good, starts a child with a cap far
// above it, and ends with 0 when the child got that limit instead.
[[noreturn]] void cap_a_child_above_our_hard_limit() {
    // Room for what this process has mapped already (a sanitizer's reservations included).
    const rlim_t hard = mapped_bytes_of_this_process() + (std::uint64_t{1} << 30);
    const rlimit limit{hard, hard};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
    const platform::RunOutcome run =
        run_with(process_child, {"cap", "1024"}, std::nullopt, {.memory_bytes = std::uint64_t{1} << 62});
    const std::string expected = "success: mapped " + std::to_string(hard) + "\n";
    std::fprintf(stderr, "expected [%s], got [%s]\n", expected.c_str(), message_of(run.output).c_str());
    std::_Exit(message_of(run.output) == expected ? 0 : 1);
}

// The cap goes no higher than the hard limit the child inherits from us: asking more would fail
// (or, for a privileged process, lift that limit). In a process of its own.
TEST(PlatformProcessDeathTest, TheMemoryCapStaysWithinOurHardLimit) {
    EXPECT_EXIT(cap_a_child_above_our_hard_limit(), ::testing::ExitedWithCode(0), "");
}

// A busy child is killed once it has used the CPU time it was given, long before its time-out;
// the cap is in place before it runs, as a shell tells, and there is none unless asked for.
TEST(PlatformProcess, TheCpuTimeCapEndsABusyChild) {
    const platform::RunOutcome busy =
        shell_with_input("while :; do :; done", std::nullopt,
                         {.timeout = std::chrono::seconds(10), .cpu_time = std::chrono::seconds(1)});
    EXPECT_EQ(message_of(busy.output), "signal: killed");
    EXPECT_EQ(busy.end, platform::RunEnd::exited) << "ended by its time-out, not by the cap";
    EXPECT_EQ(
        message_of(shell_with_input("ulimit -t", std::nullopt, {.cpu_time = std::chrono::seconds(7)}).output),
        "success: 7\n");
    EXPECT_EQ(message_of(shell_with_input("ulimit -t", std::nullopt).output), "success: unlimited\n");
}

// Starts a child of each kind, each of which writes "KIND PID" to `record` and then sleeps, and
// dies by SIGKILL once all three have written.
[[noreturn]] void start_children_and_die(const fs::path& record) {
    asio::io_context io;
    const std::string script = "echo \"$0 $$\" >> '" + record.string() + "'; exec sleep 30";
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            std::vector<std::string> args{"-c", script, "run"};
            co_await platform::run_and_collect("/bin/sh", std::move(args));
        },
        asio::detached);
    Result<platform::PipedChild> piped =
        platform::start_piped(io.get_executor(), tasks(), "/bin/sh", {"-c", script, "piped"});
    const Status detached =
        platform::start_detached(io.get_executor(), tasks(), "/bin/sh", {"-c", script, "detached"});
    if (!piped.ok() || !detached.ok()) std::_Exit(1);
    for (int i = 0; i < 1000; ++i) {
        io.run_for(std::chrono::milliseconds(10));
        std::ifstream lines(record);
        if (std::count(std::istreambuf_iterator<char>(lines), std::istreambuf_iterator<char>(), '\n') == 3)
            break;
    }
    ::kill(::getpid(), SIGKILL);
    std::_Exit(2);
}

// A run's child and a piped child die with the process that started them, even by SIGKILL, which
// leaves it no time to end them; a detached one (a model service started for others too) lives on.
TEST(PlatformProcessDeathTest, ChildrenDieWithUsButADetachedOneLivesOn) {
    const fs::path record = fs::temp_directory_path() / ("velk-orphans-" + std::to_string(::getpid()));
    fs::remove(record);
    EXPECT_EXIT(start_children_and_die(record), ::testing::KilledBySignal(SIGKILL), "");
    std::map<std::string, pid_t> children;
    std::ifstream lines(record);
    std::string kind;
    for (pid_t pid = 0; lines >> kind >> pid;) children[kind] = pid;
    fs::remove(record);
    ASSERT_EQ(children.size(), 3u);
    EXPECT_TRUE(stops_running(children["run"])) << "a run's child outlived its parent";
    EXPECT_TRUE(stops_running(children["piped"])) << "a piped child outlived its parent";
    // Still running a while later (neither gone nor a zombie).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::ifstream stat("/proc/" + std::to_string(children["detached"]) + "/stat");
    std::string line;
    std::getline(stat, line);
    EXPECT_TRUE(!line.empty() && line.substr(line.rfind(')') + 2, 1) != "Z")
        << "the detached child died with its parent";
    ::kill(children["detached"], SIGKILL);
}

// A child that has its process id read and its standard streams looked at from outside.
TEST_F(PlatformProcessInheritable, APipedChildHoldsItsPipesAndNothingElseOfOurs) {
    run_coroutine([&](asio::any_io_executor executor) -> asio::awaitable<void> {
        Result<platform::PipedChild> started =
            platform::start_piped(executor, tasks(), process_child, {"echo"});
        EXPECT_TRUE(started.ok()) << started.error().message;
        if (!started.ok()) co_return;
        platform::PipedChild& child = started.value();
        const std::string pid = co_await exchange(child, "pid\n");
        const fs::path fds = "/proc/" + pid.substr(0, pid.size() - 1) + "/fd";
        std::set<std::string> held;
        for (const auto& entry : fs::directory_iterator(fds))
            held.insert(entry.path().filename().string() + " " +
                        fs::read_symlink(entry.path()).string().substr(0, 5));
        EXPECT_EQ(held, (std::set<std::string>{"0 pipe:", "1 pipe:", "2 /dev/"}));
        EXPECT_EQ(fs::read_symlink(fds / "2"), "/dev/null");
        // It leads a process group of its own. Fields after "(comm)": state, parent, group.
        std::ifstream stat(fds.parent_path() / "stat");
        std::string line;
        std::getline(stat, line);
        std::istringstream fields(line.substr(line.rfind(')') + 1));
        std::string state, parent, group;
        fields >> state >> parent >> group;
        EXPECT_EQ(group + "\n", pid);
        child.close_input();
        EXPECT_EQ(status_text(co_await child.wait()), "success");
    });
}

TEST(PlatformPipedChild, ManyRequestsAndRepliesWithOneChild) {
    run_coroutine([&](asio::any_io_executor executor) -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        Result<platform::PipedChild> started =
            platform::start_piped(executor, tasks(), process_child, {"echo"});
        EXPECT_TRUE(started.ok()) << started.error().message;
        if (!started.ok()) co_return;
        platform::PipedChild& child = started.value();
        const std::string pid = co_await exchange(child, "pid\n");
        for (int i = 0; i < 100; ++i) {
            const std::string request = "request " + std::to_string(i) + "\n";
            EXPECT_EQ(co_await exchange(child, request), request);
        }
        // A request and a reply that each fill a pipe many times: written and read side by side.
        std::string large = every_byte(3'000'000);
        std::replace(large.begin(), large.end(), '\n', ' ');
        large.back() = '\n';
        auto [written, reply] = co_await (child.write(large) && read_bytes(child, large.size()));
        EXPECT_EQ(status_text(written), "success");
        EXPECT_TRUE(reply == large) << "the large reply differs";
        // A read given up for a timer takes nothing away from the next.
        char room[16];
        asio::steady_timer timer(executor, std::chrono::milliseconds(20));
        const auto first = co_await (child.read_some(room) || timer.async_wait(asio::use_awaitable));
        EXPECT_EQ(first.index(), 1u) << "the child wrote unasked";
        EXPECT_EQ(co_await exchange(child, "after a read given up\n"), "after a read given up\n");
        EXPECT_EQ(co_await exchange(child, "pid\n"), pid) << "one child answered all";
        // The end of its input ends it, and its output.
        child.close_input();
        EXPECT_EQ(co_await read_line(child), "");
        EXPECT_EQ(status_text(co_await child.wait()), "success");
        EXPECT_EQ(status_text(co_await child.wait()), "success") << "asked again";
    });
    EXPECT_EQ(e2e::zombie_children(::getpid()), 0);
}

TEST(PlatformPipedChild, AChildThatEndsByItselfTellsHow) {
    BrokenPipeIgnored ignored;
    const struct {
        const char* request;
        const char* outcome;
    } cases[] = {
        {"exit 0\n", "success"},
        {"exit 3\n", "exit status 3"},
        {"signal 15\n", "signal: terminated"},
        {"signal 1\n", "signal: hangup"},
    };
    for (const auto& c : cases) {
        run_coroutine([&](asio::any_io_executor executor) -> asio::awaitable<void> {
            Result<platform::PipedChild> started =
                platform::start_piped(executor, tasks(), process_child, {"echo"});
            EXPECT_TRUE(started.ok()) << started.error().message;
            if (!started.ok()) co_return;
            platform::PipedChild& child = started.value();
            EXPECT_EQ(co_await exchange(child, "ready\n"), "ready\n");
            EXPECT_EQ(co_await exchange(child, c.request), "") << c.request;
            EXPECT_EQ(status_text(co_await child.wait()), c.outcome) << c.request;
            child.kill();  // reaped: nothing is sent any more
            // More than the pipe holds: the write ends once the system lets go of the child's end,
            // which may come a little after its exit.
            const std::string late(1 << 20, 'x');
            EXPECT_EQ(status_text(co_await child.write(late)), "write: broken pipe") << c.request;
        });
    }
}

TEST(PlatformPipedChild, AKillEndsTheChildAndAllItStartedMidExchange) {
    run_coroutine([&](asio::any_io_executor executor) -> asio::awaitable<void> {
        Result<platform::PipedChild> started =
            platform::start_piped(executor, tasks(), process_child, {"echo"});
        EXPECT_TRUE(started.ok()) << started.error().message;
        if (!started.ok()) co_return;
        platform::PipedChild& child = started.value();
        EXPECT_EQ(co_await exchange(child, "before\n"), "before\n");
        // A request it never answers: the reply awaited is cut short by the kill.
        asio::steady_timer timer(executor, std::chrono::milliseconds(200));
        timer.async_wait([&child](boost::system::error_code) { child.kill(); });
        EXPECT_EQ(co_await exchange(child, "hang\n"), "");
        EXPECT_EQ(status_text(co_await child.wait()), "signal: killed");
    });
    // The kill goes to the child's process group: what it started, holding none of its pipes, ends too.
    pid_t grandchild = 0;
    run_coroutine([&](asio::any_io_executor executor) -> asio::awaitable<void> {
        Result<platform::PipedChild> started = platform::start_piped(
            executor, tasks(), "/bin/sh", {"-c", "sleep 30 </dev/null >/dev/null 2>&1 & echo $!; cat"});
        EXPECT_TRUE(started.ok()) << started.error().message;
        if (!started.ok()) co_return;
        platform::PipedChild& child = started.value();
        grandchild = std::stoi(co_await read_line(child));
        EXPECT_EQ(co_await exchange(child, "through cat\n"), "through cat\n");
        child.kill();
        EXPECT_EQ(status_text(co_await child.wait()), "signal: killed");
    });
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(stops_running(grandchild)) << "the grandchild still runs";
}

// Children dropped while they run, one of them with a read under way, are killed and reaped: the
// I/O context has work until the last is reaped, and none is left behind.
TEST(PlatformPipedChild, DroppedChildrenAreKilledAndReaped) {
    std::vector<int> pids;
    std::optional<Result<std::size_t>> cut_read;
    run_coroutine([&](asio::any_io_executor executor) -> asio::awaitable<void> {
        std::vector<platform::PipedChild> children;
        for (int i = 0; i < 10; ++i) {
            Result<platform::PipedChild> started =
                platform::start_piped(executor, tasks(), process_child, {"echo"});
            EXPECT_TRUE(started.ok()) << started.error().message;
            if (!started.ok()) co_return;
            pids.push_back(std::stoi(co_await exchange(started.value(), "pid\n")));
            children.push_back(std::move(started.value()));
        }
        asio::co_spawn(
            executor,
            [&cut_read, &child = children.front()]() -> asio::awaitable<void> {
                char room[16];
                cut_read.emplace(co_await child.read_some(room));
            },
            asio::detached);
        asio::steady_timer timer(executor, std::chrono::milliseconds(50));
        co_await timer.async_wait(asio::use_awaitable);
    });
    ASSERT_TRUE(cut_read.has_value());
    EXPECT_FALSE(cut_read->ok()) << "a read of a dropped child ends";
    EXPECT_EQ(pids.size(), 10u);
    EXPECT_EQ(e2e::child_pids(::getpid()).size(), 0u);
    for (const int pid : pids) EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << pid;
}

TEST(PlatformProcess, ExitStatusText) {
    const struct {
        unsigned long code;
        const char* text;
    } cases[] = {
        {1, "exit status 1"},
        {65535, "exit status 65535"},
        {65536, "exit status 0x10000"},
        {0xC0000005, "exit status 0xc0000005"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::exit_status_text(c.code), c.text) << c.code;
}

}  // namespace
