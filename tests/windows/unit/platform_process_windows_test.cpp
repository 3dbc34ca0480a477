// The Windows half of the process layer: command-line quoting, collected output, exit codes,
// launch failures, environment defaults, standard handles, what a child inherits, console windows,
// jobs, and the job of each collected run.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "argv_record.hpp"
#include "cancellation.hpp"
#include "platform/process.hpp"
#include "support.hpp"
#include "task_scope.hpp"

namespace {

using namespace windows_test;
namespace asio = boost::asio;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits (generously) until `path` exists.
bool wait_for_file(const fs::path& path) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(WindowsProcess, ArgumentsReachTheChildUnsplitAndUnchanged) {
    // Each argument alone, and then all of them in one command line.
    const std::vector<std::string> awkward = {
        "plain",
        "a b",
        "",
        "tab\there",
        "\"",
        "\"quoted\"",
        "a\\\"b",
        "trailing\\",
        "trailing space\\ \\\\",
        "\\\\server\\share\\",
        "C:\\Program Files\\x.png",
        "two  blanks",
        "\\\"\\\\\"",
        "%PATH%",
        "^&|<>",
        "-page.png",
        "\xC3\xBCn\xC3\xAF c\xC3\xB6"
        "d\xC3\xA9 \xE2\x82\xAC",  // "ünï cödé €"
    };
    std::vector<std::vector<std::string>> cases;
    for (const std::string& arg : awkward) cases.push_back({arg});
    cases.push_back(awkward);
    for (const auto& args : cases) {
        std::vector<std::string> probe_args{"args"};
        probe_args.insert(probe_args.end(), args.begin(), args.end());
        const Result<std::string> result = probe(probe_args);
        ASSERT_TRUE(result.ok()) << result.error().message;
        const auto records = standins::decode_argv_records(result.value());
        ASSERT_EQ(records.size(), 2u) << result.value();
        // A record of no arguments reads back as one empty argument.
        const std::vector<std::string> expected = args.empty() ? std::vector<std::string>{""} : args;
        EXPECT_EQ(records[0], expected) << "as the C runtime splits it: " << args.front();
        EXPECT_EQ(records[1], expected) << "as CommandLineToArgvW splits it: " << args.front();
    }
}

TEST(WindowsProcess, ProgramPathWithBlanksAndNonAscii) {
    ScratchDirectory dir;
    const fs::path folder = dir.path / L"with blanks \u00FC\u20AC";
    fs::create_directories(folder);
    fs::copy_file(from_utf8(probe_path()), folder / L"probe copy.exe");
    EXPECT_EQ(outcome(run(utf8(folder / L"probe copy.exe"), {"stdio"})), "success: read 0\n");
}

TEST(WindowsProcess, CollectsLargeOutputWhole) {
    for (const size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{65537}, size_t{5000000}}) {
        const Result<std::string> result = probe({"bytes", std::to_string(size)});
        ASSERT_TRUE(result.ok()) << result.error().message;
        std::string expected;
        while (expected.size() < size) expected += "0123456789\n";
        expected.resize(size);
        EXPECT_EQ(result.value().size(), size);
        EXPECT_TRUE(result.value() == expected) << "output of " << size << " bytes differs from the pattern";
    }
}

TEST(WindowsProcess, StandardInputIsEmptyAndStandardErrorDiscarded) {
    EXPECT_EQ(outcome(probe({"stdio"})), "success: read 0\n");
}

// velk-probe with `input` on its standard input.
Result<std::string> probe_with_input(std::vector<std::string> args, std::string input) {
    boost::asio::io_context io;
    std::optional<Result<std::string>> result;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            platform::RunOutcome run =
                co_await platform::run_and_collect(probe_path(), std::move(args), {}, {}, std::move(input));
            result.emplace(std::move(run.output));
        },
        boost::asio::detached);
    io.run();
    return std::move(*result);
}

TEST(WindowsProcess, StandardInputGetsItsBytesWhileTheOutputIsRead) {
    // 5 MB each way: were the input written whole before the output is read, both sides would wait
    // on a full pipe for ever.
    std::string bytes(5000000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 256);
    const Result<std::string> echoed = probe_with_input({"echo"}, bytes);
    ASSERT_TRUE(echoed.ok()) << echoed.error().message;
    EXPECT_TRUE(echoed.value() == bytes) << "the output differs from the input";
    EXPECT_EQ(outcome(probe_with_input({"stdio"}, "abc")), "success: read 3\n");
    EXPECT_EQ(outcome(probe_with_input({"stdio"}, "")), "success: read 0\n");
    // A child that never reads its input is no failure.
    const Result<std::string> unread = probe_with_input({"bytes", "100000"}, bytes);
    ASSERT_TRUE(unread.ok()) << unread.error().message;
    EXPECT_EQ(unread.value().size(), 100000u);
    EXPECT_EQ(outcome(probe_with_input({"exit", "3"}, bytes)), "exit status 3");
}

