// Text extraction through /api/extract-text, with the real Tesseract and with a stand-in, and the
// capture endpoints.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <thread>

#include "argv_record.hpp"
#include "harness.hpp"
#include "process_holdings.hpp"
#include "tesseract_arguments.hpp"

using namespace e2e;

namespace {

namespace fs = std::filesystem;

const std::string fixtures = VELK_FIXTURES_DIR;

std::string extract_body(std::string_view image_path) {
    std::string body = "{\"imagePath\":";
    body += boost::json::serialize(boost::json::string(image_path));
    body += "}";
    return body;
}

Reply extract(std::string_view body, std::chrono::milliseconds timeout = 30s) {
    auto r = exchange(request("POST", "/api/extract-text", body), timeout);
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("content-type"), "application/json");
    EXPECT_EQ(r->header("access-control-allow-origin"), "*");
    return *r;
}

TEST(ExtractText, RealTesseractReadsTheFixture) {
    Server server({.path = system_path()});
    fs::copy_file(fixtures + "/hello.png", server.dir() / "hello.png");
    // A relative path is resolved against the server's working directory.
    auto r = extract(R"({"imagePath":"hello.png","other":[1,{"x":null}]})");
    EXPECT_EQ(r.body, "{\"success\":true,\"text\":\"Hello \\u003cOCR\\u003e \\u0026 world\"}\n");
    auto absolute = extract(extract_body(fixtures + "/hello.png"));
    EXPECT_EQ(absolute.body, r.body);
}

TEST(ExtractText, MissingImageAndEmptyPath) {
    Server server({.path = system_path()});
    EXPECT_EQ(extract(extract_body("/no/such/image.png")).body,
              "{\"success\":false,\"error\":\"OCR failed: image file not found: /no/such/image.png\"}\n");
    for (const char* body : {"{}", "null", R"({"imagePath":""})", R"({"imagePath":null})"})
        EXPECT_EQ(extract(body).body,
                  "{\"success\":false,\"error\":\"OCR failed: image file not found: \"}\n")
            << body;
}

class StandInTesseract : public ::testing::Test {
protected:
    Server server{{.args = {"--ocr-jobs", "10"}}};
    fs::path image = server.dir() / "page.png";

    void SetUp() override { write_file(image, test_image()); }
    void script(const std::string& name, std::string_view content) {
        write_file(server.state() / name, content);
    }
    // The runs that read an image (not those that ask the version and the languages).
    std::vector<std::vector<std::string>> runs() {
        std::vector<std::vector<std::string>> reads;
        for (auto& argv : standins::decode_argv_records(read_file(server.state() / "tesseract-argv")))
            if (argv.size() != 1) reads.push_back(std::move(argv));
        return reads;
    }
    std::string tesseract() const { return std::string(VELK_STANDIN_BIN_DIR) + "/tesseract"; }
};

