#include "platform/log.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/log_file.hpp"
#include "platform/log_timer.hpp"
#include "task_scope.hpp"

namespace {

namespace fs = std::filesystem;

constexpr uid_t nobody = 65534;

std::tm make_tm(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// A fresh folder of this user's, removed with its contents afterwards.
struct TempDir {
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "velk-log-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

// Runs `body` in a child process and gives its exit status (-1 when it did not exit): for what
// must not touch this process's logger, or must run as another user. The child ends after 30 s
// at the latest.
int in_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(30);
        ::_exit(body());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(PlatformLog, FormatsLines) {
    const std::tm nine = make_tm(2026, 3, 7, 9, 0, 5);
    const struct {
        std::tm time;
        const char* message;
        const char* line;
    } cases[] = {
        {nine, "msg", "2026/03/07 09:00:05 msg\n"},
        {nine, "msg\n", "2026/03/07 09:00:05 msg\n"},
        {nine, "msg\n\n", "2026/03/07 09:00:05 msg\n\n"},
        {nine, "", "2026/03/07 09:00:05 \n"},
        {nine, "first\nsecond", "2026/03/07 09:00:05 first\nsecond\n"},
        {nine, "crlf\r", "2026/03/07 09:00:05 crlf\r\n"},
        {make_tm(1999, 12, 31, 23, 59, 59), "end", "1999/12/31 23:59:59 end\n"},
        {make_tm(2026, 1, 1, 0, 0, 0), "%s %d", "2026/01/01 00:00:00 %s %d\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::format_log_line(c.time, c.message), c.line);
}

TEST(PlatformLog, FileReceivesWholeLinesAppended) {
    TempDir dir;
    const fs::path logs = dir.path / "logs";
    const fs::path path = logs / "velk-backend.log";
    ASSERT_TRUE(fs::create_directory(logs));
    std::ofstream(path) << "earlier run\n";
    ASSERT_TRUE(platform::open_log_file(logs.string(), "velk-backend.log").ok());
    EXPECT_TRUE(platform::log_is_file());
    platform::log_line("first\nsecond");

    // Lines of a kind that allows them all: what is checked here is that they stay whole.
    static constexpr LogKind writer_lines{"writer", 1'000'000};
    constexpr int threads = 50;
    constexpr int lines_each = 100;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < lines_each; ++i) {
                platform::log_line(writer_lines, "writer " + std::to_string(t) + " line " +
                                                     std::to_string(i) + " " + std::string(200, 'x'));
            }
        });
    }
    for (std::thread& writer : writers) writer.join();
    platform::log_to_standard_error();
    EXPECT_FALSE(platform::log_is_file());

    const std::string text = read_file(path);
    std::istringstream lines(text);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "earlier run");
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} first)"))) << line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "second");

    const std::regex whole(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} writer (\d+) line (\d+) x{200})");
    std::set<std::string> seen;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        std::smatch match;
        if (!std::regex_match(line, match, whole)) {
            ADD_FAILURE() << "broken line: " << line.substr(0, 80);
            break;
        }
        seen.insert(match[1].str() + "/" + match[2].str());
    }
    EXPECT_EQ(count, threads * lines_each);
    EXPECT_EQ(seen.size(), static_cast<size_t>(threads * lines_each));
    EXPECT_EQ(text.back(), '\n');
}