TEST(WindowsProcess, NonZeroExitCodesAreErrorsAndTheOutputIsDropped) {
    const struct {
        const char* code;
        const char* outcome;
    } cases[] = {
        {"0", "success: partial\n"},
        {"1", "exit status 1"},
        {"255", "exit status 255"},
        {"256", "exit status 256"},
        {"65535", "exit status 65535"},
        {"65536", "exit status 0x10000"},
        {"0xC0000005", "exit status 0xc0000005"},
        {"0xFFFFFFFF", "exit status 0xffffffff"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(probe({"exit", c.code})), c.outcome) << c.code;
}

// "fork/exec PROGRAM: " and the system's text: one line, starting with a lower-case letter,
// without a final full stop.
void expect_launch_error(const std::string& message, const std::string& program) {
    const std::string prefix = "fork/exec " + program + ": ";
    ASSERT_TRUE(message.starts_with(prefix)) << message;
    const std::string text = message.substr(prefix.size());
    ASSERT_FALSE(text.empty()) << message;
    EXPECT_FALSE(text[0] >= 'A' && text[0] <= 'Z') << message;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << message;
    EXPECT_NE(text.back(), '.') << message;
    EXPECT_NE(text.back(), ' ') << message;
}

TEST(WindowsProcess, LaunchFailuresGiveTheSystemsText) {
    ScratchDirectory dir;
    std::ofstream(dir.path / "not a program.exe") << "plain text";
    fs::create_directories(dir.path / "directory.exe");
    const std::string programs[] = {
        dir.at("missing.exe"),
        dir.at("missing folder\\x.exe"),
        dir.at("not a program.exe"),
        dir.at("directory.exe"),
        "",
    };
    TaskScope tasks;
    asio::io_context io;
    for (const std::string& program : programs) {
        const Result<std::string> run_result = run(program, {"x"});
        ASSERT_FALSE(run_result.ok()) << program;
        expect_launch_error(run_result.error().message, program);
        const Status detached = platform::start_detached(io.get_executor(), tasks, program, {"x"});
        ASSERT_FALSE(detached.ok()) << program;
        expect_launch_error(detached.error().message, program);
    }
}

TEST(WindowsProcess, EnvironmentDefaultsOnlyFillUnsetNames) {
    EnvironmentVariable set(L"VELK_TEST_SET", L"outer");
    EnvironmentVariable empty(L"VELK_TEST_EMPTY", L"");
    EnvironmentVariable unset(L"VELK_TEST_UNSET", std::nullopt);
    EnvironmentVariable other_case(L"velk_test_case", L"lower");
    const std::vector<std::string> defaults = {
        "VELK_TEST_SET=inner",
        "VELK_TEST_EMPTY=filled",
        "VELK_TEST_UNSET=added \xE2\x82\xAC",
        "VELK_TEST_CASE=upper",  // names are the same in any letter case
        "=ignored",
        "no equals sign",
    };
    const Result<std::string> result = probe(
        {"env", "VELK_TEST_SET", "VELK_TEST_EMPTY", "VELK_TEST_UNSET", "VELK_TEST_CASE", "PATH"}, defaults);
    ASSERT_TRUE(result.ok()) << result.error().message;
    std::wstring path(32767, L'\0');
    path.resize(GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size())));
    EXPECT_EQ(result.value(),
              "VELK_TEST_SET=[outer]\nVELK_TEST_EMPTY=[]\nVELK_TEST_UNSET=[added \xE2\x82\xAC]\n"
              "VELK_TEST_CASE=[lower]\nPATH=[" +
                  utf8(fs::path(path)) + "]\n");
    EXPECT_EQ(GetEnvironmentVariableW(L"VELK_TEST_UNSET", nullptr, 0), 0u)
        << "our own environment must not change";

    // Without defaults to add, the child gets this environment as it is.
    EXPECT_EQ(outcome(probe({"env", "VELK_TEST_SET", "VELK_TEST_UNSET"})),
              "success: VELK_TEST_SET=[outer]\nVELK_TEST_UNSET unset\n");
}

