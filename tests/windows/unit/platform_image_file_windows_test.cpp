// The Windows half of reading an image file through one open.

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/image_file.hpp"
#include "support.hpp"

namespace {

using namespace windows_test;

std::string outcome(const Result<std::string>& result) {
    return result.ok() ? result.value() : "error: " + result.error().message;
}

TEST(WindowsImageFile, ReadsRegularFilesAndRefusesEverythingElse) {
    ScratchDirectory dir;
    std::ofstream(dir.path / "image", std::ios::binary) << "0123456789";
    std::ofstream(dir.path / L"\u00FCn\u00EF \u20AC.png", std::ios::binary) << "abc";
    fs::create_directories(dir.path / "dir");
    const struct {
        std::string path;
        std::uint64_t max_bytes;
        std::string expected;
    } cases[] = {
        {dir.at("image"), 10, "0123456789"},
        {dir.at("IMAGE"), 1000, "0123456789"},
        {dir.at("\xC3\xBCn\xC3\xAF \xE2\x82\xAC.png"), 10, "abc"},
        {dir.at("image"), 9, "error: image too large: " + dir.at("image")},
        {dir.at("missing"), 10, "error: image file not found: " + dir.at("missing")},
        {dir.at("missing\\deeper"), 10, "error: image file not found: " + dir.at("missing\\deeper")},
        {"", 10, "error: image file not found: "},
        {dir.at("dir"), 10, "error: not a regular file: " + dir.at("dir")},
        // Devices are no regular files. (A client's path in the device namespace never comes
        // here: the OCR side refuses it by its text first, ocr/client_path.hpp; what is there is
        // looked up like any other path.)
        {"NUL", 10, "error: not a regular file: NUL"},
        {"CON", 10, "error: not a regular file: CON"},
        {dir.at("aux.png"), 10, "error: not a regular file: " + dir.at("aux.png")},
        {"\\\\.\\pipe\\velk-test", 10, "error: image file not found: \\\\.\\pipe\\velk-test"},
        {"\\\\?\\C:\\x.png", 10, "error: image file not found: \\\\?\\C:\\x.png"},
        {dir.at("image") + std::string(1, '\0') + ".png", 10, "error: invalid image path"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(platform::read_image_file(c.path, c.max_bytes)), c.expected) << c.path;
}

// A file that another program holds open for writing is read all the same (the open shares
// reading, writing and deletion).
TEST(WindowsImageFile, ReadsAFileAnotherProgramWrites) {
    ScratchDirectory dir;
    const fs::path path = dir.path / "image";
    const HANDLE writer =
        CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(writer, "bytes", 5, &written, nullptr));
    EXPECT_EQ(outcome(platform::read_image_file(utf8(path), 100)), "bytes");
    CloseHandle(writer);
}

}  // namespace