// The folder is made for the user alone, the file too, whatever the umask; an earlier log of the
// user's own is used as it is, neither refused nor changed.
TEST(PlatformLog, FolderAndFileAreTheUsersAlone) {
    TempDir dir;
    const fs::path logs = dir.path / "a" / "logs";
    const mode_t mask = ::umask(0);
    const Status opened = platform::open_log_file(logs.string(), "velk-backend.log");
    ::umask(mask);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    platform::log_to_standard_error();
    EXPECT_EQ(mode_of(dir.path / "a"), 0700u);
    EXPECT_EQ(mode_of(logs), 0700u);
    EXPECT_EQ(mode_of(logs / "velk-backend.log"), 0600u);

    ASSERT_EQ(::chmod(logs.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((logs / "velk-backend.log").c_str(), 0644), 0);
    EXPECT_TRUE(platform::open_log_file(logs.string(), "velk-backend.log").ok());
    platform::log_to_standard_error();
    EXPECT_EQ(mode_of(logs), 0755u);
    EXPECT_EQ(mode_of(logs / "velk-backend.log"), 0644u);
}

// A file past its bound is set aside as ".1" when it is opened (a link at ".1" is replaced, never
// followed), and a new one begun; a file within its bound, or opened without one, is appended to.
TEST(PlatformLog, AFilePastItsBoundIsSetAsideAtOpen) {
    constexpr std::uint64_t bound = 100;
    const struct {
        const char* name;
        std::size_t size;
        std::uint64_t rotate_past;
        bool set_aside;
    } cases[] = {
        {"past its bound", 101, bound, true},
        {"at its bound", 100, bound, false},
        {"without a bound", 5000, 0, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string earlier(c.size, 'e');
        std::ofstream(dir.path / "program.log") << earlier;
        std::ofstream(dir.path / "elsewhere") << "untouched";
        fs::create_symlink(dir.path / "elsewhere", dir.path / "program.log.1");
        Result<platform::LogFile> file =
            platform::open_log_for_append(dir.path.string(), "program.log", c.rotate_past);
        ASSERT_TRUE(file.ok()) << c.name << ": " << file.error().message;
        file.value().append("new\n");
        if (c.set_aside) {
            EXPECT_EQ(read_file(dir.path / "program.log"), "new\n") << c.name;
            EXPECT_FALSE(fs::is_symlink(dir.path / "program.log.1")) << c.name;
            EXPECT_EQ(read_file(dir.path / "program.log.1"), earlier) << c.name;
            EXPECT_EQ(mode_of(dir.path / "program.log"), 0600u) << c.name;
        } else {
            EXPECT_EQ(read_file(dir.path / "program.log"), earlier + "new\n") << c.name;
            EXPECT_TRUE(fs::is_symlink(dir.path / "program.log.1")) << c.name;
        }
        EXPECT_EQ(read_file(dir.path / "elsewhere"), "untouched") << c.name;
    }
}

// What another user could have put in the service's way: each is refused with its reason, the log
// stays on standard error, and nothing is written or created where the path leads.
TEST(PlatformLog, RefusesAFileOrFolderThatAnotherUserCouldHavePlanted) {
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        std::function<void(const fs::path& logs, const fs::path& outside)> plant;
        std::string reason;  // after "not logging to LOGS/velk-backend.log: "; "{logs}" is LOGS
        bool needs_root;
    };
    const auto file = [](const fs::path& logs) { return logs / "velk-backend.log"; };
    const Case cases[] = {
        {"a symbolic link to the user's .bashrc",
         [&](const fs::path& logs, const fs::path& outside) {
             fs::create_directory(logs);
             fs::create_symlink(outside / ".bashrc", file(logs));
         },
         "it is a symbolic link", false},
        {"a symbolic link to a file yet to be made",
         [&](const fs::path& logs, const fs::path& outside) {
             fs::create_directory(logs);
             fs::create_symlink(outside / "made", file(logs));
         },
         "it is a symbolic link", false},
        {"a FIFO, which would block the opening",
         [&](const fs::path& logs, const fs::path&) {
             fs::create_directory(logs);
             ::mkfifo(file(logs).c_str(), 0600);
         },
         "it is not a regular file", false},
        {"a folder", [&](const fs::path& logs, const fs::path&) { fs::create_directories(file(logs)); },
         "it is not a regular file", false},
        {"a file that others may write to",
         [&](const fs::path& logs, const fs::path&) {
             fs::create_directory(logs);
             std::ofstream(file(logs)) << "x\n";
             ::chmod(file(logs).c_str(), 0602);
         },
         "it is writable by group or others", false},
        {"a file that its group may write to",
         [&](const fs::path& logs, const fs::path&) {
             fs::create_directory(logs);
             std::ofstream(file(logs)) << "x\n";
             ::chmod(file(logs).c_str(), 0620);
         },
         "it is writable by group or others", false},
        {"a folder that others may write to",
         [&](const fs::path& logs, const fs::path&) {
             fs::create_directory(logs);
             ::chmod(logs.c_str(), 0777);
         },
         "the folder {logs} is writable by group or others", false},
        {"a shared folder with the sticky bit",
         [&](const fs::path& logs, const fs::path&) {
             fs::create_directory(logs);
             ::chmod(logs.c_str(), 01777);
         },
         "the folder {logs} is writable by group or others", false},
        {"a file in the way of the folder",
         [&](const fs::path& logs, const fs::path&) { std::ofstream(logs) << "x\n"; },
         "cannot open the folder {logs}: not a directory", false},
        {"a file of another user's",
         [&](const fs::path& logs, const fs::path&) {
             fs::create_directory(logs);
             std::ofstream(file(logs)) << "x\n";
             ::chmod(file(logs).c_str(), 0600);
             ::chown(file(logs).c_str(), nobody, nobody);
         },
         "it belongs to another user (uid 65534)", true},
        {"a folder of another user's",
         [&](const fs::path& logs, const fs::path&) {
             fs::create_directory(logs);
             ::chmod(logs.c_str(), 0700);
             ::chown(logs.c_str(), nobody, nobody);
         },
         "the folder {logs} belongs to another user (uid 65534)", true},
        {"a symbolic link of another user's in place of the folder",
         [&](const fs::path& logs, const fs::path& outside) {
             fs::create_symlink(outside, logs);
             ::lchown(logs.c_str(), nobody, nobody);
         },
         "the folder {logs} is a symbolic link of another user (uid 65534)", true},
    };
    for (const Case& c : cases) {
        if (c.needs_root && !root) {
            std::printf("skipped without root: %s\n", c.name);
            continue;
        }
        TempDir dir;
        const fs::path logs = dir.path / "logs", outside = dir.path / "home";
        fs::create_directory(outside);
        std::ofstream(outside / ".bashrc") << "alias ls='ls --color'\n";
        c.plant(logs, outside);
        const Status opened = platform::open_log_file(logs.string(), "velk-backend.log");
        std::string reason = c.reason;
        if (const auto at = reason.find("{logs}"); at != std::string::npos)
            reason.replace(at, 6, logs.string());
        ASSERT_FALSE(opened.ok()) << c.name;
        EXPECT_EQ(opened.error().message, "not logging to " + file(logs).string() + ": " + reason) << c.name;
        EXPECT_FALSE(platform::log_is_file()) << c.name;
        EXPECT_EQ(read_file(outside / ".bashrc"), "alias ls='ls --color'\n") << c.name;
        EXPECT_FALSE(fs::exists(outside / "made")) << c.name;
        EXPECT_FALSE(fs::exists(outside / "velk-backend.log")) << c.name;
    }
}

// The user's own symbolic link in place of the folder is followed, and where it leads is checked
// like the folder itself.
TEST(PlatformLog, FollowsTheUsersOwnLinkToAFolder) {
    TempDir dir;
    fs::create_directory(dir.path / "elsewhere");
    fs::create_directory_symlink(dir.path / "elsewhere", dir.path / "logs");
    ASSERT_TRUE(platform::open_log_file((dir.path / "logs").string(), "velk-backend.log").ok());
    platform::log_to_standard_error();
    EXPECT_TRUE(fs::is_regular_file(dir.path / "elsewhere" / "velk-backend.log"));

    ::chmod((dir.path / "elsewhere").c_str(), 0777);
    const Status opened = platform::open_log_file((dir.path / "logs").string(), "velk-backend.log");
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error().message.find("is writable by group or others"), std::string::npos);
}

