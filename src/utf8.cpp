#include "utf8.hpp"

namespace utf8 {

namespace {

bool continuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

}  // namespace

Rune decode(std::string_view s, std::size_t at) {
    const Rune invalid{replacement, 1, false};
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) return {b0, 1, true};

    // The lead byte fixes the length and the allowed range of the second byte; the narrower
    // ranges after E0, ED, F0 and F4 exclude overlong forms, surrogates and values past U+10FFFF.
    std::size_t size = 0;
    unsigned char low = 0x80, high = 0xBF;
    char32_t code = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        size = 2;
        code = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        size = 3;
        code = b0 & 0x0F;
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        size = 4;
        code = b0 & 0x07;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        return invalid;
    }
    if (s.size() - at < size) return invalid;
    if (byte(1) < low || byte(1) > high) return invalid;
    for (std::size_t i = 1; i < size; ++i) {
        if (!continuation(byte(i))) return invalid;
        code = (code << 6) | (byte(i) & 0x3F);
    }
    return {code, size, true};
}

void append(std::string& out, char32_t code) {
    if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) code = replacement;
    const auto put = [&](char32_t bits) { out.push_back(static_cast<char>(bits)); };
    if (code < 0x80) {
        put(code);
    } else if (code < 0x800) {
        put(0xC0 | (code >> 6));
        put(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        put(0xE0 | (code >> 12));
        put(0x80 | ((code >> 6) & 0x3F));
        put(0x80 | (code & 0x3F));
    } else {
        put(0xF0 | (code >> 18));
        put(0x80 | ((code >> 12) & 0x3F));
        put(0x80 | ((code >> 6) & 0x3F));
        put(0x80 | (code & 0x3F));
    }
}

}  // namespace utf8
