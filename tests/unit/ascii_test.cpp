#include "ascii.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Ascii, LetterCaseTouchesOnlyAsciiLetters) {
    // The bytes next to each range of letters, and UTF-8 bytes whose low bits look like letters.
    EXPECT_EQ(ascii::lower("@AZ[`az{ \xC3\x84\xC3\xA4 STRASSE"), "@az[`az{ \xC3\x84\xC3\xA4 strasse");
    EXPECT_EQ(ascii::lower(""), "");

    const struct {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"Content-Type", "content-type", true},
        {"100-CONTINUE", "100-continue", true},
        {"", "", true},
        {"abc", "abcd", false},
        {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are not letters
        {"[", "{", false},
        {"\xC3\x84", "\xC3\xA4", false},  // Ä and ä: not ASCII
    };
    for (const auto& c : cases) EXPECT_EQ(ascii::iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Ascii, HexValueAtTheEdgesOfEachRange) {
    const struct {
        char c;
        int value;
    } cases[] = {
        {'0', 0},     {'9', 9},  {'a', 10},  {'f', 15},    {'A', 10}, {'F', 15},
        {'/', -1},    {':', -1}, {'`', -1},  {'g', -1},    {'@', -1}, {'G', -1},
        {'x', -1},    {' ', -1}, {'\0', -1}, {'\xB0', -1},  // '0' with the high bit set
        {'\xE1', -1},                                       // 'a' with the high bit set
    };
    for (const auto& c : cases) EXPECT_EQ(ascii::hex_value(c.c), c.value) << "byte " << int(c.c);
}

TEST(Ascii, LowerFirstChangesOnlyALeadingCapital) {
    EXPECT_EQ(ascii::lower_first("Connection refused"), "connection refused");
    EXPECT_EQ(ascii::lower_first("already lower"), "already lower");
    EXPECT_EQ(ascii::lower_first("\xC3\x84nderung"), "\xC3\x84nderung");
    EXPECT_EQ(ascii::lower_first(""), "");
}

}  // namespace
