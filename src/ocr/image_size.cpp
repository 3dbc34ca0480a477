#include "ocr/image_size.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <string>

namespace ocr {

namespace {

constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();

// Fixed-width numbers at offsets of `bytes`; every read is checked against its end.
struct Bytes {
    std::string_view s;

    bool has(std::uint64_t at, std::uint64_t n) const { return at <= s.size() && n <= s.size() - at; }
    std::uint8_t u8(std::uint64_t at) const { return static_cast<std::uint8_t>(s[at]); }
    std::uint64_t le(std::uint64_t at, int n) const {
        std::uint64_t value = 0;
        for (int i = n - 1; i >= 0; --i) value = (value << 8) | u8(at + i);
        return value;
    }
    std::uint64_t be(std::uint64_t at, int n) const {
        std::uint64_t value = 0;
        for (int i = 0; i < n; ++i) value = (value << 8) | u8(at + i);
        return value;
    }
};

std::uint64_t pixels(ImageSize size) {
    return std::uint64_t{size.width} * size.height;
}

DeclaredSize single(std::uint64_t width, std::uint64_t height) {
    const ImageSize size{static_cast<std::uint32_t>(std::min<std::uint64_t>(width, u32_max)),
                         static_cast<std::uint32_t>(std::min<std::uint64_t>(height, u32_max))};
    return {size, 1, pixels(size)};
}

using Found = std::optional<DeclaredSize>;

// PNG: the first chunk is IHDR, width and height first in it.
Found png(Bytes b) {
    if (!b.has(8, 24) || b.s.substr(12, 4) != "IHDR" || b.be(8, 4) < 13) return {};
    return single(b.be(16, 4), b.be(20, 4));
}

// JPEG: markers up to the first start of frame (SOF0-SOF15 but DHT, JPG and DAC), which holds
// the height and then the width. Bytes between markers are passed over, as libjpeg does.
Found jpeg(Bytes b) {
    std::uint64_t at = 2;
    for (;;) {
        while (b.has(at, 1) && b.u8(at) != 0xFF) ++at;
        while (b.has(at, 1) && b.u8(at) == 0xFF) ++at;
        if (!b.has(at, 1)) return {};
        const std::uint8_t marker = b.u8(at++);
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
        if (marker == 0xD9 || marker == 0xDA) return {};  // end of image or scan data before any frame
        if (!b.has(at, 2)) return {};
        const std::uint64_t length = b.be(at, 2);
        if (length < 2) return {};
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (length < 7 || !b.has(at, 7)) return {};
            return single(b.be(at + 5, 2), b.be(at + 3, 2));
        }
        at += length;
    }
}

// TIFF (and BigTIFF): the width and length of every directory in the chain, read as libtiff
// (4.5) reads them, since that is what the decoder allocates. Of entries with the same tag the
// first counts (libtiff ignores the others). A dimension is one value of BYTE, SHORT, LONG, their
// signed forms, LONG8 or SLONG8 (the 8-byte ones in a classic TIFF stored at the offset the
// entry holds), from 0 to 2^32 - 1. A next-directory offset cut off by the end ends the chain, as
// there. Any page that cannot be measured so (a directory cut short, with no entries or more than
// libtiff reads, without a width or height it takes) refuses the file, and so does a chain that
// comes back to a directory: the worker's page-by-page reading never ends on one.
Found tiff(Bytes b) {
    if (!b.has(0, 8)) return {};
    const bool little = b.s[0] == 'I';
    if (b.s[1] != b.s[0] || (!little && b.s[0] != 'M')) return {};
    const auto num = [&](std::uint64_t at, int n) { return little ? b.le(at, n) : b.be(at, n); };
    const std::uint64_t version = num(2, 2);
    const bool big = version == 43;
    if (version != 42 && !big) return {};
    if (big && (!b.has(0, 16) || num(4, 2) != 8)) return {};
    const int offset_size = big ? 8 : 4;
    const int count_size = big ? 8 : 2;
    const int entry_size = big ? 20 : 12;

    // One dimension from the entry at `entry`; nothing when libtiff would not take it.
    const auto dimension = [&](std::uint64_t entry) -> std::optional<std::uint64_t> {
        const std::uint64_t type = num(entry + 2, 2);
        if (num(entry + 4, big ? 8 : 4) != 1) return {};  // the count
        const std::uint64_t value_at = entry + 4 + (big ? 8 : 4);
        std::uint64_t value = 0;
        bool negative = false;
        switch (type) {
            case 1:  // BYTE
            case 6:  // SBYTE
                value = b.u8(value_at);
                negative = type == 6 && value >= 0x80;
                break;
            case 3:  // SHORT
            case 8:  // SSHORT
                value = num(value_at, 2);
                negative = type == 8 && value >= 0x8000;
                break;
            case 4:  // LONG
            case 9:  // SLONG
                value = num(value_at, 4);
                negative = type == 9 && value >= 0x80000000u;
                break;
            case 16:    // LONG8
            case 17: {  // SLONG8
                const std::uint64_t at = big ? value_at : num(value_at, 4);
                if (!b.has(at, 8)) return {};
                value = num(at, 8);
                negative = type == 17 && value >= std::uint64_t{1} << 63;
                break;
            }
            default:
                return {};
        }
        if (negative || value > u32_max) return {};
        return value;
    };

    constexpr std::uint64_t most_entries = 4096;    // libtiff reads no directory with more
    constexpr std::uint32_t most_pages = 1u << 16;  // no real file has more: a chain of more is refused
    DeclaredSize found{{}, 0, 0};
    std::set<std::uint64_t> seen;
    for (std::uint64_t directory = num(big ? 8 : 4, offset_size); directory != 0;) {
        if (found.pages == most_pages || !seen.insert(directory).second) return {};
        if (!b.has(directory, count_size)) return {};
        const std::uint64_t entries = num(directory, count_size);
        const std::uint64_t first = directory + count_size;
        if (entries == 0 || entries > most_entries || !b.has(first, entries * entry_size)) return {};
        std::optional<std::uint64_t> width, height;
        bool width_read = false, height_read = false;
        for (std::uint64_t i = 0; i < entries; ++i) {
            const std::uint64_t entry = first + i * entry_size;
            const std::uint64_t tag = num(entry, 2);
            if (tag == 256 && !width_read) {
                width_read = true;
                width = dimension(entry);
            } else if (tag == 257 && !height_read) {
                height_read = true;
                height = dimension(entry);
            }
        }
        if (!width || !height) return {};
        const DeclaredSize page = single(*width, *height);
        if (found.pages == 0 || pixels(page.largest) > pixels(found.largest)) found.largest = page.largest;
        ++found.pages;
        const std::uint64_t next = first + entries * entry_size;
        directory = b.has(next, offset_size) ? num(next, offset_size) : 0;
    }
    if (found.pages == 0) return {};
    found.held_pixels = pixels(found.largest);
    return found;
}

// BMP: after the 14-byte file header, the information header: its size, then the width and the
// height (16 bits each in the old 12-byte form, else 32 bits signed; a negative height is a
// top-down image).
Found bmp(Bytes b) {
    if (!b.has(14, 4)) return {};
    const std::uint64_t header = b.le(14, 4);
    if (header == 12) {
        if (!b.has(18, 4)) return {};
        return single(b.le(18, 2), b.le(20, 2));
    }
    if (header < 16 || !b.has(18, 8)) return {};
    const auto width = static_cast<std::int32_t>(b.le(18, 4));
    const auto height = static_cast<std::int32_t>(b.le(22, 4));
    if (width < 0) return {};
    return single(static_cast<std::uint64_t>(width), height < 0 ? -std::int64_t{height} : height);
}

// PNM: "P1"-"P6", white space and comments, the width, then the height; "P7" (PAM): header
// lines, among them "WIDTH n" and "HEIGHT n", up to "ENDHDR".
class PnmHeader {
public:
    // Reads `s` from `start` on.
    PnmHeader(std::string_view s, std::size_t start) : s_(s), at_(start) {}

