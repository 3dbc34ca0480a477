// The generation and conversation bodies in pieces (the images sent from where they are) read
// exactly as to_json().

#include <gtest/gtest.h>

#include <string>

#include "json/writer.hpp"
#include "llm/ollama_records.hpp"

namespace {

using llm::ChatMessage;
using llm::OllamaChatRequest;
using llm::OllamaRequest;
using llm::TextPieces;

std::string joined(const TextPieces& p) {
    return p.joined();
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
        {"llava:latest", "Hi", false, {}, {}, "\"1h\""},
    };
    for (const auto& r : cases) EXPECT_EQ(joined(to_json_pieces(r)), to_json(r)) << r.Prompt;
}

TEST(OllamaRequestPieces, ABase64ImageIsNotCopied) {
    const OllamaRequest r{"m", "p", false, {std::string(1000, 'A')}, {}, ""};
    const TextPieces p = to_json_pieces(r);
    ASSERT_EQ(p.rest.size(), 1u);
    EXPECT_EQ(p.rest[0].text.data(), r.Images.front().data());
    EXPECT_EQ(p.head, R"({"model":"m","prompt":"p","stream":false,"images":[")");
    EXPECT_EQ(p.rest[0].after, R"("]})");
}

TEST(OllamaRequestPieces, AnImageThatNeedsEscapingIsWrittenWhole) {
    const OllamaRequest r{"m", "p", false, {"a&b"}, {}, ""};
    const TextPieces p = to_json_pieces(r);
    EXPECT_TRUE(p.rest.empty());
    EXPECT_EQ(p.head, to_json(r));
}

TEST(OllamaRequestPieces, EveryImageOfAConversationIsSentFromWhereItIs) {
    OllamaChatRequest r;
    r.Model = "m";
    r.Messages = {ChatMessage{"user", "a", {std::string(100, 'A'), "<escaped>"}},
                  ChatMessage{"assistant", "b"}, ChatMessage{"user", "c", {std::string(50, 'B')}}};
    r.Format = R"("json")";
    r.KeepAlive = "300";
    const TextPieces p = to_json_pieces(r);
    EXPECT_EQ(joined(p), to_json(r));
    ASSERT_EQ(p.rest.size(), 2u);
    EXPECT_EQ(p.rest[0].text.data(), r.Messages[0].Images[0].data());
    EXPECT_EQ(p.rest[1].text.data(), r.Messages[2].Images[0].data());
    EXPECT_EQ(p.size(), to_json(r).size());

    const OllamaRequest several{"m", "p", false, {"QUJD", "<x>", "REVG"}, {}, ""};
    const TextPieces q = to_json_pieces(several);
    EXPECT_EQ(joined(q), to_json(several));
    ASSERT_EQ(q.rest.size(), 2u);
    EXPECT_EQ(q.rest[1].text.data(), several.Images[2].data());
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
