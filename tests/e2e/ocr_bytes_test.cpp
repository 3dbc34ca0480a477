// The opt-in extensions of /api/extract-text: an image sent as base64 "imageData" (read by
// Tesseract from its standard input) and the languages of "lang", with the real Tesseract and with
// the stand-in.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "argv_record.hpp"
#include "base64_text.hpp"
#include "harness.hpp"
#include "process_holdings.hpp"
#include "tesseract_arguments.hpp"

using namespace e2e;

namespace {

namespace fs = std::filesystem;

const std::string fixtures = VELK_FIXTURES_DIR;
const std::string stand_in_tesseract = std::string(VELK_STANDIN_BIN_DIR) + "/tesseract";
const std::string hello = "{\"success\":true,\"text\":\"Hello \\u003cOCR\\u003e \\u0026 world\"}\n";

std::string failed(const std::string& error) {
    return "{\"success\":false,\"error\":\"OCR failed: " + error + "\"}\n";
}

std::string post(const std::string& body, std::chrono::milliseconds timeout = 30s) {
    auto r = exchange(request("POST", "/api/extract-text", body), timeout);
    if (!r) return "<no reply>";
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("access-control-allow-origin"), "*");
    return r->body;
}

std::string from_bytes(std::string_view image, const std::string& more = "") {
    return post(R"({"imageData":")" + base64_text(image) + "\"" + more + "}");
}

// The image sent as the body itself, of media type `type`, with `query` ("?lang=eng").
std::optional<Reply> as_body(std::string_view image, std::string_view type, std::string_view query = "") {
    return exchange(request("POST", "/api/extract-text" + std::string(query), image,
                            "Content-Type: " + std::string(type) + "\r\n"),
                    30s);
}

TEST(ExtractFromBytes, EveryFormatReadsTheSameAsFromItsPath) {
    TempDir temporary;  // the server's and Tesseract's TMPDIR
    Server server({.env = {"TMPDIR=" + temporary.path().string()}, .path = system_path()});
    struct Case {
        std::string file;
        std::string type;  // its media type, when sent as the body
        std::string reply;
    };
    const Case cases[] = {
        {"hello.png", "image/png", hello},
        {"hello.jpg", "image/jpeg", hello},
        {"hello.tif", "image/tiff", hello},
        {"hello-2pages.tif", "image/tiff",
         "{\"success\":true,\"text\":\"Hello \\u003cOCR\\u003e \\u0026 world\\n\\u000cSecond page here\"}\n"},
        {"hello.bmp", "image/bmp", hello},
        {"hello.pgm", "image/x-portable-anymap", hello},
        {"hello.webp", "image/webp", hello},
        {"hello.gif", "image/gif", hello},
        {"hello-small.png", "IMAGE/PNG; name=small", "{\"success\":true,\"text\":\"Hello\"}\n"},
    };
    for (const auto& c : cases) {
        const std::string path = fixtures + "/" + c.file;
        const std::string image = read_file(path);
        ASSERT_FALSE(image.empty()) << path;
        EXPECT_EQ(post(R"({"imagePath":")" + path + "\"}"), c.reply) << c.file << " from its path";
        EXPECT_EQ(from_bytes(image), c.reply) << c.file << " from its bytes";
        const std::optional<Reply> sent = as_body(image, c.type);
        ASSERT_TRUE(sent) << c.file;
        EXPECT_EQ(sent->status, 200) << c.file;
        EXPECT_EQ(sent->body, c.reply) << c.file << " sent as the body";
    }
    // A data URL, its base64 broken into lines, reads the same.
    const std::string png = read_file(fixtures + "/hello.png");
    EXPECT_EQ(post(R"({"imageData":"data:image/png;base64,)" + base64_text(png, "\\r\\n") + "\"}"), hello);
    // Nothing of the image is left behind, where the server works or among temporary files.
    std::vector<std::string> left;
    for (const fs::path& folder : {server.dir(), temporary.path()})
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.is_regular_file() && entry.path().filename() != "velk-backend.log")
                left.push_back(entry.path());
    EXPECT_EQ(left, std::vector<std::string>{});
}

