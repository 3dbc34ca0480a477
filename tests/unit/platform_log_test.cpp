#include "platform/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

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

// The logger is process-wide and cannot be pointed back at standard error, so everything that
// needs the file happens in this one test.
TEST(PlatformLog, FileReceivesWholeLinesAppended) {
    std::string pattern = (fs::temp_directory_path() / "velk-log-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    const fs::path path = dir / "velk-backend.log";

    EXPECT_FALSE(platform::log_to_file((dir / "missing" / "x.log").string()));

    std::ofstream(path) << "earlier run\n";
    ASSERT_TRUE(platform::log_to_file(path.string()));
    platform::log_line("first\nsecond");

    constexpr int threads = 50;
    constexpr int lines_each = 100;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < lines_each; ++i) {
                platform::log_line("writer " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                   std::string(200, 'x'));
            }
        });
    }
    for (std::thread& writer : writers) writer.join();

    const std::string text = read_file(path);
    std::istringstream lines(text);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "earlier run");
    const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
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

    fs::remove_all(dir);
}

// A log rotator that moved the file away may have left nothing to create the new one in: the log
// goes on in the file it had, and says why there.
TEST(PlatformLog, ReopenKeepsTheOpenFileWhenThePathCannotBeOpened) {
    std::string pattern = (fs::temp_directory_path() / "velk-log-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    ASSERT_TRUE(fs::create_directory(dir / "logs"));
    ASSERT_TRUE(platform::log_to_file((dir / "logs" / "velk-backend.log").string()));
    platform::log_line("before");
    fs::rename(dir / "logs", dir / "moved");

    EXPECT_FALSE(platform::reopen_log());
    platform::log_line("after");

    std::istringstream lines(read_file(dir / "moved" / "velk-backend.log"));
    const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
    for (const char* expected : {"before", "log: cannot reopen .*/logs/velk-backend.log; .*", "after"}) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << "missing: " << expected;
        EXPECT_TRUE(std::regex_match(line, std::regex(stamp + expected))) << line;
    }
    EXPECT_FALSE(fs::exists(dir / "logs"));
    fs::remove_all(dir);
}

TEST(PlatformLog, NewFileIsCreatedWithReadWritePermission) {
    std::string pattern = (fs::temp_directory_path() / "velk-log-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path path = fs::path(pattern) / "new.log";
    const mode_t mask = ::umask(022);
    ASSERT_TRUE(platform::log_to_file(path.string()));
    ::umask(mask);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    fs::remove_all(pattern);
}

}  // namespace
