#include "ocr/image_size.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Headers built byte by byte, as each format lays them out.
std::string le(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i)
        out.push_back(i < 8 ? static_cast<char>((value >> (8 * i)) & 0xFF) : '\0');
    return out;
}

std::string be(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(i < 8 ? static_cast<char>((value >> (8 * i)) & 0xFF) : '\0');
    return out;
}

std::string png(std::uint32_t width, std::uint32_t height) {
    return std::string("\x89PNG\r\n\x1a\n", 8) + be(13, 4) + "IHDR" + be(width, 4) + be(height, 4) +
           std::string("\x08\x00\x00\x00\x00", 5) + be(0, 4);
}

// A JPEG: SOI, an APP0 segment, then `between` (stray bytes or other segments), then a baseline
// SOF0 of `width` x `height`.
std::string jpeg(std::uint32_t width, std::uint32_t height, const std::string& between = {},
                 unsigned char frame = 0xC0) {
    return std::string("\xff\xd8\xff\xe0", 4) + be(16, 2) + std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14) +
           between + std::string("\xff", 1) + static_cast<char>(frame) + be(11, 2) + std::string(1, 8) +
           be(height, 2) + be(width, 2) + std::string("\x01\x01\x11\x00", 4) + std::string("\xff\xd9", 2);
}

// A TIFF whose directories are `pages` (width, height) in a chain; `type` 3 (SHORT) or 4 (LONG).
std::string tiff(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pages, bool little = true,
                 int type = 4) {
    const auto n = [&](std::uint64_t v, int b) { return little ? le(v, b) : be(v, b); };
    const auto value = [&](std::uint32_t v) { return type == 3 ? n(v, 2) + n(0, 2) : n(v, 4); };
    std::string out = (little ? std::string("II") : std::string("MM")) + n(42, 2) + n(8, 4);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const std::uint64_t next = i + 1 < pages.size() ? out.size() + 2 + 2 * 12 + 4 : 0;
        out += n(2, 2);
        out += n(256, 2) + n(type, 2) + n(1, 4) + value(pages[i].first);
        out += n(257, 2) + n(type, 2) + n(1, 4) + value(pages[i].second);
        out += n(next, 4);
    }
    return out;
}

std::string bigtiff(std::uint64_t width, std::uint64_t height) {
    return "II" + le(43, 2) + le(8, 2) + le(0, 2) + le(16, 8) + le(2, 8) + le(256, 2) + le(16, 2) + le(1, 8) +
           le(width, 8) + le(257, 2) + le(4, 2) + le(1, 8) + le(height, 8) + le(0, 8);
}

std::string bmp(std::int32_t width, std::int32_t height) {
    return "BM" + le(0, 12) + le(40, 4) + le(static_cast<std::uint32_t>(width), 4) +
           le(static_cast<std::uint32_t>(height), 4) + le(1, 2) + le(24, 2) + le(0, 24);
}

// A GIF89a with a global colour table of 4 entries, then `blocks`, then the trailer.
std::string gif(std::uint16_t width, std::uint16_t height, const std::string& blocks) {
    return "GIF89a" + le(width, 2) + le(height, 2) + std::string("\x81\x00\x00", 3) + std::string(12, '\0') +
           blocks + ";";
}

// A GIF frame: descriptor, a local colour table of 2 entries, the LZW code size and one data
// sub-block.
std::string gif_frame(std::uint16_t width, std::uint16_t height) {
    return std::string(",") + le(0, 4) + le(width, 2) + le(height, 2) + std::string("\x80", 1) +
           std::string(6, '\0') + std::string("\x02\x02\x4c\x01\x00", 5);
}

std::string gif_extension() {
    return std::string("\x21\xf9\x04\x00\x00\x00\x00\x00", 8);
}

std::string webp(const std::string& chunk, const std::string& data) {
    return "RIFF" + le(4 + 8 + data.size(), 4) + "WEBP" + chunk + le(data.size(), 4) + data;
}

