// /api/capabilities: what Tesseract and the model service offer here, and the limits in force.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>

#include "argv_record.hpp"
#include "fake_ollama.hpp"
#include "harness.hpp"

using namespace e2e;
using standins::FakeOllama;

namespace {

namespace fs = std::filesystem;

// standin_path() puts this same directory first on the server's PATH, so the program paths in the
// replies must start with it.
const std::string standins_dir = VELK_STANDIN_BIN_DIR;

// The reply to `method`, checked for what every capabilities reply has.
std::string capabilities(const char* method = "GET", std::string_view body = {}) {
    auto r = exchange(request(method, "/api/capabilities", body));
    EXPECT_TRUE(r);
    // EXPECT_TRUE does not end the function, so this keeps the lines below from dereferencing an
    // empty result; the caller's own checks then fail on the empty string.
    if (!r) return {};
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("content-type"), "application/json");
    EXPECT_EQ(r->header("access-control-allow-origin"), "*");
    EXPECT_EQ(r->header("access-control-allow-methods"), "GET, POST, OPTIONS");
    return r->body;
}

TEST(Capabilities, StandInsAndTheLimitsGiven) {
    // Made before the server, whose constructor accepts a listener on port 11434 when this test
    // process itself holds it.
    FakeOllama ollama;
    // Sizes come back in bytes: 1M is 1048576 and 2M is 2097152.
    Server server({.args = {"--max-body-size", "1M", "--ocr-jobs", "3", "--ocr-queue", "5", "--ocr-timeout",
                            "7", "--max-image-size", "2M"}});
    // The state directory exists only once the server object does, and the list must be in place
    // before the first request.
    write_file(server.state() / "tesseract-langs", "eng\ndeu\nchi_sim\n");
    // Compared as text, so member order, spacing and the final newline count too.
    const std::string expected =
        "{\"version\":\"1.0.0\",\"tesseract\":{\"found\":true,\"path\":\"" + standins_dir +
        "/tesseract\",\"version\":\"tesseract 5.3.0\",\"languages\":[\"eng\",\"deu\",\"chi_sim\"]},"
        "\"ollama\":{\"running\":true,\"found\":true,\"path\":\"" +
        standins_dir +
        "/ollama\",\"url\":\"http://"
        "127.0.0.1:11434\"},\"limits\":{\"maxBodyBytes\":1048576,\"ocrJobs\":3,\"ocrQueue\":5,"
        "\"ocrTimeoutSeconds\":"
        "7,"
        "\"maxImageBytes\":2097152}}\n";
    // Every method alike; a body is not read.
    EXPECT_EQ(capabilities("GET"), expected);
    EXPECT_EQ(capabilities("POST", "not json"), expected);
    EXPECT_EQ(capabilities("DELETE"), expected);
    EXPECT_EQ(capabilities("OPTIONS"), expected);
    // Tesseract was asked once; the model service was probed, never started.
    const auto runs = standins::decode_argv_records(read_file(server.state() / "tesseract-argv"));
    // Four requests but two runs: the later replies must reuse what the first one learned.
    EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{{"--version"}, {"--list-langs"}}));
    EXPECT_EQ(read_file(server.state() / "ollama-args"), "");
    for (const auto& r : ollama.requests()) EXPECT_EQ(r.target, "/api/tags");
}

TEST(Capabilities, ModelServiceDownIsNeverStarted) {
    // With no FakeOllama here, the constructor throws if anything still holds port 11434, so
    // "running" cannot be true by accident.
    Server server;  // the stand-in ollama is on PATH
    const std::string body = capabilities();
    EXPECT_NE(body.find("\"ollama\":{\"running\":false,\"found\":true,\"path\":\"" + standins_dir +
                        "/ollama\",\"url\":\"http://127.0.0.1:11434\"}"),
              std::string::npos)
        << body;
    EXPECT_EQ(read_file(server.state() / "ollama-args"), "");
    EXPECT_FALSE(port_open(11434));
}

TEST(Capabilities, TheRealTesseractAndNoModelService) {
    Server server({.path = system_path()});
    const auto reply = boost::json::parse(capabilities()).as_object();
    const auto& tesseract = reply.at("tesseract").as_object();
    EXPECT_EQ(tesseract.at("found"), true);
    const std::string path(tesseract.at("path").as_string());
    EXPECT_TRUE(fs::path(path).is_absolute() && fs::exists(path)) << path;
    EXPECT_TRUE(std::string(tesseract.at("version").as_string()).starts_with("tesseract ")) << tesseract;
    // The languages as this Tesseract lists them, whichever are installed here.
    boost::json::array languages;
    for (const auto& name : installed_tesseract_languages()) languages.emplace_back(name);
    // Without this, two empty lists would match when Tesseract cannot be run.
    EXPECT_FALSE(languages.empty());
    // Array equality depends on order, so the server must keep Tesseract's own.
    EXPECT_EQ(tesseract.at("languages"), languages) << tesseract;
    // Object equality ignores member order but not extra members: a program that is not found must
    // have no "path".
    EXPECT_EQ(reply.at("ollama"),
              boost::json::parse(R"({"running":false,"found":false,"url":"http://127.0.0.1:11434"})"))
        << reply;
    // No size option was passed, so this is the default: 64 * 1048576 = 67108864 bytes.
    EXPECT_EQ(reply.at("limits").at("maxBodyBytes"), 64 << 20);
}

}  // namespace
