#include "api/records.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace api;

namespace {

struct ReplyCase {
    std::string json;
    std::string expected;
};

TEST(Records, RepliesOmitEmptyMembersAndKeepTheirOrder) {
    const ReplyCase cases[] = {
        {to_json(CaptureResponse{}), R"({"success":false})"},
        {to_json(CaptureResponse{true, "", "hello", "", 0, ""}), R"({"success":true,"text":"hello"})"},
        {to_json(CaptureResponse{false, "", "", "", 0, "OCR failed: <x> & y"}),
         R"({"success":false,"error":"OCR failed: \u003cx\u003e \u0026 y"})"},
        {to_json(CaptureResponse{true, "d", "t", "p", -5, "e"}),
         R"({"success":true,"data":"d","text":"t","path":"p","timestamp":-5,"error":"e"})"},
        {to_json(CaptureResponse{false, "", "", "", 1700000000123, ""}),
         R"({"success":false,"timestamp":1700000000123})"},
        {to_json(QueryResponse{true, "", ""}), R"({"success":true})"},
        {to_json(QueryResponse{true, "a\nb", ""}), R"({"success":true,"response":"a\nb"})"},
        {to_json(QueryResponse{false, "", "AI query failed: x"}),
         R"({"success":false,"error":"AI query failed: x"})"},
        {to_json(QueryResponse{true, "r", "e"}), R"({"success":true,"response":"r","error":"e"})"},
        {to_json(StatusResponse{}), R"({"running":false,"models":null})"},
        {to_json(StatusResponse{true, std::vector<std::string>{}}), R"({"running":true,"models":null})"},
        {to_json(StatusResponse{true, std::vector<std::string>{"llava:latest", ""}}),
         R"({"running":true,"models":["llava:latest",""]})"},
        {health_reply_json(), R"({"status":"ok","version":"1.0.0"})"},
        {preload_reply_json(), R"({"success":true})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.json, c.expected);
}

struct QueryCase {
    std::string body;
    bool ok;
    QueryRequest expected;
};

void expect_same(const QueryRequest& got, const QueryRequest& want, const std::string& body) {
    EXPECT_EQ(got.Prompt, want.Prompt) << body;
    EXPECT_EQ(got.ImageData, want.ImageData) << body;
    EXPECT_EQ(got.Model, want.Model) << body;
    EXPECT_EQ(got.IncludeContext, want.IncludeContext) << body;
}

TEST(Records, QueryRequestDecoding) {
    const QueryCase cases[] = {
        {R"({"prompt":"p","imageData":"aGk=","model":"m","includeContext":true})",
         true,
         {"p", "aGk=", "m", true}},
        {R"({"PROMPT":"p","Model":"m","IMAGEDATA":"i","IncludeContext":false})",
         true,
         {"p", "i", "m", false}},
        {R"({"\u0070rompt":"p"})", true, {"p", "", "", false}},
        {R"({"model":"a"} garbage)", true, {"", "", "a", false}},
        {R"({"model":"a"}{"model":"b"})", true, {"", "", "a", false}},
        {"\r\n\t {}", true, {}},
        {"null", true, {}},
        {"nullx", true, {}},
        {R"({"prompt":null,"imageData":null,"model":null,"includeContext":null})", true, {}},
        {R"({"prompt":"a","prompt":"b"})", true, {"b", "", "", false}},
        {R"({"prompt":"a","PROMPT":"c"})", true, {"c", "", "", false}},
        {R"({"prompt":"a","prompt":null})", true, {"a", "", "", false}},
        {R"({"includeContext":true,"includeContext":null})", true, {"", "", "", true}},
        {R"({"extra":{"deep":[1,[2,{"x":null}]]},"prompt":"p","more":[]})", true, {"p", "", "", false}},
        {R"({"prompt ":"x","promptx":"y","prompt":"p"})", true, {"p", "", "", false}},
        {"", false, {}},
        {"   ", false, {}},
        {"nul", false, {}},
        {"[]", false, {}},
        {R"("prompt")", false, {}},
        {"42", false, {}},
        {"false", false, {}},
        {R"({"prompt":5})", false, {}},
        {R"({"prompt":["a"]})", false, {}},
        {R"({"imageData":{}})", false, {}},
        {R"({"includeContext":"yes"})", false, {}},
        {R"({"includeContext":0})", false, {}},
        {R"({"prompt":"p")", false, {}},
        {R"({"prompt":"p",})", false, {}},
        {R"({prompt:"p"})", false, {}},
        {R"({"extra":[1,}],"prompt":"p"})", false, {}},
    };
    for (const auto& c : cases) {
        QueryRequest got;
        EXPECT_EQ(decode(c.body, got).ok(), c.ok) << c.body;
        if (c.ok) expect_same(got, c.expected, c.body);
    }
}

TEST(Records, QueryRequestCarriesLargeImageDataWhole) {
    std::string image(4 << 20, 'A');
    for (std::size_t i = 0; i < image.size(); i += 77) image[i] = '/';
    const std::string body = R"({"prompt":"Describe","imageData":")" + image + R"(","model":"llava"})";
    QueryRequest got;
    ASSERT_TRUE(decode(body, got).ok());
    EXPECT_EQ(got.ImageData, image);
    EXPECT_EQ(got.Model, "llava");
}

TEST(Records, PreloadAndExtractTextRequestDecoding) {
    PreloadRequest preload;
    EXPECT_TRUE(decode(R"({"MODEL":"llava:latest","prompt":5} trailing)", preload).ok());
    EXPECT_EQ(preload.Model, "llava:latest");
    EXPECT_FALSE(decode(R"({"model":1})", preload).ok());
    EXPECT_FALSE(decode("", preload).ok());

    ExtractTextRequest extract;
    EXPECT_TRUE(decode(R"({"ImagePath":"C:\\img\\a b.png"})", extract).ok());
    EXPECT_EQ(extract.ImagePath, "C:\\img\\a b.png");
    EXPECT_FALSE(decode(R"({"imagePath":["a"]})", extract).ok());
    EXPECT_FALSE(decode("[]", extract).ok());
}

}  // namespace
