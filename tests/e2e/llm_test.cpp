// The language-model endpoints against a stand-in model service.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "fake_ollama.hpp"
#include "harness.hpp"
#include "process_holdings.hpp"

using namespace e2e;
using standins::FakeOllama;
using standins::ReplyMode;
using standins::Script;

namespace {

const std::string generate_url = "http://127.0.0.1:11434/api/generate";
const std::string refused = "dial tcp 127.0.0.1:11434: connect: connection refused";

boost::json::object json_body(const Reply& r) {
    return boost::json::parse(r.body).as_object();
}

// POSTs a query and returns the decoded reply.
boost::json::object query(std::string_view body) {
    auto r = exchange(request("POST", "/api/query-llm", body), 30s);
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("content-type"), "application/json");
    EXPECT_EQ(r->header("access-control-allow-origin"), "*");
    return json_body(*r);
}

std::string error_of(const boost::json::object& o) {
    auto* e = o.if_contains("error");
    return e ? std::string(e->as_string()) : std::string("<no error member>");
}

TEST(Query, TextOnlyProbesThenPostsTheExactBody) {
    FakeOllama ollama;
    Server server;
    auto reply = query(R"({"prompt":"Say <hi> & \"bye\"\n","model":"llava:latest","includeContext":true})");
    EXPECT_EQ(reply,
              boost::json::parse(
                  R"({"success":true,"response":"echo: Say <hi> & \"bye\"\n\n\nText to analyze:\n"})"));

    auto requests = ollama.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/tags");
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].target, "/api/generate");
    EXPECT_EQ(
        requests[1].body,
        R"({"model":"llava:latest","prompt":"Say \u003chi\u003e \u0026 \"bye\"\n\n\nText to analyze:\n",)"
        R"("stream":false,"options":{"num_ctx":4096,"num_predict":2048,"temperature":0.3,"top_p":0.9}})");
    EXPECT_EQ(requests[1].header("content-type"), "application/json");
    EXPECT_EQ(requests[1].header("content-length"), std::to_string(requests[1].body.size()));
}

TEST(Query, ImagePathSendsTheImageUnchanged) {
    FakeOllama ollama;
    Server server;
    auto reply = query(R"({"PROMPT":"What is this?","Model":"llava:latest","imageData":"not base64 %s"})");
    EXPECT_EQ(reply, boost::json::parse(R"({"success":true,"response":"echo: What is this?"})"));
    auto requests = ollama.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].body,
              R"({"model":"llava:latest","prompt":"What is this?","stream":false,"images":["not base64 %s"],)"
              R"("options":{"num_ctx":4096,"num_predict":2048,"temperature":0.7,"top_p":0.9}})");
}

TEST(Query, RequestsInARowShareOneConnectionToTheService) {
    FakeOllama ollama;
    Server server;
    const std::string answered = R"({"success":true,"response":"echo: p\n\nText to analyze:\n"})";
    EXPECT_EQ(query(R"({"prompt":"p","model":"llava:latest"})"), boost::json::parse(answered));
    auto status = exchange(request("GET", "/api/ollama-status"));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->body, "{\"running\":true,\"models\":[\"llava:latest\",\"llama3:latest\"]}\n");
    EXPECT_EQ(query(R"({"prompt":"p","model":"llava:latest"})"), boost::json::parse(answered));
    std::vector<std::string> seen;
    for (const auto& r : ollama.requests()) seen.push_back(r.target + " #" + std::to_string(r.connection));
    EXPECT_EQ(seen, (std::vector<std::string>{"/api/tags #1", "/api/generate #1", "/api/tags #1",
                                              "/api/tags #1", "/api/tags #1", "/api/generate #1"}));
}

TEST(Query, AnEmptyAnswerIsSuccessWithoutResponse) {
    FakeOllama ollama;
    ollama.script("/api/generate", Script{.body = R"({"model":"m","done":true})"});
    Server server;
    auto r = exchange(request("POST", "/api/query-llm", "null"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "{\"success\":true}\n");
    // No model: sent with an empty model name, no default put in its place.
    EXPECT_TRUE(ollama.requests()[1].body.starts_with(R"({"model":"","prompt":"\n\nText to analyze:\n",)"));
}

TEST(Query, UnknownModelGetsTheServiceError) {
    FakeOllama ollama;
    Server server;
    EXPECT_EQ(
        error_of(query(R"({"prompt":"p","model":"nope"})")),
        R"(AI query failed: Ollama API error (status 404): {"error":"model \"nope\" not found, try pulling it first"})");
}

// A model service that the server launched through the stand-in `ollama` outlives the server; the
// harness ends it with the server (~Server).

// Sends `count` queries at once, each on its own connection; their reply bodies.
std::vector<std::string> queries_at_once(
    int count, const std::string& body = R"({"prompt":"p","model":"llava:latest"})") {
    std::barrier start(count);
    std::vector<std::string> replies(static_cast<std::size_t>(count));
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            auto r = exchange(request("POST", "/api/query-llm", body), 60s);
            replies[static_cast<std::size_t>(i)] = r ? r->body : "<no reply>";
        });
    for (auto& t : threads) t.join();
    return replies;
}

const std::string answered_p = "{\"success\":true,\"response\":\"echo: p\\n\\nText to analyze:\\n\"}\n";

