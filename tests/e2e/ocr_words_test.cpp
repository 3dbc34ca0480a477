// Word boxes ("output":"words") and the text of each page ("pages":true) from /api/extract-text,
// with the system's Tesseract: boxes that enclose the ink of each word, the same bytes from both
// engines on every fixture, the pages of a two-page TIFF, and the refusals of wrong values.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base64_text.hpp"
#include "harness.hpp"
#include "tiled_page.hpp"

using namespace e2e;

namespace {

namespace fs = std::filesystem;

const std::string fixtures = VELK_FIXTURES_DIR;

std::string failed(const std::string& error) {
    return "{\"success\":false,\"error\":\"OCR failed: " + error + "\"}\n";
}

std::string path_body(const std::string& file, const std::string& more = "") {
    return "{\"imagePath\":" + boost::json::serialize(boost::json::string(fixtures + "/" + file)) + more +
           "}";
}

Reply post(const std::string& body) {
    std::optional<Reply> r = exchange(request("POST", "/api/extract-text", body), 120s);
    return r ? *r : Reply{0, "", {}, "<no reply>"};
}

// The image sent as the body itself, with `query`.
Reply post_image(std::string_view image, std::string_view type, std::string_view query) {
    std::optional<Reply> r = exchange(request("POST", "/api/extract-text" + std::string(query), image,
                                              "Content-Type: " + std::string(type) + "\r\n"),
                                      120s);
    return r ? *r : Reply{0, "", {}, "<no reply>"};
}

struct Box {
    std::string text;
    long long left = 0, top = 0, width = 0, height = 0, block = 0, line = 0;
    double confidence = 0;
};

std::vector<Box> words_of(const std::string& reply) {
    std::vector<Box> words;
    const boost::json::value value = boost::json::parse(reply);
    for (const boost::json::value& w : value.at("words").as_array()) {
        const boost::json::object& o = w.as_object();
        EXPECT_EQ(o.size(), 8u) << w;
        words.push_back(Box{std::string(o.at("text").as_string()), o.at("left").as_int64(),
                            o.at("top").as_int64(), o.at("width").as_int64(), o.at("height").as_int64(),
                            o.at("block").as_int64(), o.at("line").as_int64(),
                            o.at("confidence").to_number<double>()});
    }
    return words;
}

// A binary PGM's pixels (P5, 8 bits): what is ink (darker than mid grey).
struct Ink {
    std::size_t width = 0, height = 0;
    std::string pixels;
    bool at(std::size_t x, std::size_t y) const {
        return static_cast<unsigned char>(pixels[y * width + x]) < 128;
    }
};

Ink ink_of(const std::string& pgm) {
    std::istringstream head(pgm.substr(0, 32));
    std::string magic;
    int most = 0;
    Ink ink;
    head >> magic >> ink.width >> ink.height >> most;
    const std::size_t start = static_cast<std::size_t>(head.tellg()) + 1;
    ink.pixels = pgm.substr(start, ink.width * ink.height);
    return ink;
}

// Every box lies within the image, holds ink that reaches each of its four sides (within
// `slack` pixels: the box is tight), and every ink pixel of the image is in some box.
void expect_boxes_enclose_the_ink(const Ink& ink, const std::vector<Box>& words, long long slack = 2) {
    for (const Box& w : words) {
        ASSERT_TRUE(w.left >= 0 && w.top >= 0 && w.width > 0 && w.height > 0 &&
                    static_cast<std::size_t>(w.left + w.width) <= ink.width &&
                    static_cast<std::size_t>(w.top + w.height) <= ink.height)
            << w.text;
        long long min_x = w.left + w.width, max_x = -1, min_y = w.top + w.height, max_y = -1;
        for (long long y = w.top; y < w.top + w.height; ++y)
            for (long long x = w.left; x < w.left + w.width; ++x)
                if (ink.at(x, y)) {
                    min_x = std::min(min_x, x), max_x = std::max(max_x, x);
                    min_y = std::min(min_y, y), max_y = std::max(max_y, y);
                }
        EXPECT_LE(min_x - w.left, slack) << w.text;
        EXPECT_LE(w.left + w.width - 1 - max_x, slack) << w.text;
        EXPECT_LE(min_y - w.top, slack) << w.text;
        EXPECT_LE(w.top + w.height - 1 - max_y, slack) << w.text;
    }
    std::size_t outside = 0;
    for (std::size_t y = 0; y < ink.height; ++y)
        for (std::size_t x = 0; x < ink.width; ++x) {
            if (!ink.at(x, y)) continue;
            const bool inside = std::any_of(words.begin(), words.end(), [&](const Box& w) {
                return static_cast<long long>(x) >= w.left && static_cast<long long>(x) < w.left + w.width &&
                       static_cast<long long>(y) >= w.top && static_cast<long long>(y) < w.top + w.height;
            });
            outside += !inside;
        }
    EXPECT_EQ(outside, 0u) << "ink pixels in no word's box";
}

std::vector<std::string> texts_of(const std::vector<Box>& words) {
    std::vector<std::string> texts;
    for (const Box& w : words) texts.push_back(w.text);
    return texts;
}

// The words of hello.png: each box encloses its word's ink, in the image's pixels, one line of
// one block, left to right. Sent by its path, as base64, and as the body.
TEST(OcrWords, BoxesEncloseEachWord) {
    Server server({.path = system_path()});
    const std::string pgm = read_file(fixtures + "/hello.pgm");
    const Ink ink = ink_of(pgm);
    ASSERT_EQ(ink.width, 520u);
    ASSERT_EQ(ink.height, 80u);
    const Reply by_path = post(path_body("hello.pgm", R"(,"output":"words")"));
    ASSERT_EQ(by_path.status, 200);
    const std::vector<Box> words = words_of(by_path.body);
    EXPECT_EQ(texts_of(words), (std::vector<std::string>{"Hello", "<OCR>", "&", "world"})) << by_path.body;
    for (std::size_t i = 0; i < words.size(); ++i) {
        EXPECT_EQ(words[i].block, 1) << words[i].text;
        EXPECT_EQ(words[i].line, 1) << words[i].text;
        EXPECT_GT(words[i].confidence, 50) << words[i].text;
        EXPECT_LE(words[i].confidence, 100) << words[i].text;
        if (i > 0) {
            EXPECT_GE(words[i].left, words[i - 1].left + words[i - 1].width) << words[i].text;
        }
    }
    expect_boxes_enclose_the_ink(ink, words);
    // The text is the one it is without words; the words come after it, and nothing else is added.
    EXPECT_TRUE(
        by_path.body.starts_with("{\"success\":true,\"text\":\"Hello \\u003cOCR\\u003e \\u0026 "
                                 "world\",\"words\":[{\"text\":\"Hello\","))
        << by_path.body;
    EXPECT_TRUE(by_path.body.ends_with("}]}\n")) << by_path.body;
    // The same image by its bytes, both ways, and as a PNG: the same words.
    EXPECT_EQ(post(R"({"output":"words","imageData":")" + base64_text(pgm) + "\"}").body, by_path.body);
    EXPECT_EQ(post_image(pgm, "image/x-portable-anymap", "?output=words").body, by_path.body);
    EXPECT_EQ(post(path_body("hello.png", R"(,"output":"words")")).body, by_path.body);
}

