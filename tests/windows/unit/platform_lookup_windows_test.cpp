// The Windows halves of executable lookup (PATH with PATHEXT), the lookup among installation
// folders and the environment. Which folders, in which order, the Windows build's end-to-end
// tests show by putting stand-ins in them (tests/windows/e2e).

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "platform/executable.hpp"
#include "support.hpp"

namespace {

using namespace windows_test;

// A scratch directory that is also the working directory.
struct WindowsLookPath : ::testing::Test {
    void SetUp() override {
        previous = fs::current_path();
        fs::current_path(dir.path);
    }
    void TearDown() override { fs::current_path(previous); }
    std::string file(const std::string& relative) {
        const fs::path path = dir.path / from_utf8(relative);
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "x";
        return utf8(path);
    }
    std::string at(const std::string& relative) { return dir.at(relative); }

    ScratchDirectory dir;
    fs::path previous;
};

TEST_F(WindowsLookPath, TriesEachDirectoryWithThePathextExtensions) {
    const std::string a_exe = file("a\\tool.exe");
    file("a\\tool.bat");
    const std::string b_com = file("b\\tool.com");
    file("c\\tool");  // no extension: never taken
    file("d\\tool.txt");
    fs::create_directories(dir.path / "e" / "tool.exe");  // a directory
    const std::string upper = file("f\\TOOL.EXE");
    const std::string unicode = file("\xC3\xBC dir\\tool.exe");
    file("tool.exe");  // in the working directory
    file("rel\\tool.exe");
    const std::string semicolon = file("x;y\\tool.exe");
    file("g\\tool.exe.exe");
    file("h\\tool.bat");
    file("h\\tool.cmd");
    const std::string i_com = file("i\\tool.com");
    const std::string i_exe = file("i\\tool.exe");
    std::string quoted = "\"";  // a quoted PATH entry may hold a semicolon
    quoted.append(at("x;y")).append("\"");

    const struct {
        std::string path;
        std::optional<std::wstring> pathext;  // nothing: unset
        const char* name;
        std::string expected;
    } cases[] = {
        {at("a"), std::nullopt, "tool", a_exe},  // unset: .com;.exe;.bat;.cmd
        {at("a"), L"", "tool", a_exe},           // empty counts as unset
        {at("i"), std::nullopt, "tool", i_com},
        {at("i"), L".EXE;.COM", "tool", i_exe},  // PATHEXT's order decides
        {at("i"), L"exe;com", "tool", i_exe},    // a missing dot is put in
        // Batch files are passed over as if they were not there, whatever PATHEXT says: cmd.exe
        // would read their command line by rules of its own.
        {at("a"), L".BAT;.EXE", "tool", a_exe},
        {at("a"), L".bat;.cmd", "tool", ""},
        {at("h"), std::nullopt, "tool", ""},
        {at("h") + ";" + at("b"), std::nullopt, "tool", b_com},
        {at("a"), std::nullopt, "tool.bat", ""},
        {at("h"), std::nullopt, "tool.cmd", ""},
        {at("a"), L";;.Exe;", "tool", a_exe},
        {at("a") + ";" + at("b"), std::nullopt, "tool", a_exe},  // then PATH's order
        {at("b") + ";" + at("a"), std::nullopt, "tool", b_com},
        {at("c"), std::nullopt, "tool", ""},
        {at("d"), std::nullopt, "tool", ""},
        {at("d"), L".txt", "tool", ""},                          // nor is anything else that is not a program
        {at("e") + ";" + at("a"), std::nullopt, "tool", a_exe},  // a directory is passed over
        {at("f"), std::nullopt, "tool", at("f\\tool.exe")},      // the name as asked for, any case on disk
        {at("\xC3\xBC dir"), std::nullopt, "tool", unicode},
        {at("a") + "\\", std::nullopt, "tool", a_exe},
        {at("a") + "\\", std::nullopt, "tool.exe", a_exe},  // an extension of PATHEXT: as it is
        {at("g"), std::nullopt, "tool.exe", at("g\\tool.exe.exe")},
        {at("d"), std::nullopt, "tool.txt", ""},  // not an executable extension
        {quoted, std::nullopt, "tool", semicolon},
        {";.;rel;" + at("b"), std::nullopt, "tool", b_com},  // the working directory never
        {".", std::nullopt, "tool", ""},
        {"rel", std::nullopt, "tool", ""},
        {"\\rel", std::nullopt, "tool", ""},                       // relative to the current drive
        {at("a").substr(0, 2) + "rel", std::nullopt, "tool", ""},  // "C:rel"
        {"", std::nullopt, "tool", ""},
        {at("a"), std::nullopt, "absent", ""},
        {at("a"), std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        EnvironmentVariable path(L"PATH", fs::path(from_utf8(c.path)).wstring());
        EnvironmentVariable pathext(L"PATHEXT", c.pathext);
        EXPECT_EQ(platform::look_path(c.name), c.expected) << "PATH=" << c.path << " name=" << c.name;
    }
    EnvironmentVariable no_path(L"PATH", std::nullopt);
    EXPECT_EQ(platform::look_path("tool"), "");
}

TEST(WindowsInstallPaths, FirstExistingTakesAnythingThatExists) {
    ScratchDirectory dir;
    std::ofstream(dir.path / "file") << "x";
    fs::create_directories(dir.path / "dir");
    const std::string missing = dir.at("missing");
    const struct {
        std::vector<std::string> candidates;
        std::string expected;
    } cases[] = {
        {{missing, dir.at("dir"), dir.at("file")}, dir.at("dir")},
        {{dir.at("missing\\below"), dir.at("file")}, dir.at("file")},
        {{"", missing}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::first_existing(c.candidates), c.expected);
}

TEST(WindowsEnvironment, SetEmptyAndUnsetDiffer) {
    EnvironmentVariable value(L"VELK_ENV_VALUE", L"a=b c \u00FC\u20AC");
    EnvironmentVariable empty(L"VELK_ENV_EMPTY", L"");
    EnvironmentVariable unset(L"VELK_ENV_UNSET", std::nullopt);
    EnvironmentVariable long_value(L"VELK_ENV_LONG", std::wstring(5000, L'x'));
    EXPECT_EQ(platform::get_env("VELK_ENV_VALUE"), "a=b c \xC3\xBC\xE2\x82\xAC");
    EXPECT_TRUE(platform::has_env("VELK_ENV_VALUE"));
    EXPECT_EQ(platform::get_env("velk_env_value"), "a=b c \xC3\xBC\xE2\x82\xAC");  // any letter case
    EXPECT_TRUE(platform::has_env("VELK_ENV_EMPTY"));
    EXPECT_EQ(platform::get_env("VELK_ENV_EMPTY"), "");
    EXPECT_FALSE(platform::has_env("VELK_ENV_UNSET"));
    EXPECT_EQ(platform::get_env("VELK_ENV_UNSET"), "");
    EXPECT_EQ(platform::get_env("VELK_ENV_LONG"), std::string(5000, 'x'));
}

}  // namespace