// A pipe whose writing end is inheritable, as a careless library would leave a handle: a child
// that got it would keep the pipe open. PeekNamedPipe tells whether any writer is left.
struct InheritablePipe {
    InheritablePipe() {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        EXPECT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));
    }
    ~InheritablePipe() {
        if (write_end != nullptr) CloseHandle(write_end);
        CloseHandle(read_end);
    }
    // Closes our writing end; true when no process holds another.
    bool writers_gone() {
        CloseHandle(write_end);
        write_end = nullptr;
        DWORD available = 0;
        return !PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr) &&
               GetLastError() == ERROR_BROKEN_PIPE;
    }
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
};

TEST(WindowsProcess, ChildrenInheritNoHandleOfOurs) {
    ScratchDirectory dir;
    for (const bool detached : {false, true, false, true}) {
        InheritablePipe pipe;
        const fs::path release = dir.path / (detached ? "release-detached" : "release-run");
        const std::vector<std::string> args{"hold", utf8(release)};
        TaskScope tasks;
        asio::io_context io;
        std::optional<Result<std::string>> result;
        if (detached) {
            ASSERT_TRUE(platform::start_detached(io.get_executor(), tasks, probe_path(), args).ok());
        } else {
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    result.emplace((co_await platform::run_and_collect(probe_path(), args)).output);
                },
                asio::detached);
        }
        std::thread runner([&io] { io.run(); });
        const bool started = wait_for_file(fs::path(release).concat(".started"));
        const bool gone = pipe.writers_gone();
        std::ofstream(release).put('\n');
        runner.join();
        ASSERT_TRUE(started) << "the child did not start";
        EXPECT_TRUE(gone) << (detached ? "the detached child" : "the child") << " inherited a handle of ours";
        if (!detached) {
            EXPECT_EQ(outcome(*result), "success: ");
        }
    }
}

