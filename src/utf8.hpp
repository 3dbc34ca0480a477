#pragma once
// UTF-8 decoding with the replacement rule used across the wire format and in trimming OCR
// output: a byte that does not begin a valid, shortest-form UTF-8 sequence (surrogates and values
// above U+10FFFF included) decodes as U+FFFD of length 1, so every invalid byte is replaced on its
// own.

#include <cstddef>
#include <string>
#include <string_view>

namespace utf8 {

inline constexpr char32_t replacement = 0xFFFD;

struct Rune {
    char32_t code;     // the character, or U+FFFD for an invalid byte
    std::size_t size;  // bytes consumed: 1 to 4 (1 for an invalid byte)
    bool valid;        // false when `code` replaces an invalid byte
};

// Decodes the character that starts at s[at]; at < s.size().
Rune decode(std::string_view s, std::size_t at);

// Appends the UTF-8 encoding of `code` (a surrogate or a value above U+10FFFF appends U+FFFD).
void append(std::string& out, char32_t code);

// The longest start of `text` of at most `max_bytes` bytes that does not end inside a valid
// character (an invalid byte counts as one of its own).
std::string_view prefix(std::string_view text, std::size_t max_bytes);

// `text` without Unicode White_Space at either end (an invalid byte is not white space).
std::string_view trim_white_space(std::string_view text);

}  // namespace utf8
