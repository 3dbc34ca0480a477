// Reliability against the programs the server talks to: a model service that breaks off, sends
// a truncated or garbage reply or an unexpected status, answers slowly or refuses connections,
// and a Tesseract that is killed, writes megabytes or hangs. Each fault gives its documented
// error text, and nothing else breaks: /api/health answers promptly meanwhile, later requests
// succeed, and nothing is left behind.

#include <gtest/gtest.h>

#include <signal.h>

#include <boost/json.hpp>
#include <future>
#include <sstream>
#include <thread>

#include "base64_text.hpp"
#include "fake_ollama.hpp"
#include "harness.hpp"
#include "reliability_support.hpp"

using namespace e2e;
using standins::FakeOllama;
using standins::ReplyMode;
using standins::Script;

namespace {

// The prompt "p" comes back inside good_answer, so the two constants have to change together.
const std::string query_body = R"({"prompt":"p","model":"llava:latest"})";
const std::string generate_url = "http://127.0.0.1:11434/api/generate";
// The whole body of a successful reply to query_body, compared byte for byte, closing newline
// included.
const std::string good_answer = "{\"success\":true,\"response\":\"echo: p\\n\\nText to analyze:\\n\"}\n";

// Drops the status, so an error reply and a success are told apart by their text alone. With no
// reply it returns a marker that fails the caller's comparison readably instead of dereferencing
// an empty result.
std::string body_of(const std::string& raw, std::chrono::milliseconds timeout = 30s) {
    auto r = e2e::exchange(raw, timeout);
    return r ? r->body : "<no reply>";
}

// Parsing through an error_code keeps a malformed body from throwing. A body that is not JSON, is
// not an object, or has no string "error" yields "<no error: ...>" with the body inside, so a
// failed comparison shows what came instead. A success reply ends up there too.
std::string query_error(const std::string& body) {
    boost::system::error_code ec;
    auto value = boost::json::parse(body, ec);
    auto* error = !ec && value.is_object() ? value.as_object().if_contains("error") : nullptr;
    return error && error->is_string() ? std::string(error->as_string()) : "<no error: " + body + ">";
}

// `text` equals `expected`, where one "*" in `expected` stands for any text.
bool matches(const std::string& text, const std::string& expected) {
    // The first "*" alone is the wildcard; a later one would be compared literally.
    const auto star = expected.find('*');
    if (star == std::string::npos) return text == expected;
    const std::string_view before = std::string_view(expected).substr(0, star);
    const std::string_view after = std::string_view(expected).substr(star + 1);
    // The length test keeps the two halves from sharing characters: with "a*a" expected, the text
    // "a" starts and ends correctly but has size 1, below 1 + 1, and is rejected.
    return text.size() >= before.size() + after.size() && text.starts_with(before) && text.ends_with(after);
}

// The message of line `number` (from 1) of the server's log, without its date and time, once
// the line is there.
std::string next_log_message(const Server& server, std::size_t number) {
    std::vector<std::string> lines;
    // Polls for about five seconds, since the line may be written after the reply that the caller
    // has already seen. Each pass reads the log from its start, hence the clear() before
    // collecting lines again.
    for (int i = 0; i < 500; ++i, std::this_thread::sleep_for(10ms)) {
        std::istringstream log(server.log_text());
        lines.clear();
        for (std::string line; std::getline(log, line);) lines.push_back(line);
        if (lines.size() >= number) break;
    }
    // A timeout returns a marker rather than failing here, so that the caller's comparison reports
    // it along with the name of its case.
    if (lines.size() < number) return "<no line " + std::to_string(number) + ">";
    // Just the length of this sample counts: 20 characters, the blank included. The min below lets
    // a shorter line give "" where substr would otherwise throw.
    const std::size_t prefix = std::string("2026/01/02 03:04:05 ").size();
    return lines[number - 1].substr(std::min(prefix, lines[number - 1].size()));
}

// One server goes through all the cases, so damage left by one fault can also surface in a later
// case. A round scripts the fault, sends four queries and a preload into it, compares both error
// texts, then clears the script and expects normal answers again.
TEST(ModelServiceFaults, EachGivesItsErrorAndNothingElseBreaks) {
    struct Case {
        const char* name;
        Script generate;      // how /api/generate answers, every time
        std::string query;    // the query's "error", or "" for success
        std::string preload;  // the preload's log line after "model m"
    };
    // This prefix belongs to faults that leave no usable response head. Once a head has been read,
    // the error speaks of the status, of reading the body or of unmarshalling it.
    const std::string sent =
        "AI query failed: failed to send request to Ollama: Post \"" + generate_url + "\": ";
    const std::string keep_alive = ": failed to send keep-alive request: Post \"" + generate_url + "\": ";
    const std::string unmarshal = "AI query failed: failed to unmarshal response: ";
    // A preload fails in the log only when no valid response head arrives. A 404, an unparsable
    // body or one cut off midway still counts as sent, as the cases below show.
    const std::string sent_anyway = "Successfully sent preload request for model m";
    // A "*" leaves open the wording of the parser's complaint, while the text around it must match
    // exactly. In the truncated JSON case, the first of the two closing parentheses is part of the
    // expected text and the second ends the raw string.
    const Case cases[] = {
        {"error status with a body",
         {.status = 404, .body = R"({"error":"model \"x\" not found"})"},
         R"(AI query failed: Ollama API error (status 404): {"error":"model \"x\" not found"})",
         sent_anyway},
        {"error status without a body",
         {.status = 404, .body = ""},
         "AI query failed: Ollama API error (status 404): ",
         sent_anyway},
        {"a success status other than 200",
         {.status = 201, .body = R"({"response":"hi"})"},
         R"(AI query failed: Ollama API error (status 201): {"response":"hi"})",
         sent_anyway},
        {"two JSON values",
         {.body = R"({"response":"a"}{"response":"b"})"},
         unmarshal + R"(* (body: {"response":"a"}{"response":"b"}))",
         sent_anyway},
        {"two JSON values apart",
         {.body = R"({"response":"a"} {"response":"b"})"},
         unmarshal + R"(* (body: {"response":"a"} {"response":"b"}))",
         sent_anyway},
        {"done as text",
         {.body = R"({"response":"a","done":"yes"})"},
         unmarshal + R"(* (body: {"response":"a","done":"yes"}))",
         sent_anyway},
        {"not JSON", {.body = "<html>"}, unmarshal + "* (body: <html>)", sent_anyway},
        {"garbage body", {.body = "\xff\xfe{not json"}, unmarshal + "*", sent_anyway},
        {"truncated JSON",
         {.body = R"({"response":"cut)"},
         unmarshal + R"(* (body: {"response":"cut))",
         sent_anyway},
        {"closes mid-body",
         {.body = R"({"response":"a long answer"})", .mode = ReplyMode::close_mid_body},
         "AI query failed: failed to read response: unexpected EOF",
         sent_anyway},
        {"truncated head",
         {.body = "HTTP/1.1 200 OK\r\nContent-Le", .mode = ReplyMode::garbage},
         sent + "EOF",
         "Error preloading model m" + keep_alive + "EOF"},
        {"garbage instead of HTTP",
         {.body = "\x01\x02 garbage\r\n\r\n", .mode = ReplyMode::garbage},
         sent + "malformed HTTP response: *",
         "Error preloading model m" + keep_alive + "malformed HTTP response: *"},
        {"text instead of HTTP",
         {.body = "NOT HTTP\r\n\r\n", .mode = ReplyMode::garbage},
         sent + "malformed HTTP response: *",
         "Error preloading model m" + keep_alive + "malformed HTTP response: *"},
        {"closes without answering",
         {.mode = ReplyMode::close_immediately},
         sent + "EOF",
         "Error preloading model m" + keep_alive + "EOF"},
        {"answers slowly", {.delay = 2s}, "", sent_anyway},
        {"a header field over 64 KiB",
         {.headers = {{"X-Big", std::string(70 * 1024, 'a')}}},
         sent + "malformed HTTP response: header limit exceeded",
         "Error preloading model m" + keep_alive + "malformed HTTP response: header limit exceeded"},
    };
    FakeOllama ollama{{.record_requests = false}};
    Server server;
    const Holdings before = steady_holdings(server.pid());
    std::size_t log_lines = 0;
    for (const auto& c : cases) {
        ollama.clear_scripts();
        // The script has to hold for five requests, four queries and one preload, so it is set to
        // apply always rather than once.
        ollama.script("/api/generate", c.generate, FakeOllama::always);
        HealthWatch watch;
        // Several at once, so that the fault meets concurrent requests.
        std::vector<std::future<std::string>> queries;
        // Without launch::async the calls could be deferred until get() and would then run one
        // after another.
        for (int i = 0; i < 4; ++i)
            queries.push_back(std::async(
                std::launch::async, [&] { return body_of(request("POST", "/api/query-llm", query_body)); }));
        // The client is told of success whatever the fault, so a preload's outcome can be checked
        // only through the log.
        EXPECT_EQ(body_of(request("POST", "/api/preload-model", R"({"model":"m"})")), "{\"success\":true}\n");
        for (auto& q : queries) {
            std::string body = q.get();
            if (c.query.empty())
                EXPECT_EQ(body, good_answer) << c.name;
            else
                EXPECT_TRUE(matches(query_error(body), c.query)) << c.name << ": " << body;
        }
        std::string line = next_log_message(server, ++log_lines);
        EXPECT_TRUE(matches(line, c.preload)) << c.name << ": " << line;
        watch.stop();
        expect_prompt_health(watch);

        // Nothing else broke.
        ollama.clear_scripts();
        EXPECT_EQ(body_of(request("POST", "/api/query-llm", query_body)), good_answer) << c.name;
        EXPECT_EQ(body_of(request("GET", "/api/ollama-status")),
                  "{\"running\":true,\"models\":[\"llava:latest\",\"llama3:latest\"]}\n")
            << c.name;
    }
    // Fewer descriptors than at the start are accepted, more are not. Threads are not compared
    // here.
    Holdings now = settled_to(server.pid(), before, 10s);
    EXPECT_LE(now.descriptors, before.descriptors);
    EXPECT_EQ(now.zombies, 0);
}

