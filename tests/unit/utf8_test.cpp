#include "utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Marks a step that consumed one invalid byte (decoded as U+FFFD with valid == false).
constexpr char32_t bad = 0xFFFFFFFF;

struct DecodeCase {
    std::string bytes;
    std::vector<char32_t> steps;
};

std::vector<char32_t> decode_all(const std::string& s) {
    std::vector<char32_t> steps;
    for (std::size_t at = 0; at < s.size();) {
        const auto r = utf8::decode(s, at);
        if (!r.valid) {
            EXPECT_EQ(r.code, utf8::replacement);
            EXPECT_EQ(r.size, 1u);
        }
        steps.push_back(r.valid ? r.code : bad);
        at += r.size;
    }
    return steps;
}

TEST(Utf8, DecodesValidAndReplacesEachInvalidByte) {
    const DecodeCase cases[] = {
        {"A", {'A'}},
        {"\x7F", {0x7F}},
        {"\xC2\x80", {0x80}},
        {"\xDF\xBF", {0x7FF}},
        {"\xE0\xA0\x80", {0x800}},
        {"\xE2\x80\xA8", {0x2028}},
        {"\xED\x9F\xBF", {0xD7FF}},
        {"\xEE\x80\x80", {0xE000}},
        {"\xEF\xBF\xBD", {0xFFFD}},
        {"\xF0\x90\x80\x80", {0x10000}},
        {"\xF4\x8F\xBF\xBF", {0x10FFFF}},
        // Invalid: every byte that is not part of a valid sequence counts once.
        {"\x80", {bad}},
        {"\xBF", {bad}},
        {"\xC0\x80", {bad, bad}},                    // overlong NUL
        {"\xC1\xBF", {bad, bad}},                    // overlong
        {"\xE0\x80\x80", {bad, bad, bad}},           // overlong 3-byte
        {"\xF0\x80\x80\x80", {bad, bad, bad, bad}},  // overlong 4-byte
        {"\xED\xA0\x80", {bad, bad, bad}},           // encoded surrogate U+D800
        {"\xED\xBF\xBF", {bad, bad, bad}},           // encoded surrogate U+DFFF
        {"\xF4\x90\x80\x80", {bad, bad, bad, bad}},  // above U+10FFFF
        {"\xF5\x80", {bad, bad}},
        {"\xFF", {bad}},
        {"\xE2\x82", {bad, bad}},  // truncated at the end
        {"\xE2\x82"
         "A",
         {bad, bad, 'A'}},  // truncated before ASCII
        {"\xF0\x9F\x98", {bad, bad, bad}},
        {"\xC3"
         "\xC3\xA9",
         {bad, 0xE9}},  // lead byte followed by a new sequence
    };
    for (const auto& c : cases) EXPECT_EQ(decode_all(c.bytes), c.steps) << testing::PrintToString(c.bytes);
}

TEST(Utf8, AppendEncodesAndReplacesNonCharacters) {
    const std::pair<char32_t, std::string> cases[] = {
        {0, std::string(1, '\0')},
        {'A', "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0xD800, "\xEF\xBF\xBD"},
        {0xDFFF, "\xEF\xBF\xBD"},
        {0x110000, "\xEF\xBF\xBD"},
    };
    for (const auto& [code, bytes] : cases) {
        std::string out = "x";
        utf8::append(out, code);
        EXPECT_EQ(out, "x" + bytes) << std::hex << static_cast<unsigned long>(code);
    }
}

TEST(Utf8, PrefixEndsBetweenCharacters) {
    const struct {
        std::string text;
        std::size_t max;
        std::string prefix;
    } cases[] = {
        {"abc", 3, "abc"},        // fits whole
        {"abcd", 3, "abc"},       // ASCII cut anywhere
        {"ab\xC3\xA9", 3, "ab"},  // a two-byte character that would pass the limit
        {"ab\xC3\xA9", 4, "ab\xC3\xA9"},
        {"a\xE2\x82\xAC", 3, "a"},  // three bytes: not split after one or two
        {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
        {"\xF0\x9F\x98\x80x", 3, ""},
        {"ab\xFF\xFE"
         "cd",
         3, "ab\xFF"},  // an invalid byte counts alone
        {"ab\xC3", 2, "ab"},
        {"", 0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8::prefix(c.text, c.max), c.prefix) << testing::PrintToString(c.text) << " " << c.max;
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {" \t\n\v\f\r text \r\n", "text"},
        {"\xC2\x85\xC2\xA0text\xE2\x80\x83\xE3\x80\x80", "text"},  // U+0085, U+00A0, U+2003, U+3000
        {"a \n\n b", "a \n\n b"},                                  // inner white space stays
        {"\xE2\x80\x8B"
         "text",
         "\xE2\x80\x8B"
         "text"},                    // U+200B is not White_Space
        {"\xFF \xC2", "\xFF \xC2"},  // invalid bytes are not white space
        {" \xE2\x80", "\xE2\x80"},   // a truncated sequence stays
        {"\xC2\xA0", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::trim_white_space(c.in), c.out) << c.in;
}

}  // namespace