TEST(ExtractFromBytes, LanguagesOfTheRealTesseract) {
    Server server({.path = system_path()});
    const std::string png = fixtures + "/hello.png";
    EXPECT_EQ(post(R"({"imagePath":")" + png + R"(","lang":"eng"})"), hello);
    EXPECT_EQ(from_bytes(read_file(png), R"(,"lang":"eng")"), hello);
    EXPECT_EQ(post(R"({"imagePath":")" + png + R"(","lang":"eng+osd"})"), hello);

    // What this Tesseract has, as it says itself, and a language it lacks.
    const auto languages = installed_tesseract_languages();
    std::string installed;
    for (const auto& name : languages) installed += (installed.empty() ? "" : ", ") + name;
    std::string missing;
    for (const char* name : {"deu", "fra", "ita", "spa"})
        if (missing.empty() && std::find(languages.begin(), languages.end(), name) == languages.end())
            missing = name;
    if (missing.empty()) GTEST_SKIP() << "German, French, Italian and Spanish are all installed here";
    EXPECT_EQ(post(R"({"imagePath":")" + png + R"(","lang":")" + missing + "\"}"),
              failed("language not installed: " + missing + " (installed: " + installed + ")"));
    EXPECT_EQ(post(R"({"imagePath":")" + png + R"(","lang":"eng+)" + missing + "\"}"),
              failed("language not installed: " + missing + " (installed: " + installed + ")"));
}

TEST(ExtractFromBytes, RequestsRefusedBeforeTesseractRuns) {
    Server server({.args = {"--max-image-size", "41K"}});
    write_file(server.dir() / "page.png", test_image());
    write_file(server.dir() / "list.txt", fixtures + "/hello.png\n");
    fs::copy_file(fixtures + "/bomb-14000.png", server.dir() / "bomb.png");
    const std::string bmp = read_file(fixtures + "/hello.bmp");  // 42,678 bytes
    const std::string png = read_file(fixtures + "/hello.png");
    std::string deep_missing = "missing";
    for (int i = 0; i < 4; ++i) deep_missing += "/" + std::string(250, 'm');
    struct Case {
        std::string body;
        std::string reply;
    };
    const Case cases[] = {
        {R"({"imagePath":"page.png","imageData":")" + base64_text(png) + "\"}",
         failed("give imagePath or imageData, not both")},
        {R"({"imageData":"aGVsbG8*"})", failed("invalid image data")},
        {R"({"imageData":"aGVsbG8-"})", failed("invalid image data")},
        {R"({"imageData":"a"})", failed("invalid image data")},
        {R"({"imageData":"aGk==="})", failed("invalid image data")},
        {R"({"imageData":"data:image/png,aGk="})", failed("invalid image data")},
        {R"({"imageData":"data:image/png;base64,"})", failed("invalid image data")},
        {R"({"imageData":" \n "})", failed("invalid image data")},
        // Text Tesseract would take for a list of files to read, and the bytes of no image.
        {R"({"imageData":")" + base64_text("/etc/passwd\n/dev/zero\n") + "\"}",
         failed("image format not recognised (PNG, JPEG, TIFF, BMP, PNM, GIF, WebP or JPEG 2000)")},
        {R"({"imageData":")" + base64_text(std::string(64, '\0')) + "\"}",
         failed("image format not recognised (PNG, JPEG, TIFF, BMP, PNM, GIF, WebP or JPEG 2000)")},
        {R"({"imageData":")" + base64_text(bmp) + "\"}",
         failed("image too large: 42678 bytes (the limit is 41984)")},
        {R"({"imageData":")" + base64_text(png) + R"(","lang":"eng deu"})",
         failed("invalid language: eng deu")},
        {R"({"imagePath":"page.png","lang":"../../tmp/x"})", failed("invalid language: ../../tmp/x")},
        {R"({"imagePath":"page.png","lang":"eng+"})", failed("invalid language: eng+")},
        {R"({"imagePath":"page.png","lang":"-l"})", failed("invalid language: -l")},
        {R"({"imagePath":"page.png","lang":"deu"})",
         failed("language not installed: deu (installed: eng, osd)")},
        {R"({"imagePath":"page.png","lang":"fra+eng+deu"})",
         failed("language not installed: fra, deu (installed: eng, osd)")},
        // Checked as a path is: the image first, then the language.
        {R"({"imagePath":"missing.png","lang":"deu"})", failed("image file not found: missing.png")},
        {R"({"imageData":"aGk*","lang":"deu"})", failed("invalid image data")},
        // A file Tesseract would read as a list of image paths, and an image that declares more
        // pixels than its decoder should ever be asked for.
        {R"({"imagePath":"list.txt"})", failed("image format not recognised: list.txt")},
        {R"({"imagePath":"bomb.png"})", failed("image too large: 14000x14000 pixels")},
        {R"({"imageData":")" + base64_text(read_file(fixtures + "/bomb-14000.png")) + "\"}",
         failed("image too large: 14000x14000 pixels")},
        {R"({"imagePath":"page.png","psm":0})", failed("invalid psm: 0")},
        {R"({"imagePath":"page.png","psm":2})", failed("invalid psm: 2")},
        {R"({"imagePath":"page.png","psm":14})", failed("invalid psm: 14")},
        {R"({"imagePath":"page.png","psm":3.5})", failed("invalid psm: 3.5")},
        {R"({"imagePath":"page.png","psm":-1})", failed("invalid psm: -1")},
        // Client text quoted in an error is cut at 256 bytes, however much was sent.
        {R"({"imagePath":"page.png","lang":")" + std::string(1 << 20, 'e') + "\"}",
         failed("invalid language: " + std::string(256, 'e') + "...")},
        {R"({"imagePath":")" + std::string(1 << 20, 'm') + "\"}",
         // (Windows has no such error for a name: no file goes by it.)
         failed((under_wine() ? "image file not found: " : "cannot read image file: ") +
                std::string(256, 'm') + (under_wine() ? "..." : "...: file name too long"))},
        {R"({"imagePath":")" + deep_missing + "\"}",
         failed("image file not found: " + deep_missing.substr(0, 256) + "...")},
        {R"({"imagePath":"page.png","psm":1)" + std::string(1 << 20, '0') + "}",
         failed("invalid psm: 1" + std::string(255, '0') + "...")},
    };
    for (const auto& c : cases) EXPECT_EQ(post(c.body), c.reply) << c.body.substr(0, 200);
    // Only the language list was asked for; no image reached Tesseract.
    for (const auto& argv : standins::decode_argv_records(read_file(server.state() / "tesseract-argv")))
        EXPECT_TRUE(argv == std::vector<std::string>{"--version"} ||
                    argv == std::vector<std::string>{"--list-langs"})
            << argv.size();
    // Empty members are members not given: this is an extraction of the file, as before.
    EXPECT_EQ(post(R"({"imagePath":"page.png","imageData":"","lang":""})"),
              "{\"success\":true,\"text\":\"stand-in text\"}\n");
}

