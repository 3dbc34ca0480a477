#include "client_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Text from callers and peers stays on one line, with nothing a terminal acts on, and the
// escapes read back unambiguously.
TEST(ClientText, LoggableEscapesAndCuts) {
    using namespace std::string_literals;
    const std::string a255(255, 'a');
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"", ""},
        {"llava:latest", "llava:latest"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80 \xC2\xA0\xE2\x80\xA8",
         "caf\xC3\xA9 \xF0\x9F\x98\x80 \xC2\xA0\xE2\x80\xA8"},
        {"m\n2026/01/01 00:00:00 forged", R"(m\n2026/01/01 00:00:00 forged)"},
        {"a\r\nb\tc", R"(a\r\nb\tc)"},
        {"\x1b[31mred\x1b[0m", R"(\x1b[31mred\x1b[0m)"},
        {"\0\x01\x08\x0b\x0c\x1f \x7f"s, R"(\x00\x01\x08\x0b\x0c\x1f \x7f)"},
        {R"(a\nb \x1b C:\dir)", R"(a\\nb \\x1b C:\\dir)"},  // typed backslashes are doubled
        {"\xC2\x80\xC2\x85\xC2\x9b\xC2\x9f", R"(\u0080\u0085\u009b\u009f)"},
        {"\xFF\xFE", R"(\xff\xfe)"},
        {"\xC0\xAF", R"(\xc0\xaf)"},                  // overlong
        {"\xED\xA0\x80", R"(\xed\xa0\x80)"},          // surrogate
        {"\xF4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},  // past U+10FFFF
        {"end \xE2\x82", R"(end \xe2\x82)"},          // cut short
        {"\xC2"
         "a",
         R"(\xc2a)"},  // lead byte without continuation
        {std::string(256, 'a'), std::string(256, 'a')},
        {std::string(257, 'a'), std::string(256, 'a') + "... (257 bytes)"},
        {a255 + "\xC3\xA9", a255 + "... (257 bytes)"},  // a character is never split
        {std::string(254, 'a') + "\n", std::string(254, 'a') + R"(\n)"},
        {a255 + "\n", a255 + "... (256 bytes)"},  // nor an escape
        {std::string(300, '\n'),
         [] {
             std::string s;
             for (int i = 0; i < 128; ++i) s += R"(\n)";
             return s + "... (300 bytes)";
         }()},
    };
    for (const auto& c : cases) EXPECT_EQ(loggable(c.text), c.shown) << c.text;

    // Whatever the byte, what is shown is printable ASCII.
    for (int b = 0; b < 256; ++b) {
        const std::string shown = loggable(std::string(1, static_cast<char>(b)) + "x");
        for (const char c : shown)
            ASSERT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << b << " shows as " << shown;
    }
}

// What an error quotes back is at most the limit and "...", whatever was sent: a 60 MiB language
// name must not come back whole. A character is cut before, never through.
TEST(ClientText, QuotableCutsLongTextAtACharacter) {
    const std::string a254(254, 'a'), a255(255, 'a'), a256(256, 'a');
    const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC", smile = "\xF0\x9F\x98\x80";
    const struct {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"", ""},
        {"eng+deu", "eng+deu"},
        {a256, a256},  // the limit itself is short enough
        {a256 + "b", a256 + "..."},
        {a255 + e_acute, a255 + "..."},    // 257 bytes: the character would pass the limit
        {a254 + e_acute, a254 + e_acute},  // 256 bytes: unchanged
        {a254 + e_acute + "b", a254 + e_acute + "..."},
        {a254 + euro, a254 + "..."},   // a three-byte character across the limit
        {a255 + smile, a255 + "..."},  // a four-byte one
        {std::string(64, ' ') + std::string(48, 'x') + smile + std::string(200, 'y'),
         std::string(64, ' ') + std::string(48, 'x') + smile + std::string(140, 'y') + "..."},
        {a255 + "\xFF\xFE", a255 + "\xFF..."},  // invalid bytes count one by one
        {a255 + "\x80\x80", a255 + "\x80..."},  // a stray continuation byte as well
        {a255 + "\n\r\x1b", a255 + "\n..."},    // no escaping: the reply's format does that
        {std::string(60 << 20, 'x'), std::string(256, 'x') + "..."},
    };
    for (const auto& c : cases) EXPECT_EQ(quotable(c.text), c.quoted) << c.text.substr(0, 300);
}

}  // namespace