    // The next number after white space and comments; nothing when none follows.
    std::optional<std::uint64_t> number() {
        for (;;) {
            while (at_ < s_.size() && is_space(s_[at_])) ++at_;
            if (at_ < s_.size() && s_[at_] == '#') {
                while (at_ < s_.size() && s_[at_] != '\n' && s_[at_] != '\r') ++at_;
                continue;
            }
            break;
        }
        return digits();
    }

    // The value of the PAM header line `name`, if there is one before ENDHDR.
    static std::optional<std::uint64_t> pam_field(std::string_view s, std::string_view name) {
        std::size_t at = 2;
        while (at < s.size()) {
            std::size_t end = s.find('\n', at);
            if (end == std::string_view::npos) end = s.size();
            std::string_view line = s.substr(at, end - at);
            at = end + 1;
            while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
            if (line.starts_with("ENDHDR")) return {};
            if (!line.starts_with(name) || line.size() == name.size() || !is_space(line[name.size()]))
                continue;
            PnmHeader value(line, name.size());
            while (value.at_ < value.s_.size() && is_space(value.s_[value.at_])) ++value.at_;
            return value.digits();
        }
        return {};
    }

private:
    static bool is_space(char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    }

    std::optional<std::uint64_t> digits() {
        const std::size_t start = at_;
        std::uint64_t value = 0;
        while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') {
            value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(s_[at_] - '0'), u32_max);
            ++at_;
        }
        if (at_ == start) return {};
        return value;
    }

    std::string_view s_;
    std::size_t at_;
};

