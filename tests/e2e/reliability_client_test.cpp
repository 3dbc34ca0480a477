// Reliability against clients: disconnects at every stage, many idle connections, a client that
// trickles its request, twenty thousand mixed requests, and the log under concurrent writers.
// Throughout, /api/health must answer promptly, and afterwards the server must hold no more
// descriptors or threads than before and no unreaped child.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "fake_ollama.hpp"
#include "harness.hpp"
#include "reliability_support.hpp"

using namespace e2e;
using standins::FakeOllama;
using standins::Script;

namespace {

const std::string query_body = R"({"prompt":"p","model":"llava:latest"})";

// A server with the stand-in model service and a stand-in Tesseract that reads page.png.
class ClientFaults : public ::testing::Test {
protected:
    FakeOllama ollama{{.record_requests = false}};
    Server server;

    void SetUp() override {
        write_file(server.dir() / "page.png", test_image());
        // Warm up every road once, so that the baseline holds what serving keeps for good.
        exchange(request("GET", "/api/health"));
        exchange(request("POST", "/api/query-llm", query_body));
        exchange(request("POST", "/api/extract-text", R"({"imagePath":"page.png"})"));
    }
    Holdings baseline() { return steady_holdings(server.pid()); }
};

TEST_F(ClientFaults, DisconnectsAtEveryStage) {
    ollama.script("/api/generate", Script{.delay = 300ms}, FakeOllama::always);
    write_file(server.state() / "tesseract-sleep-ms", "300");
    const Holdings before = baseline();

    struct Case {
        const char* name;
        std::string sent;
        int clients = 20;  // at once, per round
    };
    const std::string head = "POST /api/query-llm HTTP/1.1\r\nHost: localhost\r\n";
    const Case cases[] = {
        {"mid request line", "POST /api/que"},
        {"mid header", head + "Content-Le"},
        {"after the header, before the body", head + "Content-Length: 100\r\n\r\n"},
        {"mid body", head + "Content-Length: 100\r\n\r\n{\"prompt\":"},
        {"mid chunk", head + "Transfer-Encoding: chunked\r\n\r\n10\r\n{\"pro"},
        {"waiting for 100 Continue", head + "Expect: 100-continue\r\nContent-Length: 30\r\n\r\n"},
        {"before the query's reply", request("POST", "/api/query-llm", query_body)},
        // Fewer: each starts a process, and a storm of (sanitized) process start-ups would starve
        // the two cores rather than test the server.
        {"before the extraction's reply", request("POST", "/api/extract-text", R"({"imagePath":"page.png"})"),
         4},
        {"mid pipeline",
         request("GET", "/api/health") + request("POST", "/api/query-llm", query_body) + head},
    };
    HealthWatch watch;
    for (const auto& c : cases) {
        for (bool reset : {false, true}) {
            std::vector<std::unique_ptr<Connection>> clients;
            for (int i = 0; i < c.clients; ++i) {
                auto& client = clients.emplace_back(std::make_unique<Connection>());
                ASSERT_TRUE(client->connected()) << c.name;
                client->send(c.sent);
            }
            std::this_thread::sleep_for(50ms);
            for (auto& client : clients) {
                if (reset) reset_on_close(client->fd());
                client->close();
            }
        }
    }
    std::this_thread::sleep_for(500ms);  // the abandoned queries and extractions finish
    watch.stop();
    expect_prompt_health(watch);
    expect_settled(server.pid(), before);
    // No diagnostic: no fault escaped a handler, and no failed accept but (under Wine, where a
    // client resetting before it was accepted fails the accept) the one line that leaves.
    const std::regex connection_failure(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: Accept error: [^\n]+; )"
                                        R"(accepting the next connection \(not logged again\)\n)");
    const std::string log = server.log_text();
    EXPECT_EQ(under_wine()
                  ? std::regex_replace(log, connection_failure, "", std::regex_constants::format_first_only)
                  : log,
              "");
    auto r = exchange(request("POST", "/api/query-llm", query_body));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "{\"success\":true,\"response\":\"echo: p\\n\\nText to analyze:\\n\"}\n");
}

