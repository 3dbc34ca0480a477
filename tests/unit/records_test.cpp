#include "api/records.hpp"

#include <gtest/gtest.h>

#include <map>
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
        {to_json(CapabilitiesResponse{}),
         R"({"version":"1.0.0","tesseract":{"found":false},"ollama":{"running":false,"found":false},)"
         R"("limits":{"maxBodyBytes":0,"ocrJobs":0,"ocrQueue":0,"ocrTimeoutSeconds":0,"maxImageBytes":0}})"},
        {to_json(CapabilitiesResponse{"1.0.0",
                                      {true, "/usr/bin/tesseract", "tesseract 5.3.0", {"eng", "osd"}},
                                      {true, true, "/usr/local/bin/ollama", "http://127.0.0.1:11434"},
                                      {67108864, 2, 64, 300, ~std::uint64_t{0}}}),
         R"({"version":"1.0.0","tesseract":{"found":true,"path":"/usr/bin/tesseract","version":"tesseract 5.3.0",)"
         R"("languages":["eng","osd"]},"ollama":{"running":true,"found":true,"path":"/usr/local/bin/ollama",)"
         R"("url":"http://127.0.0.1:11434"},)"
         R"("limits":{"maxBodyBytes":67108864,"ocrJobs":2,"ocrQueue":64,"ocrTimeoutSeconds":300,)"
         R"("maxImageBytes":9223372036854775807}})"},
        {to_json(CapabilitiesResponse{"1.0.0", {true, "C:\\T\\<t>.exe", "", {}}, {}, {}}),
         R"({"version":"1.0.0","tesseract":{"found":true,"path":"C:\\T\\\u003ct\u003e.exe"},)"
         R"("ollama":{"running":false,"found":false},)"
         R"("limits":{"maxBodyBytes":0,"ocrJobs":0,"ocrQueue":0,"ocrTimeoutSeconds":0,"maxImageBytes":0}})"},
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