TEST(ModelServiceFaults, RefusedConnections) {
    Server server;
    // Written before the first query, because that query triggers the launch that reads this mode.
    write_file(server.state() / "ollama-mode", "exit");  // the launched service ends at once
    HealthWatch watch;
    const std::string refused = "dial tcp 127.0.0.1:11434: connect: connection refused";
    // The first launches the service, which never answers; the others come before the next launch.
    const std::string log = under_wine() ? "logs\\ollama-serve.log" : "logs/ollama-serve.log";
    EXPECT_EQ(query_error(body_of(request("POST", "/api/query-llm", query_body))),
              "AI query failed: ollama serve was started but did not answer within 30 s (see " + log + ")");
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(
            query_error(body_of(request("POST", "/api/query-llm", query_body))),
            "AI query failed: failed to send request to Ollama: Post \"" + generate_url + "\": " + refused);
    // With no service running, "models" is null, not an empty array.
    EXPECT_EQ(body_of(request("GET", "/api/ollama-status")), "{\"running\":false,\"models\":null}\n");
    exchange(request("POST", "/api/preload-model", R"({"model":"m"})"));
    // The closing newline in the expected text ensures that nothing follows the reason on that
    // line.
    EXPECT_TRUE(server.wait_log("Error preloading model m: failed to send keep-alive request: Post \"" +
                                generate_url + "\": " + refused + "\n"));
    watch.stop();
    expect_prompt_health(watch);
    // Every launched service that ended is reaped.
    EXPECT_TRUE(wait_until([&] { return zombie_children(server.pid()) == 0; }, 5s))
        << zombie_children(server.pid()) << " zombies";
}