class StandInBytes : public ::testing::Test {
protected:
    Server server{{.args = {"--ocr-jobs", "4"}}};
    void script(const std::string& name, std::string_view content) {
        write_file(server.state() / name, content);
    }
    std::vector<std::vector<std::string>> runs() {
        return standins::decode_argv_records(read_file(server.state() / "tesseract-argv"));
    }
    std::size_t runs_of(const std::string& first) {
        std::size_t n = 0;
        for (const auto& argv : runs()) n += !argv.empty() && argv[0] == first;
        return n;
    }
    // A PNG's signature and header ahead of `size` bytes of every value.
    static std::string fake_png(std::size_t size) {
        std::string image = test_image().substr(0, 33);
        for (std::size_t i = 0; image.size() < size; ++i) image += static_cast<char>(i * 131 + i / 256);
        return image;
    }
};

TEST_F(StandInBytes, TheBytesReachTesseractOnItsStandardInputWhileItWrites) {
    // 3 MB in while 2 MB come out: neither fits a pipe, so they must flow at the same time.
    const std::string image = fake_png(3'000'000);
    script("tesseract-stdout-bytes", "2000000");
    const std::string reply = from_bytes(image, R"(,"lang":"osd+eng")");
    EXPECT_EQ(reply.size(), std::string("{\"success\":true,\"text\":\"\"}\n").size() + 2'000'000);
    EXPECT_TRUE(reply.starts_with("{\"success\":true,\"text\":\"xxxx")) << reply.substr(0, 200);
    EXPECT_TRUE(read_file(server.state() / "tesseract-stdin") == image) << "Tesseract read other bytes";
    const auto all = runs();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), tesseract_arguments("stdin", "osd+eng"));
}