TEST_F(ClientFaults, AThousandIdleConnections) {
    const Holdings before = baseline();
    std::vector<std::unique_ptr<Connection>> idle;
    for (int i = 0; i < 1000; ++i) {
        auto& c = idle.emplace_back(std::make_unique<Connection>());
        ASSERT_TRUE(c->connected()) << i;
        if (i % 2) c->send("GET /api/health HTTP/1.1\r\nHo");  // half of them stop mid-header
    }
    {
        HealthWatch watch(20ms);
        std::this_thread::sleep_for(2s);
        watch.stop();
        expect_prompt_health(watch);
    }
    // Every idle connection is still served once it speaks.
    for (auto& c : idle) c->send("st: localhost\r\n\r\n");
    int answered = 0;
    for (auto& c : idle) {
        auto r = c->read_reply(5s);
        answered += r && (r->status == 200 || r->status == 400);
    }
    EXPECT_EQ(answered, 1000);
    idle.clear();
    expect_settled(server.pid(), before);
}

TEST_F(ClientFaults, ClientsSendingOneByteASecond) {
    const std::string raw = request("POST", "/api/preload-model", R"({"model":"slow"})");
    std::vector<std::unique_ptr<Connection>> slow;
    for (int i = 0; i < 5; ++i) slow.emplace_back(std::make_unique<Connection>());
    HealthWatch watch;
    // Six bytes, one a second, on each connection; then the rest at once.
    for (std::size_t at = 0; at < 6; ++at) {
        for (auto& c : slow) c->send(raw.substr(at, 1));
        std::this_thread::sleep_for(1s);
    }
    for (auto& c : slow) c->send(raw.substr(6));
    for (auto& c : slow) {
        auto r = c->read_reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "{\"success\":true}\n");
    }
    watch.stop();
    expect_prompt_health(watch);
    EXPECT_GE(watch.probes(), 50);
}

TEST_F(ClientFaults, APreloadFloodKeepsFourAtTheModelServiceAndALineOfSixtyFour) {
    ollama.script("/api/generate", Script{.delay = 200ms}, FakeOllama::always);
    const Holdings before = baseline();
    ollama.clear();
    constexpr int total = 3000;
    constexpr int senders = 8;
    HealthWatch watch;
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < senders; ++t)
        threads.emplace_back([&, t] {
            for (int i = t; i < total; i += senders) {
                auto r = exchange(
                    request("POST", "/api/preload-model", "{\"model\":\"p" + std::to_string(i) + "\"}"));
                if (r && r->body == "{\"success\":true}\n") ++answered;
            }
        });
    for (auto& t : threads) t.join();
    watch.stop();
    expect_prompt_health(watch);
    EXPECT_EQ(answered, total);

    // Each preload is counted in the log: sent, or refused because the line of those waiting was
    // full. A flood is held back: after a burst, a line a second stands for the lines held back
    // since, with their count ("... (last of N similar lines)"), so the log stays small.
    struct Counted {
        long sent = 0, refused = 0, lines = 0;
        long total() const { return sent + refused; }
    };
    const auto counted = [&] {
        const std::regex line(
            "\\S+ \\S+ (Successfully sent preload request for model [pq]\\d+|Error preloading model "
            "[pq]\\d+: too "
            "many preloads waiting)(?: \\.\\.\\. \\((?:repeated (\\d+) times|last of (\\d+) similar "
            "lines)\\))?");
        Counted c;
        std::istringstream lines(server.log_text());
        for (std::string text; std::getline(lines, text); ++c.lines) {
            std::smatch m;
            if (!std::regex_match(text, m, line)) {
                ADD_FAILURE() << text;
                continue;
            }
            const long n = m[2].matched ? std::stol(m[2].str()) : m[3].matched ? std::stol(m[3].str()) : 1;
            (m[1].str().starts_with("Successfully") ? c.sent : c.refused) += n;
        }
        return c;
    };
    ASSERT_TRUE(wait_until([&] { return counted().total() >= total; }, 60s)) << counted().total();
    const Counted c = counted();
    EXPECT_EQ(c.total(), total);
    EXPECT_GT(c.refused, 0);
    EXPECT_LT(c.lines, total / 10) << server.log_text().substr(0, 4000);
    EXPECT_GE(ollama.request_count(), 4u + 64);
    EXPECT_EQ(ollama.most_in_flight(), 4u);
    expect_settled(server.pid(), before);

    // A query is not held up by preloads that wait: it is answered while the line drains.
    for (int i = 0; i < 4 + 64; ++i)
        exchange(request("POST", "/api/preload-model", "{\"model\":\"q" + std::to_string(i) + "\"}"));
    auto r = exchange(request("POST", "/api/query-llm", query_body), 30s);
    const long counted_then = counted().total();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->body.starts_with("{\"success\":true")) << r->body;
    EXPECT_LT(counted_then, total + 4 + 64);
}