// A cold start: the queries that find the service down wait for the one launch to answer, and
// every one of them is answered.
TEST(Query, AColdStartAnswersTheFirstQueries) {
    Server server;
    write_file(server.state() / "ollama-delay", "1");  // it listens after a second
    const auto began = std::chrono::steady_clock::now();
    for (const std::string& reply : queries_at_once(5)) EXPECT_EQ(reply, answered_p);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 900ms);
    EXPECT_EQ(read_file(server.state() / "ollama-args"), "serve\n");
    EXPECT_EQ(query(R"({"prompt":"p","model":"llava:latest"})"), boost::json::parse(answered_p));
    EXPECT_EQ(read_file(server.state() / "ollama-args"), "serve\n");  // running: not launched again
    // The launched service holds nothing of the server's: once the server is gone, its port is free.
    int pid = server.pid();
    ::kill(pid, SIGKILL);
    for (int i = 0; i < 200 && port_open(8765); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(port_open(8765));
    EXPECT_TRUE(port_open(11434));
}

TEST(Query, ConcurrentQueriesFindingTheServiceDownLaunchItOnce) {
    Server server;
    write_file(server.state() / "ollama-delay", "2");
    int answered = 0;
    for (const std::string& reply : queries_at_once(300)) answered += reply == answered_p;
    EXPECT_EQ(answered, 300);
    EXPECT_EQ(read_file(server.state() / "ollama-args"), "serve\n");
}

// A launched program that ends at once (another program holds the port, a broken installation)
// ends the wait at once, its query says so, and the queries after it fail with the usual texts
// without launching it again: at most one launch per 10 seconds.
TEST(Query, AProgramThatEndsAtOnceEndsTheWaitAndIsNotLaunchedAgainAndAgain) {
    Server server;
    write_file(server.state() / "ollama-mode", "exit");
    const std::string refused_error =
        "AI query failed: failed to send request to Ollama: Post \"" + generate_url + "\": " + refused;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(query(R"({"prompt":"p"})")),
              "AI query failed: ollama serve was started but did not answer within 30 s (see "
              "logs/ollama-serve.log)");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);  // the start time-out is 30 s
    // The server has closed its side of the client connections so far.
    ASSERT_TRUE(wait_until([&] { return !holds_connection(server.pid(), 8765); }, 5s));
    const int baseline = descriptor_count(server.pid());
    for (const std::string& reply : queries_at_once(50, R"({"prompt":"p"})"))
        EXPECT_EQ(e2e::error_of(reply), refused_error);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(error_of(query(R"({"prompt":"p"})")), refused_error);
    EXPECT_EQ(read_file(server.state() / "ollama-args"), "serve\n");
    EXPECT_EQ(zombie_children(server.pid()), 0);
    for (int i = 0; i < 100 && descriptor_count(server.pid()) != baseline; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(descriptor_count(server.pid()), baseline);
}

// What a launched program writes, and how it ended, is kept in logs/ollama-serve.log beside the
// service's log (the user's alone; a link planted there is not followed, and its output then goes
// nowhere), and the query whose launch never answered names that log and the wait it gave,
// --ollama-start-timeout.
TEST(Query, ALaunchThatNeverAnswersIsToldWithItsLog) {
    const std::string said = "Error: listen tcp 127.0.0.1:11434: bind: address already in use";
    const struct {
        std::string name;
        std::string timeout;
        std::string mode;  // of the stand-in ollama: "fail" (status 3 at once), "" (never listens in time)
        bool planted_link;
        std::string error;
    } cases[] = {
        {"ends with status 3", "2", "fail", false,
         "AI query failed: ollama serve was started but did not answer within 2 s (see "
         "logs/ollama-serve.log)"},
        {"never answers", "1", "", false,
         "AI query failed: ollama serve was started but did not answer within 1 s (see "
         "logs/ollama-serve.log)"},
        {"a link in place of its log", "2", "fail", true,
         "AI query failed: ollama serve was started but did not answer within 2 s"},
    };
    for (const auto& c : cases) {
        Server server({.args = {"--ollama-start-timeout", c.timeout}});
        write_file(server.state() / "ollama-mode", c.mode);
        write_file(server.state() / "ollama-delay", "60");
        const std::filesystem::path log = server.dir() / "logs" / "ollama-serve.log";
        const std::filesystem::path elsewhere = server.state() / "elsewhere";
        if (c.planted_link) {
            write_file(elsewhere, "");
            std::filesystem::create_symlink(elsewhere, log);
        }
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(error_of(query(R"({"prompt":"p"})")), c.error) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << c.name;
        if (c.planted_link) {
            EXPECT_TRUE(std::filesystem::is_symlink(log)) << c.name;
            EXPECT_EQ(read_file(elsewhere), "") << c.name;
            EXPECT_TRUE(
                server.wait_log("not logging the output of ollama serve to logs/ollama-serve.log: it is "
                                "a symbolic link\n"))
                << c.name;
            EXPECT_TRUE(server.wait_log("ollama serve exited with status 3\n")) << c.name;
            continue;
        }
        struct stat info {};
        ASSERT_EQ(::lstat(log.c_str(), &info), 0) << c.name;
        EXPECT_TRUE(S_ISREG(info.st_mode)) << c.name;
        EXPECT_EQ(info.st_mode & 07777, 0600u) << c.name;
        const std::string text = read_file(log);
        EXPECT_NE(text.find(" starting " + std::string(VELK_STANDIN_BIN_DIR) + "/ollama serve\n"),
                  std::string::npos)
            << c.name << ": " << text;
        if (c.mode == "fail") {
            EXPECT_NE(text.find(said + " (standard output)\n"), std::string::npos) << c.name << ": " << text;
            EXPECT_NE(text.find(said + " (standard error)\n"), std::string::npos) << c.name << ": " << text;
            EXPECT_TRUE(text.ends_with(" ollama serve exited with status 3\n")) << c.name << ": " << text;
        } else {
            EXPECT_EQ(text.find("ollama serve exited"), std::string::npos) << c.name << ": " << text;
        }
    }
}