// An image sent as the body is read as one sent in "imageData", with the query's "lang" and "psm"
// ("+" is Tesseract's, not a space) and the same refusals; a query that cannot be read is refused.
TEST_F(StandInBytes, AnImageSentAsTheBodyTakesItsLanguageAndModeFromTheQuery) {
    const std::string image = fake_png(5000);
    const std::string ok = "{\"success\":true,\"text\":\"stand-in text\"}\n";
    struct Case {
        std::string type;
        std::string query;
        int status;
        std::string reply;
        std::vector<std::string> argv;  // Tesseract's, when it runs
    };
    std::vector<std::string> psm4 = tesseract_arguments("stdin", "osd+eng");
    psm4[5] = "4";
    const Case cases[] = {
        {"image/png", "", 200, ok, tesseract_arguments("stdin")},
        {"image/png", "?lang=osd%2Beng&psm=4", 200, ok, psm4},
        {"Image/PNG ; q=1", "?lang=osd+eng&psm=4&imagePath=/etc/passwd&unknown", 200, ok, psm4},
        {"image/png", "?psm=2", 200, failed("invalid psm: 2"), {}},
        {"image/png", "?lang=eng%20deu", 200, failed("invalid language: eng deu"), {}},
        {"image/png", "?lang=%zz", 400, "Invalid query string\n", {}},
        // Not an image type: the body is read as JSON, as before.
        {"application/octet-stream", "", 400, "Invalid JSON\n", {}},
    };
    for (const auto& c : cases) {
        const std::size_t before = runs_of("stdin");
        const std::optional<Reply> reply = as_body(image, c.type, c.query);
        ASSERT_TRUE(reply) << c.type << c.query;
        EXPECT_EQ(reply->status, c.status) << c.type << c.query;
        EXPECT_EQ(reply->body, c.reply) << c.type << c.query;
        EXPECT_EQ(reply->header("access-control-allow-origin"), "*") << c.type << c.query;
        if (c.argv.empty()) {
            EXPECT_EQ(runs_of("stdin"), before) << c.type << c.query;
        } else {
            ASSERT_EQ(runs_of("stdin"), before + 1) << c.type << c.query;
            EXPECT_EQ(runs().back(), c.argv) << c.type << c.query;
            EXPECT_TRUE(read_file(server.state() / "tesseract-stdin") == image)
                << "Tesseract read other bytes";
        }
    }
}

// A failed reading is the answer of everyone who waited for it: a broken Tesseract is not asked
// again by each waiter in turn.
TEST_F(StandInBytes, AFailedLanguageReadingAnswersEveryoneWhoWaitedForIt) {
    script("tesseract-langs-sleep-ms", "300");
    script("tesseract-langs-exit", "1");
    std::vector<std::future<std::string>> replies;
    for (int i = 0; i < 4; ++i)
        replies.push_back(
            std::async(std::launch::async, [] { return from_bytes(fake_png(100), R"(,"lang":"eng")"); }));
    std::vector<std::string> texts;
    for (auto& r : replies) texts.push_back(r.get());
    for (const auto& text : texts) EXPECT_EQ(text, texts.front());
    EXPECT_TRUE(texts.front().starts_with("{\"success\":false,\"error\":\"OCR failed: ")) << texts.front();
    EXPECT_EQ(runs_of("--list-langs"), 1u);
    EXPECT_EQ(runs_of("stdin"), 0u);
}

TEST_F(StandInBytes, LanguagesAreAskedForOncePerTesseractEvenWhenManyAskAtOnce) {
    script("tesseract-langs", "deu\neng\nchi_sim\n");
    script("tesseract-langs-sleep-ms", "300");
    std::vector<std::future<std::string>> replies;
    for (int i = 0; i < 4; ++i)
        replies.push_back(std::async(std::launch::async, [i] {
            return from_bytes(fake_png(100), i % 2 ? R"(,"lang":"deu+eng")" : R"(,"lang":"fra")");
        }));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(replies[i].get(),
                  i % 2 ? "{\"success\":true,\"text\":\"stand-in text\"}\n"
                        : failed("language not installed: fra (installed: deu, eng, chi_sim)"));
    EXPECT_EQ(from_bytes(fake_png(100), R"(,"lang":"chi_sim")"),
              "{\"success\":true,\"text\":\"stand-in text\"}\n");
    EXPECT_EQ(runs_of("--list-langs"), 1u);
    EXPECT_EQ(runs_of("--version"), 1u);
    EXPECT_EQ(runs_of("stdin"), 3u);
    // Without "lang" the languages are not looked at, and the command is the one it always was.
    write_file(server.dir() / "page.png", test_image());
    post(R"({"imagePath":"page.png"})");
    const auto all = runs();
    ASSERT_FALSE(all.empty());
    ASSERT_GE(all.back().size(), 4u);
    EXPECT_EQ(all.back()[0], "stdin");
    EXPECT_EQ(all.back()[3], "eng");
}

TEST_F(StandInBytes, NoLanguageInstalled) {
    script("tesseract-langs", "");
    EXPECT_EQ(from_bytes(fake_png(100), R"(,"lang":"eng")"),
              failed("language not installed: eng (installed: none)"));
}

}  // namespace
