// The model client against the stand-in model service, both in this process: which connection
// each request goes on (kept-alive connections are reused; a request that met a connection the
// service had closed goes again only when that is safe; a reply not read to its end never leaves
// its connection for the next exchange), and the client's time-outs with their texts.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "fake_ollama.hpp"
#include "llm/ollama.hpp"
#include "net.hpp"

using namespace std::chrono_literals;
using standins::FakeOllama;
using standins::ReplyMode;
using standins::Script;

namespace {

// One call of the client.
enum class Call {
    probe,  // IsOllamaRunning: "running" or "not running"
    list,   // GetAvailableModels: the names joined by commas, or the error
    query,  // ProcessTextOnly("p", ""): the answer, or the error
    pause,  // 50 ms without a call
};

struct Step {
    Call call;
    std::string outcome;  // "{url}" stands for the service's address
};

struct Case {
    const char* name;
    std::vector<std::pair<std::string, Script>> scripts;  // path and script, each used once, in order
    std::vector<Step> steps;
    std::vector<std::string> requests;  // as the service saw them: "GET /api/tags #1", # the connection
};

const std::string answer = "echo: p\n\nText to analyze:\n";
const std::string models = "llava:latest,llama3:latest";

asio::awaitable<std::string> perform(const llm::OllamaClient& client, Call call) {
    switch (call) {
        case Call::probe:
            if (co_await client.IsOllamaRunning()) co_return "running";
            co_return "not running";
        case Call::list: {
            auto listed = co_await client.GetAvailableModels();
            if (!listed.ok()) co_return listed.error().message;
            std::string names;
            for (const auto& name : listed.value().value_or(std::vector<std::string>{}))
                names += (names.empty() ? "" : ",") + name;
            co_return names;
        }
        case Call::query: {
            auto answered = co_await client.ProcessTextOnly("p", "");
            if (!answered.ok()) co_return answered.error().message;
            co_return answered.value().Text;
        }
        case Call::pause: {
            asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
            co_await timer.async_wait(use_tuple);
            co_return "";
        }
    }
    co_return "<unknown call>";
}

// Runs `task` on `io` until it ends, for at most ten seconds.
std::string run(asio::io_context& io, asio::awaitable<std::string> task) {
    auto outcome = asio::co_spawn(io, std::move(task), asio::use_future);
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (outcome.wait_for(0s) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() >= give_up) return "<no outcome within 10 s>";
        if (io.stopped()) io.restart();
        io.run_one_until(give_up);
    }
    return outcome.get();
}

std::string expand(std::string text, const std::string& url) {
    if (auto at = text.find("{url}"); at != std::string::npos) text.replace(at, 5, url);
    return text;
}

// Each case with a new stand-in (connections numbered from 1) and a new I/O context (an empty
// pool of kept connections).
void run_cases(const std::vector<Case>& cases, std::chrono::milliseconds timeout) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOllama ollama{{.port = 0}};
        for (const auto& [path, script] : c.scripts) ollama.script(path, script);
        const std::string url = "http://127.0.0.1:" + std::to_string(ollama.port());
        const llm::OllamaClient client{url, "llava:latest", llm::ExchangeSettings{timeout}};
        asio::io_context io;
        for (const auto& step : c.steps)
            EXPECT_EQ(run(io, perform(client, step.call)), expand(step.outcome, url));
        std::vector<std::string> seen;
        for (const auto& r : ollama.requests())
            seen.push_back(r.method + " " + r.target + " #" + std::to_string(r.connection));
        EXPECT_EQ(seen, c.requests);
    }
}