// With every descriptor the server may have in use, accepting fails (too many open files): the
// server makes room or pauses, and accepts again once its connections close, instead of ending.
TEST(Accepting, RunningOutOfDescriptorsPausesThenResumes) {
#ifdef VELK_SANITIZED
    // Out of descriptors, the sanitizers' own checks fail (they need a pipe to read memory).
    GTEST_SKIP() << "sanitizers cannot run without descriptors";
#endif
    Server server;
    rlimit limit{};
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
    limit.rlim_cur = static_cast<rlim_t>(descriptor_count(server.pid()) + 4);
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
    {
        std::vector<std::unique_ptr<Connection>> clients;
        for (int i = 0; i < 12; ++i) {
            clients.emplace_back(std::make_unique<Connection>());
            ASSERT_TRUE(clients.back()->connected());
        }
        std::this_thread::sleep_for(500ms);  // accepting fails meanwhile (or closes idle connections)
    }                                        // the clients close, and with them the server's connections
    auto r = exchange(request("GET", "/api/health"), 10s);
    ASSERT_TRUE(r) << "accepting did not resume";
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(server.wait_exit(0ms)) << "the server ended";
}

// One request of the mix: the bytes, the status expected, and whether the server closes after.
struct Mixed {
    std::string raw;
    int status;
    bool closes;
};

Mixed mixed_request(int i) {
    const std::string bad_json = request("POST", "/api/query-llm", "{\"prompt\":");
    switch (i % 20) {
        case 0:
            return {request("POST", "/api/query-llm", query_body), 200, false};
        case 1:
            return {request("GET", "/api/ollama-status"), 200, false};
        case 2:
            return {"GET /api/health HTTP/1.1\r\n\r\n", 400, true};  // no Host
        case 3:
            return {"BROKEN\r\n\r\n", 400, true};
        case 4:
            return {bad_json, 400, false};
        case 5:
            return {request("POST", "/api/preload-model", "[1]"), 400, false};
        case 6:
            if (i % 40 == 6)  // a field the server reads, too long to keep
                return {"GET /api/health HTTP/1.1\r\nHost: " + std::string(70 * 1024, 'h') + "\r\n\r\n", 431,
                        true};
            return {request("GET", "/api/health", {}, "X-Big: " + std::string(70 * 1024, 'a') + "\r\n"), 200,
                    false};
        case 7:
            return {request("GET", "/api//health"), 301, false};
        case 8:
            return {request("POST", "/api/capture-area", "x"), 200, false};
        case 9:
            return {request("GET", "/api/%zz"), 400, true};
        case 10:
            return {"POST /api/query-llm HTTP/1.1\r\nHost: localhost\r\nContent-Length: -1\r\n\r\n", 400,
                    true};
        case 11:
            return {request("DELETE", "/api/query-llm"), 405, false};
        case 12:
            if (i % 100 == 12)
                return {request("POST", "/api/extract-text", R"({"imagePath":"page.png"})"), 200, false};
            return {request("POST", "/api/extract-text", R"({"imagePath":"missing.png"})"), 200, false};
        case 13:
            if (i % 1000 == 13) {  // headers beyond 1 MiB in all
                std::string many;
                for (int f = 0; f < 20; ++f)
                    many += "X-F" + std::to_string(f) + ": " + std::string(60000, 'b') + "\r\n";
                return {request("GET", "/api/health", {}, many), 431, true};
            }
            return {request("OPTIONS", "/anything"), 200, false};
        default:
            return {request("GET", "/api/health"), 200, false};
    }
}