TEST(WindowsProcess, DetachedChildHasItsStandardHandlesOnTheNullDevice) {
    ScratchDirectory dir;
    const fs::path report = dir.path / "report";
    TaskScope tasks;
    asio::io_context io;
    ASSERT_TRUE(
        platform::start_detached(io.get_executor(), tasks, probe_path(), {"report", utf8(report)}).ok());
    EXPECT_EQ(io.run(), 0u) << "a detached child leaves no work behind on Windows";
    ASSERT_TRUE(wait_for_file(report));
    // Under a loaded Wine the report was once read empty just after it appeared: read it again.
    std::string text;
    for (int attempt = 0; attempt < 100 && (text = read_file(report)).empty(); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(text, "read 0 in:char out:char err:char\n");
}

TEST(WindowsProcess, ChildrenRunSideBySideOnOneThread) {
    // Child i makes "i.started", then waits for "i", which is made only once all ten have started.
    ScratchDirectory dir;
    asio::io_context io;
    int finished = 0;
    for (int i = 0; i < 10; ++i) {
        asio::co_spawn(
            io,
            [&finished, held = dir.at(std::to_string(i))]() -> asio::awaitable<void> {
                std::vector<std::string> args{"hold", held};
                const platform::RunOutcome run = co_await platform::run_and_collect(probe_path(), args);
                if (run.output.ok()) ++finished;
            },
            asio::detached);
    }
    std::thread runner([&io] { io.run(); });
    const auto started = [&] {
        int count = 0;
        for (int i = 0; i < 10; ++i) count += fs::exists(dir.path / (std::to_string(i) + ".started"));
        return count;
    };
    bool together = false;
    for (int tries = 0; tries < 3000 && !(together = started() == 10); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int seen = started();
    for (int i = 0; i < 10; ++i) std::ofstream(dir.path / std::to_string(i)).put('\n');
    runner.join();
    EXPECT_TRUE(together) << "only " << seen << " of the 10 children were under way at once";
    EXPECT_EQ(finished, 10);
}

TEST(WindowsProcess, ManyRunsLeaveNoHandleBehind) {
    const auto handles = [] {
        DWORD count = 0;
        GetProcessHandleCount(GetCurrentProcess(), &count);
        return count;
    };
    probe({"bytes", "10"});  // whatever a first run sets up once
    const DWORD baseline = handles();
    int succeeded = 0;
    {
        asio::io_context io;
        for (int i = 0; i < 100; ++i) {
            asio::co_spawn(
                io,
                [&succeeded]() -> asio::awaitable<void> {
                    std::vector<std::string> args{"bytes", "3"};
                    const platform::RunOutcome run = co_await platform::run_and_collect(probe_path(), args);
                    if (run.output.ok() && run.output.value() == "012") ++succeeded;
                },
                asio::detached);
            if (i % 20 == 19) io.run(), io.restart();
        }
        io.run();
    }
    EXPECT_EQ(succeeded, 100);
    EXPECT_LE(handles(), baseline);
}

TEST(WindowsProcess, CollectedChildrenOpenNoConsoleWindow) {
    // Our own console with a window: a child started without CREATE_NO_WINDOW would share it, and
    // one of a process without a console would get a window of its own.
    if (GetConsoleWindow() == nullptr) {
        FreeConsole();
        AllocConsole();
    }
    if (GetConsoleWindow() == nullptr) GTEST_SKIP() << "consoles have no windows here";
    EXPECT_EQ(outcome(probe({"console"})), "success: no window\n");
}

// A detached child leaves a job that kills its processes when it closes (a service manager's or a
// terminal's), where the job lets it; where the job forbids that, it still starts, inside the job.
TEST(WindowsProcess, DetachedChildLeavesAJobThatKillsItsProcesses) {
    const struct {
        const char* name;
        DWORD limits;
        const char* started_in;
        bool survives;
    } cases[] = {
        {"breakaway allowed", JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK, "no job\n",
         true},
        {"breakaway forbidden", JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, "job\n", false},
    };
    // A child leaves every job it is in or none: where this process already runs in a job that
    // forbids leaving it (as some test runners do), no child of ours can leave.
    BOOL in_job = FALSE;
    IsProcessInJob(GetCurrentProcess(), nullptr, &in_job);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION own{};
    const bool can_leave =
        !in_job ||
        (QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &own, sizeof own, nullptr) &&
         (own.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_BREAKAWAY_OK) != 0);
    ScratchDirectory dir;
    for (const auto& c : cases) {
        if (c.survives && !can_leave) {
            std::printf("skipped \"%s\": this process runs in a job that forbids leaving it\n", c.name);
            continue;
        }
        const HANDLE job = CreateJobObjectW(nullptr, nullptr);
        ASSERT_NE(job, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = c.limits;
        ASSERT_TRUE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits));

        // velk-probe, inside the job, starts a detached velk-probe that waits for `release`.
        const fs::path release = dir.path / (std::string(c.name) + ".release");
        std::wstring line = L"velk-probe detach \"" + from_utf8(probe_path()).wstring() + L"\" outlive \"" +
                            release.wstring() + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION launcher{};
        ASSERT_TRUE(CreateProcessW(from_utf8(probe_path()).c_str(), line.data(), nullptr, nullptr, FALSE,
                                   CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                                   &launcher));
        ASSERT_TRUE(AssignProcessToJobObject(job, launcher.hProcess));
        ResumeThread(launcher.hThread);
        WaitForSingleObject(launcher.hProcess, 30000);
        DWORD code = STILL_ACTIVE;
        GetExitCodeProcess(launcher.hProcess, &code);
        CloseHandle(launcher.hThread);
        CloseHandle(launcher.hProcess);
        EXPECT_EQ(code, 0u) << c.name << ": the detached child did not start";

        const fs::path started = fs::path(release).concat(".started");
        ASSERT_TRUE(wait_for_file(started)) << c.name;
        for (int i = 0; i < 100 && read_file(started).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(read_file(started), c.started_in) << c.name;

        CloseHandle(job);  // ends every process still in the job
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::ofstream(release).put('\n');
        const fs::path ended = fs::path(release).concat(".ended");
        if (c.survives) {
            EXPECT_TRUE(wait_for_file(ended)) << c.name << ": the detached child ended with the job";
        } else {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            EXPECT_FALSE(fs::exists(ended)) << c.name << ": the job did not end its processes";
        }
    }
}

// Whether this runs under Wine, whose ntdll has an export of its own.
bool under_wine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Ending a run in any way ends everything it started too: its job kills them when the run is
// cancelled (as at a time-out) and when it ends with something of it still running. The child
// velk-probe starts a velk-probe of its own that waits for a file the test never makes (or 30 s);
// the test holds that one's process handle from before the run ends.
TEST(WindowsProcess, NothingARunStartedOutlivesIt) {
    for (const bool cancelled : {false, true}) {
        const char* name = cancelled ? "cancelled" : "ended by itself";
        ScratchDirectory dir;
        const fs::path held = dir.path / "held";
        asio::io_context io;
        Cancellation cancel;
        const platform::RunLimits limits{std::chrono::milliseconds(0), 0, &cancel};
        std::optional<Result<std::string>> result;
        platform::RunEnd ended = platform::RunEnd::exited;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                std::vector<std::string> args{"tree", utf8(held)};
                platform::RunOutcome run = co_await platform::run_and_collect(probe_path(), args, {}, limits);
                result.emplace(std::move(run.output));
                ended = run.end;
            },
            asio::detached);
        std::thread runner([&io] { io.run(); });
        const bool started = wait_for_file(fs::path(held).concat(".pid"));
        const HANDLE grandchild =
            started ? OpenProcess(SYNCHRONIZE, FALSE, std::stoul(read_file(fs::path(held).concat(".pid"))))
                    : nullptr;
        if (cancelled) {
            asio::post(io, [&cancel] { cancel.cancel(); });
        } else {
            std::ofstream(fs::path(held).concat(".go")).put('\n');
        }
        runner.join();
        const DWORD waited = grandchild != nullptr ? WaitForSingleObject(grandchild, 10000) : WAIT_FAILED;
        if (grandchild != nullptr) CloseHandle(grandchild);
        const bool ended_by_itself = fs::exists(fs::path(held).concat(".ended"));
        std::ofstream(held).put('\n');  // lets one that survived end
        ASSERT_TRUE(started) << name << ": the child did not start its own";
        ASSERT_TRUE(result.has_value()) << name;
        EXPECT_EQ(ended, cancelled ? platform::RunEnd::cancelled : platform::RunEnd::exited) << name;
        EXPECT_EQ(outcome(*result), cancelled ? "exit status 1" : "success: ") << name;
        EXPECT_EQ(waited, WAIT_OBJECT_0) << name << ": what the run started outlived it";
        EXPECT_FALSE(ended_by_itself) << name << ": what the run started was not ended with it";
    }
}

