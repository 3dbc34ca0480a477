#include "llm/ollama_records.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using llm::OllamaRequest;
using llm::OllamaResponse;
using llm::OllamaTagsResponse;

decltype(OllamaRequest::Options) generation_options(double temperature) {
    return {{"top_p", 0.9},
            {"temperature", temperature},
            {"num_predict", std::int64_t{2048}},
            {"num_ctx", std::int64_t{4096}}};
}

TEST(OllamaRecords, RequestBytes) {
    const std::pair<OllamaRequest, std::string> cases[] = {
        {{"llava", "What is this?", false, {"aGVsbG8="}, generation_options(0.7), ""},
         R"({"model":"llava","prompt":"What is this?","stream":false,"images":["aGVsbG8="],)"
         R"("options":{"num_ctx":4096,"num_predict":2048,"temperature":0.7,"top_p":0.9}})"},
        {{"m", "p", false, {}, generation_options(0.3), ""},
         R"({"model":"m","prompt":"p","stream":false,"options":{"num_ctx":4096,"num_predict":2048,"temperature":0.3,"top_p":0.9}})"},
        {{"llava:latest", "Hi", false, {}, {}, "\"1h\""},
         R"({"model":"llava:latest","prompt":"Hi","stream":false,"keep_alive":"1h"})"},
        {{"", "a <b> & c\n\nText to analyze:\n", false, {""}, {}, ""},
         R"({"model":"","prompt":"a \u003cb\u003e \u0026 c\n\nText to analyze:\n","stream":false,"images":[""]})"},
        {{"m", "p", true, {"a", "b"}, {}, ""},
         R"({"model":"m","prompt":"p","stream":true,"images":["a","b"]})"},
        // What a client may set: a system text, and options of each type, in byte order.
        {{"m",
          "p",
          false,
          {},
          {{"top_p", 0.25}, {"stop", std::vector<std::string>{"\n\n", "<end>"}}, {"seed", std::int64_t{-1}}},
          "",
          "Answer <briefly>."},
         R"({"model":"m","prompt":"p","stream":false,"options":{"seed":-1,"stop":["\n\n","\u003cend\u003e"],)"
         R"("top_p":0.25},"system":"Answer \u003cbriefly\u003e."})"},
    };
    for (const auto& [request, bytes] : cases) EXPECT_EQ(to_json(request), bytes);
}

struct ResponseCase {
    std::string body;
    std::optional<std::string> response;  // nullopt: the reading fails
    bool done = false;
};

TEST(OllamaRecords, GenerationReplyMustBeOneWholeValue) {
    const ResponseCase cases[] = {
        {R"({"model":"m","response":"Hello <b>","done":true,"context":[1,2,3]})", "Hello <b>", true},
        {" \r\n\t{\"response\":\"a\"}\n", "a"},
        {R"({"RESPONSE":"a","Done":true})", "a", true},
        {"{\"re\xC5\xBFpon\xC5\xBF"
         "e\":\"a\"}",
         "a"},
        {R"({"response":null,"done":null})", ""},
        {R"({"done":false})", ""},
        {"{}", ""},
        {"null", ""},
        {R"({"response":"a","response":"b"})", "b"},
        {R"({"response":"a"}{"response":"b"})", std::nullopt},
        {R"({"response":"a"} x)", std::nullopt},
        {"null null", std::nullopt},
        {"nullx", std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"not json", std::nullopt},
        {R"({"response":"a")", std::nullopt},
        {R"(["a"])", std::nullopt},
        {R"("a")", std::nullopt},
        {R"({"response":5})", std::nullopt},
        {R"({"response":"a","done":"yes"})", std::nullopt},
        {R"({"response":"a","done":1})", std::nullopt},
    };
    for (const auto& c : cases) {
        OllamaResponse got;
        const Status e = decode(c.body, got);
        EXPECT_EQ(e.ok(), c.response.has_value()) << c.body;
        if (e.ok() && c.response) {
            EXPECT_EQ(got.Response, *c.response) << c.body;
            EXPECT_EQ(got.Done, c.done) << c.body;
        }
    }
}

struct TagsCase {
    std::string body;
    std::optional<std::vector<std::string>> names;  // nullopt: the reading fails
};

TEST(OllamaRecords, TagsReplyReadsModelNames) {
    using Names = std::vector<std::string>;
    const TagsCase cases[] = {
        {R"({"models":[{"name":"llava:latest","size":1},{"name":"b","details":{"f":[1,{}]}}]})",
         Names{"llava:latest", "b"}},
        {R"({"models":[{"name":"a"},{"name":"a"},{"name":""}]})", Names{"a", "a", ""}},
        {R"({"models":[null,{"name":null},{},{"model":"x"}]})", Names{"", "", "", ""}},
        {R"({"Models":[{"Name":"a"}]})", Names{"a"}},
        {"{\"MODEL\xC5\xBF\":[{\"NAME\":\"a\"}]}", Names{"a"}},
        {R"({"models":[{"name":"a"}],"models":[{"name":"b"}]})", Names{"b"}},
        {R"({"models":[{"name":"a"}],"models":null})", Names{}},
        {R"({"models":[{"name":"a"}]} trailing text)", Names{"a"}},
        {R"({"models":[]})", Names{}},
        {R"({"models":null})", Names{}},
        {R"({"error":"boom"})", Names{}},
        {"null", Names{}},
        {"", std::nullopt},
        {"Internal Server Error", std::nullopt},
        {"[]", std::nullopt},
        {R"({"models":{}})", std::nullopt},
        {R"({"models":"a"})", std::nullopt},
        {R"({"models":["a"]})", std::nullopt},
        {R"({"models":[[]]})", std::nullopt},
        {R"({"models":[{"name":5}]})", std::nullopt},
        {R"({"models":[{"name":"a"})", std::nullopt},
        {R"({"models":[{"name":"a"},]})", std::nullopt},
    };
    for (const auto& c : cases) {
        OllamaTagsResponse got;
        const Status e = decode(c.body, got);
        EXPECT_EQ(e.ok(), c.names.has_value()) << c.body;
        if (!e.ok() || !c.names) continue;
        Names names;
        for (const auto& entry : got.Models) names.push_back(entry.Name);
        EXPECT_EQ(names, *c.names) << c.body;
    }
}

}  // namespace