// The service reads the file and gives its bytes on Tesseract's standard input: no path a client
// sends reaches Tesseract's command line, whatever it looks like.
TEST_F(StandInTesseract, GetsTheImageOnItsStandardInputAndTheFourteenArguments) {
    script("tesseract-stdout", "text\n");
    EXPECT_EQ(extract(R"({"imagePath":"page.png"})").body, "{\"success\":true,\"text\":\"text\"}\n");
    EXPECT_EQ(read_file(server.state() / "tesseract-stdin"), test_image());
    for (const char* name : {"-page.png", "a page.png", "stdin", "--help"}) {
        fs::copy_file(image, server.dir() / name);
        extract(extract_body(name));
    }
    extract(R"({"imagePath":"page.png","psm":11})");
    const auto argv = runs();
    ASSERT_EQ(argv.size(), 6u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(argv[i], tesseract_arguments("stdin")) << i;
    std::vector<std::string> sparse = tesseract_arguments("stdin");
    sparse[5] = "11";
    EXPECT_EQ(argv[5], sparse);
}

TEST_F(StandInTesseract, OutputIsTrimmedOfWhiteSpaceAtBothEnds) {
    struct Case {
        std::string out;
        std::string text;  // empty: no text found
    };
    const Case cases[] = {
        {"  hello world  \n", "hello world"},
        {"\n\n  line one\n\n line two \n\f", "line one\n\n line two"},
        {"\xC2\xA0nbsp\xC2\xA0inside\xC2\xA0", "nbsp\xC2\xA0inside"},
        {"\xE3\x80\x80wide\xE2\x80\xA8", "wide"},
        {"\xFFstray\t", "\xFFstray"},
        {"\n\f \t\r\v", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        script("tesseract-stdout", c.out);
        auto r = extract(R"({"imagePath":"page.png"})");
        auto o = boost::json::parse(r.body).as_object();
        if (c.text.empty()) {
            EXPECT_EQ(r.body, "{\"success\":false,\"error\":\"OCR failed: no text found in image\"}\n");
        } else {
            ASSERT_TRUE(o.contains("text")) << r.body;
            std::string got(o["text"].as_string());
            // Invalid UTF-8 reaches the client as U+FFFD.
            std::string want = c.text;
            if (want.starts_with("\xFF")) want = "\xEF\xBF\xBD" + want.substr(1);
            EXPECT_EQ(got, want);
            EXPECT_EQ(o.size(), 2u);
        }
    }
}

TEST_F(StandInTesseract, RunFailures) {
    script("tesseract-stderr", "warning: something\n");
    script("tesseract-stdout", "text on stdout\n");
    EXPECT_EQ(extract(R"({"imagePath":"page.png"})").body,
              "{\"success\":true,\"text\":\"text on stdout\"}\n");

    script("tesseract-exit", "1");
    EXPECT_EQ(error_of(extract(R"({"imagePath":"page.png"})").body),
              "OCR failed: tesseract failed (using " + tesseract() + "): exit status 1");
    script("tesseract-exit", "0");
    script("tesseract-signal", "9");
    EXPECT_EQ(error_of(extract(R"({"imagePath":"page.png"})").body),
              "OCR failed: tesseract failed (using " + tesseract() + "): signal: killed");
}

TEST_F(StandInTesseract, MissingImageDoesNotStartTesseract) {
    EXPECT_EQ(error_of(extract(R"({"imagePath":"missing.png"})").body),
              "OCR failed: image file not found: missing.png");
    EXPECT_EQ(error_of(extract(R"({"imagePath":"page.png/inside"})").body),
              "OCR failed: image file not found: page.png/inside");
    EXPECT_TRUE(runs().empty());
}

TEST_F(StandInTesseract, ExtractionsRunSideBySide) {
    // Each run waits for a release that comes only once all ten have started.
    script("tesseract-hold", "");
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 10; ++i)
        clients.emplace_back([&] {
            auto r = exchange(request("POST", "/api/extract-text", R"({"imagePath":"page.png"})"), 90s);
            if (r && r->body.starts_with("{\"success\":true")) ++ok;
        });
    const bool together = wait_until([&] { return runs().size() == 10; }, 30s);
    const std::size_t started = runs().size();
    script("tesseract-release", "");
    for (auto& t : clients) t.join();
    EXPECT_TRUE(together) << "only " << started << " of the 10 runs were under way at once";
    EXPECT_EQ(ok, 10);
}

// The image files that extractions read are held within the service's memory budget until their
// text is read: one that would pass it is refused before any engine runs, and its share is free
// again once a reading ends.
TEST(ImageFiles, AreHeldWithinTheMemoryBudget) {
    Server server({.args = {"--ocr-jobs", "4", "--max-memory", "8M"}});
    std::string three_mib = test_image();
    three_mib.resize(3u << 20, '\0');  // the stand-in reads any bytes; the checks read the header
    write_file(server.dir() / "big.png", three_mib);
    write_file(server.state() / "tesseract-hold", "");
    const auto reads = [&] {
        std::size_t n = 0;
        for (auto& argv : standins::decode_argv_records(read_file(server.state() / "tesseract-argv")))
            n += argv.size() != 1;
        return n;
    };
    std::atomic<int> ok{0};
    std::vector<std::thread> held;
    for (int i = 0; i < 2; ++i)  // 6 MiB of 8
        held.emplace_back([&] {
            auto r = exchange(request("POST", "/api/extract-text", R"({"imagePath":"big.png"})"), 60s);
            if (r && r->body.starts_with("{\"success\":true")) ++ok;
        });
    ASSERT_TRUE(wait_until([&] { return reads() == 2; }, 30s));
    EXPECT_EQ(extract(R"({"imagePath":"big.png"})").body,
              "{\"success\":false,\"error\":\"OCR failed: Server busy\"}\n");
    EXPECT_EQ(reads(), 2u);
    write_file(server.state() / "tesseract-release", "");
    for (auto& t : held) t.join();
    EXPECT_EQ(ok, 2);
    fs::remove(server.state() / "tesseract-hold");
    EXPECT_TRUE(extract(R"({"imagePath":"big.png"})").body.starts_with("{\"success\":true"));
}

TEST_F(StandInTesseract, ManyRunsLeaveNoZombieAndNoDescriptor) {
    extract(R"({"imagePath":"page.png"})");
    // The server has closed its side of every connection so far (the harness's probe and that one).
    ASSERT_TRUE(wait_until([&] { return !holds_connection(server.pid(), 8765); }, 5s));
    const int baseline = descriptor_count(server.pid());
    for (int i = 0; i < 200; ++i) extract(R"({"imagePath":"page.png"})");
    wait_until([&] { return descriptor_count(server.pid()) == baseline; }, 2s);  // closing takes a moment
    EXPECT_EQ(descriptor_count(server.pid()), baseline);
    EXPECT_EQ(runs().size(), 201u);
    EXPECT_EQ(child_pids(server.pid()), std::vector<int>{});
}

TEST(Capture, EndpointsAnswerTheirFixedReplies) {
    Server server;
    for (const char* body : {"", "not json", "{\"x\":1}"}) {
        auto area = exchange(request("POST", "/api/capture-area", body));
        ASSERT_TRUE(area);
        EXPECT_EQ(area->status, 200);
        EXPECT_EQ(area->header("access-control-allow-origin"), "*");
        EXPECT_EQ(area->body,
                  "{\"success\":false,\"error\":\"Area capture not supported on this platform yet\"}\n");
        auto both = exchange(request("POST", "/api/capture-and-ocr", body));
        ASSERT_TRUE(both);
        EXPECT_EQ(both->body, "{\"success\":false,\"error\":\"Velk backend integration in progress\"}\n");
    }
}

}  // namespace