class TesseractFaults : public ::testing::Test {
protected:
    // Three jobs let KilledWhenItsClientsLeave have three runs going at once; with fewer, its wait
    // for three processes would fail.
    Server server{{.args = {"--ocr-jobs", "3"}}};
    void SetUp() override { write_file(server.dir() / "page.png", test_image()); }
    void script(const std::string& name, std::string_view content) {
        write_file(server.state() / name, content);
    }
    std::string tesseract() const { return std::string(VELK_STANDIN_BIN_DIR) + "/tesseract"; }
    // The 60 s limit leaves room for slow runs and large replies. A future from std::async blocks
    // in its destructor, so a test leaving early at an ASSERT still waits for this request to
    // finish.
    std::future<std::string> extract_async() {
        return std::async(std::launch::async, [] {
            return body_of(request("POST", "/api/extract-text", R"({"imagePath":"page.png"})"), 60s);
        });
    }
    // The server's Tesseract processes, once `count` of them run.
    std::vector<int> running(std::size_t count) {
        // Gives up after about five seconds and returns whatever it found, possibly fewer or more
        // than `count`, so callers assert the exact size before using an element.
        std::vector<int> children;
        for (int i = 0; i < 500 && (children = program_pids(server.pid())).size() < count; ++i)
            std::this_thread::sleep_for(10ms);
        return children;
    }
};

