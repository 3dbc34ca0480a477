// The language-model endpoints against a stand-in model service.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <boost/json.hpp>
#include <fstream>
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

TEST(Query, ServiceDownIsLaunchedAndALaterQuerySucceeds) {
    Server server;
    write_file(server.state() / "ollama-delay", "0.5");
    EXPECT_EQ(error_of(query(R"({"prompt":"p","model":"llava:latest"})")),
              "AI query failed: failed to send request to Ollama: Post \"" + generate_url + "\": " + refused);
    for (int i = 0; i < 500 && !port_open(11434); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(read_file(server.state() / "ollama-args"), "serve\n");
    ASSERT_TRUE(port_open(11434));
    auto reply = query(R"({"prompt":"p","model":"llava:latest"})");
    EXPECT_EQ(reply, boost::json::parse(R"({"success":true,"response":"echo: p\n\nText to analyze:\n"})"));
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
    constexpr int clients = 300;
    const std::string refused_error =
        "AI query failed: failed to send request to Ollama: Post \"" + generate_url + "\": " + refused;
    std::barrier start(clients);
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            auto r =
                exchange(request("POST", "/api/query-llm", R"({"prompt":"p","model":"llava:latest"})"), 30s);
            // Each goes on to send its generation request: refused, unless the service is up by then.
            if (!r) return;
            const boost::json::object reply = json_body(*r);
            if (error_of(reply) == refused_error || reply.contains("response")) ++answered;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered, clients);
    // Once the launched service answers, any other launch would have recorded itself.
    ASSERT_TRUE(wait_until([] { return port_open(11434); }, 10s));
    EXPECT_EQ(read_file(server.state() / "ollama-args"), "serve\n");
}

TEST(Query, NoExecutableAnywhere) {
    Server server({.path = system_path()});
    EXPECT_EQ(error_of(query(R"({"prompt":"p","model":"llava:latest"})")),
              "AI query failed: failed to start Ollama: ollama not found - install from "
              "https://ollama.com/download");
}

TEST(Query, LaunchesLeaveNoZombieAndNoDescriptor) {
    Server server;
    write_file(server.state() / "ollama-mode", "exit");
    query(R"({"prompt":"p"})");
    std::this_thread::sleep_for(200ms);
    int baseline = descriptor_count(server.pid());
    for (int i = 0; i < 20; ++i) {
        // A launch is not repeated while the last one still runs: each ends (and is reaped) first.
        ASSERT_TRUE(wait_until([&] { return child_pids(server.pid()).empty(); }, 5s)) << i;
        query(R"({"prompt":"p"})");
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(read_file(server.state() / "ollama-args").size(), 21 * std::string("serve\n").size());
    EXPECT_EQ(zombie_children(server.pid()), 0);
    for (int i = 0; i < 100 && descriptor_count(server.pid()) != baseline; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(descriptor_count(server.pid()), baseline);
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
