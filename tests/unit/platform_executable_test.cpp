#include "llm/ollama_location.hpp"
#include "platform/executable.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "private_folders.hpp"

namespace {

namespace fs = std::filesystem;

// A scratch directory that is also the working directory, with PATH restored afterwards.
struct PlatformExecutable : ::testing::Test {
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "velk-exec-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        had_path = std::getenv("PATH") != nullptr;
        if (had_path) saved_path = std::getenv("PATH");
        previous_directory = fs::current_path();
        fs::current_path(root);
    }
    void TearDown() override {
        if (had_path)
            ::setenv("PATH", saved_path.c_str(), 1);
        else
            ::unsetenv("PATH");
        fs::current_path(previous_directory);
        fs::remove_all(root);
    }
    std::string make_file(const std::string& relative, fs::perms mode) {
        const fs::path path = root / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "#!/bin/sh\n";
        fs::permissions(path, mode);
        return path.string();
    }
    std::string dir(const std::string& relative) { return (root / relative).string(); }

    fs::path root;
    fs::path previous_directory;
    bool had_path = false;
    std::string saved_path;
};

constexpr fs::perms executable = fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read;
constexpr fs::perms plain = fs::perms::owner_read | fs::perms::owner_write;
constexpr fs::perms others_execute = fs::perms::owner_read | fs::perms::others_exec;

TEST_F(PlatformExecutable, LooksAlongPath) {
    const std::string first = make_file("a/tool", executable);
    const std::string second = make_file("b/tool", executable);
    make_file("plain/tool", plain);
    const std::string odd_bit = make_file("odd/tool", others_execute);
    fs::create_directories(root / "isdir/tool");
    fs::permissions(root / "isdir/tool", fs::perms::all);
    make_file("rel/tool", executable);
    make_file("tool", executable);  // in the working directory
    fs::create_directories(root / "links");
    fs::create_symlink(first, root / "links/tool");
    fs::create_symlink(root / "missing", root / "links/dangling");

    const struct {
        std::string path;
        const char* name;
        std::string expected;
    } cases[] = {
        {dir("a") + ":" + dir("b"), "tool", first},
        {dir("b") + ":" + dir("a"), "tool", second},
        {dir("plain") + ":" + dir("b"), "tool", second},
        {dir("isdir") + ":" + dir("b"), "tool", second},
        {dir("odd"), "tool", odd_bit},
        {dir("a") + "/", "tool", first},
        {dir("links"), "tool", dir("links") + "/tool"},  // the path found, not its target
        {dir("links"), "dangling", ""},
        {":.:rel:" + dir("b"), "tool", second},  // the working directory is never searched
        {"::.", "tool", ""},
        {"", "tool", ""},
        {dir("a"), "absent", ""},
        {dir("a"), "", ""},
    };
    for (const auto& c : cases) {
        ::setenv("PATH", c.path.c_str(), 1);
        EXPECT_EQ(platform::look_path(c.name), c.expected) << "PATH=" << c.path << " name=" << c.name;
    }
    ::unsetenv("PATH");
    EXPECT_EQ(platform::look_path("tool"), "");
}

TEST_F(PlatformExecutable, FirstExistingTakesAnythingThatExists) {
    const std::string file = make_file("file", plain);
    fs::create_directories(root / "dir");
    const std::string missing = dir("missing");
    const std::string under_file = file + "/x";  // ENOTDIR: does not exist
    const struct {
        std::vector<std::string> candidates;
        std::string expected;
    } cases[] = {
        {{missing, dir("dir"), file}, dir("dir")},
        {{under_file, missing, file}, file},
        {{"", missing}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::first_existing(c.candidates), c.expected) << "expected " << c.expected;
    }
}

TEST(OllamaLocation, FoldersInOrder) {
    const struct {
        std::vector<std::string> installed;
        std::string found;
    } cases[] = {
        {{"/usr/bin/ollama", "/usr/local/bin/ollama"}, "/usr/local/bin/ollama"},
        {{"/usr/bin/ollama"}, "/usr/bin/ollama"},
    };
    for (const auto& c : cases) {
        const auto found = private_folders::look_up_with({"/usr/bin", "/usr/local/bin"}, c.installed, [] {
            return platform::first_existing(llm::ollama_candidates());
        });
        if (!found)
            GTEST_SKIP() << "needs a mount namespace of its own (root or unprivileged user namespaces)";
        EXPECT_EQ(*found, c.found);
    }
}

}  // namespace
