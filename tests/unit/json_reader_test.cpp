#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// Reads the JSON string literal `text` on its own.
std::optional<std::string> unescape(std::string_view text) {
    std::string out;
    json::Reader r(text);
    if (!r.string(out).ok()) return std::nullopt;
    return out;
}

struct StringCase {
    std::string literal;
    std::optional<std::string> text;  // nullopt: an error
};

TEST(JsonReader, StringUnescaping) {
    const std::string fffd = "\xEF\xBF\xBD";
    const StringCase cases[] = {
        {R"("plain")", "plain"},
        {R"("")", ""},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
        {R"("\u0000")", std::string(1, '\0')},
        {R"("\u003c\u2028")", "<\xE2\x80\xA8"},
        // Surrogate pairs are joined; unpaired surrogates become U+FFFD.
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
        {R"("\ud800")", fffd},
        {R"("\udc00")", fffd},
        {R"("\ud800x")", fffd + "x"},
        {R"("\ud800\u0041")", fffd + "A"},
        {R"("\ud800\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},
        {R"("\ude00\ud83d")", fffd + fffd},
        {R"("\ud800\n")", fffd + "\n"},
        // Raw UTF-8: valid characters kept, each invalid byte replaced.
        {"\"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8\x7f\"",
         "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8\x7f"},
        {"\"a\xFF"
         "b\"",
         "a" + fffd + "b"},
        {"\"\xE2\x82\"", fffd + fffd},
        {"\"\xED\xA0\x80\"", fffd + fffd + fffd},
        {"\"\xC0\xAF\\n\"", fffd + fffd + "\n"},
        // Malformed strings.
        {"\"a\x01\"", std::nullopt},
        {"\"line\nbreak\"", std::nullopt},
        {"\"tab\there\"", std::nullopt},
        {R"("\x")", std::nullopt},
        {R"("\U0041")", std::nullopt},
        {R"("\u12")", std::nullopt},
        {R"("\u12g4")", std::nullopt},
        {R"("\ud800\u12")", std::nullopt},
        {R"("abc)", std::nullopt},
        {R"("abc\)", std::nullopt},
        {R"("\u)", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(unescape(c.literal), c.text) << c.literal;
}

// A record of two fields for exercising read_object directly.
struct Fixture {
    std::string name;
    bool flag = false;
    std::string other;

    Status read(std::string_view text, json::Extent extent = json::Extent::first_value) {
        const json::Field fields[] = {{"kelvins", &name}, {"flag", &flag}, {"a_b", &other}};
        return json::decode(text, extent, [&](json::Reader& r) { return json::read_object(r, fields); });
    }
};

TEST(JsonReader, MemberNamesMatchUnderSimpleCaseFolding) {
    const std::pair<std::string, bool> cases[] = {
        {"kelvins", true},
        {"KELVINS", true},
        {"kElViNs", true},
        {"\xE2\x84\xAA"
         "elvins",
         true},  // U+212A KELVIN SIGN folds to k
        {R"(\u212Aelvins)", true},
        {"kelvin\xC5\xBF", true},        // U+017F LATIN SMALL LETTER LONG S folds to s
        {R"(\u006b\u0065lvins)", true},  // escapes are decoded before matching
        {"kelvin", false},
        {"kelvinss", false},
        {"kelvins ", false},
        {"\xC4\xB7"
         "elvins",
         false},  // U+0137 is not k
        {"\xC5\xBF"
         "elvins",
         false},                        // long s does not fold to k
        {"kelvin\xE2\x84\xAA", false},  // Kelvin sign does not fold to s
        {"kelvin\xC5", false},          // a broken sequence (read as U+FFFD)
        {"", false},
    };
    for (const auto& [key, matches] : cases) {
        Fixture f;
        ASSERT_TRUE(f.read(R"({")" + key + R"(":"v"})").ok()) << key;
        EXPECT_EQ(f.name, matches ? "v" : "") << key;
    }
    Fixture f;
    ASSERT_TRUE(f.read(R"({"A_B":"x","A-B":"y"})").ok());
    EXPECT_EQ(f.other, "x");  // only letters fold
}

TEST(JsonReader, ExactMatchWinsOverFoldedMatch) {
    std::string lower, upper;
    const json::Field fields[] = {{"name", &lower}, {"NAME", &upper}};
    auto read = [&](std::string_view text) {
        return json::decode(text, json::Extent::first_value,
                            [&](json::Reader& r) { return json::read_object(r, fields); });
    };
    ASSERT_TRUE(read(R"({"NAME":"u","Name":"l"})").ok());
    EXPECT_EQ(upper, "u");
    EXPECT_EQ(lower, "l");
}

struct ExtentCase {
    std::string text;
    bool first_value_ok;
    bool whole_text_ok;
};

TEST(JsonReader, ExtentDecidesWhatMayFollowTheValue) {
    const ExtentCase cases[] = {
        {R"({"kelvins":"a"})", true, true},
        {" \t\r\n{\"kelvins\":\"a\"} \t\r\n", true, true},
        {"null", true, true},
        {"nullx", true, false},
        {R"({"kelvins":"a"} garbage)", true, false},
        {R"({"kelvins":"a"}{"kelvins":"b"})", true, false},
        {R"({"kelvins":"a"}})", true, false},
        {"", false, false},
        {" \n\t\r ", false, false},
        {"nul", false, false},
        {"{", false, false},
        {R"({"kelvins":"a")", false, false},
        {R"({"kelvins":"a",})", false, false},
    };
    for (const auto& c : cases) {
        Fixture first, whole;
        EXPECT_EQ(first.read(c.text, json::Extent::first_value).ok(), c.first_value_ok) << c.text;
        EXPECT_EQ(whole.read(c.text, json::Extent::whole_text).ok(), c.whole_text_ok) << c.text;
        if (c.first_value_ok && c.text.find("kelvins") != std::string::npos) {
            EXPECT_EQ(first.name, "a") << c.text;
        }
    }
}

TEST(JsonReader, SkipsUnknownMembersOfAnyShapeButNotMalformedOnes) {
    const std::pair<std::string, bool> cases[] = {
        {R"({"x":{"a":[1,{"b":null}],"c":"\u0041\ud800"},"kelvins":"v"})", true},
        {R"({"x":[],"y":{},"z":[[]],"w":[{}],"kelvins":"v"})", true},
        {R"({"x":[true,false,null,"s",-0,0.5,1e400,-1.5E-3,2e+2],"kelvins":"v"})", true},
        {"{\"x\":\"raw \xFF bytes\",\"kelvins\":\"v\"}", true},
        {" { \"x\" : [ 1 , { \"y\" : 2 } ] , \"kelvins\" : \"v\" } ", true},
        {R"({"x":[1,],"kelvins":"v"})", false},
        {R"({"x":[1 2],"kelvins":"v"})", false},
        {R"({"x":{"a"},"kelvins":"v"})", false},
        {R"({"x":{"a":1,},"kelvins":"v"})", false},
        {R"({"x":{1:2},"kelvins":"v"})", false},
        {R"({"x":[1},"kelvins":"v"})", false},
        {R"({"x":{"a":1]},"kelvins":"v"})", false},
        {R"({"x":01,"kelvins":"v"})", false},
        {R"({"x":1.,"kelvins":"v"})", false},
        {R"({"x":.5,"kelvins":"v"})", false},
        {R"({"x":-,"kelvins":"v"})", false},
        {R"({"x":1e,"kelvins":"v"})", false},
        {R"({"x":+1,"kelvins":"v"})", false},
        {R"({"x":tru,"kelvins":"v"})", false},
        {R"({"x":nulL,"kelvins":"v"})", false},
        {R"({"x":"\q","kelvins":"v"})", false},
        {R"({"x":'s',"kelvins":"v"})", false},
        {"{\"x\":\"a\x01\",\"kelvins\":\"v\"}", false},
        {R"({"x":)", false},
    };
    for (const auto& [text, ok] : cases) {
        Fixture f;
        EXPECT_EQ(f.read(text).ok(), ok) << text;
        if (ok) {
            EXPECT_EQ(f.name, "v") << text;
        }
    }
}

TEST(JsonReader, NestingDepthIsLimitedOnlyByMemory) {
    constexpr std::size_t depth = 100000;
    const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
    std::string objects;
    for (std::size_t i = 0; i < depth; ++i) objects += R"({"a":)";
    objects += "1" + std::string(depth, '}');

    for (const std::string& nested : {arrays, objects}) {
        std::string mismatched = nested;
        mismatched.back() = mismatched.back() == ']' ? '}' : ']';
        Fixture f;
        EXPECT_TRUE(f.read(R"({"x":)" + nested + R"(,"kelvins":"v"})").ok());
        EXPECT_EQ(f.name, "v");
        EXPECT_FALSE(f.read(R"({"x":)" + mismatched + "}").ok());
        EXPECT_FALSE(f.read(R"({"x":)" + nested.substr(0, depth)).ok());  // cut short
        EXPECT_FALSE(f.read(R"({"kelvins":)" + nested + "}").ok());       // the wrong type, however deep
    }
    Fixture f;
    EXPECT_FALSE(f.read(arrays).ok());  // not an object
    EXPECT_TRUE(f.read(objects, json::Extent::whole_text).ok());
}

TEST(JsonReader, MemberValuesMustFitTheirType) {
    const std::pair<std::string, bool> cases[] = {
        {R"({"kelvins":"s","flag":true})", true},
        {R"({"flag":false})", true},
        {R"({"kelvins":null,"flag":null})", true},
        {R"({"kelvins":5})", false},
        {R"({"kelvins":true})", false},
        {R"({"kelvins":{}})", false},
        {R"({"kelvins":["s"]})", false},
        {R"({"flag":"true"})", false},
        {R"({"flag":1})", false},
        {R"({"flag":[]})", false},
        {R"({"flag":tru})", false},
        {R"({"flag":True})", false},
    };
    for (const auto& [text, ok] : cases) {
        Fixture f;
        EXPECT_EQ(f.read(text).ok(), ok) << text;
    }
}

struct MessageCase {
    std::string text;
    json::Extent extent;
    std::string message;
};

TEST(JsonReader, ErrorMessages) {
    using enum json::Extent;
    const MessageCase cases[] = {
        {"", first_value, "unexpected end of JSON input"},
        {"  ", first_value, "unexpected end of JSON input"},
        {R"({"kelvins":"a)", first_value, "unexpected end of JSON input"},
        {R"({"x":[1,)", first_value, "unexpected end of JSON input"},
        {"x", first_value, "invalid character 'x' looking for beginning of value"},
        {R"({"kelvins":})", first_value, "invalid character '}' looking for beginning of value"},
        {R"({"kelvins":"a"}x)", whole_text, "invalid character 'x' after top-level value"},
        {"{\"kelvins\":\"a\x01\"}", first_value, "invalid character '\\x01' in string literal"},
        {"{\"kelvins\":\"a\nb\"}", first_value, "invalid character '\\x0a' in string literal"},
        {R"({"kelvins" "a"})", first_value, "invalid character '\"' after object key"},
        {R"({"kelvins":"a" "b"})", first_value, "invalid character '\"' after object key:value pair"},
        {R"({'a':1})", first_value, "invalid character '\\'' looking for beginning of object key string"},
        {R"({"x":[1 2]})", first_value, "invalid character '2' after array element"},
        {R"({"x":tru})", first_value, "invalid character '}' in literal true (expecting 'e')"},
        {R"({"x":-a})", first_value, "invalid character 'a' in numeric literal"},
        {R"({"x":1.e5})", first_value, "invalid character 'e' after decimal point in numeric literal"},
        {R"({"x":1e})", first_value, "invalid character '}' in exponent of numeric literal"},
        {R"({"x":"\q"})", first_value, "invalid character 'q' in string escape code"},
        {R"({"x":"\u12z4"})", first_value, "invalid character 'z' in \\u hexadecimal character escape"},
        {"{\"x\":\xC3\xA9}", first_value, "invalid character '\\xc3' looking for beginning of value"},
        {R"({"kelvins":5})", first_value, "cannot unmarshal number into field kelvins of type string"},
        {R"({"flag":"yes"})", first_value, "cannot unmarshal string into field flag of type bool"},
        {R"([1])", first_value, "cannot unmarshal array into value of type object"},
        {R"(true)", first_value, "cannot unmarshal bool into value of type object"},
        // A syntax error inside a value of the wrong type is reported as such.
        {R"({"kelvins":[1,}]})", first_value, "invalid character '}' looking for beginning of value"},
    };
    for (const auto& c : cases) {
        Fixture f;
        const Status e = f.read(c.text, c.extent);
        ASSERT_FALSE(e.ok()) << c.text;
        EXPECT_EQ(e.error().message, c.message) << c.text;
    }
}

TEST(JsonReader, ReadArrayCallsElementPerItem) {
    std::vector<std::string> items;
    auto element = [&](json::Reader& r) { return r.string(items.emplace_back()); };
    auto read = [&](std::string_view text) {
        items.clear();
        return json::decode(text, json::Extent::whole_text,
                            [&](json::Reader& r) { return json::read_array(r, element); });
    };
    EXPECT_TRUE(read(R"([ "a" , "b" ])").ok());
    EXPECT_EQ(items, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(read("[]").ok());
    EXPECT_TRUE(items.empty());
    EXPECT_TRUE(read("null").ok());
    const std::pair<const char*, const char*> failures[] = {
        {R"({})", "cannot unmarshal object into value of type array"},
        {R"(["a",1])", "cannot unmarshal number into value of type string"},
        {R"(["a",])", "invalid character ']' looking for beginning of value"},
        {R"(["a" "b"])", "invalid character '\"' after array element"},
        {R"(["a")", "unexpected end of JSON input"},
    };
    for (const auto& [text, message] : failures) {
        const Status e = read(text);
        ASSERT_FALSE(e.ok()) << text;
        EXPECT_EQ(e.error().message, message) << text;
    }
}

}  // namespace
