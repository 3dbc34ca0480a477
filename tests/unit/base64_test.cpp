#include "base64.hpp"

#include "base64_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace {

TEST(Base64, DecodesLenientlyWhereCommonDecodersAreAndRefusesTheRest) {
    struct Case {
        std::string text;
        std::optional<std::string> bytes;  // nothing: refused
    };
    const Case cases[] = {
        {"", ""},
        {"aGk=", "hi"},
        {"aGk", "hi"},  // padding left out
        {"aGVsbG8=", "hello"},
        {"aGVsbG8", "hello"},
        {"aA==", "h"},
        {"aA", "h"},
        {"aGVs", "hel"},
        {"+/+/", "\xfb\xff\xbf"},
        {"AAEC/w==", std::string("\x00\x01\x02\xff", 4)},
        {" aG\r\nVs\tbG8=\n", "hello"},  // white space anywhere, padding included
        {"aGVsbG8=\n", "hello"},
        {"aGk=\v\f", "hi"},
        {"aGl=", "hi"},       // unused low bits not checked
        {"a", std::nullopt},  // no encoding is one character over a group of four
        {"aGVsb", std::nullopt},
        {"aGk==", std::nullopt},  // padding past the group
        {"aA=", std::nullopt},    // padding short of the group
        {"aGVsbG8===", std::nullopt},
        {"====", std::nullopt},
        {"aG=k", std::nullopt},  // padding inside
        {"aGk=aGk=", std::nullopt},
        {"aGk*", std::nullopt},  // outside the alphabet
        {"aG-k", std::nullopt},  // the URL-safe alphabet is not this one
        {"aG_k", std::nullopt},
        {std::string("aG\0k", 4), std::nullopt},
        {"aGk\xc3\xa9", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_base64(c.text), c.bytes) << "'" << c.text << "'";
}

TEST(Base64, DecodesEveryByteValueWholeFromAnOffset) {
    EXPECT_EQ(decode_base64("prefix,aGVsbG8gd29ybGQ=", 7), "hello world");
    EXPECT_EQ(decode_base64("aGk=", 4), "");
    std::string bytes;
    for (int i = 0; i < 3000; ++i) bytes += static_cast<char>(i * 7 + i / 256);
    for (std::size_t length : {bytes.size() - 2, bytes.size() - 1, bytes.size()}) {
        const std::string image = bytes.substr(0, length);
        EXPECT_EQ(decode_base64("data:," + base64_text(image, "\n"), 6), image) << length;
    }
}

}  // namespace