std::string j2k(std::uint32_t x, std::uint32_t y, std::uint32_t x0 = 0, std::uint32_t y0 = 0) {
    return std::string("\xff\x4f\xff\x51", 4) + be(41, 2) + be(0, 2) + be(x, 4) + be(y, 4) + be(x0, 4) +
           be(y0, 4) + std::string(20, '\0');
}

std::string jp2_box(const std::string& type, const std::string& content) {
    return be(8 + content.size(), 4) + type + content;
}

std::string jp2(std::uint32_t header_width, std::uint32_t header_height, const std::string& codestream) {
    const std::string ihdr =
        jp2_box("ihdr", be(header_height, 4) + be(header_width, 4) + std::string(6, '\0'));
    return std::string("\0\0\0\x0cjP  \r\n\x87\n", 12) + jp2_box("ftyp", "jp2 " + be(0, 4) + "jp2 ") +
           jp2_box("jp2h", ihdr) + jp2_box("jp2c", codestream);
}

struct Case {
    const char* name;
    std::string bytes;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t pages = 1;
    std::uint64_t held = 0;  // 0: width * height
};

TEST(ImageSize, ReadsEachFormatsHeader) {
    const std::string loop_tiff = "II" + le(42, 2) + le(8, 4) + le(2, 2) + le(256, 2) + le(4, 2) + le(1, 4) +
                                  le(10, 4) + le(257, 2) + le(4, 2) + le(1, 4) + le(20, 4) + le(8, 4);
    const Case cases[] = {
        {"png", png(520, 80), 520, 80},
        {"png at the format's limit", png(0x7FFFFFFF, 1), 0x7FFFFFFF, 1},
        {"jpeg baseline", jpeg(520, 80), 520, 80},
        {"jpeg progressive (SOF2)", jpeg(4000, 3000, {}, 0xC2), 4000, 3000},
        {"jpeg lossless (SOF15)", jpeg(17, 9, {}, 0xCF), 17, 9},
        {"jpeg: DHT is no frame", jpeg(30, 20, std::string("\xff\xc4", 2) + be(4, 2) + "xy"), 30, 20},
        {"jpeg: stray bytes and fill bytes before a marker", jpeg(30, 20, std::string("ab\xff\xff\xff", 5)),
         30, 20},
        {"jpeg: restart and stuffed markers carry no length",
         jpeg(30, 20, std::string("\xff\xd0\xff\x00", 4)), 30, 20},
        {"tiff little-endian", tiff({{520, 80}}), 520, 80},
        {"tiff big-endian", tiff({{520, 80}}, false), 520, 80},
        {"tiff SHORT fields", tiff({{300, 40}}, true, 3), 300, 40},
        {"tiff SHORT fields big-endian", tiff({{300, 40}}, false, 3), 300, 40},
        {"tiff: every page, the largest counts", tiff({{10, 10}, {14000, 14000}, {20, 20}}), 14000, 14000, 3},
        {"tiff: a directory chain that loops ends", loop_tiff, 10, 20},
        {"tiff: a chain cut short ends at the last whole directory", tiff({{10, 10}, {30, 30}}).substr(0, 40),
         10, 10},
        {"bigtiff", bigtiff(70000, 5), 70000, 5},
        {"bmp", bmp(520, 80), 520, 80},
        {"bmp top-down (negative height)", bmp(520, -80), 520, 80},
        {"bmp: the lowest height", bmp(1, INT32_MIN), 1, 0x80000000u},
        {"bmp old 12-byte header",
         "BM" + le(0, 12) + le(12, 4) + le(640, 2) + le(480, 2) + le(1, 2) + le(24, 2), 640, 480},
        {"pgm", std::string("P5\n520 80\n255\n") + std::string(10, '\0'), 520, 80},
        {"pbm with comments", "P1\n# made by hand\n  # another\n3 # width\n2\n0 1 0\n1 0 1\n", 3, 2},
        {"ppm, blanks of every kind", "P6\t\r\n7\v\f8 255 ", 7, 8},
        {"pnm numbers beyond 32 bits", "P4 99999999999 2 ", 4294967295u, 2},
        {"pam", "P7\nWIDTH 640\nHEIGHT 20\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n", 640, 20},
        {"pam with fields in another order", "P7\n# c\nHEIGHT 5\nWIDTH   6\nENDHDR\n", 6, 5},
        {"gif: the screen without frames", gif(520, 80, ""), 520, 80},
        {"gif: one frame within the screen", gif(520, 80, gif_extension() + gif_frame(520, 80)), 520, 80},
        {"gif: a frame larger than the screen", gif(10, 10, gif_frame(3000, 2000)), 3000, 2000},
        {"gif: frames add up", gif(100, 100, gif_frame(100, 100) + gif_extension() + gif_frame(100, 100)),
         100, 100, 2, 20000},
        {"gif: frames cut short still count", gif(8, 8, gif_frame(100, 100)).substr(0, 38), 100, 100},
        {"webp lossy",
         webp("VP8 ", std::string("\x10\x02\x00\x9d\x01\x2a", 6) + le(520, 2) + le(80 | 0xC000, 2)), 520, 80},
        {"webp lossless", webp("VP8L", "\x2f" + le((519) | (79u << 14), 4)), 520, 80},
        {"webp extended", webp("VP8X", le(0x10, 4) + le(16383, 3) + le(16383, 3)), 16384, 16384},
        {"webp extended at its limit", webp("VP8X", le(0, 4) + le(0xFFFFFF, 3) + le(0xFFFFFF, 3)), 16777216,
         16777216},
        {"j2k code stream", j2k(520, 80), 520, 80},
        {"j2k with an image offset", j2k(600, 100, 80, 20), 520, 80},
        {"jp2", jp2(520, 80, j2k(520, 80)), 520, 80},
        {"jp2 whose code stream declares more than its header", jp2(10, 10, j2k(14000, 14000)), 14000, 14000},
        {"jp2 whose header declares more than its code stream", jp2(9000, 9000, j2k(10, 10)), 9000, 9000},
        {"jp2 without a code stream", jp2(10, 10, "").substr(0, 12 + 20 + 30), 10, 10},
    };
    for (const Case& c : cases) {
        Result<DeclaredSize> size = read_declared_size(c.bytes);
        ASSERT_TRUE(size.ok()) << c.name << ": " << size.error().message;
        EXPECT_EQ(size.value().largest.width, c.width) << c.name;
        EXPECT_EQ(size.value().largest.height, c.height) << c.name;
        EXPECT_EQ(size.value().pages, c.pages) << c.name;
        EXPECT_EQ(size.value().held_pixels, c.held ? c.held : std::uint64_t{c.width} * c.height) << c.name;
    }
}