TEST_F(ClientFaults, TwentyThousandMixedRequests) {
    const Holdings before = baseline();
    constexpr int total = 20000;
    constexpr int clients = 8;
    std::atomic<int> next{0};
    std::atomic<int> answered{0};
    std::atomic<int> wrong{0};
    std::mutex first_wrong_mutex;
    std::string first_wrong;
    std::vector<std::thread> threads;
    auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < clients; ++t)
        threads.emplace_back([&] {
            std::unique_ptr<Connection> c;
            for (int i; (i = next++) < total;) {
                Mixed m = mixed_request(i);
                if (!c || !c->connected()) c = std::make_unique<Connection>();
                c->send(m.raw);
                auto r = c->read_reply(30s);
                if (r && r->status == m.status) {
                    ++answered;
                } else if (++wrong == 1) {
                    std::lock_guard lock(first_wrong_mutex);
                    first_wrong = "request " + std::to_string(i) + ": got " +
                                  (r ? std::to_string(r->status) : "nothing");
                }
                if (m.closes || !r) c.reset();
            }
        });
    for (auto& t : threads) t.join();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answered, total) << first_wrong;
    EXPECT_EQ(wrong, 0) << first_wrong;
    EXPECT_FALSE(server.wait_exit(0ms)) << "the server died";
    expect_settled(server.pid(), before);
    std::printf("[ figures ] %d mixed requests in %.1f s\n", total,
                std::chrono::duration<double>(took).count());
}

TEST(Log, FiftyConcurrentPreloadsWriteFiftyWholeLines) {
    FakeOllama ollama;
    // Answered four at a time (as many as go to the model service at once), so that the log lines
    // are written close together.
    ollama.script("/api/generate", Script{.delay = 100ms}, FakeOllama::always);
    Server server;
    // Long names: a line written in pieces would show. The log shows 256 bytes of each, and the
    // length of the whole.
    const std::string padding(3000, 'x');
    std::barrier start(50);
    std::vector<std::thread> clients;
    for (int i = 0; i < 50; ++i)
        clients.emplace_back([&, i] {
            std::string body = "{\"model\":\"m" + std::to_string(i) + "-" + padding + "\"}";
            start.arrive_and_wait();
            auto r = exchange(request("POST", "/api/preload-model", body));
            EXPECT_TRUE(r && r->status == 200);
        });
    for (auto& t : clients) t.join();
    ASSERT_TRUE(ollama.wait_for_requests(50));
    std::string log = server.log_text();
    for (int i = 0; i < 300 && std::count(log.begin(), log.end(), '\n') < 50; ++i) {
        std::this_thread::sleep_for(20ms);
        log = server.log_text();
    }

    const std::regex line(
        "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Successfully sent preload request for model "
        "(m(\\d+)-x+)\\.\\.\\. \\((\\d+) bytes\\)");
    std::set<int> models;
    std::istringstream lines(log);
    int count = 0;
    for (std::string text; std::getline(lines, text); ++count) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << "line " << count << ": " << text.substr(0, 200);
        EXPECT_EQ(m[1].length(), 256);
        EXPECT_EQ(m[3].str(), std::to_string(m[2].length() + 2 + padding.size()));
        models.insert(std::stoi(m[2]));
    }
    EXPECT_EQ(count, 50);
    EXPECT_EQ(models.size(), 50u);
}

}  // namespace
