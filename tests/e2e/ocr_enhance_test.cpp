// "enhance": true on /api/extract-text: the warm worker enlarges a screen crop before it reads it,
// with the system's Tesseract. Two small crops (tests/fixtures/README.md) read wrong as they are
// and right enhanced; word boxes come back in the coordinates of the image sent; the pixel limit
// holds for the enlarged image; the command line refuses to enhance, and runs nothing.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "argv_record.hpp"
#include "harness.hpp"

using namespace e2e;

namespace {

const std::string fixtures = VELK_FIXTURES_DIR;

bool worker_built() {
    return std::filesystem::exists(std::filesystem::path(VELK_BACKEND_PATH).parent_path() /
                                   "velk-ocr-worker");
}

std::string failed(const std::string& error) {
    return "{\"success\":false,\"error\":\"OCR failed: " + error + "\"}\n";
}

std::string read(const std::string& text) {
    return "{\"success\":true,\"text\":" + boost::json::serialize(boost::json::string(text)) + "}\n";
}

// The fixture `file` sent as the body itself, with `query`.
Reply post_image(const std::string& file, std::string_view query) {
    std::optional<Reply> r =
        exchange(request("POST", "/api/extract-text" + std::string(query), read_file(fixtures + "/" + file),
                         "Content-Type: image/png\r\n"),
                 120s);
    return r ? *r : Reply{0, "", {}, "<no reply>"};
}

Reply post(const std::string& body) {
    std::optional<Reply> r = exchange(request("POST", "/api/extract-text", body), 120s);
    return r ? *r : Reply{0, "", {}, "<no reply>"};
}

struct Box {
    std::string text;
    long long left, top, width, height;
};

std::vector<Box> words_of(const std::string& reply) {
    std::vector<Box> words;
    const boost::json::value value = boost::json::parse(reply);
    for (const boost::json::value& w : value.at("words").as_array()) {
        const boost::json::object& o = w.as_object();
        words.push_back(Box{std::string(o.at("text").as_string()), o.at("left").as_int64(),
                            o.at("top").as_int64(), o.at("width").as_int64(), o.at("height").as_int64()});
    }
    return words;
}

TEST(OcrEnhance, SmallScreenTextReadRightOnlyWhenEnhanced) {
    if (!worker_built()) GTEST_SKIP() << "velk-ocr-worker is not built (no libtesseract)";
    Server server({.args = {"--ocr-engine", "worker"}, .path = system_path()});
    const struct {
        const char* file;
        const char* plain;  // what Tesseract reads of it as it is
        const char* truth;
    } cases[] = {
        {"screen-light.png", "im -rf /build/cache", "rn -rf ./build/cache"},
        {"screen-dark.png", "Connection timed out (ermo 110)", "Connection timed out (errno 110)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(post_image(c.file, "").body, read(c.plain)) << c.file;
        EXPECT_EQ(post_image(c.file, "?enhance=true").body, read(c.truth)) << c.file;
        EXPECT_EQ(post(R"({"imagePath":")" + fixtures + "/" + c.file + R"(","enhance":true})").body,
                  read(c.truth))
            << c.file;
        // "false" is as absent.
        EXPECT_EQ(post_image(c.file, "?enhance=0").body, read(c.plain)) << c.file;

        // Each word's box, found in the enlarged image, is given in the image sent: where the plain
        // reading found the same word, within a pixel or two of the enlargement's rounding.
        const std::vector<Box> plain = words_of(post_image(c.file, "?output=words").body);
        const std::vector<Box> enhanced = words_of(post_image(c.file, "?output=words&enhance=1").body);
        ASSERT_EQ(plain.size(), enhanced.size()) << c.file;
        for (std::size_t i = 0; i < plain.size(); ++i) {
            if (plain[i].text != enhanced[i].text) continue;
            EXPECT_NEAR(enhanced[i].left, plain[i].left, 2) << c.file << " " << plain[i].text;
            EXPECT_NEAR(enhanced[i].top, plain[i].top, 2) << c.file << " " << plain[i].text;
            EXPECT_NEAR(enhanced[i].width, plain[i].width, 3) << c.file << " " << plain[i].text;
            EXPECT_NEAR(enhanced[i].height, plain[i].height, 3) << c.file << " " << plain[i].text;
        }
    }
}

TEST(OcrEnhance, RefusedWhereItCannotBeDone) {
    if (!worker_built()) GTEST_SKIP() << "velk-ocr-worker is not built (no libtesseract)";
    const std::string light = R"({"imagePath":")" + fixtures + R"(/screen-light.png","enhance":true})";
    {
        // The command line reads images as they are: refused before anything runs.
        Server server({.args = {"--ocr-engine", "cli"}});  // the stand-in tesseract records its runs
        EXPECT_EQ(post(light).body, failed("enhance needs the OCR worker"));
        EXPECT_EQ(post_image("screen-light.png", "?enhance=1").body, failed("enhance needs the OCR worker"));
        EXPECT_FALSE(std::filesystem::exists(server.state() / "tesseract-argv")) << "tesseract ran";
    }
    // The pixel limit holds for the enlarged image: 131x30 becomes 282x80 (22,560 pixels).
    Server server({.args = {"--ocr-engine", "worker", "--max-image-pixels", "22559"}, .path = system_path()});
    EXPECT_EQ(post(light).body, failed("image too large to enhance: 282x80 pixels"));
    EXPECT_EQ(post_image("screen-light.png", "").body, read("im -rf /build/cache"));
    const struct {
        std::string body;
        int status;
        std::string reply;
    } wrong[] = {
        {R"({"imagePath":"x.png","enhance":1})", 400, "Invalid JSON\n"},
        {R"({"imagePath":"x.png","enhance":"true"})", 400, "Invalid JSON\n"},
    };
    for (const auto& c : wrong) {
        const Reply r = post(c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.reply) << c.body;
    }
    EXPECT_EQ(post_image("screen-light.png", "?enhance=yes").body, failed("invalid enhance: yes"));
}

}  // namespace