// velk-probe's report of its job, with a memory cap of `memory_bytes`, after committing `commit`
// bytes.
Result<std::string> job_report(std::uint64_t memory_bytes, std::uint64_t commit) {
    asio::io_context io;
    std::optional<Result<std::string>> result;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            std::vector<std::string> args{"job", std::to_string(commit)};
            const platform::RunLimits limits{std::chrono::milliseconds(0), memory_bytes, nullptr};
            result.emplace((co_await platform::run_and_collect(probe_path(), args, {}, limits)).output);
        },
        asio::detached);
    io.run();
    return std::move(*result);
}

// Each run has a job of its own, whose limits cap the committed memory of each process in it when
// a cap is given. Wine keeps none of the limits but the killing on close (shown above), reports
// none and enforces no cap: there the job itself is all this shows.
TEST(WindowsProcess, ARunsJobCapsTheMemoryOfEachProcess) {
    constexpr std::uint64_t cap = 64u << 20;
    const std::string always = "limits: kill-on-job-close die-on-unhandled-exception";
    const struct {
        std::uint64_t memory_bytes, commit;
        std::string report;
    } cases[] = {
        {cap, 16u << 20, "job: yes\n" + always + " process-memory=67108864\ncommit: done\n"},
        {cap, 256u << 20, "job: yes\n" + always + " process-memory=67108864\ncommit: refused\n"},
        {0, 256u << 20, "job: yes\n" + always + "\ncommit: done\n"},
    };
    bool limits_reported = true;
    for (const auto& c : cases) {
        const Result<std::string> report = job_report(c.memory_bytes, c.commit);
        ASSERT_TRUE(report.ok()) << report.error().message;
        if (under_wine() && report.value().starts_with("job: yes\nlimits: none\n")) {
            limits_reported = false;
            continue;
        }
        EXPECT_EQ(report.value(), c.report) << "cap " << c.memory_bytes << ", commit " << c.commit;
    }
    if (!limits_reported) std::printf("Wine reports no job limits: only each run's job was checked\n");
}

// The programs that keep running while we talk to them are Linux's alone.
TEST(WindowsProcess, PipedChildrenAreNotAvailable) {
    TaskScope tasks;
    asio::io_context io;
    const Result<platform::PipedChild> child =
        platform::start_piped(io.get_executor(), tasks, probe_path(), {"echo"});
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().message, "not available on this platform");
}

}  // namespace