TEST(ModelClient, KeptConnections) {
    const std::string tags = "GET /api/tags", generate = "POST /api/generate";
    const std::vector<Case> cases = {
        {"exchanges in a row share one connection",
         {},
         {{Call::probe, "running"}, {Call::list, models}, {Call::query, answer}},
         {tags + " #1", tags + " #1", tags + " #1", generate + " #1"}},
        {"a GET on a kept connection that the service closes as it arrives goes again on a new one",
         {{"/api/tags", Script{}}, {"/api/tags", {.mode = ReplyMode::close_immediately}}},
         {{Call::probe, "running"}, {Call::list, models}},
         {tags + " #1", tags + " #1", tags + " #2"}},
        {"a kept connection that the service closed while it was idle is not used",
         {{"/api/tags", {.mode = ReplyMode::close_after_reply}}},
         {{Call::probe, "running"}, {Call::pause, ""}, {Call::list, models}},
         {tags + " #1", tags + " #2"}},
        {"a POST whose bytes went out on a kept connection that then fails is not sent again",
         {{"/api/generate", {.mode = ReplyMode::close_immediately}}},
         {{Call::query, "failed to send request to Ollama: Post \"{url}/api/generate\": EOF"},
          {Call::query, answer}},
         {tags + " #1", generate + " #1", tags + " #2", generate + " #2"}},
        {"a reply whose body has not all arrived is not kept",
         {{"/api/tags", {.mode = ReplyMode::stall_mid_body}}},
         {{Call::probe, "running"}, {Call::probe, "running"}},
         {tags + " #1", tags + " #2"}},
        {"a long reply left unread is not kept",
         {{"/api/tags", {.body = R"({"models":[]})" + std::string(1 << 20, ' ')}}},
         {{Call::probe, "running"}, {Call::list, models}},
         {tags + " #1", tags + " #2"}},
    };
    run_cases(cases, 2s);
}

TEST(ModelClient, TimeOutsEndTheExchangeAndItsConnection) {
    const std::string tags = "GET /api/tags", generate = "POST /api/generate";
    const std::string awaiting_headers =
        "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
    const std::string reading_body =
        "context deadline exceeded (Client.Timeout or context cancellation while reading body)";
    const std::vector<Case> cases = {
        {"probe without a reply",
         {{"/api/tags", {.mode = ReplyMode::no_reply}}},
         {{Call::probe, "not running"}, {Call::probe, "running"}},
         {tags + " #1", tags + " #2"}},
        {"listing without a reply",
         {{"/api/tags", {.mode = ReplyMode::no_reply}}},
         {{Call::list, "failed to connect to Ollama: Get \"{url}/api/tags\": " + awaiting_headers},
          {Call::list, models}},
         {tags + " #1", tags + " #2"}},
        {"listing stalled mid-body",
         {{"/api/tags", {.mode = ReplyMode::stall_mid_body}}},
         {{Call::list, "failed to decode response: " + reading_body}, {Call::list, models}},
         {tags + " #1", tags + " #2"}},
        {"generation without a reply",
         {{"/api/generate", {.mode = ReplyMode::no_reply}}},
         {{Call::query, "failed to send request to Ollama: Post \"{url}/api/generate\": " + awaiting_headers},
          {Call::query, answer}},
         {tags + " #1", generate + " #1", tags + " #2", generate + " #2"}},
        {"generation stalled mid-body",
         {{"/api/generate", {.mode = ReplyMode::stall_mid_body}}},
         {{Call::query, "failed to read response: " + reading_body}, {Call::query, answer}},
         {tags + " #1", generate + " #1", tags + " #2", generate + " #2"}},
    };
    run_cases(cases, 200ms);
}

// A service named by a host name: the connection goes to the address resolved at start-up, and
// the requests name the host; a name that could not be resolved fails every request, naming it.
TEST(ModelClient, AHostNameGoesToItsResolvedAddress) {
    FakeOllama ollama{{.port = 0}};
    const std::string host = "model-host:" + std::to_string(ollama.port());
    asio::io_context io;
    const llm::OllamaClient resolved{"http://" + host, "llava:latest",
                                     llm::ExchangeSettings{2s, "127.0.0.1"}};
    EXPECT_EQ(run(io, perform(resolved, Call::query)), answer);
    ASSERT_EQ(ollama.requests().size(), 2u);
    EXPECT_EQ(ollama.requests()[1].header("host"), host);

    const llm::OllamaClient unresolved{"http://" + host, "llava:latest", llm::ExchangeSettings{2s}};
    EXPECT_EQ(run(io, perform(unresolved, Call::list)),
              "failed to connect to Ollama: Get \"http://" + host +
                  "/api/tags\": dial tcp: lookup model-host: not resolved at start-up");
    EXPECT_EQ(ollama.requests().size(), 2u);
}

}  // namespace