// "system" is a string member like any; "options" an object whose members are kept as their JSON
// text, for the model client to judge (a bad option is its failure, not an undecodable body).
TEST(Records, QueryRequestKeepsSystemAndTheOptionsAsSent) {
    using Options = std::map<std::string, std::string>;
    const struct {
        std::string body;
        bool ok;
        std::string system;
        Options options;
    } cases[] = {
        {R"({"system":"Be brief.","options":{"temperature":0.2, "stop":["\n", "x"],"seed":  7 ,"odd":{"a":[1]}}})",
         true,
         "Be brief.",
         {{"odd", R"({"a":[1]})"}, {"seed", "7"}, {"stop", R"(["\n", "x"])"}, {"temperature", "0.2"}}},
        {R"({"Options":{"top_k":3},"SYSTEM":"s"})", true, "s", {{"top_k", "3"}}},
        {R"({"options":{"a":1,"a":"two"}})", true, "", {{"a", R"("two")"}}},
        {R"({"options":{"a":1},"options":{"b":null}})", true, "", {{"b", "null"}}},
        {R"({"options":{"a":1},"options":null})", true, "", {{"a", "1"}}},
        {R"({"options":{"\u0074op_k":1,"Top_K":2}})", true, "", {{"Top_K", "2"}, {"top_k", "1"}}},
        {R"({"options":{},"system":null})", true, "", {}},
        {R"({"options":null})", true, "", {}},
        {R"({"options":[]})", false, "", {}},
        {R"({"options":"temperature=1"})", false, "", {}},
        {R"({"options":5})", false, "", {}},
        {R"({"system":5})", false, "", {}},
        {R"({"system":["s"]})", false, "", {}},
        {R"({"options":{"a":}})", false, "", {}},
        {R"({"options":{"a":1,}})", false, "", {}},
        {R"({"options":{"a" 1}})", false, "", {}},
    };
    for (const auto& c : cases) {
        QueryRequest got;
        EXPECT_EQ(decode(c.body, got).ok(), c.ok) << c.body;
        if (!c.ok) continue;
        EXPECT_EQ(got.System, c.system) << c.body;
        EXPECT_EQ(got.Options, c.options) << c.body;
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

TEST(Records, ExtractTextRequestTakesImageDataAndLanguages) {
    struct Case {
        std::string body;
        bool ok;
        std::string path, data, lang, psm = "";
    };
    const Case cases[] = {
        {R"({"imagePath":"a.png"})", true, "a.png", "", ""},
        // A mode is kept as the number was written; the extractor judges it.
        {R"({"imagePath":"a.png","psm":3})", true, "a.png", "", "", "3"},
        {R"({"psm": -1.5e3 ,"imagePath":"a.png"})", true, "a.png", "", "", "-1.5e3"},
        {R"({"psm":null})", true, "", "", "", ""},
        {R"({"psm":"3"})", false, "", "", ""},
        {R"({"psm":true})", false, "", "", ""},
        {R"({"psm":[3]})", false, "", "", ""},
        {R"({"imageData":"aGk=","lang":"eng+deu"})", true, "", "aGk=", "eng+deu"},
        {R"({"IMAGEDATA":"x","Lang":"eng","imagepath":"p"})", true, "p", "x", "eng"},
        {R"({"imageData":null,"lang":null})", true, "", "", ""},
        {R"({"imageData":"data:image/png;base64,\/w==\n"})", true, "", "data:image/png;base64,/w==\n", ""},
        {R"({"imageData":42})", false, "", "", ""},
        {R"({"lang":["eng"]})", false, "", "", ""},
    };
    for (const auto& c : cases) {
        ExtractTextRequest got;
        ASSERT_EQ(decode(c.body, got).ok(), c.ok) << c.body;
        if (!c.ok) continue;
        EXPECT_EQ(got.ImagePath, c.path) << c.body;
        EXPECT_EQ(got.ImageData, c.data) << c.body;
        EXPECT_EQ(got.Lang, c.lang) << c.body;
        EXPECT_EQ(got.Psm, c.psm) << c.body;
    }
}

// The opt-in members of a text extraction: "output" ("text" or "words") and "pages" (a boolean);
// any other value or type does not decode (the handler's 400 "Invalid JSON").
TEST(Records, ExtractTextRequestTakesOutputAndPages) {
    const struct {
        std::string body;
        bool ok;
        std::string output, pages;
    } cases[] = {
        {R"({"imagePath":"a.png"})", true, "", ""},
        {R"({"output":"words"})", true, "words", ""},
        {R"({"OUTPUT":"text","pages":false})", true, "text", "false"},
        {R"({"pages":true})", true, "", "true"},
        {R"({"output":null,"pages":null})", true, "", ""},
        {R"({"output":"Words"})", false, "", ""},
        {R"({"output":""})", false, "", ""},
        {R"({"output":"pages"})", false, "", ""},
        {R"({"output":1})", false, "", ""},
        {R"({"output":["words"]})", false, "", ""},
        {R"({"output":true})", false, "", ""},
        {R"({"pages":"true"})", false, "", ""},
        {R"({"pages":1})", false, "", ""},
        {R"({"pages":{}})", false, "", ""},
    };
    for (const auto& c : cases) {
        ExtractTextRequest got;
        ASSERT_EQ(decode(c.body, got).ok(), c.ok) << c.body;
        if (!c.ok) continue;
        EXPECT_EQ(got.Output, c.output) << c.body;
        EXPECT_EQ(got.Pages, c.pages) << c.body;
    }
}

// Words follow the text and pages follow them; a confidence is written as the word table wrote it.
TEST(Records, ExtractionReplyWithWordsAndPages) {
    CaptureResponse reply;
    reply.Success = true;
    reply.Text = "a <b>";
    reply.Error = "";
    reply.Words =
        std::vector<WordEntry>{{"a", 1, 2, 3, 4, "96.493073", 1, 1}, {"<b>", 10, 2, 30, 4, "-1", 2, 3}};
    reply.Pages = std::vector<std::string>{"a", "", "<b>"};
    const std::string escaped = "a \\u003cb\\u003e";  // "a <b>" as the reply writes it
    EXPECT_EQ(
        to_json(reply),
        R"({"success":true,"text":")" + escaped +
            R"(","words":[)"
            R"({"text":"a","left":1,"top":2,"width":3,"height":4,"confidence":96.493073,"block":1,"line":1},)"
            R"({"text":")" +
            escaped.substr(2) +
            R"(","left":10,"top":2,"width":30,"height":4,)"
            R"("confidence":-1,"block":2,"line":3}],"pages":["a","",")" +
            escaped.substr(2) + R"("]})");
    reply.Words = std::vector<WordEntry>{};
    reply.Pages.reset();
    EXPECT_EQ(to_json(reply), R"({"success":true,"text":")" + escaped + R"(","words":[]})");
}

TEST(Records, ImageDataIsBase64AloneOrInADataUrl) {
    struct Case {
        std::string data;
        std::string bytes;  // empty: "invalid image data"
    };
    const Case cases[] = {
        {"aGk=", "hi"},
        {"aGk", "hi"},
        {"aG\r\nk=", "hi"},
        {"data:image/png;base64,aGk=", "hi"},
        {"DATA:image/jpeg;BASE64,aGk", "hi"},
        {"data:;base64,aGk=", "hi"},
        {"data:application/octet-stream;name=a.png;base64,aGk=", "hi"},
        {"data:image/png;base64, aGk=\n", "hi"},
        {"data:image/png,aGk=", ""},  // not base64
        {"data:image/png;base64", ""},
        {"data:image/png;base64,", ""},  // no byte
        {"data:base64,aGk=", ""},
        {"   ", ""},
        {"====", ""},
        {"aGk*", ""},
        {"image/png;base64,aGk=", ""},
    };
    for (const auto& c : cases) {
        Result<std::string> got = image_bytes(c.data);
        if (c.bytes.empty()) {
            ASSERT_FALSE(got.ok()) << c.data;
            EXPECT_EQ(got.error().message, "invalid image data");
        } else {
            ASSERT_TRUE(got.ok()) << c.data << ": " << got.error().message;
            EXPECT_EQ(got.value(), c.bytes) << c.data;
        }
    }
}

}  // namespace