// Root's folder is another user's to a process that is not root's (say a "logs" made by an
// earlier run with sudo): run as nobody.
TEST(PlatformLog, RootsFolderIsAnotherUsersToOthers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a child as nobody";
    TempDir dir;
    const fs::path logs = dir.path / "logs";
    fs::create_directory(logs);
    ::chmod(dir.path.c_str(), 0755);
    ::chmod(logs.c_str(), 0755);
    const std::string expected = "not logging to " + (logs / "velk-backend.log").string() + ": the folder " +
                                 logs.string() + " belongs to another user (uid 0)";
    const int status = in_child([&] {
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) return 2;
        const Status opened = platform::open_log_file(logs.string(), "velk-backend.log");
        if (opened.ok()) return 3;
        return opened.error().message == expected ? 0 : 4;
    });
    EXPECT_EQ(status, 0);
}

// A log rotator that moved the file away may have left nothing to create the new one in: the log
// goes on in the file it had, and says why there. So it does when another file has been put in
// the new one's place.
TEST(PlatformLog, ReopenKeepsTheOpenFileWhenThePathCannotBeOpened) {
    static constexpr LogKind test_lines{"reopen test", 100};
    TempDir dir;
    const fs::path logs = dir.path / "logs";
    ASSERT_TRUE(platform::open_log_file(logs.string(), "velk-backend.log").ok());
    platform::log_line(test_lines, "before");
    fs::rename(logs, dir.path / "moved");

    EXPECT_FALSE(platform::reopen_log());
    platform::log_line(test_lines, "after");
    EXPECT_FALSE(fs::exists(logs));  // reopening makes no folder

    fs::create_directory(logs);
    fs::create_symlink(dir.path / "target", logs / "velk-backend.log");
    EXPECT_FALSE(platform::reopen_log());
    platform::log_line(test_lines, "still");
    EXPECT_FALSE(fs::exists(dir.path / "target"));
    platform::log_to_standard_error();

    std::istringstream lines(read_file(dir.path / "moved" / "velk-backend.log"));
    const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
    for (const std::string expected :
         {"before",
          "log: cannot reopen .*/logs/velk-backend.log: cannot open the folder .*/logs: no such file or "
          "directory; writing on to the file opened before",
          "after",
          "log: cannot reopen .*/logs/velk-backend.log: it is a symbolic link; writing on to the file opened "
          "before",
          "still"}) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << "missing: " << expected;
        EXPECT_TRUE(std::regex_match(line, std::regex(stamp + expected))) << line;
    }
}