TEST(ImageSize, RefusesHeadersItCannotRead) {
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"no known signature", "hello world, a list of files\n"},
        {"png cut inside IHDR", png(520, 80).substr(0, 20)},
        {"png whose first chunk is not IHDR", std::string("\x89PNG\r\n\x1a\n", 8) + be(13, 4) + "IDAT" +
                                                  be(1, 4) + be(1, 4) + std::string(9, '\0')},
        {"jpeg without a frame", std::string("\xff\xd8\xff\xd9", 4)},
        {"jpeg scan data before any frame",
         std::string("\xff\xd8\xff\xda", 4) + be(8, 2) + std::string(6, '\0')},
        {"jpeg segment with a length below 2", std::string("\xff\xd8\xff\xe1\x00\x01", 6)},
        {"jpeg frame cut short", jpeg(520, 80).substr(0, 26)},
        {"jpeg segment running past the end", std::string("\xff\xd8\xff\xe1\xff\xff", 6) + "abc"},
        {"tiff without a directory", "II" + le(42, 2) + le(0, 4)},
        {"tiff directory past the end", "II" + le(42, 2) + le(4000, 4)},
        {"tiff of another version", "II" + le(41, 2) + le(8, 4) + le(0, 8)},
        {"tiff mixed byte orders", "IM" + le(42, 2) + le(8, 4)},
        {"tiff directory without a length",
         "II" + le(42, 2) + le(8, 4) + le(1, 2) + le(256, 2) + le(4, 2) + le(1, 4) + le(5, 4) + le(0, 4)},
        {"tiff directory claiming more entries than bytes", "II" + le(42, 2) + le(8, 4) + le(65535, 2)},
        {"bigtiff with another offset size", "II" + le(43, 2) + le(4, 2) + le(0, 2) + le(16, 8)},
        {"bmp cut short", bmp(520, 80).substr(0, 20)},
        {"bmp negative width", bmp(-520, 80)},
        {"bmp unknown header size", "BM" + le(0, 12) + le(8, 4) + le(0, 16)},
        {"pnm without numbers", "P5\n\n"},
        {"pnm with the width only", "P5 520"},
        {"pnm not P1-P7", "P8 1 1"},
        {"pam without a height", "P7\nWIDTH 5\nENDHDR\nHEIGHT 5\n"},
        {"gif cut inside its screen", std::string("GIF89a\x10\x00", 8)},
        {"riff cut before its form type", "RIFF\xff?"},
        {"webp of an unknown chunk", webp("ALPH", std::string(10, '\0'))},
        {"webp lossy without its start code", webp("VP8 ", std::string(10, '\0'))},
        {"webp lossless without its signature", webp("VP8L", std::string(5, '\0'))},
        {"webp extended cut short", webp("VP8X", std::string(4, '\0'))},
        {"j2k cut inside SIZ", j2k(520, 80).substr(0, 20)},
        {"j2k offset beyond the grid", j2k(10, 10, 11, 0)},
        {"jp2 without header or code stream", std::string("\0\0\0\x0cjP  \r\n\x87\n", 12)},
        {"jp2 box longer than the file", std::string("\0\0\0\x0cjP  \r\n\x87\n", 12) + be(4000, 4) + "jp2h"},
    };
    for (const auto& [name, bytes] : cases) {
        Result<DeclaredSize> size = read_declared_size(bytes);
        ASSERT_FALSE(size.ok()) << name;
        EXPECT_EQ(size.error().message, "image header not readable") << name;
    }
}