// A client that leaves while the launch is waited for ends its own wait, and nothing is sent for
// it; a query that stays waits on and is answered once the service answers.
TEST(Query, AClientThatLeavesEndsItsWait) {
    Server server;
    write_file(server.state() / "ollama-delay", "60");  // the launched one never listens in time
    {
        Connection leaving;
        leaving.send(request("POST", "/api/query-llm", R"({"prompt":"left","model":"m"})"));
        ASSERT_TRUE(wait_until([&] { return read_file(server.state() / "ollama-args") == "serve\n"; }, 5s));
    }  // the client goes during the wait
    auto staying = std::async(std::launch::async, [] {
        return exchange(request("POST", "/api/query-llm", R"({"prompt":"p","model":"llava:latest"})"), 30s);
    });
    std::this_thread::sleep_for(500ms);
    FakeOllama ollama;  // the service comes up (started otherwise)
    auto reply = staying.get();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, answered_p);
    // A query sent now, once answered: a request for the client that left would have gone to the
    // service with the staying one's, ahead of it.
    EXPECT_EQ(query(R"({"prompt":"after","model":"llava:latest"})").at("success"), true);
    std::vector<std::string> generated;
    for (const auto& r : ollama.requests())
        if (r.target == "/api/generate") generated.push_back(r.body.substr(0, r.body.find(",\"stream\"")));
    EXPECT_EQ(generated, (std::vector<std::string>{
                             R"({"model":"llava:latest","prompt":"p\n\nText to analyze:\n")",
                             R"({"model":"llava:latest","prompt":"after\n\nText to analyze:\n")"}));
    EXPECT_EQ(read_file(server.state() / "ollama-args"), "serve\n");
}

TEST(Query, NoExecutableAnywhere) {
    Server server({.path = system_path()});
    EXPECT_EQ(error_of(query(R"({"prompt":"p","model":"llava:latest"})")),
              "AI query failed: failed to start Ollama: ollama not found - install from "
              "https://ollama.com/download");
}

// What a client may set of the generation ("system", and "options" of the service's own names and
// types) is laid over the fixed options; anything else is refused before anything is sent.
TEST(Query, ClientSettingsAreLaidOverTheFixedOnes) {
    FakeOllama ollama;
    Server server;
    const std::string fixed_then_client =
        R"("options":{"num_ctx":8192,"num_predict":2048,"seed":42,"stop":["\n","\u003c/s\u003e"],)"
        R"("temperature":0.1,"top_p":0.9},"system":"Be \u003cbrief\u003e."})";
    const std::string settings =
        R"("system":"Be <brief>.","options":{"temperature":0.1,"stop":["\n","</s>"],"seed":42,"num_ctx":8192})";
    EXPECT_EQ(query(R"({"prompt":"p","model":"llava:latest",)" + settings + "}").at("success"), true);
    auto requests = ollama.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(
        requests[1].body,
        R"({"model":"llava:latest","prompt":"p\n\nText to analyze:\n","stream":false,)" + fixed_then_client);
    // Streamed alike.
    ollama.clear();
    auto streamed = exchange(request(
        "POST", "/api/query-llm", R"({"prompt":"p","model":"llava:latest","stream":true,)" + settings + "}"));
    ASSERT_TRUE(streamed);
    EXPECT_TRUE(
        streamed->body.ends_with("{\"success\":true,\"done\":true,\"doneReason\":\"stop\",\"promptTokens\":4,"
                                 "\"responseTokens\":4,\"totalMs\":1234}\n"))
        << streamed->body;
    requests = ollama.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(
        requests[1].body,
        R"({"model":"llava:latest","prompt":"p\n\nText to analyze:\n","stream":true,)" + fixed_then_client);

    ollama.clear();
    const struct {
        std::string members;
        std::string error;  // empty: 400 Invalid JSON
    } refused[] = {
        {R"("options":{"mirostat":1})", "AI query failed: option not supported: mirostat"},
        {R"("options":{"temperature":0.2,"top_k":1.5})", "AI query failed: option not supported: top_k"},
        {R"("options":{"stop":"\n"})", "AI query failed: option not supported: stop"},
        {R"("options":{"num_ctx":"4096"})", "AI query failed: option not supported: num_ctx"},
        {R"("options":[])", ""},
        {R"("options":"temperature=1")", ""},
        {R"("system":["s"])", ""},
    };
    for (const auto& c : refused) {
        for (const std::string stream : {"false", "true"}) {
            auto r =
                exchange(request("POST", "/api/query-llm",
                                 R"({"prompt":"p","model":"m","stream":)" + stream + "," + c.members + "}"));
            ASSERT_TRUE(r) << c.members;
            if (c.error.empty()) {
                EXPECT_EQ(r->status, 400) << c.members;
                EXPECT_EQ(r->body, "Invalid JSON\n") << c.members;
                continue;
            }
            EXPECT_EQ(r->status, 200) << c.members;
            EXPECT_EQ(r->body, "{\"success\":false,\"error\":\"" + c.error + "\"}\n") << c.members;
            EXPECT_EQ(r->header("content-type"),
                      stream == "true" ? "application/x-ndjson" : "application/json");
        }
    }
    EXPECT_EQ(ollama.request_count(), 0u);  // not even a probe
}

