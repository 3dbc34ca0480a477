#include "platform/file_system.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using platform::FileStatus;

struct PlatformFileSystem : ::testing::Test {
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "velk-fs-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        previous_directory = fs::current_path();
        std::ofstream(root / "file") << "x";
        fs::create_directories(root / "dir");
    }
    void TearDown() override {
        fs::current_path(previous_directory);
        fs::remove_all(root);
    }
    std::string at(const std::string& relative) { return (root / relative).string(); }

    fs::path root;
    fs::path previous_directory;
};

TEST_F(PlatformFileSystem, StatusTellsMissingFromOtherFailures) {
    fs::create_symlink(root / "loop", root / "loop");
    const struct {
        std::string path;
        FileStatus expected;
    } cases[] = {
        {at("file"), FileStatus::exists},
        {at("dir"), FileStatus::exists},
        {at("missing"), FileStatus::does_not_exist},
        {at("missing/deeper"), FileStatus::does_not_exist},
        {at("file/below"), FileStatus::does_not_exist},  // ENOTDIR
        {"", FileStatus::does_not_exist},
        {at("loop"), FileStatus::other_failure},                 // ELOOP
        {at(std::string(300, 'n')), FileStatus::other_failure},  // ENAMETOOLONG
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::file_status(c.path), c.expected) << c.path;
    }
}

TEST_F(PlatformFileSystem, MakeDirectoriesLikeMkdirP) {
    const mode_t mask = ::umask(022);
    const struct {
        std::string path;
        bool made;
    } cases[] = {
        {at("a/b/c"), true}, {at("a/b/c"), true},  // already there
        {at("a//d/"), true}, {at("dir"), true},   {at("file"), false}, {at("file/sub"), false}, {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::make_directories(c.path), c.made) << c.path;
    }
    struct stat info {};
    ASSERT_EQ(::stat(at("a/b").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);

    fs::current_path(root);
    EXPECT_TRUE(platform::make_directories("logs"));
    EXPECT_TRUE(fs::is_directory(root / "logs"));
    ::umask(mask);
}

TEST_F(PlatformFileSystem, ChangeDirectory) {
    fs::current_path(root);
    EXPECT_FALSE(platform::change_directory(at("missing")));
    EXPECT_FALSE(platform::change_directory(at("file")));
    EXPECT_FALSE(platform::change_directory(""));
    EXPECT_EQ(fs::current_path(), root);
    EXPECT_TRUE(platform::change_directory("dir"));
    EXPECT_EQ(fs::current_path(), root / "dir");
}

TEST(PlatformJoinPath, JoinsWithOneSeparator) {
    const struct {
        const char* a;
        const char* b;
        const char* joined;
    } cases[] = {
        {"logs", "velk-backend.log", "logs/velk-backend.log"},
        {"/var/log/", "x.log", "/var/log/x.log"},
        {"", "x.log", "x.log"},
        {"logs", "", "logs"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::join_path(c.a, c.b), c.joined);
}

}  // namespace