Found pnm(Bytes b) {
    if (!b.has(0, 3) || b.s[0] != 'P' || b.s[1] < '1' || b.s[1] > '7') return {};
    if (b.s[1] == '7') {
        const auto width = PnmHeader::pam_field(b.s, "WIDTH");
        const auto height = PnmHeader::pam_field(b.s, "HEIGHT");
        if (!width || !height) return {};
        return single(*width, *height);
    }
    PnmHeader header(b.s, 2);
    const auto width = header.number();
    const auto height = width ? header.number() : std::nullopt;
    if (!width || !height) return {};
    return single(*width, *height);
}

// GIF: the logical screen, then blocks: extensions and frames (each with its own size, colour
// table and data sub-blocks) up to the trailer. giflib's whole-file read, which Leptonica uses,
// allocates every frame before the first is used, so every frame counts.
Found gif(Bytes b) {
    if (!b.has(0, 13)) return {};
    const ImageSize screen{static_cast<std::uint32_t>(b.le(6, 2)), static_cast<std::uint32_t>(b.le(8, 2))};
    const auto colour_table = [&](std::uint8_t flags) -> std::uint64_t {
        return (flags & 0x80) ? 3u << ((flags & 7) + 1) : 0;
    };
    // Passes over data sub-blocks; false when they are cut short.
    const auto skip_sub_blocks = [&](std::uint64_t& at) {
        for (;;) {
            if (!b.has(at, 1)) return false;
            const std::uint8_t size = b.u8(at++);
            if (size == 0) return true;
            at += size;
        }
    };
    DeclaredSize found{screen, 0, 0};
    std::uint64_t frames_pixels = 0;
    std::uint64_t at = 13 + colour_table(b.u8(10));
    while (b.has(at, 1)) {
        const std::uint8_t block = b.u8(at++);
        if (block == 0x3B) break;  // trailer
        if (block == 0x21) {       // extension: its label, then sub-blocks
            ++at;
            if (!skip_sub_blocks(at)) break;
        } else if (block == 0x2C) {  // frame: position, size, flags
            if (!b.has(at, 9)) break;
            const ImageSize frame{static_cast<std::uint32_t>(b.le(at + 4, 2)),
                                  static_cast<std::uint32_t>(b.le(at + 6, 2))};
            ++found.pages;
            frames_pixels =
                std::min(frames_pixels + pixels(frame), std::numeric_limits<std::uint64_t>::max() / 2);
            if (pixels(frame) > pixels(found.largest)) found.largest = frame;
            at += 9 + colour_table(b.u8(at + 8)) + 1;  // and the LZW code size
            if (!skip_sub_blocks(at)) break;
        } else {
            break;  // not a GIF block: the reader stops here
        }
    }
    found.pages = std::max<std::uint32_t>(found.pages, 1);
    found.held_pixels = std::max(pixels(found.largest), frames_pixels);
    return found;
}