// An image given as a data URL (what FileReader.readAsDataURL gives) reaches the model service as
// its base64 text, by the rule /api/extract-text reads it by; anything else goes as it came.
TEST(Query, AnImageAsADataUrlGoesAsItsBase64) {
    FakeOllama ollama;
    Server server;
    const std::pair<std::string, std::string> cases[] = {
        {"data:image/png;base64,iVBORw0KGgo=", "iVBORw0KGgo="},
        {"DATA:image/jpeg;BASE64,/9j/4A", "/9j/4A"},
        {"data:;base64,aGk=", "aGk="},
        {"data:text/plain,hi", "data:text/plain,hi"},
        {"data:image/png;base64,", "data:image/png;base64,"},
        {"aGk=", "aGk="},
    };
    for (const auto& [sent, forwarded] : cases) {
        ollama.clear();
        query(R"({"prompt":"p","model":"llava:latest","imageData":")" + sent + R"("})");
        const auto requests = ollama.requests();
        ASSERT_EQ(requests.size(), 2u) << sent;
        EXPECT_NE(requests[1].body.find(R"("images":[")" + forwarded + R"("])"), std::string::npos)
            << sent << ": " << requests[1].body;
    }
}

// What a query may add to its prompt, each sent as the model service reads it: the form of the
// answer, how long the model stays loaded, several images (data URLs taken down to base64).
TEST(Query, FormatKeepAliveAndImagesAreForwarded) {
    FakeOllama ollama;
    Server server;
    const std::string fixed_text =
        R"("options":{"num_ctx":4096,"num_predict":2048,"temperature":0.3,"top_p":0.9})";
    const std::string fixed_image =
        R"("options":{"num_ctx":4096,"num_predict":2048,"temperature":0.7,"top_p":0.9})";
    const std::string text_prompt =
        R"({"model":"llava:latest","prompt":"p\n\nText to analyze:\n","stream":false,)";
    const std::string image_prompt = R"({"model":"llava:latest","prompt":"p","stream":false,)";
    const struct {
        std::string members;
        std::string sent;
    } cases[] = {
        {R"("format":"json")", text_prompt + R"("format":"json",)" + fixed_text + "}"},
        {R"("format":{ "type" : "object", "properties":{"a":{"type":"string"}},"required":["a"], "x":1.50e2 },)"
         R"("keepAlive":"10m")",
         text_prompt +
             R"("format":{"type":"object","properties":{"a":{"type":"string"}},"required":["a"],"x":1.50e2},)" +
             fixed_text + R"(,"keep_alive":"10m"})"},
        {R"("keepAlive":3600)", text_prompt + fixed_text + R"(,"keep_alive":3600})"},
        {R"("keepAlive":"-1","format":null)", text_prompt + fixed_text + R"(,"keep_alive":"-1"})"},
        {R"("keepAlive":null,"images":null,"details":null,"messages":null)", text_prompt + fixed_text + "}"},
        {R"("images":["QUJD","data:image/png;base64,REVG","R0hJ"])",
         image_prompt + R"("images":["QUJD","REVG","R0hJ"],)" + fixed_image + "}"},
        {R"("images":[],"imageData":"data:image/jpeg;base64,QUJD")",
         image_prompt + R"("images":["QUJD"],)" + fixed_image + "}"},
        {R"("images":["QUJD"],"imageData":"")", image_prompt + R"("images":["QUJD"],)" + fixed_image + "}"},
    };
    for (const auto& c : cases) {
        ollama.clear();
        const auto reply = query(R"({"prompt":"p","model":"llava:latest",)" + c.members + "}");
        EXPECT_EQ(reply.at("success"), true) << c.members;
        const auto requests = ollama.requests();
        ASSERT_EQ(requests.size(), 2u) << c.members;
        EXPECT_EQ(requests[1].target, "/api/generate");
        EXPECT_EQ(requests[1].body, c.sent) << c.members;
    }
}

// A conversation goes to the model service's /api/chat, the request's system text as a leading
// system message, and is answered as a prompt is, streamed or not.
TEST(Query, AConversationIsAnsweredThroughChat) {
    FakeOllama ollama;
    Server server;
    const std::string conversation =
        R"({"model":"llava:latest","system":"Be <brief>.","format":"json","keepAlive":"1h",)"
        R"("options":{"temperature":0.2},"messages":[)"
        R"({"role":"user","content":"What is this?","images":["data:image/png;base64,QUJD","REVG"]},)"
        R"({"role":"assistant","content":"A cat."},{"role":"user","content":"And its colour?"}])";
    const std::string sent_messages =
        R"({"model":"llava:latest","messages":[{"role":"system","content":"Be \u003cbrief\u003e."},)"
        R"({"role":"user","content":"What is this?","images":["QUJD","REVG"]},)"
        R"({"role":"assistant","content":"A cat."},{"role":"user","content":"And its colour?"}],)";
    const std::string sent_rest =
        R"("format":"json","options":{"num_ctx":4096,"num_predict":2048,"temperature":0.2,"top_p":0.9},"keep_alive":"1h"})";
    const std::string details = R"("doneReason":"stop","promptTokens":10,"responseTokens":6,"totalMs":1234)";
    const struct {
        std::string members;
        bool stream;
        std::string reply;
    } cases[] = {
        {"}", false, R"({"success":true,"response":"echo: And its colour? [4 messages]"})"},
        {R"(,"details":false})", false,
         R"({"success":true,"response":"echo: And its colour? [4 messages]"})"},
        {R"(,"details":true})", false,
         R"({"success":true,"response":"echo: And its colour? [4 messages]","details":{)" + details + "}}"},
        {R"(,"stream":true,"details":true})", true,
         R"({"response":"echo: "})"
         "\n"
         R"({"response":"And "})"
         "\n"
         R"({"response":"its "})"
         "\n"
         R"({"response":"colour? "})"
         "\n"
         R"({"response":"[4 "})"
         "\n"
         R"({"response":"messages]"})"
         "\n"
         R"({"success":true,"done":true,)" +
             details + "}"},
    };
    for (const auto& c : cases) {
        ollama.clear();
        auto r = exchange(request("POST", "/api/query-llm", conversation + c.members), 10s);
        ASSERT_TRUE(r) << c.members;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, c.reply + "\n") << c.members;
        const auto requests = ollama.requests();
        ASSERT_EQ(requests.size(), 2u) << c.members;
        EXPECT_EQ(requests[0].target, "/api/tags");
        EXPECT_EQ(requests[1].target, "/api/chat");
        EXPECT_EQ(requests[1].body,
                  sent_messages + (c.stream ? R"("stream":true,)" : R"("stream":false,)") + sent_rest)
            << c.members;
    }
}

