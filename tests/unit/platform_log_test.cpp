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

// Text from callers and peers stays on one line, with nothing a terminal acts on, and the
// escapes read back unambiguously.
TEST(PlatformLog, LoggableEscapesAndCuts) {
    using namespace std::string_literals;
    const std::string a255(255, 'a');
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"", ""},
        {"llava:latest", "llava:latest"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80 \xC2\xA0\xE2\x80\xA8",
         "caf\xC3\xA9 \xF0\x9F\x98\x80 \xC2\xA0\xE2\x80\xA8"},
        {"m\n2026/01/01 00:00:00 forged", R"(m\n2026/01/01 00:00:00 forged)"},
        {"a\r\nb\tc", R"(a\r\nb\tc)"},
        {"\x1b[31mred\x1b[0m", R"(\x1b[31mred\x1b[0m)"},
        {"\0\x01\x08\x0b\x0c\x1f \x7f"s, R"(\x00\x01\x08\x0b\x0c\x1f \x7f)"},
        {R"(a\nb \x1b C:\dir)", R"(a\\nb \\x1b C:\\dir)"},  // typed backslashes are doubled
        {"\xC2\x80\xC2\x85\xC2\x9b\xC2\x9f", R"(\u0080\u0085\u009b\u009f)"},
        {"\xFF\xFE", R"(\xff\xfe)"},
        {"\xC0\xAF", R"(\xc0\xaf)"},                  // overlong
        {"\xED\xA0\x80", R"(\xed\xa0\x80)"},          // surrogate
        {"\xF4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},  // past U+10FFFF
        {"end \xE2\x82", R"(end \xe2\x82)"},          // cut short
        {"\xC2"
         "a",
         R"(\xc2a)"},  // lead byte without continuation
        {std::string(256, 'a'), std::string(256, 'a')},
        {std::string(257, 'a'), std::string(256, 'a') + "... (257 bytes)"},
        {a255 + "\xC3\xA9", a255 + "... (257 bytes)"},  // a character is never split
        {std::string(254, 'a') + "\n", std::string(254, 'a') + R"(\n)"},
        {a255 + "\n", a255 + "... (256 bytes)"},  // nor an escape
        {std::string(300, '\n'),
         [] {
             std::string s;
             for (int i = 0; i < 128; ++i) s += R"(\n)";
             return s + "... (300 bytes)";
         }()},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::loggable(c.text), c.shown) << c.text;

    // Whatever the byte, what is shown is printable ASCII.
    for (int b = 0; b < 256; ++b) {
        const std::string shown = platform::loggable(std::string(1, static_cast<char>(b)) + "x");
        for (const char c : shown)
            ASSERT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << b << " shows as " << shown;
    }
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
