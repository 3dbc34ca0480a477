#include "ocr/image_size.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#ifdef VELK_TESTS_HAVE_LIBTIFF  // (not in the Windows build's tests: no libtiff there)
#include "libtiff_pages.hpp"    // fuzz/: the real libtiff, read as the worker reads
#endif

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

// One entry of a classic little-endian TIFF directory: tag, type, count, and its value in the
// first `bytes` of the 4-byte value field.
std::string entry(std::uint16_t tag, std::uint16_t type, std::uint64_t value, int bytes = 4,
                  std::uint32_t count = 1) {
    return le(tag, 2) + le(type, 2) + le(count, 4) + le(value, bytes) + le(0, 4 - bytes);
}

std::string width_entry(std::uint16_t type, std::uint64_t value, int bytes = 4) {
    return entry(256, type, value, bytes);
}

std::string height_entry(std::uint16_t type, std::uint64_t value, int bytes = 4) {
    return entry(257, type, value, bytes);
}

// A classic little-endian TIFF: the header, the 8 bytes `data` at offset 8 (for entries whose
// value is stored elsewhere), then `directories` (each its entries, in order) from offset 16,
// chained one after another. Each directory also gets a strip of one byte, so that libtiff reads
// it. The last one's next offset is 0, or the offset of directory `loop_to`.
std::string tiff_of(const std::vector<std::vector<std::string>>& directories,
                    const std::string& data = le(0, 8), int loop_to = -1) {
    std::vector<std::uint64_t> offsets;
    std::uint64_t at = 16;
    for (const auto& entries : directories) {
        offsets.push_back(at);
        at += 2 + 12 * (entries.size() + 2) + 4;
    }
    std::string out = "II" + le(42, 2) + le(16, 4) + data;
    for (std::size_t i = 0; i < directories.size(); ++i) {
        out += le(directories[i].size() + 2, 2);
        for (const std::string& e : directories[i]) out += e;
        out += entry(273, 4, 0) + entry(279, 4, 1);  // StripOffsets, StripByteCounts
        const bool last = i + 1 == directories.size();
        out += le(!last ? offsets[i + 1] : loop_to >= 0 ? offsets[loop_to] : 0, 4);
    }
    return out;
}

// A page whose width and height are LONGs.
std::vector<std::string> page(std::uint32_t width, std::uint32_t height) {
    return {width_entry(4, width), height_entry(4, height)};
}

// The two forms of a TIFF whose 385 KB made its decoder allocate 20000x20000 pixels: width and
// height given twice (the first is what libtiff takes), and a second page of signed 32-bit ones.
std::string tiff_given_twice() {
    return tiff_of(
        {{width_entry(4, 20000), width_entry(4, 100), height_entry(4, 20000), height_entry(4, 100)}});
}

std::string tiff_signed_page() {
    return tiff_of({page(100, 100), {width_entry(9, 20000), height_entry(9, 20000)}});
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
        {"tiff: of two width and height entries, the first counts", tiff_given_twice(), 20000, 20000},
        {"tiff: a second page of SLONG fields", tiff_signed_page(), 20000, 20000, 2},
        {"tiff BYTE and SBYTE fields", tiff_of({{width_entry(1, 200, 1), height_entry(6, 100, 1)}}), 200,
         100},
        {"tiff SSHORT and SLONG fields", tiff_of({{width_entry(8, 30000, 2), height_entry(9, 70000)}}), 30000,
         70000},
        {"tiff LONG8 and SLONG8 fields, stored at an offset",
         tiff_of({{width_entry(16, 8), height_entry(17, 8)}}, le(90000, 8)), 90000, 90000},
        {"tiff SHORT field: the other two bytes are not read",
         tiff_of({{width_entry(3, 0x70000 + 300), height_entry(4, 5)}}), 300, 5},
        {"tiff: a next-directory offset cut off ends the chain", tiff({{10, 10}}).substr(0, 36), 10, 10},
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
        Result<ocr::DeclaredSize> size = ocr::read_declared_size(c.bytes);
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
        {"tiff negative SBYTE width", tiff_of({{width_entry(6, 0xFF, 1), height_entry(4, 5)}})},
        {"tiff negative SSHORT width", tiff_of({{width_entry(8, 0x8000, 2), height_entry(4, 5)}})},
        {"tiff negative SLONG height", tiff_of({{width_entry(4, 5), height_entry(9, 0xFFFFFFFF)}})},
        {"tiff LONG8 width beyond 32 bits",
         tiff_of({{width_entry(16, 8), height_entry(4, 5)}}, le(1ull << 32, 8))},
        {"tiff negative SLONG8 width", tiff_of({{width_entry(17, 8), height_entry(4, 5)}}, le(~0ull, 8))},
        {"tiff LONG8 width stored past the end", tiff_of({{width_entry(16, 4000), height_entry(4, 5)}})},
        {"tiff RATIONAL width", tiff_of({{width_entry(5, 8), height_entry(4, 5)}})},
        {"tiff IFD-typed width", tiff_of({{width_entry(13, 5), height_entry(4, 5)}})},
        {"tiff width of two values", tiff_of({{entry(256, 3, 5, 2, 2), height_entry(4, 5)}})},
        {"tiff without a height", tiff_of({{width_entry(4, 5)}})},
        {"tiff whose first width entry cannot be read, the second can",
         tiff_of({{width_entry(5, 8), width_entry(4, 5), height_entry(4, 5)}})},
        {"tiff second page of an unreadable width",
         tiff_of({page(5, 5), {width_entry(12, 8), height_entry(4, 5)}})},
        {"tiff second page without entries",
         tiff({{10, 10}}).substr(0, 34) + le(38, 4) + le(0, 2) + le(0, 4)},
        {"tiff second page past the end", tiff({{10, 10}}).substr(0, 34) + le(4000, 4)},
        {"tiff second page cut short", tiff({{10, 10}, {30, 30}}).substr(0, 40)},
        {"tiff directory of more entries than libtiff reads",
         "II" + le(42, 2) + le(8, 4) + le(4097, 2) + le(256, 2) + le(4, 2) + le(1, 4) + le(5, 4) +
             le(257, 2) + le(4, 2) + le(1, 4) + le(5, 4) + std::string(4095 * 12 + 4, '\0')},
        {"tiff chain that comes back to its first directory", tiff_of({page(10, 20)}, le(0, 8), 0)},
        {"tiff chain that comes back to its second directory",
         tiff_of({page(10, 20), page(30, 40), page(50, 60)}, le(0, 8), 1)},
        {"tiff chain of more pages than any real file",
         tiff(std::vector<std::pair<std::uint32_t, std::uint32_t>>((1u << 16) + 1, {1, 1}))},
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
        Result<ocr::DeclaredSize> size = ocr::read_declared_size(bytes);
        ASSERT_FALSE(size.ok()) << name;
        EXPECT_EQ(size.error().message, "image header not readable") << name;
    }
}