// How an answer ended, for a prompt: asked for with "details" (a non-streamed reply is otherwise
// what it always was), on the last line of a streamed one; each only when the service tells it.
TEST(Query, StopDetailsAreOptInAndTakenAsTheServiceTellsThem) {
    FakeOllama ollama;
    Server server;
    const std::string prompt = R"({"prompt":"p","model":"llava:latest")";
    const struct {
        std::string members;
        std::optional<std::string> script;  // the model service's reply, else the stand-in's own
        std::string reply;
    } cases[] = {
        {"}", std::nullopt, R"({"success":true,"response":"echo: p\n\nText to analyze:\n"})"},
        {R"(,"details":true})", std::nullopt,
         R"({"success":true,"response":"echo: p\n\nText to analyze:\n","details":{"doneReason":"stop",)"
         R"("promptTokens":4,"responseTokens":5,"totalMs":1234}})"},
        // Rounded down; each only when told, and of its type.
        {R"(,"details":true})",
         R"({"response":"a","done":true,"done_reason":"length","total_duration":2999999,"eval_count":"7",)"
         R"("prompt_eval_count":null})",
         R"({"success":true,"response":"a","details":{"doneReason":"length","totalMs":2}})"},
        {R"(,"details":true})", R"({"response":"a","done":true})",
         R"({"success":true,"response":"a","details":{}})"},
        {"}", R"({"response":"a","done":true,"done_reason":"stop","eval_count":1})",
         R"({"success":true,"response":"a"})"},
        {R"(,"details":true,"model":"nope"})", std::nullopt,
         R"({"success":false,"error":"AI query failed: Ollama API error (status 404): {\"error\":\"model \\\"nope\\\" not found, try pulling it first\"}"})"},
    };
    for (const auto& c : cases) {
        if (c.script) ollama.script("/api/generate", Script{.body = *c.script});
        auto r = exchange(request("POST", "/api/query-llm", prompt + c.members), 10s);
        ASSERT_TRUE(r) << c.members;
        EXPECT_EQ(r->body, c.reply + "\n") << c.members;
    }
}

// What the query cannot ask is refused before the model service is asked anything: a body of
// the wrong types with 400, a question that cannot be put with the query's failure.
TEST(Query, ConversationsAndImagesThatCannotBeAskedAreRefused) {
    FakeOllama ollama;
    Server server;
    const struct {
        std::string members;
        std::string error;  // empty: 400 Invalid JSON
    } cases[] = {
        {R"("prompt":"p","format":1)", ""},
        {R"("prompt":"p","format":["json"])", ""},
        {R"("prompt":"p","format":true)", ""},
        {R"("prompt":"p","keepAlive":{"m":10})", ""},
        {R"("prompt":"p","keepAlive":[1])", ""},
        {R"("prompt":"p","keepAlive":false)", ""},
        {R"("prompt":"p","images":"QUJD")", ""},
        {R"("prompt":"p","images":["QUJD",1])", ""},
        {R"("prompt":"p","images":[null])", ""},
        {R"("prompt":"p","details":"yes")", ""},
        {R"("prompt":"p","details":1)", ""},
        {R"("messages":{"role":"user","content":"a"})", ""},
        {R"("messages":"a")", ""},
        {R"("prompt":"p","imageData":"QUJD","images":["REVG"])",
         "AI query failed: give imageData or images, not both"},
        {R"("prompt":"p","messages":[{"role":"user","content":"a"}])",
         "AI query failed: give prompt or messages, not both"},
        {R"("messages":[])", "AI query failed: messages is empty"},
        {R"("messages":[{"role":"user","content":"a"},{"role":"tool","content":"b"}])",
         "AI query failed: message 2: role must be system, user or assistant"},
        {R"("messages":[{"content":"a"}])",
         "AI query failed: message 1: role must be system, user or assistant"},
        {R"("messages":[{"role":"user","content":5}])",
         "AI query failed: message 1: content is not a string"},
        {R"("messages":[{"role":"user"}])", "AI query failed: message 1: content is not a string"},
        {R"("messages":[{"role":"user","content":null}])",
         "AI query failed: message 1: content is not a string"},
        {R"("messages":[{"role":1,"content":"a"}])", "AI query failed: message 1: role is not a string"},
        {R"("messages":["hi"])", "AI query failed: message 1 is not an object"},
        {R"("messages":[{"role":"user","content":"a","images":[1]}])",
         "AI query failed: message 1: images is not an array of strings"},
        {R"("messages":[{"role":"user","content":"a"}],"images":["QUJD"])",
         "AI query failed: give a conversation's images within its messages"},
    };
    for (const auto& c : cases) {
        for (const std::string stream : {"false", "true"}) {
            auto r =
                exchange(request("POST", "/api/query-llm",
                                 R"({"model":"llava:latest","stream":)" + stream + "," + c.members + "}"));
            ASSERT_TRUE(r) << c.members;
            if (c.error.empty()) {
                EXPECT_EQ(r->status, 400) << c.members;
                EXPECT_EQ(r->body, "Invalid JSON\n") << c.members;
                continue;
            }
            EXPECT_EQ(r->status, 200) << c.members;
            EXPECT_EQ(r->body, "{\"success\":false,\"error\":\"" + c.error + "\"}\n") << c.members;
        }
    }
    EXPECT_EQ(ollama.request_count(), 0u);  // not even a probe
}

