// The Windows halves of file status, directories, path joining, the command line, the standard
// streams and the log file.

#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_system.hpp"
#include "platform/log.hpp"
#include "platform/startup.hpp"
#include "support.hpp"

namespace {

using namespace windows_test;
using platform::FileStatus;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(WindowsFileSystem, StatusTellsMissingFromOtherFailures) {
    ScratchDirectory dir;
    std::ofstream(dir.path / "file") << "x";
    std::ofstream(dir.path / L"\u00FCn\u00EF \u20AC.png") << "x";
    fs::create_directories(dir.path / "dir");
    const struct {
        std::string path;
        FileStatus expected;
    } cases[] = {
        {dir.at("file"), FileStatus::exists},
        {dir.at("dir"), FileStatus::exists},
        {dir.at("dir\\"), FileStatus::exists},
        {dir.at("DIR/../FILE"), FileStatus::exists},
        {dir.at("\xC3\xBCn\xC3\xAF \xE2\x82\xAC.png"), FileStatus::exists},
        {dir.at("missing"), FileStatus::does_not_exist},          // file not found
        {dir.at("missing\\deeper"), FileStatus::does_not_exist},  // path not found
        {"", FileStatus::does_not_exist},
        {dir.at("bad<name"), FileStatus::other_failure},  // invalid name
        {dir.at("bad\"name"), FileStatus::other_failure},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::file_status(c.path), c.expected) << c.path;
}

TEST(WindowsFileSystem, ErrorCodesThatMeanDoesNotExist) {
    const struct {
        unsigned long code;
        FileStatus expected;
    } cases[] = {
        {ERROR_FILE_NOT_FOUND, FileStatus::does_not_exist},
        {ERROR_PATH_NOT_FOUND, FileStatus::does_not_exist},
        {ERROR_BAD_NETPATH, FileStatus::does_not_exist},
        {ERROR_ACCESS_DENIED, FileStatus::other_failure},
        {ERROR_INVALID_NAME, FileStatus::other_failure},
        {ERROR_BAD_NET_NAME, FileStatus::other_failure},  // the share, not the server, is missing
        {ERROR_NOT_READY, FileStatus::other_failure},
        {ERROR_DIRECTORY, FileStatus::other_failure},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::windows_file_status_of_error(c.code), c.expected) << c.code;
}

TEST(WindowsFileSystem, MakeDirectoriesWithEitherSeparator) {
    ScratchDirectory dir;
    std::ofstream(dir.path / "file") << "x";
    const struct {
        std::string path;
        bool made;
    } cases[] = {
        {dir.at("a\\b\\c"), true},
        {dir.at("a\\b\\c"), true},  // already there
        {dir.at("a/d//e\\"), true},
        {dir.at("\xC3\xBC\\\xE2\x82\xAC"), true},
        {dir.at("file"), false},
        {dir.at("file\\sub"), false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::make_directories(c.path), c.made) << c.path;
    EXPECT_TRUE(fs::is_directory(dir.path / "a" / "d" / "e"));
    EXPECT_TRUE(fs::is_directory(dir.path / L"\u00FC" / L"\u20AC"));
}

TEST(WindowsFileSystem, ChangeDirectory) {
    ScratchDirectory dir;
    const fs::path previous = fs::current_path();
    fs::create_directories(dir.path / L"d\u00FCr");
    std::ofstream(dir.path / "file") << "x";
    EXPECT_FALSE(platform::change_directory(dir.at("missing")));
    EXPECT_FALSE(platform::change_directory(dir.at("file")));
    EXPECT_FALSE(platform::change_directory(""));
    EXPECT_EQ(fs::current_path(), previous);
    EXPECT_TRUE(platform::change_directory(dir.at("d\xC3\xBCr")));
    EXPECT_TRUE(fs::equivalent(fs::current_path(), dir.path / L"d\u00FCr"));
    fs::current_path(previous);
}

TEST(WindowsFileSystem, JoinPathUsesTheBackslash) {
    const struct {
        const char* a;
        const char* b;
        const char* joined;
    } cases[] = {
        {"logs", "velk-backend.log", "logs\\velk-backend.log"},
        {"C:\\logs\\", "x.log", "C:\\logs\\x.log"},
        {"C:/logs/", "x.log", "C:/logs/x.log"},
        {"", "x.log", "x.log"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::join_path(c.a, c.b), c.joined);
}

TEST(WindowsArguments, AreTheUtf16CommandLineInUtf8) {
    // This test program was started with the arguments that ctest (or a person) gave it; they
    // match what the system splits from the command line, in UTF-8.
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> expected;
    for (int i = 0; i < count; ++i) expected.push_back(utf8(fs::path(wide[i])));
    LocalFree(wide);
    char* argv[] = {const_cast<char*>("ignored")};
    EXPECT_EQ(platform::arguments(1, argv), expected);
}

TEST(WindowsLog, FileReceivesWholeLinesAppendedWithLineFeedsAlone) {
    ScratchDirectory dir;
    const fs::path folder = dir.path / L"l\u00F6gs";
    const fs::path path = folder / "velk-backend.log";
    fs::create_directories(folder);
    std::ofstream(path, std::ios::binary) << "earlier run\n";
    ASSERT_TRUE(platform::open_log_file(utf8(folder), "velk-backend.log").ok());
    platform::log_line("first\nsecond");

    // Lines of a kind that allows them all: what is checked here is that they stay whole.
    static constexpr LogKind writer_lines{"writer", 1'000'000};
    constexpr int threads = 8;
    constexpr int lines_each = 50;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < lines_each; ++i)
                platform::log_line(writer_lines, "writer " + std::to_string(t) + " " + std::to_string(i) +
                                                     " " + std::string(200, 'x'));
        });
    }
    for (std::thread& writer : writers) writer.join();
    // A second opening appends as well: the file is never truncated.
    ASSERT_TRUE(platform::open_log_file(utf8(folder), "velk-backend.log").ok());
    platform::log_line("reopened");

    const std::string text = read_file(path);
    EXPECT_EQ(text.find('\r'), std::string::npos) << "lines end with a line feed alone";
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "earlier run");
    std::getline(lines, line);
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} first)"))) << line;
    std::getline(lines, line);
    EXPECT_EQ(line, "second");
    const std::regex whole(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} writer \d+ \d+ x{200})");
    int count = 0;
    while (std::getline(lines, line) && line.find("reopened") == std::string::npos) {
        ++count;
        EXPECT_TRUE(std::regex_match(line, whole)) << "broken line: " << line.substr(0, 80);
    }
    EXPECT_EQ(count, threads * lines_each);
    EXPECT_TRUE(text.ends_with(" reopened\n"));
    platform::log_to_standard_error();  // lets go of the file, so that the folder can be removed
}