TEST(ImageSize, PixelLimit) {
    const std::uint64_t limit = ocr::default_max_image_pixels;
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
        {"a TIFF whose width and height are given twice", tiff_given_twice(), limit,
         "image too large: 20000x20000 pixels"},
        {"a TIFF whose second page is given in SLONG", tiff_signed_page(), limit,
         "image too large: 20000x20000 pixels"},
        {"GIF frames that pass it together",
         gif(100, 100, gif_frame(100, 100) + gif_frame(100, 100) + gif_frame(100, 100)), 25000,
         "image too large: 3 frames of up to 100x100 pixels"},
        {"GIF frames within it", gif(100, 100, gif_frame(100, 100) + gif_frame(100, 100)), 20000, ""},
        {"unreadable", "P5 x", limit, "image header not readable"},
    };
    for (const auto& c : cases) {
        const Status status = ocr::check_image_pixels(c.bytes, c.max_pixels);
        if (c.error.empty()) {
            EXPECT_TRUE(status.ok()) << c.name << ": " << status.error().message;
        } else {
            ASSERT_FALSE(status.ok()) << c.name;
            EXPECT_EQ(status.error().message, c.error) << c.name;
        }
    }
}

#ifdef VELK_TESTS_HAVE_LIBTIFF
// The TIFF forms above as the real libtiff reads them on the worker's road: what the check lets
// through, libtiff measures no larger, and what it measures larger the check refuses.
TEST(ImageSize, TiffPagesAsLibtiffReadsThem) {
    const std::uint64_t limit = ocr::default_max_image_pixels;
    const struct {
        const char* name;
        std::string bytes;
        std::uint64_t libtiff_largest;  // the most pixels of a page libtiff reads
        bool endless;                   // libtiff's page-by-page reading never ends
        std::string error;              // of the check; empty: admitted
    } cases[] = {
        {"two pages", tiff_of({page(10, 20), page(300, 400)}), 120000, false, ""},
        {"width and height given twice", tiff_given_twice(), 400000000, false,
         "image too large: 20000x20000 pixels"},
        {"a second page of SLONG fields", tiff_signed_page(), 400000000, false,
         "image too large: 20000x20000 pixels"},
        {"a second page of SSHORT fields",
         tiff_of({page(100, 100), {width_entry(8, 20000, 2), height_entry(8, 20000, 2)}}), 400000000, false,
         "image too large: 20000x20000 pixels"},
        {"LONG8 fields stored at an offset",
         tiff_of({{width_entry(16, 8), height_entry(16, 8)}}, le(20000, 8)), 400000000, false,
         "image too large: 20000x20000 pixels"},
        {"a chain that comes back to its first directory", tiff_of({page(10, 20)}, le(0, 8), 0), 200, true,
         "image header not readable"},
        {"a chain that comes back to its second directory",
         tiff_of({page(10, 20), page(30, 40), page(50, 60)}, le(0, 8), 1), 3000, true,
         "image header not readable"},
    };
    for (const auto& c : cases) {
        const libtiff_pages::Road road = libtiff_pages::read_pages(c.bytes, 64);
        std::uint64_t largest = 0;
        for (const libtiff_pages::Page& p : road.pages)
            largest = std::max(largest, std::uint64_t{p.width} * p.height);
        EXPECT_EQ(largest, c.libtiff_largest) << c.name;
        EXPECT_EQ(road.endless, c.endless) << c.name;
        const Status status = ocr::check_image_pixels(c.bytes, limit);
        if (c.error.empty()) {
            EXPECT_TRUE(status.ok()) << c.name << ": " << status.error().message;
        } else {
            ASSERT_FALSE(status.ok()) << c.name;
            EXPECT_EQ(status.error().message, c.error) << c.name;
        }
    }
}
#endif

}  // namespace
