/*
 * Turns UTF-8 bytes into code points and back, and cuts or trims text at character boundaries.
 * decode() is the base: prefix() walks forward with it, and trim_white_space() applies it from
 * both ends. It consumes at least one byte even on bad input, so the forward walks always advance.
 * The views returned point into the caller's text.
 */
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
    // A sequence cut off by the end of the text consumes just its lead byte; checking here keeps
    // the reads below in bounds.
    if (s.size() - at < size) return invalid;
    if (byte(1) < low || byte(1) > high) return invalid;
    for (std::size_t i = 1; i < size; ++i) {
        if (!continuation(byte(i))) return invalid;
        // Each byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
        code = (code << 6) | (byte(i) & 0x3F);
    }
    return {code, size, true};
}

std::string_view prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t end = 0;
    // A character that would cross the limit is left out whole: with a limit of 2, "a" followed by
    // C3 A9 gives "a", since the second character ends at 3.
    while (end < text.size()) {
        const std::size_t next = end + decode(text, end).size;
        if (next > max_bytes) break;
        end = next;
    }
    return text.substr(0, end);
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

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The start of the UTF-8 character that ends just before `end`, or end - 1 for a stray byte.
std::size_t last_rune_start(std::string_view s, std::size_t end) {
    // Needs end > 0. Steps back over at most three continuation bytes, then checks that the
    // character found ends exactly at `end`. In E2 82 AC 80 with end 4, the walk reaches 0, but
    // that character ends at 3, so the stray 80 at 3 is returned.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto rune = decode(s, start);
    return start + rune.size == end ? start : end - 1;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto rune = decode(text, begin);
        if (!rune.valid || !is_white_space(rune.code)) break;
        begin += rune.size;
    }
    std::size_t end = text.size();
    // Stopping at `begin` leaves an empty view when the text is all white space.
    while (end > begin) {
        std::size_t start = last_rune_start(text, end);
        auto rune = decode(text, start);
        if (!rune.valid || start + rune.size != end || !is_white_space(rune.code)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace utf8