// The folder is made when missing, with its parents. What another user could have put in the
// service's way is refused: a link in place of the file, a link or junction in place of the
// folder, a folder in place of the file.
TEST(WindowsLog, MakesTheFolderAndRefusesLinks) {
    ScratchDirectory dir;
    const fs::path made = dir.path / "a" / "logs";
    ASSERT_TRUE(platform::open_log_file(utf8(made), "velk-backend.log").ok());
    platform::log_to_standard_error();
    EXPECT_TRUE(fs::is_regular_file(made / "velk-backend.log"));

    const fs::path home = dir.path / "home";
    fs::create_directories(home);
    std::ofstream(home / "profile.ps1", std::ios::binary) << "kept\n";
    const auto refusal = [](const fs::path& folder) {
        const Status opened = platform::open_log_file(utf8(folder), "velk-backend.log");
        platform::log_to_standard_error();
        return opened.ok() ? std::string("opened") : opened.error().message;
    };

    const fs::path folder = dir.path / "folder in the way";
    fs::create_directories(folder / "velk-backend.log");
    EXPECT_EQ(refusal(folder),
              "not logging to " + utf8(folder / "velk-backend.log") + ": it is not a regular file");

    // Links: where the system shows them as reparse points. Wine 8 makes a link a Unix symbolic
    // link and shows it as what it leads to, so only Windows shows these refusals.
    const auto link_shown = [](const fs::path& link) {
        const DWORD attributes = GetFileAttributesW(link.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
        std::printf("%s is not shown as a link: that case is not checked here\n", utf8(link).c_str());
        return false;
    };
    const fs::path linked_file = dir.path / "linked file";
    fs::create_directories(linked_file);
    if (CreateSymbolicLinkW((linked_file / "velk-backend.log").c_str(), (home / "profile.ps1").c_str(),
                            SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
        link_shown(linked_file / "velk-backend.log")) {
        EXPECT_EQ(refusal(linked_file),
                  "not logging to " + utf8(linked_file / "velk-backend.log") + ": it is a symbolic link");
    }
    const fs::path linked_folder = dir.path / "linked folder";
    if (CreateSymbolicLinkW(linked_folder.c_str(), home.c_str(),
                            SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
        link_shown(linked_folder)) {
        EXPECT_EQ(refusal(linked_folder), "not logging to " + utf8(linked_folder / "velk-backend.log") +
                                              ": the folder " + utf8(linked_folder) +
                                              " is a symbolic link or junction");
    }
    EXPECT_EQ(read_file(home / "profile.ps1"), "kept\n");
}

// Like a log file on POSIX, the open log can be renamed (rotated) and deleted while the service
// runs; it writes on into the renamed file.
TEST(WindowsLog, OpenFileCanBeRenamedAndDeleted) {
    ScratchDirectory dir;
    const fs::path path = dir.path / "velk-backend.log";
    const fs::path rotated = dir.path / "velk-backend.log.1";
    ASSERT_TRUE(platform::open_log_file(utf8(dir.path), "velk-backend.log").ok());
    platform::log_line("before");
    EXPECT_TRUE(MoveFileExW(path.c_str(), rotated.c_str(), 0)) << GetLastError();
    platform::log_line("after");
    const std::string text = read_file(rotated);
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\S+ \S+ before\n\S+ \S+ after\n)"))) << text;
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(DeleteFileW(rotated.c_str())) << GetLastError();
    platform::log_to_standard_error();  // lets go of the file, so that the folder can be removed
}

}  // namespace
