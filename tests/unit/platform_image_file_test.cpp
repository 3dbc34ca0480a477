#include "platform/image_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct PlatformImageFile : ::testing::Test {
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "velk-image-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        write("image", "0123456789");
        write("other", "another file");
        fs::create_directories(root / "dir");
        fs::create_symlink(root / "image", root / "link");
        ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    }
    void TearDown() override { fs::remove_all(root); }

    std::string at(const std::string& name) const { return (root / name).string(); }
    void write(const std::string& name, const std::string& bytes) const {
        std::ofstream(root / name, std::ios::binary) << bytes;
    }
    // The outcome of reading `path` as text: the bytes, or the error message after "error: ".
    static std::string outcome(const Result<std::string>& result) {
        return result.ok() ? result.value() : "error: " + result.error().message;
    }

    fs::path root;
};

TEST_F(PlatformImageFile, ReadsRegularFilesAndRefusesEverythingElse) {
    const struct {
        std::string path;
        std::uint64_t max_bytes;
        std::string expected;
    } cases[] = {
        {at("image"), 10, "0123456789"},
        {at("image"), 1000, "0123456789"},
        {at("link"), 10, "0123456789"},  // a symbolic link to a regular file
        {at("image"), 9, "error: image too large: " + at("image")},
        {at("missing"), 10, "error: image file not found: " + at("missing")},
        {at("image/below"), 10, "error: image file not found: " + at("image/below")},
        {"", 10, "error: image file not found: "},
        {at("dir"), 10, "error: not a regular file: " + at("dir")},
        {at("fifo"), 10, "error: not a regular file: " + at("fifo")},
        {"/dev/zero", 10, "error: not a regular file: /dev/zero"},
        {"/dev/null", 10, "error: not a regular file: /dev/null"},
        // The reader's own descriptors, which name another file for every process.
        {"/proc/self/fd/0", 10, "error: not a regular file: /proc/self/fd/0"},
        {"/proc/self/exe", 10, "error: not a regular file: /proc/self/exe"},
        {"/dev/stdin", 10, "error: not a regular file: /dev/stdin"},
        {at("image") + std::string(1, '\0') + ".png", 10, "error: invalid image path"},
    };
    for (const auto& c : cases) {
        // A FIFO must be refused at once: run each read on its own thread, bounded in time.
        auto read =
            std::async(std::launch::async, [&] { return platform::read_image_file(c.path, c.max_bytes); });
        ASSERT_EQ(read.wait_for(10s), std::future_status::ready) << c.path << " hangs";
        EXPECT_EQ(outcome(read.get()), c.expected) << c.path;
    }
    write("empty", "");
    EXPECT_EQ(outcome(platform::read_image_file(at("empty"), 0)), "");
}

TEST_F(PlatformImageFile, UnreadableFileSaysWhy) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    ASSERT_EQ(::chmod(at("image").c_str(), 0), 0);
    EXPECT_EQ(outcome(platform::read_image_file(at("image"), 10)),
              "error: cannot read image file: " + at("image") + ": permission denied");
}

// The path is checked, then changed, then opened: what is read is the file that was checked, or
// nothing.
TEST_F(PlatformImageFile, FileChangedBetweenCheckAndOpen) {
    Result<platform::CheckedFile> checked = platform::check_image_path(at("image"), 10);
    ASSERT_TRUE(checked.ok()) << checked.error().message;
    EXPECT_EQ(outcome(platform::read_checked_image(at("image"), checked.value(), 10)), "0123456789");

    // Another regular file renamed over it.
    fs::rename(root / "other", root / "image");
    EXPECT_EQ(outcome(platform::read_checked_image(at("image"), checked.value(), 100)),
              "error: image file replaced while being opened: " + at("image"));

    // A FIFO in its place: refused without waiting for a writer.
    checked = platform::check_image_path(at("image"), 100);
    ASSERT_TRUE(checked.ok());
    fs::remove(root / "image");
    fs::rename(root / "fifo", root / "image");
    auto read = std::async(std::launch::async,
                           [&] { return platform::read_checked_image(at("image"), checked.value(), 100); });
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready) << "the FIFO's open waits";
    EXPECT_EQ(outcome(read.get()), "error: not a regular file: " + at("image"));

    // A link to a device in its place.
    fs::remove(root / "image");
    fs::create_symlink("/dev/zero", root / "image");
    EXPECT_EQ(outcome(platform::read_checked_image(at("image"), checked.value(), 100)),
              "error: not a regular file: " + at("image"));

    // Gone.
    fs::remove(root / "image");
    EXPECT_EQ(outcome(platform::read_checked_image(at("image"), checked.value(), 100)),
              "error: image file not found: " + at("image"));
}

// The same file, grown past the limit after it was checked: read to one byte past it, no more.
TEST_F(PlatformImageFile, FileGrownPastTheLimitAfterTheCheck) {
    Result<platform::CheckedFile> checked = platform::check_image_path(at("image"), 12);
    ASSERT_TRUE(checked.ok());
    std::ofstream(root / "image", std::ios::binary | std::ios::app) << "abc";
    EXPECT_EQ(outcome(platform::read_checked_image(at("image"), checked.value(), 12)),
              "error: image too large: " + at("image"));
    EXPECT_EQ(outcome(platform::read_checked_image(at("image"), checked.value(), 13)), "0123456789abc");
}

}  // namespace