// WebP: the first chunk of the RIFF container: lossy ("VP8 "), lossless ("VP8L") or extended
// ("VP8X", whose canvas bounds every image in it).
Found webp(Bytes b) {
    if (!b.has(12, 8)) return {};
    const std::string_view chunk = b.s.substr(12, 4);
    constexpr std::uint64_t data = 20;
    if (chunk == "VP8 ") {
        if (!b.has(data, 10) || b.u8(data + 3) != 0x9D || b.u8(data + 4) != 0x01 || b.u8(data + 5) != 0x2A)
            return {};
        return single(b.le(data + 6, 2) & 0x3FFF, b.le(data + 8, 2) & 0x3FFF);
    }
    if (chunk == "VP8L") {
        if (!b.has(data, 5) || b.u8(data) != 0x2F) return {};
        const std::uint64_t bits = b.le(data + 1, 4);
        return single((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
    }
    if (chunk == "VP8X") {
        if (!b.has(data, 10)) return {};
        return single(b.le(data + 4, 3) + 1, b.le(data + 7, 3) + 1);
    }
    return {};
}

// A JPEG 2000 code stream's SIZ marker segment, right after its start: the reference grid less
// the image's offset on it.
Found j2k_codestream(Bytes b, std::uint64_t at) {
    if (!b.has(at, 24) || b.be(at, 2) != 0xFF4F || b.be(at + 2, 2) != 0xFF51) return {};
    const std::uint64_t x = b.be(at + 8, 4), y = b.be(at + 12, 4);
    const std::uint64_t x0 = b.be(at + 16, 4), y0 = b.be(at + 20, 4);
    if (x0 > x || y0 > y) return {};
    return single(x - x0, y - y0);
}

// A JP2 file: boxes; the image header box (height, then width) inside the header box, and the
// code stream box. The larger of the two counts.
Found jp2(Bytes b) {
    Found header, codestream;
    const auto walk = [&](auto& self, std::uint64_t at, std::uint64_t end, int depth) -> void {
        while (at < end && b.has(at, 8)) {
            std::uint64_t length = b.be(at, 4);
            const std::string_view type = b.s.substr(at + 4, 4);
            std::uint64_t content = at + 8;
            if (length == 1) {
                if (!b.has(at, 16)) return;
                length = b.be(at + 8, 8);
                content = at + 16;
            } else if (length == 0) {
                length = end - at;  // to the end
            }
            if (length < content - at || length > end - at) return;
            if (type == "jp2h" && depth == 0) self(self, content, at + length, 1);
            if (type == "ihdr" && depth == 1 && !header && b.has(content, 8))
                header = single(b.be(content + 4, 4), b.be(content, 4));
            if (type == "jp2c" && depth == 0 && !codestream) codestream = j2k_codestream(b, content);
            at += length;
        }
    };
    walk(walk, 0, b.s.size(), 0);
    if (!header) return codestream;
    if (!codestream) return header;
    return pixels(codestream->largest) > pixels(header->largest) ? codestream : header;
}

}  // namespace

Result<DeclaredSize> read_declared_size(std::string_view bytes) {
    const Bytes b{bytes};
    const auto starts = [bytes](std::string_view signature) { return bytes.starts_with(signature); };
    Found found;
    if (starts("\x89PNG\r\n\x1a\n"))
        found = png(b);
    else if (starts("\xff\xd8"))
        found = jpeg(b);
    else if (starts("II") || starts("MM"))
        found = tiff(b);
    else if (starts("BM"))
        found = bmp(b);
    else if (starts("P"))
        found = pnm(b);
    else if (starts("GIF87a") || starts("GIF89a"))
        found = gif(b);
    else if (starts("RIFF") && bytes.size() >= 12 && bytes.substr(8, 4) == "WEBP")
        found = webp(b);
    else if (starts("\xff\x4f\xff\x51"))
        found = j2k_codestream(b, 0);
    else if (starts(std::string_view("\0\0\0\x0cjP  \r\n\x87\n", 12)))
        found = jp2(b);
    if (!found) return Error{"image header not readable"};
    return *found;
}

Status check_image_pixels(std::string_view bytes, std::uint64_t max_pixels) {
    Result<DeclaredSize> declared = read_declared_size(bytes);
    if (!declared.ok()) return declared.error();
    const DeclaredSize& size = declared.value();
    const std::string dimensions =
        std::to_string(size.largest.width) + "x" + std::to_string(size.largest.height);
    if (pixels(size.largest) > max_pixels) return Error{"image too large: " + dimensions + " pixels"};
    if (size.held_pixels > max_pixels)
        return Error{"image too large: " + std::to_string(size.pages) + " frames of up to " + dimensions +
                     " pixels"};
    return Status{};
}

}  // namespace ocr