// Two rows of hello.pgm in one image: the second row's words are the second line of the block,
// their boxes 80 pixels lower; each box encloses its word's ink.
TEST(OcrWords, LinesOfABlock) {
    Server server({.path = system_path()});
    const std::string page = tiled_page(read_file(fixtures + "/hello.pgm"), 1, 2);
    ASSERT_FALSE(page.empty());
    const Reply reply = post_image(page, "image/x-portable-anymap", "?output=words&pages=1");
    ASSERT_EQ(reply.status, 200);
    const std::vector<Box> words = words_of(reply.body);
    ASSERT_EQ(texts_of(words),
              (std::vector<std::string>{"Hello", "<OCR>", "&", "world", "Hello", "<OCR>", "&", "world"}))
        << reply.body;
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(words[i].line, 1) << i;
        EXPECT_EQ(words[i + 4].line, 2) << i;
        EXPECT_EQ(words[i + 4].block, words[i].block) << i;
        EXPECT_NEAR(words[i + 4].top, words[i].top + 80, 2) << i;
        EXPECT_NEAR(words[i + 4].left, words[i].left, 2) << i;
    }
    expect_boxes_enclose_the_ink(ink_of(page), words);
    EXPECT_TRUE(reply.body.ends_with(
        "],\"pages\":[\"Hello \\u003cOCR\\u003e \\u0026 world\\nHello \\u003cOCR\\u003e \\u0026 world\"]}\n"))
        << reply.body;
}

// The pages of a two-page TIFF, each trimmed, after the words; one page of a one-page image.
TEST(OcrWords, PagesOfATiff) {
    Server server({.path = system_path()});
    const std::string two_pages =
        "\"pages\":[\"Hello \\u003cOCR\\u003e \\u0026 world\",\"Second page here\"]}\n";
    const std::string text =
        "{\"success\":true,\"text\":\"Hello \\u003cOCR\\u003e \\u0026 world\\n\\u000cSecond page here\",";
    EXPECT_EQ(post(path_body("hello-2pages.tif", R"(,"pages":true)")).body, text + two_pages);
    EXPECT_EQ(post_image(read_file(fixtures + "/hello-2pages.tif"), "image/tiff", "?pages=true").body,
              text + two_pages);
    const Reply both = post(path_body("hello-2pages.tif", R"(,"pages":true,"output":"words")"));
    EXPECT_TRUE(both.body.starts_with(text + "\"words\":[")) << both.body;
    EXPECT_TRUE(both.body.ends_with("}]," + two_pages)) << both.body;
    EXPECT_EQ(texts_of(words_of(both.body)),
              (std::vector<std::string>{"Hello", "<OCR>", "&", "world", "Second", "page", "here"}));
    EXPECT_EQ(post(path_body("hello.png", R"(,"pages":true)")).body,
              "{\"success\":true,\"text\":\"Hello \\u003cOCR\\u003e \\u0026 world\","
              "\"pages\":[\"Hello \\u003cOCR\\u003e \\u0026 world\"]}\n");
    // Asked not to: today's reply.
    EXPECT_EQ(post(path_body("hello.png", R"(,"pages":false,"output":"text")")).body,
              "{\"success\":true,\"text\":\"Hello \\u003cOCR\\u003e \\u0026 world\"}\n");
    // No text: the same failure as without them.
    EXPECT_EQ(post(path_body("blank.png", R"(,"pages":true,"output":"words")")).body,
              failed("no text found in image"));
}