TEST_F(TesseractFaults, KilledMidRun) {
    script("tesseract-stdout", "partial text that is dropped");
    // Far longer than the five seconds running() may wait, so the kill arrives while the process
    // still sleeps.
    script("tesseract-sleep-ms", "30000");
    HealthWatch watch;
    auto reply = extract_async();
    auto children = running(1);
    ASSERT_EQ(children.size(), 1u);
    ::kill(children[0], SIGKILL);
    EXPECT_EQ(reply.get(), "{\"success\":false,\"error\":\"OCR failed: tesseract failed (using " +
                               tesseract() + "): signal: killed\"}\n");
    watch.stop();
    expect_prompt_health(watch);
    // Checked without waiting: by the time the reply is out, the killed process must already have
    // been reaped.
    EXPECT_EQ(zombie_children(server.pid()), 0);
}

TEST_F(TesseractFaults, MegabytesOfOutput) {
    // Sanitized, the escaping of the text into the reply alone takes seconds of CPU.
#ifdef VELK_SANITIZED
    constexpr std::size_t size = 8 << 20;
#else
    constexpr std::size_t size = 32 << 20;
#endif
    script("tesseract-stdout-bytes", std::to_string(size));
    HealthWatch watch;
    auto reply = extract_async().get();
    watch.stop();
    // The x's need no escaping, so the reply is the 27 bytes of its JSON frame plus the text: 27 +
    // 33554432 for 32 MiB. A lost or doubled chunk would change the sum.
    EXPECT_EQ(reply.size(), std::string("{\"success\":true,\"text\":\"\"}\n").size() + size);
    EXPECT_TRUE(reply.starts_with("{\"success\":true,\"text\":\"xxxx"));
    EXPECT_TRUE(reply.ends_with("xxxx\"}\n"));
    expect_prompt_health(watch);
}

TEST_F(TesseractFaults, KilledWhenItsClientsLeave) {
    // The sleep outlasts the test's one-second limit by far, so runs that vanish in time were
    // ended by the server and did not finish by themselves.
    script("tesseract-sleep-ms", "60000");
    // Serves one request first, so that what the server keeps from serving is already in the
    // baseline.
    exchange(request("GET", "/api/health"));
    const Holdings before = steady_holdings(server.pid());
    HealthWatch watch;
    {
        std::vector<std::unique_ptr<Connection>> clients;
        // Two name the image by its path, one sends its bytes.
        const std::string path = R"({"imagePath":"page.png"})";
        const std::string png = R"({"imageData":")" +
                                base64_text(read_file(std::string(VELK_FIXTURES_DIR) + "/hello.png")) + "\"}";
        for (const std::string& body : {path, path, png}) {
            clients.push_back(std::make_unique<Connection>());
            clients.back()->send(request("POST", "/api/extract-text", body));
        }
        // All three must be running before the block ends; otherwise a client could leave before
        // its run had started, and the kill would go untested.
        ASSERT_EQ(running(3).size(), 3u);
    }  // the clients go away while Tesseract hangs
    // Uses child_pids, not program_pids, so image readers and ended but unreaped children count as
    // left over too.
    EXPECT_TRUE(wait_until([&] { return child_pids(server.pid()).empty(); }, 1s))
        << child_pids(server.pid()).size() << " runs outlived their clients by a second";
    watch.stop();
    expect_prompt_health(watch);
    expect_settled(server.pid(), before);
    // The next extraction runs normally.
    std::remove((server.state() / "tesseract-sleep-ms").c_str());
    EXPECT_EQ(body_of(request("POST", "/api/extract-text", R"({"imagePath":"page.png"})")),
              "{\"success\":true,\"text\":\"stand-in text\"}\n");
}

}  // namespace
