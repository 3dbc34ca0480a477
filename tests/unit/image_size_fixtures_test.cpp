// The sizes the test images declare, read from their files (the crafted headers are in
// image_size_test.cpp).

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ocr/image_size.hpp"
#include "ocr/text_extractor.hpp"

namespace {

std::string fixture(const std::string& name) {
    std::ifstream file(std::string(VELK_FIXTURES_DIR) + "/" + name, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

TEST(ImageSize, ReadsTheTestImages) {
    const struct {
        const char* name;
        std::uint32_t width, height, pages;
    } cases[] = {
        {"hello.png", 520, 80, 1}, {"hello-small.png", 120, 44, 1},     {"hello-alpha.png", 520, 80, 1},
        {"blank.png", 200, 60, 1}, {"german.png", 760, 80, 1},          {"hello.jpg", 520, 80, 1},
        {"hello.tif", 520, 80, 1}, {"hello-2pages.tif", 520, 80, 2},    {"hello.bmp", 520, 80, 1},
        {"hello.pgm", 520, 80, 1}, {"hello.gif", 520, 80, 1},           {"hello.webp", 520, 80, 1},
        {"hello.jp2", 520, 80, 1}, {"bomb-14000.png", 14000, 14000, 1},
    };
    for (const auto& c : cases) {
        const std::string bytes = fixture(c.name);
        ASSERT_FALSE(ocr::image_format(bytes).empty()) << c.name;
        Result<ocr::DeclaredSize> size = ocr::read_declared_size(bytes);
        ASSERT_TRUE(size.ok()) << c.name << ": " << size.error().message;
        EXPECT_EQ(size.value().largest.width, c.width) << c.name;
        EXPECT_EQ(size.value().largest.height, c.height) << c.name;
        EXPECT_EQ(size.value().pages, c.pages) << c.name;
    }
    EXPECT_EQ(
        ocr::check_image_pixels(fixture("bomb-14000.png"), ocr::default_max_image_pixels).error().message,
        "image too large: 14000x14000 pixels");
    EXPECT_TRUE(ocr::check_image_pixels(fixture("hello-2pages.tif"), ocr::default_max_image_pixels).ok());
}

}  // namespace