// What the model service sends back is read up to 64 MiB, and quoted in an error up to 1 KiB, cut
// between characters.
TEST(Query, RepliesOfTheModelServiceAreBoundedAndQuotedShort) {
    FakeOllama ollama;
    Server server;
    std::string accented;  // 2 bytes a character: 1 KiB ends after 512 of them
    for (int i = 0; i < 2000; ++i) accented += "\xC3\xA9";
    const std::string kib = accented.substr(0, 1024) + "...";
    const std::string odd = "x" + accented;  // 1 KiB would end inside a character: 1023 bytes
    ollama.script("/api/generate", Script{.status = 500, .body = accented});
    EXPECT_EQ(error_of(query(R"({"prompt":"p"})")), "AI query failed: Ollama API error (status 500): " + kib);
    ollama.script("/api/generate", Script{.status = 500, .body = odd});
    EXPECT_EQ(error_of(query(R"({"prompt":"p"})")),
              "AI query failed: Ollama API error (status 500): " + odd.substr(0, 1023) + "...");
    ollama.script("/api/generate", Script{.status = 404, .body = "short"});
    EXPECT_EQ(error_of(query(R"({"prompt":"p"})")), "AI query failed: Ollama API error (status 404): short");
    ollama.script("/api/generate", Script{.body = "[" + accented});
    EXPECT_EQ(
        error_of(query(R"({"prompt":"p"})")),
        "AI query failed: failed to unmarshal response: invalid character '\\xc3' looking for beginning "
        "of value (body: [" +
            accented.substr(0, 1022) + "...)");
    ollama.set_stream(standins::StreamPlan{.pieces = {"a "}, .error = accented});
    auto streamed =
        exchange(request("POST", "/api/query-llm", R"({"prompt":"p","model":"llava:latest","stream":true})"));
    ASSERT_TRUE(streamed);
    EXPECT_TRUE(streamed->body.ends_with(
        "{\"success\":false,\"error\":\"AI query failed: Ollama API error: " + kib + "\"}\n"))
        << streamed->body.substr(0, 200);

    // A reply far larger than the cap: the read stops at 64 MiB, and the service's memory with it
    // (reading it whole took 192 MiB and more).
    constexpr std::size_t huge = std::size_t{192} << 20;
    ollama.script("/api/generate", Script{.body = std::string(huge, 'x')});
    EXPECT_EQ(error_of(query(R"({"prompt":"p"})")),
              "AI query failed: failed to read response: reply larger than 64 MiB");
#ifndef VELK_SANITIZED  // AddressSanitizer's shadow and quarantine add their own: the plain build checks
    const std::size_t peak_kib = peak_resident_kib(server.pid());
    EXPECT_LT(peak_kib, std::size_t{160} << 10) << "peak resident memory " << peak_kib << " KiB";
#endif
    EXPECT_EQ(query(R"({"prompt":"p","model":"llava:latest"})").at("success"), true);  // nothing left broken
}

TEST(Query, ManySlowQueriesRunSideBySide) {
    FakeOllama ollama;
    ollama.script("/api/generate", Script{.delay = 3s}, FakeOllama::always);
    Server server;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 50; ++i)
        clients.emplace_back([&] {
            auto r =
                exchange(request("POST", "/api/query-llm", R"({"prompt":"p","model":"llava:latest"})"), 30s);
            if (r && r->body.starts_with("{\"success\":true")) ++answered;
        });
    // Every query reaches the model service (a probe and a generation each) while none has been
    // answered, and the health probe is answered meanwhile.
    const bool all_waiting = ollama.wait_for_requests(100, 20s);
    const int answered_then = answered;
    auto health = exchange(request("GET", "/api/health"));
    for (auto& t : clients) t.join();
    EXPECT_TRUE(all_waiting);
    EXPECT_EQ(answered_then, 0);
    EXPECT_EQ(answered, 50);
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