// Values a JSON body may not have are an invalid body; a query's are the extraction's failure.
TEST(OcrWords, WrongValuesAreRefused) {
    Server server({.path = system_path()});
    for (const char* more :
         {R"(,"output":"Words")", R"(,"output":"")", R"(,"output":1)", R"(,"output":["words"])",
          R"(,"pages":"true")", R"(,"pages":1)", R"(,"pages":[true])"}) {
        const Reply reply = post(path_body("hello.png", more));
        EXPECT_EQ(reply.status, 400) << more;
        EXPECT_EQ(reply.body, "Invalid JSON\n") << more;
    }
    const std::string png = read_file(fixtures + "/hello-small.png");
    const struct {
        const char* query;
        std::string reply;
    } cases[] = {
        {"?output=word", failed("invalid output: word")},
        {"?output=WORDS", failed("invalid output: WORDS")},
        {"?pages=yes", failed("invalid pages: yes")},
        {"?pages=2&output=words", failed("invalid pages: 2")},
        {"?output=text&pages=0", "{\"success\":true,\"text\":\"Hello\"}\n"},
        {"?output=&pages=", "{\"success\":true,\"text\":\"Hello\"}\n"},
        {"?pages=1", "{\"success\":true,\"text\":\"Hello\",\"pages\":[\"Hello\"]}\n"},
    };
    for (const auto& c : cases) {
        const Reply reply = post_image(png, "image/png", c.query);
        EXPECT_EQ(reply.status, 200) << c.query;
        EXPECT_EQ(reply.body, c.reply) << c.query;
    }
}

bool worker_built() {
    return fs::exists(fs::path(VELK_BACKEND_PATH).parent_path() / "velk-ocr-worker");
}

// Every fixture with words and pages, read by each engine in turn: the same replies, byte for byte,
// whose text is the text of the reply without them.
TEST(OcrWords, TheSameBytesFromBothEngines) {
    if (!worker_built()) GTEST_SKIP() << "velk-ocr-worker is not built (no libtesseract)";
    std::vector<std::string> requests;
    for (const char* file : {"hello.png", "hello-small.png", "hello-alpha.png", "blank.png", "hello.jpg",
                             "hello.tif", "hello-2pages.tif", "hello.bmp", "hello.pgm", "hello.gif",
                             "hello.webp", "hello.jp2", "german.png"}) {
        requests.push_back(path_body(file));
        requests.push_back(path_body(file, R"(,"output":"words","pages":true)"));
    }
    for (const char* psm : {"1", "3", "11"})
        requests.push_back(
            path_body("hello-2pages.tif", R"(,"output":"words","pages":true,"psm":)" + std::string(psm)));
    const auto languages = installed_tesseract_languages();
    if (std::find(languages.begin(), languages.end(), "deu") != languages.end())
        requests.push_back(path_body("german.png", R"(,"output":"words","lang":"deu")"));

    std::map<std::string, std::vector<std::string>> replies;
    for (const char* engine : {"cli", "worker"}) {
        Server server({.args = {"--ocr-engine", engine}, .path = system_path()});
        for (const std::string& body : requests) replies[engine].push_back(post(body).body);
        EXPECT_EQ(server.log_text().find("reads instead of a worker"), std::string::npos)
            << server.log_text();
    }
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(replies["worker"][i], replies["cli"][i]) << requests[i];
        if (i % 2 == 1 && i < 26 && replies["cli"][i - 1].starts_with("{\"success\":true")) {
            // The text with words and pages is the text without them, and they follow it.
            const std::string plain = replies["cli"][i - 1];
            EXPECT_EQ(replies["cli"][i].substr(0, plain.size() - 2) + "}\n", plain) << requests[i];
            EXPECT_EQ(replies["cli"][i].substr(plain.size() - 2, 10), ",\"words\":[") << requests[i];
            EXPECT_NE(replies["cli"][i].find("],\"pages\":[\""), std::string::npos) << requests[i];
        }
    }
}

}  // namespace
