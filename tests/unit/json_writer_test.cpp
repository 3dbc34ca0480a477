/*
 * Checks the exact text the JSON writer produces for strings, integers, doubles and whole objects,
 * since the expected output is compared character by character. Each writer call appends to a
 * string the test supplies, so every case starts from an empty one and compares it once the write
 * is complete. Strings are checked two ways: against literal output, including the replacement of
 * bytes that are not UTF-8, and by parsing the output with Boost.JSON to get the original text
 * back.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cstdint>
#include <limits>
#include <string>

namespace {

std::string json_string(std::string_view text) {
    std::string out;
    // The surrounding quotes come from append_string itself, so empty text still yields two
    // characters.
    json::append_string(out, text);
    return out;
}

struct StringCase {
    std::string text;
    std::string json;
};

TEST(JsonWriter, StringEscapes) {
    const StringCase cases[] = {
        {"", R"("")"},
        {"plain text / slash", R"("plain text / slash")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\r\t", R"("\n\r\t")"},
        {std::string(1, '\0'), R"("\u0000")"},
        {"\x01\x08\x0b\x0c\x0e\x1f", R"("\u0001\u0008\u000b\u000c\u000e\u001f")"},
        {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
        {"\x7f", "\"\x7f\""},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        {"a\xE2\x80\xA8"
         "b\xE2\x80\xA9"
         "c",
         R"("a\u2028b\u2029c")"},
        {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},  // neighbours stay raw
        {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                          // a real U+FFFD stays raw
        // Each byte that is not part of valid UTF-8 becomes one \ufffd.
        {"a\xFF"
         "b",
         R"("a\ufffdb")"},
        {"\x80\xBF", R"("\ufffd\ufffd")"},
        {"\xE2\x82", R"("\ufffd\ufffd")"},
        {"\xE2\x82<", R"("\ufffd\ufffd\u003c")"},
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\xC0\x80", R"("\ufffd\ufffd")"},
        {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"\xF0\x9F\x98"
         "x",
         R"("\ufffd\ufffd\ufffdx")"},
        {"\xC3\xC3\xA9", "\"\\ufffd\xC3\xA9\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_string(c.text), c.json) << testing::PrintToString(c.text);
        // Its size is known before it is written (a reply's room is held before it is made).
        EXPECT_EQ(json::string_size(c.text), c.json.size()) << testing::PrintToString(c.text);
    }
}

TEST(JsonWriter, Integers) {
    // The smallest value needs its own row because its magnitude, 9223372036854775808, does not
    // fit in a signed 64-bit integer, so code that negates first and prints digits afterwards
    // would overflow.
    const std::pair<std::int64_t, std::string> cases[] = {
        {0, "0"},
        {-1, "-1"},
        {1700000000123, "1700000000123"},
        {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
    };
    for (const auto& [value, text] : cases) {
        std::string out;
        json::append_int(out, value);
        EXPECT_EQ(out, text);
    }
}

TEST(JsonWriter, DoublesShortestWithExponentOnlyOutsidePlainRange) {
    // The switch to an exponent is pinned from both sides: 1e-6 is plain and 9.5e-7 is not, 1e20
    // is plain and 1e21 is not. The sum 0.1 + 0.2 is a different double from 0.3 and needs 17
    // digits to read back. NaN and infinity become null, as JSON has no number for them.
    const std::pair<double, std::string> cases[] = {
        {0.7, "0.7"},
        {0.3, "0.3"},
        {0.9, "0.9"},
        {0.1 + 0.2, "0.30000000000000004"},
        {4096.0, "4096"},
        {-2.5, "-2.5"},
        {0.0, "0"},
        {-0.0, "-0"},
        {1e-6, "0.000001"},
        {-1e-6, "-0.000001"},
        {9.5e-7, "9.5e-7"},
        {1e-7, "1e-7"},
        {1e-10, "1e-10"},
        {1e20, "100000000000000000000"},
        // Plain decimal from the shortest digits, not the exact binary value (...868928).
        {9.999999999999999e20, "999999999999999900000"},
        {1e21, "1e+21"},
        {-1.5e300, "-1.5e+300"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& [value, text] : cases) {
        std::string out;
        json::append_double(out, value);
        EXPECT_EQ(out, text) << value;
    }
}

TEST(JsonWriter, ObjectWriterIsCompactAndInOrder) {
    std::string out;
    json::ObjectWriter w(out);
    w.string("b", "x").boolean("a", false).integer("n", -3).number("d", 0.5);
    // A missing list and an empty one must stay distinct in the output: null for the first, [] for
    // the second.
    w.string_list("none", std::nullopt).string_list("empty", std::vector<std::string>{});
    w.string_list("two", std::vector<std::string>{"<", "y"});
    // The inner object is written in the place of the value of "k<", so it has to be closed before
    // w for the braces to nest.
    json::ObjectWriter inner(w.key("k<"));
    inner.close();
    w.close();
    EXPECT_EQ(
        out,
        R"({"b":"x","a":false,"n":-3,"d":0.5,"none":null,"empty":[],"two":["\u003c","y"],"k\u003c":{}})");
}

// Escaped output must read back as the original text in any standard JSON reader.
TEST(JsonWriter, EscapedStringsReadBackUnchanged) {
    // Only valid UTF-8 belongs here, because an invalid byte would read back as U+FFFD and not as
    // itself. The text with a NUL is given its length, 6, since it would otherwise end at its
    // first byte.
    const std::string texts[] = {
        "<script>alert('x & y')</script>",           "line\nbreak\r\ttab \"quoted\" back\\slash",
        std::string("\0\x01\x08\x0c\x1f\x7f", 6),    "sep\xE2\x80\xA8para\xE2\x80\xA9",
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
    };
    for (const auto& text : texts) {
        const auto value = boost::json::parse(json_string(text));
        ASSERT_TRUE(value.is_string());
        EXPECT_EQ(std::string_view(value.as_string()), text);
    }
}

}  // namespace