TEST(ImageSize, PixelLimit) {
    const std::uint64_t limit = default_max_image_pixels;
    const struct {
        const char* name;
        std::string bytes;
        std::uint64_t max_pixels;
        std::string error;  // empty: admitted
    } cases[] = {
        {"the bomb of the tests", png(14000, 14000), limit, "image too large: 14000x14000 pixels"},
        {"at the limit", png(8192, 8192), limit, ""},
        {"one row more", png(8192, 8193), limit, "image too large: 8192x8193 pixels"},
        {"a single page of a TIFF", tiff({{10, 10}, {9000, 9000}}), limit,
         "image too large: 9000x9000 pixels"},
        {"GIF frames that pass it together",
         gif(100, 100, gif_frame(100, 100) + gif_frame(100, 100) + gif_frame(100, 100)), 25000,
         "image too large: 3 frames of up to 100x100 pixels"},
        {"GIF frames within it", gif(100, 100, gif_frame(100, 100) + gif_frame(100, 100)), 20000, ""},
        {"unreadable", "P5 x", limit, "image header not readable"},
    };
    for (const auto& c : cases) {
        const Status status = check_image_pixels(c.bytes, c.max_pixels);
        if (c.error.empty()) {
            EXPECT_TRUE(status.ok()) << c.name << ": " << status.error().message;
        } else {
            ASSERT_FALSE(status.ok()) << c.name;
            EXPECT_EQ(status.error().message, c.error) << c.name;
        }
    }
}

}  // namespace
