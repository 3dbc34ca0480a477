// The generation body in pieces (the image sent from where it is) reads exactly as to_json().

#include <gtest/gtest.h>

#include <string>

#include "json/writer.hpp"
#include "llm/ollama_records.hpp"

namespace {

using llm::JsonPieces;
using llm::OllamaRequest;

std::string joined(const JsonPieces& p) {
    return p.head + std::string(p.image) + p.tail;
}

TEST(OllamaRequestPieces, SameTextAsToJson) {
    const decltype(OllamaRequest::Options) options{{"num_ctx", std::int64_t{4096}}, {"temperature", 0.7}};
    const OllamaRequest cases[] = {
        {"llava", "What is this?", false, {"aGVsbG8+/w=="}, options, ""},
        {"m", R"(a "images":[""] b)", false, {"QUJD"}, options, ""},  // the key's text inside the prompt
        {"m", "p", false, {""}, {}, ""},
        {"m", "p", false, {"<needs escaping>"}, options, ""},
        {"m", "p", false, {"\xff"}, {}, ""},
        {"m", "p", false, {"a", "b"}, {}, ""},
        {"m", "p", false, {}, options, ""},
        {"llava:latest", "Hi", false, {}, {}, "1h"},
    };
    for (const auto& r : cases) EXPECT_EQ(joined(to_json_pieces(r)), to_json(r)) << r.Prompt;
}

TEST(OllamaRequestPieces, ABase64ImageIsNotCopied) {
    const OllamaRequest r{"m", "p", false, {std::string(1000, 'A')}, {}, ""};
    const JsonPieces p = to_json_pieces(r);
    EXPECT_EQ(p.image.data(), r.Images.front().data());
    EXPECT_EQ(p.head, R"({"model":"m","prompt":"p","stream":false,"images":[")");
    EXPECT_EQ(p.tail, R"("]})");
}

TEST(OllamaRequestPieces, AnImageThatNeedsEscapingIsWrittenWhole) {
    const OllamaRequest r{"m", "p", false, {"a&b"}, {}, ""};
    const JsonPieces p = to_json_pieces(r);
    EXPECT_TRUE(p.image.empty());
    EXPECT_TRUE(p.tail.empty());
    EXPECT_EQ(p.head, to_json(r));
}

TEST(JsonWriter, WrittenUnchanged) {
    EXPECT_TRUE(json::written_unchanged(""));
    EXPECT_TRUE(json::written_unchanged("aGVsbG8+/w=="));
    EXPECT_TRUE(json::written_unchanged("caf\xc3\xa9"));
    for (const char* text : {"a\"b", "a\\b", "<", ">", "&", "\n", "\x7f\x01", "\xff", "\xe2\x80\xa8"}) {
        std::string written;
        json::append_string(written, text);
        std::string unchanged(1, '"');
        unchanged.append(text).push_back('"');
        EXPECT_EQ(json::written_unchanged(text), written == unchanged) << text;
    }
}

}  // namespace