// A flood of a hundred thousand lines, as a flood of preloads makes them: of one kind with the
// model name varying, of the default kind varying, and the same text. The log stays small and
// still counts them. (In a child: the flood spends the default kind's allowance.)
TEST(PlatformLog, AFloodOfLinesLeavesASmallLog) {
    TempDir dir;
    const fs::path logs = dir.path / "logs";
    const int status = in_child([&] {
        if (!platform::open_log_file(logs.string(), "velk-backend.log").ok()) return 2;
        static constexpr LogKind preload{"preload", 4};
        for (int i = 0; i < 100'000; ++i) {
            const std::string model = "model-" + std::to_string(i) + std::string(100, 'x');
            switch (i % 3) {
                case 0:
                    platform::log_line(preload, "Successfully sent preload request for model " + model);
                    break;
                case 1:
                    platform::log_line("Error preloading model " + model + ": too many preloads waiting");
                    break;
                default:
                    platform::log_line("http: the same diagnostic");
            }
        }
        // What the server's timer does: the reports come over the next seconds, a line of each
        // kind a second.
        for (int second = 0; second < 3; ++second) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1050));
            platform::flush_log();
        }
        return 0;
    });
    ASSERT_EQ(status, 0);
    const std::string text = read_file(logs / "velk-backend.log");
    EXPECT_LT(text.size(), 64u * 1024) << text.substr(0, 2000);
    // Every line is counted: written, or in the count of a line that stands for it.
    const std::regex counted(R"(\(repeated (\d+) times\)$|\(last of (\d+) similar lines\)$)");
    long total = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (!std::regex_search(line, match, counted))
            ++total;
        else
            total += std::stol(match[1].matched ? match[1].str() : match[2].str());
    }
    EXPECT_EQ(total, 100'000) << text.substr(0, 2000);
}

// A repeat held back is written by the I/O context's timer about a second later, without waiting
// for another line.
TEST(PlatformLog, TheTimerWritesWhatWasHeldBack) {
    static constexpr LogKind timer_test{"timer test", 10};
    TempDir dir;
    ASSERT_TRUE(platform::open_log_file(dir.path.string(), "velk-backend.log").ok());
    for (int i = 0; i < 3; ++i) platform::log_line(timer_test, "the same line");
    TaskScope tasks;  // (first: it outlives the tasks the I/O context drops)
    boost::asio::io_context ioc;
    platform::flush_log_every_second(ioc, tasks);
    ioc.run_for(std::chrono::milliseconds(2500));
    platform::log_to_standard_error();
    const std::string text = read_file(dir.path / "velk-backend.log");
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\S+ \S+ the same line\n\S+ \S+ the same line \.\.\. \(repeated 2 times\)\n)")))
        << text;
}

}  // namespace