// The status reads the probe and the listing; a fault reads as not running or as no models,
// never as an error.
TEST(Status, AnswersFromTheProbeAndListing) {
    struct Case {
        const char* name;
        bool service;
        std::vector<std::string> models;
        std::optional<Script> tags;  // how /api/tags answers, every time
        std::string expected;
    };
    const std::string not_running = "{\"running\":false,\"models\":null}\n";
    const std::string no_models = "{\"running\":true,\"models\":null}\n";
    const Case cases[] = {
        {"down", false, {}, {}, not_running},
        {"two models",
         true,
         {"llava:latest", "llama3:latest"},
         {},
         "{\"running\":true,\"models\":[\"llava:latest\",\"llama3:latest\"]}\n"},
        {"no models", true, {}, {}, no_models},
        {"error status", true, {"a"}, Script{.status = 500, .body = "{}"}, not_running},
        {"not JSON", true, {"a"}, Script{.body = "<html>"}, no_models},
        {"keys in other case",
         true,
         {},
         Script{.body = R"({"Models":[{"Name":"<a>"},{},null]} trailing)"},
         "{\"running\":true,\"models\":[\"\\u003ca\\u003e\",\"\",\"\"]}\n"},
        {"closes mid-body",
         true,
         {},
         Script{.body = R"({"models":[{"name":"a"}]})", .mode = ReplyMode::close_mid_body},
         no_models},
        {"garbage", true, {"a"}, Script{.body = "garbage", .mode = ReplyMode::garbage}, not_running},
        {"closes without answering", true, {"a"}, Script{.mode = ReplyMode::close_immediately}, not_running},
        {"a header field over 64 KiB",
         true,
         {"a"},
         Script{.headers = {{"X-Big", std::string(70 * 1024, 'a')}}},
         not_running},
    };
    Server server;  // the stand-in ollama is on PATH: the status endpoint must never launch it
    for (const auto& c : cases) {
        std::optional<FakeOllama> ollama;
        if (c.service) {
            ollama.emplace();
            ollama->set_models(c.models);
            if (c.tags) ollama->script("/api/tags", *c.tags, FakeOllama::always);
        }
        for (const char* method : {"GET", "POST", "OPTIONS"}) {
            auto r = exchange(request(method, "/api/ollama-status"));
            ASSERT_TRUE(r) << c.name;
            EXPECT_EQ(r->status, 200) << c.name;
            EXPECT_EQ(r->header("access-control-allow-origin"), "*");
            EXPECT_EQ(r->body, c.expected) << c.name << " " << method;
        }
    }
    EXPECT_EQ(read_file(server.state() / "ollama-args"), "");
    // None of the faults left anything behind that spoils the next status.
    FakeOllama ollama;
    auto r = exchange(request("GET", "/api/ollama-status"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "{\"running\":true,\"models\":[\"llava:latest\",\"llama3:latest\"]}\n");
}

// The model list reads the listing and the loaded models; when either fails, the list is empty
// and the error says which. Every method gets the same answer, and nothing is ever launched.
TEST(Models, ListsTheInstalledModelsAndMarksTheLoaded) {
    struct Case {
        const char* name;
        bool service;
        std::vector<std::string> models;
        std::vector<std::string> loaded;
        std::optional<Script> tags;  // how /api/tags answers, every time
        std::optional<Script> ps;    // how /api/ps answers, every time
        std::string expected;
    };
    const std::string not_running = "{\"models\":[],\"error\":\"Ollama is not running\"}\n";
    const std::string ps_failed =
        "{\"models\":[],\"error\":\"failed to list the loaded models: no reply with status 200\"}\n";
    const std::string two =
        R"({"models":[{"name":"llava:latest","size":4000000000,"family":"llava","parameterSize":"7B",)"
        R"("quantization":"Q4_0","modifiedAt":"2026-01-01T12:00:00+01:00","loaded":false},)"
        R"({"name":"llama3.2:latest","size":4001000001,"family":"llama","parameterSize":"7B",)"
        R"("quantization":"Q4_0","modifiedAt":"2026-01-02T12:00:00+01:00","loaded":true}]})"
        "\n";
    auto tags = [](std::string body) { return Script{.body = std::move(body)}; };
    const Case cases[] = {
        {"down", false, {}, {}, {}, {}, not_running},
        {"two models, the second loaded",
         true,
         {"llava:latest", "llama3.2:latest"},
         {"llama3.2:latest"},
         {},
         {},
         two},
        {"a loaded model that is not installed",
         true,
         {"a"},
         {"b"},
         {},
         {},
         R"({"models":[{"name":"a","size":4000000000,"family":"a","parameterSize":"7B","quantization":"Q4_0",)"
         R"("modifiedAt":"2026-01-01T12:00:00+01:00","loaded":false}]})"
         "\n"},
        {"no models", true, {}, {}, {}, {}, "{\"models\":[]}\n"},
        {"listing error status", true, {"a"}, {}, Script{.status = 500, .body = "{}"}, {}, not_running},
        {"listing closes without answering",
         true,
         {"a"},
         {},
         Script{.mode = ReplyMode::close_immediately},
         {},
         not_running},
        {"listing not JSON",
         true,
         {"a"},
         {},
         tags("<html>"),
         {},
         "{\"models\":[],\"error\":\"failed to decode response: invalid character '\\u003c' looking for "
         "beginning of value\"}\n"},
        {"listing closes mid-body",
         true,
         {},
         {},
         Script{.body = R"({"models":[{"name":"a"}]})", .mode = ReplyMode::close_mid_body},
         {},
         "{\"models\":[],\"error\":\"failed to decode response: unexpected EOF\"}\n"},
        {"members in other case, nulls, missing details",
         true,
         {},
         {},
         tags(
             R"({"Models":[{"NAME":"<a>","Size":null,"details":null,"modified_at":null},{},null,)"
             R"({"name":"b","size":18446744073709551615,"details":{"Family":"f","parameter_size":null}}]} x)"),
         {},
         R"({"models":[{"name":"\u003ca\u003e","size":0,"family":"","parameterSize":"","quantization":"",)"
         R"("modifiedAt":"","loaded":false},)"
         R"({"name":"","size":0,"family":"","parameterSize":"","quantization":"","modifiedAt":"","loaded":false},)"
         R"({"name":"","size":0,"family":"","parameterSize":"","quantization":"","modifiedAt":"","loaded":false},)"
         R"({"name":"b","size":9223372036854775807,"family":"f","parameterSize":"","quantization":"",)"
         R"("modifiedAt":"","loaded":false}]})"
         "\n"},
        {"a negative size",
         true,
         {},
         {},
         tags(R"({"models":[{"name":"a","size":-1}]})"),
         {},
         "{\"models\":[],\"error\":\"failed to decode response: cannot unmarshal number -1 into field size "
         "of "
         "type uint64\"}\n"},
        {"a size as text",
         true,
         {},
         {},
         tags(R"({"models":[{"name":"a","size":"1"}]})"),
         {},
         "{\"models\":[],\"error\":\"failed to decode response: cannot unmarshal string into field "
         "size\"}\n"},
        {"loaded list error status", true, {"a"}, {"a"}, {}, Script{.status = 404, .body = "{}"}, ps_failed},
        {"loaded list garbage",
         true,
         {"a"},
         {"a"},
         {},
         Script{.body = "garbage", .mode = ReplyMode::garbage},
         ps_failed},
        {"loaded list not JSON",
         true,
         {"a"},
         {"a"},
         {},
         Script{.body = R"({"models":)"},
         "{\"models\":[],\"error\":\"failed to list the loaded models: failed to decode response: "
         "unexpected end of JSON input\"}\n"},
    };
    Server server;  // the stand-in ollama is on PATH: the list must never launch it
    for (const auto& c : cases) {
        std::optional<FakeOllama> ollama;
        if (c.service) {
            ollama.emplace(standins::FakeOllamaOptions{.detailed = true});
            ollama->set_models(c.models);
            ollama->set_loaded(c.loaded);
            if (c.tags) ollama->script("/api/tags", *c.tags, FakeOllama::always);
            if (c.ps) ollama->script("/api/ps", *c.ps, FakeOllama::always);
        }
        for (const char* method : {"GET", "POST", "OPTIONS"}) {
            auto r = exchange(request(method, "/api/models"));
            ASSERT_TRUE(r) << c.name;
            EXPECT_EQ(r->status, 200) << c.name;
            EXPECT_EQ(r->header("content-type"), "application/json") << c.name;
            EXPECT_EQ(r->header("access-control-allow-origin"), "*");
            EXPECT_EQ(r->body, c.expected) << c.name << " " << method;
        }
    }
    EXPECT_EQ(read_file(server.state() / "ollama-args"), "");

    // Two plain GETs of the service, the listing first; none of the faults spoiled them.
    FakeOllama ollama;
    auto r = exchange(request("GET", "/api/models"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.substr(0, 30), R"({"models":[{"name":"llava:late)");
    auto requests = ollama.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method + " " + requests[0].target, "GET /api/tags");
    EXPECT_EQ(requests[1].method + " " + requests[1].target, "GET /api/ps");
}

TEST(Preload, AnswersAtOnceAndLogsTheOutcome) {
    FakeOllama ollama;
    ollama.script("/api/generate", Script{.delay = 2s});
    Server server;
    auto r = exchange(request("POST", "/api/preload-model", R"({"model":"llava:latest"})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "{\"success\":true}\n");
    // Answered before the model service has answered the preload.
    EXPECT_EQ(server.log_text(), "");
    ASSERT_TRUE(ollama.wait_for_requests(1));
    auto requests = ollama.requests();
    EXPECT_EQ(requests[0].target, "/api/generate");  // no probe first
    EXPECT_EQ(requests[0].body, R"({"model":"llava:latest","prompt":"Hi","stream":false,"keep_alive":"1h"})");
    EXPECT_TRUE(server.wait_log("Successfully sent preload request for model llava:latest\n"));

    // An error status still counts as sent; an empty model is passed on as it is.
    exchange(request("POST", "/api/preload-model", R"({"model":"unknown"})"));
    EXPECT_TRUE(server.wait_log("Successfully sent preload request for model unknown\n"));
    exchange(request("POST", "/api/preload-model", "{}"));
    EXPECT_TRUE(server.wait_log("Successfully sent preload request for model \n"));
}

TEST(Preload, ADuplicateOfOneInFlightSendsNothingAndLogsNothing) {
    FakeOllama ollama;
    ollama.script("/api/generate", Script{.delay = 500ms}, FakeOllama::always);
    Server server;
    const std::string preload_m = request("POST", "/api/preload-model", R"({"model":"m"})");
    for (int i = 0; i < 10; ++i) {
        auto r = exchange(preload_m);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "{\"success\":true}\n");
    }
    exchange(request("POST", "/api/preload-model", R"({"model":"other"})"));  // another model goes
    ASSERT_TRUE(server.wait_log("Successfully sent preload request for model m\n"));
    ASSERT_TRUE(server.wait_log("Successfully sent preload request for model other\n"));
    EXPECT_EQ(ollama.request_count(), 2u);
    std::string log = server.log_text();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;

    // Once it has ended, the model is preloaded again.
    exchange(preload_m);
    ASSERT_TRUE(ollama.wait_for_requests(3));
    EXPECT_TRUE(wait_until(
        [&] {
            log = server.log_text();
            return std::count(log.begin(), log.end(), '\n') == 3;
        },
        5s))
        << log;
}

TEST(Preload, AForgedModelNameAddsOneEscapedLine) {
    FakeOllama ollama;
    Server server;
    // In JSON: a line feed, a dated line after it, and terminal escapes that clear the screen and
    // colour what follows.
    const std::string name = R"(x\n2026/01/01 00:00:00 forged \u001b[2J\u001b[31mred\r)";
    exchange(request("POST", "/api/preload-model", R"({"model":")" + name + R"("})"));
    ASSERT_TRUE(ollama.wait_for_requests(1));
    // The model service gets the name as it was sent.
    EXPECT_TRUE(ollama.requests()[0].body.starts_with(R"({"model":")" + name + R"(",)"))
        << ollama.requests()[0].body;
    ASSERT_TRUE(server.wait_log("red"));
    const std::string log = server.log_text();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_TRUE(log.ends_with(
        R"( Successfully sent preload request for model x\n2026/01/01 00:00:00 forged \x1b[2J\x1b[31mred\r)"
        "\n"))
        << log;
}

TEST(Preload, ServiceDownIsLoggedAndNotLaunched) {
    Server server;
    auto r = exchange(request("POST", "/api/preload-model", R"({"model":"m"})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "{\"success\":true}\n");
    EXPECT_TRUE(server.wait_log("Error preloading model m: failed to send keep-alive request: Post \"" +
                                generate_url + "\": " + refused + "\n"));
    EXPECT_EQ(read_file(server.state() / "ollama-args"), "");
}

}  // namespace
