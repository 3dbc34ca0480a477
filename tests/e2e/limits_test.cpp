// Bad input never takes the machine down: what Tesseract is given, how many runs and for how long,
// request bodies, slow and idle connections, and request framing.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "argv_record.hpp"
#include "base64_text.hpp"
#include "fake_ollama.hpp"
#include "harness.hpp"
#include "process_holdings.hpp"
#include "reliability_support.hpp"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

const std::string stand_in_tesseract = std::string(VELK_STANDIN_BIN_DIR) + "/tesseract";

std::string extract_body(const std::string& path_json, std::chrono::milliseconds timeout = 30s) {
    auto r = exchange(request("POST", "/api/extract-text", R"({"imagePath":)" + path_json + "}"), timeout);
    return r ? r->body : "<no reply>";
}

std::string failed(const std::string& error) {
    return "{\"success\":false,\"error\":\"OCR failed: " + error + "\"}\n";
}

TEST(ImageLimits, WhatIsNotARegularFileNeverReachesTesseract) {
    Server server({.args = {"--max-image-size", "1K"}});
    write_file(server.dir() / "page.png", test_image());
    write_file(server.dir() / "big.png", std::string(2048, 'x'));
    fs::create_directory(server.dir() / "folder");
    ASSERT_EQ(::mkfifo((server.dir() / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", server.dir() / "zero-link.png");
    struct Case {
        std::string path_json, body;
    };
    const Case cases[] = {
        {R"("/dev/zero")", failed("not a regular file: /dev/zero")},
        {R"("/dev/urandom")", failed("not a regular file: /dev/urandom")},
        {R"("zero-link.png")", failed("not a regular file: zero-link.png")},
        {R"("fifo")", failed("not a regular file: fifo")},
        {R"("/proc/self/fd/1")", failed("not a regular file: /proc/self/fd/1")},
        {R"("/dev/stdin")", failed("not a regular file: /dev/stdin")},
        {R"("folder")", failed("not a regular file: folder")},
        {R"("page.png\u0000.txt")", failed("invalid image path")},
        {R"("big.png")", failed("image too large: big.png")},
        {R"("missing.png")", failed("image file not found: missing.png")},
    };
    for (const Case& c : cases) EXPECT_EQ(extract_body(c.path_json, 5s), c.body) << c.path_json;
    EXPECT_FALSE(fs::exists(server.state() / "tesseract-argv")) << "a run was started";
    EXPECT_EQ(extract_body(R"("page.png")"), "{\"success\":true,\"text\":\"stand-in text\"}\n");
}

TEST(ImageLimits, RunsAreBoundedByOcrJobs) {
    Server server({.args = {"--ocr-jobs", "2", "--ocr-queue", "64"}});
    write_file(server.dir() / "page.png", test_image());
    write_file(server.state() / "tesseract-sleep-ms", "100");
    std::atomic<int> ok{0};
    std::atomic<bool> done{false};
    std::size_t most = 0;
    // Runs at once: the service's children that are running the stand-in now. (Not "any child
    // but the service's own program": a run that has ended and is not yet reaped has no program
    // left to read, and a listed child reaped meanwhile may have handed its number on.)
    const fs::path tesseract = fs::canonical(stand_in_tesseract);
    std::thread sampler([&] {
        while (!done) {
            std::size_t running = 0;
            for (int child : child_pids(server.pid())) {
                std::error_code unreadable;
                running +=
                    fs::read_symlink("/proc/" + std::to_string(child) + "/exe", unreadable) == tesseract;
            }
            most = std::max(most, running);
            std::this_thread::sleep_for(5ms);
        }
    });
    std::vector<std::thread> clients;
    for (int i = 0; i < 50; ++i)
        clients.emplace_back([&] {
            if (extract_body(R"("page.png")", 60s) == "{\"success\":true,\"text\":\"stand-in text\"}\n") ++ok;
        });
    for (auto& t : clients) t.join();
    done = true;
    sampler.join();
    EXPECT_EQ(ok, 50);
    EXPECT_GE(most, 1u);
    EXPECT_LE(most, 2u) << "more runs at once than --ocr-jobs";
}

// The line and the time-out hold alike for an image named by its path and one sent as its bytes.
TEST(ImageLimits, AFullLineIsRefusedAndAHangingRunTimesOut) {
    const std::string bodies[] = {
        R"({"imagePath":"page.png"})",
        R"({"imageData":")" + base64_text(read_file(std::string(VELK_FIXTURES_DIR) + "/hello.png")) + "\"}",
    };
    for (const std::string& body : bodies) {
        Server server({.args = {"--ocr-jobs", "1", "--ocr-queue", "1", "--ocr-timeout", "1"}});
        write_file(server.dir() / "page.png", test_image());
        write_file(server.state() / "tesseract-sleep-ms", "60000");
        std::vector<std::unique_ptr<Connection>> clients;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(std::make_unique<Connection>());
            clients.back()->send(request("POST", "/api/extract-text", body));
            std::this_thread::sleep_for(100ms);  // in this order: running, waiting, refused
        }
        auto refused = clients[2]->read_reply(5s);
        ASSERT_TRUE(refused) << body.substr(0, 20);
        EXPECT_EQ(refused->body, failed("too many extractions waiting"));
        const std::string timed_out =
            failed("tesseract timed out after 1 s (using " + stand_in_tesseract + ")");
        for (int i = 0; i < 2; ++i) {  // each runs its second, in turn
            auto r = clients[i]->read_reply(10s);
            ASSERT_TRUE(r) << i;
            EXPECT_EQ(r->body, timed_out) << i;
        }
        EXPECT_TRUE(wait_until([&] { return child_pids(server.pid()).empty(); }, 2s));
    }
}

TEST(ImageLimits, AClientThatLeavesTheLineFreesItsPlaceAndPipelinedRequestsAreKept) {
    Server server({.args = {"--ocr-jobs", "1", "--ocr-queue", "1"}});
    write_file(server.dir() / "page.png", test_image());
    write_file(server.state() / "tesseract-sleep-ms", "500");
    Connection running;
    running.send(request("POST", "/api/extract-text", R"({"imagePath":"page.png"})"));
    std::this_thread::sleep_for(100ms);
    {
        Connection leaves;  // waits in line, then goes
        leaves.send(request("POST", "/api/extract-text", R"({"imagePath":"page.png"})"));
        std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(100ms);
    // Its place is free again: this one waits instead of being refused. It sends the next
    // request at once behind it on the same connection, which is not a disconnect.
    Connection next;
    next.send(request("POST", "/api/extract-text", R"({"imagePath":"page.png"})") +
              request("GET", "/api/health"));
    auto first = running.read_reply(10s);
    auto second = next.read_reply(10s);
    auto third = next.read_reply(10s);
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->body, "{\"success\":true,\"text\":\"stand-in text\"}\n");
    EXPECT_EQ(second->body, "{\"success\":true,\"text\":\"stand-in text\"}\n");
    EXPECT_EQ(third->status, 200);
    // Two runs: the client that left never got one.
    EXPECT_EQ(standins::decode_argv_records(read_file(server.state() / "tesseract-argv")).size(), 2u);
}

TEST(BodyLimits, LongBodiesAreRefusedOrDroppedWithoutHoldingThem) {
    Server server({.args = {"--max-body-size", "1M"}});
    const std::size_t resident_before = resident_kib(server.pid());
    // Declared too long: refused before any byte of it, and before a 100 Continue.
    Connection declared;
    declared.send(
        "POST /api/query-llm HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
        "Content-Length: 2000000\r\n\r\n");
    auto r = declared.read_reply(5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, "Request body too large\n");
    EXPECT_EQ(r->header("access-control-allow-origin"), "*");
    EXPECT_EQ(r->header("connection"), "close");

    // An endless chunked body: refused once it has grown past the limit.
    Connection endless;
    endless.send("POST /api/extract-text HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'a') + "\r\n";
    for (int i = 0; i < 200 && endless.connected(); ++i) {  // up to 12.5 MiB
        endless.send(chunk);
        if (i % 16 == 0 && endless.wait_closed(1ms)) break;
    }
    auto big = endless.read_reply(5s);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);
    EXPECT_LT(resident_kib(server.pid()), resident_before + 8 * 1024) << "the body was held";

    // A route that reads no body drops a short one and keeps the connection; a long one it does
    // not read, and the connection closes after the answer.
    Connection dropped;
    dropped.send(request("POST", "/api/health", std::string(1000, 'x')) + request("GET", "/api/health"));
    auto one = dropped.read_reply(5s);
    auto two = dropped.read_reply(5s);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(two->status, 200);
    Connection skipped;
    skipped.send("POST /api/health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000000\r\n\r\n");
    auto answered = skipped.read_reply(5s);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 200);
    EXPECT_EQ(answered->header("connection"), "close");
}

TEST(Framing, OnlyChunkedIsUnderstoodAsATransferCoding) {
    Server server;
    write_file(server.dir() / "page.png", test_image());
    const std::string body = R"({"imagePath":"page.png"})";
    for (const std::string coding : {"chunked, identity", "identity", "gzip, chunked", "chunked;x"}) {
        Connection c;
        c.send("POST /api/extract-text HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: " + coding +
               "\r\n\r\n" + body + "GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n");
        auto r = c.read_reply(5s);
        ASSERT_TRUE(r) << coding;
        EXPECT_EQ(r->status, 501) << coding;
        EXPECT_EQ(r->body, "Unsupported transfer encoding\n") << coding;
        EXPECT_TRUE(c.wait_closed(2s)) << coding;
    }
    EXPECT_FALSE(fs::exists(server.state() / "tesseract-argv")) << "a smuggled request ran";
}

TEST(ConnectionLimits, SlowAndIdleConnectionsAreClosed) {
    Server server({.args = {"--header-timeout", "1", "--body-timeout", "1", "--idle-timeout", "2"}});
    struct Case {
        std::string name, sent;
        std::chrono::milliseconds at_least, at_most;
    };
    const Case cases[] = {
        {"idle", "", 1500ms, 4s},
        {"idle after a request", request("GET", "/api/health"), 1500ms, 4s},
        {"head cut short", "GET /api/health HTTP/1.1\r\nHo", 500ms, 3s},
        {"body stalled", "POST /api/query-llm HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n{",
         500ms, 3s},
    };
    for (const Case& c : cases) {
        Connection conn;
        const auto start = std::chrono::steady_clock::now();
        if (!c.sent.empty()) conn.send(c.sent);
        EXPECT_TRUE(conn.wait_closed(c.at_most + 1s)) << c.name;
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, c.at_least) << c.name;
    }
}

// A client that sends a large query and never reads the reply: once the reply has made no progress
// for the idle time, the connection is closed and what it held is freed (a later such client
// reuses that memory instead of adding its own).
TEST(ConnectionLimits, AReplyTheClientDoesNotTakeIsGivenUp) {
    standins::FakeOllama ollama({.record_requests = false});  // answers "echo: " and the prompt
    Server server({.args = {"--idle-timeout", "1"}});
    // What it holds with no connection (the harness's probe of the port closed).
    ASSERT_TRUE(wait_until([&] { return !holds_connection(server.pid(), 8765); }, 5s));
    const int held_before = descriptor_count(server.pid());
    // A 16 MiB body whose answer is 4 MiB: far more than the socket buffers hold.
    const std::string query = R"({"model":"m","prompt":")" + std::string(4u << 20, 'p') +
                              R"(","imageData":")" + std::string(12u << 20, 'A') + R"("})";
    std::size_t resident_after[3] = {};
    for (std::size_t& resident : resident_after) {
        Connection c;
        const int small = 4096;
        ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        c.send(request("POST", "/api/query-llm", query));
        EXPECT_TRUE(wait_until([&] { return descriptor_count(server.pid()) > held_before; }, 5s));
        // Given up one idle time after the reply stopped moving (the sweep looks once a second).
        EXPECT_TRUE(wait_until([&] { return descriptor_count(server.pid()) == held_before; }, 10s))
            << "the connection of a client that reads nothing is still open";
        resident = resident_kib(server.pid());
    }
#ifndef VELK_SANITIZED  // AddressSanitizer keeps freed memory in quarantine: the plain build checks
    // (The allocator keeps what the first two leave for reuse; a third client finds it there.)
    EXPECT_LT(resident_after[2], resident_after[1] + 8 * 1024)
        << "the third client added " << (resident_after[2] - resident_after[1]) << " KiB";
#endif
    auto health = exchange(request("GET", "/api/health"));
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

// When descriptors run out, connections that hold one without being served make room: those idle
// between requests first, then those part-way through a head or a body (1,100 half-sent heads
// kept health down for about 25 s).
TEST(ConnectionLimits, WaitingConnectionsMakeRoomWhenDescriptorsRunOut) {
#ifdef VELK_SANITIZED
    // Out of descriptors, the sanitizers' own checks fail (they need a pipe to read memory) and
    // report errors that are not there; the plain build runs this test.
    GTEST_SKIP() << "sanitizers cannot run without descriptors";
#endif
    // The test needs more descriptors than the server gets.
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    if (own.rlim_max < 2400) GTEST_SKIP() << "the test process cannot open 2,400 descriptors";
    own.rlim_cur = own.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &own);

    const struct {
        const char* name;
        std::string sent;
    } cases[] = {
        {"idle", ""},
        {"half-sent head", "GET /api/health HTTP/1.1\r\nHo"},
        {"half-sent body", "POST /api/query-llm HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n{"},
    };
    for (const auto& c : cases) {
        Server server;
        const rlimit desktop{1024, 1024};
        ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &desktop, nullptr), 0);
        std::vector<std::unique_ptr<Connection>> waiting;
        for (int i = 0; i < 1100; ++i) {
            waiting.push_back(std::make_unique<Connection>());
            waiting.back()->send(c.sent);
        }
        std::this_thread::sleep_for(500ms);
        HealthWatch watch(50ms);
        std::this_thread::sleep_for(2s);
        watch.stop();
        SCOPED_TRACE(c.name);
        expect_prompt_health(watch);
        EXPECT_FALSE(server.wait_exit(0ms)) << "the server died";
    }
}

// A body trickled in (a byte a second, each read within the body time-out) no longer holds its
// connection for ever: once its first body time-out has passed it must average 1 KiB/s.
TEST(ConnectionLimits, ATrickledBodyIsRefusedWith408) {
    Server server({.args = {"--body-timeout", "1"}});
    Connection c;
    const auto start = std::chrono::steady_clock::now();
    c.send("POST /api/query-llm HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n{");
    std::optional<Reply> r;
    for (int i = 0; i < 20 && !r; ++i) {
        std::this_thread::sleep_for(500ms);
        c.send("\"");
        r = c.read_reply(10ms);
    }
    ASSERT_TRUE(r) << "the trickle was still read after 10 s";
    EXPECT_EQ(r->status, 408);
    EXPECT_EQ(r->body, "408 Request Timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_TRUE(c.wait_closed(2s));
}

// One budget for the bodies held at once: bodies declared beyond what is left get 503 at once
// (before a byte of them is read), a chunked one as it grows past it; a stalled body holds its
// share until its connection is given up, and then the budget serves others again.
TEST(ConnectionLimits, BodiesBeyondTheMemoryBudgetGet503) {
    Server server({.args = {"--max-memory", "64M", "--body-timeout", "2"}});
    [[maybe_unused]] const std::size_t resident_before = resident_kib(server.pid());
    const std::string ten_mib = std::to_string(10u << 20);
    std::vector<std::unique_ptr<Connection>> stalled;
    for (int i = 0; i < 6; ++i) {  // 60 MiB: within the budget
        stalled.push_back(std::make_unique<Connection>());
        stalled.back()->send("POST /api/query-llm HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + ten_mib +
                             "\r\n\r\n" + std::string(9u << 20, ' '));
    }
    std::this_thread::sleep_for(500ms);
    for (int i = 0; i < 14; ++i) {
        Connection c;
        c.send("POST /api/query-llm HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + ten_mib + "\r\n\r\n");
        auto r = c.read_reply(5s);
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->status, 503) << i;
        EXPECT_EQ(r->body, "Server busy\n") << i;
        EXPECT_EQ(r->header("access-control-allow-origin"), "*") << i;
        EXPECT_TRUE(c.wait_closed(2s)) << i;
    }
    {
        Connection chunked;
        chunked.send("POST /api/query-llm HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n");
        const std::string piece(1u << 20, ' ');
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        for (int i = 0; i < 8; ++i) chunked.send(size + piece + "\r\n");
        auto r = chunked.read_reply(5s);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 503);
    }
#ifndef VELK_SANITIZED  // AddressSanitizer keeps freed memory in quarantine: the plain build checks
    EXPECT_LT(resident_kib(server.pid()), resident_before + 80 * 1024);
#endif
    // The stalled bodies are given up after their body time-out; their share is free again.
    for (auto& c : stalled) EXPECT_TRUE(c->wait_closed(10s));
    auto r = exchange(request("POST", "/api/query-llm", std::string(10u << 20, ' ')), 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);  // read whole: not JSON
}

// Every large value the service holds counts in --max-memory: the bodies of queries in flight
// together with what their decoding made of them, and replies waiting for slow readers (a model's
// reply of "<" grows sixfold as JSON). Beyond the budget: 503, and the service stays within it.
TEST(ConnectionLimits, DecodedBodiesAndRepliesStayWithinTheMemoryBudget) {
    standins::FakeOllama ollama({.record_requests = false});
    const std::string ten_mib_query =
        R"({"model":"llava:latest","prompt":"p","imageData":")" + std::string(10u << 20, 'A') + R"("})";
    struct Case {
        const char* name;
        int clients;
        std::string query;
        standins::Script script;
        bool read_slowly;
        const char* path = "/api/generate";  // where the model service is asked
    };
    const Case cases[] = {
        // Held by the model service (for longer than the test): each query's body and its decoded
        // image at once.
        {"queries of 10 MiB", 20, ten_mib_query, {.delay = 60s}, false},
        // The same in several images, and in the images of a conversation's messages: each is
        // sent from where the decoding left it, not copied.
        {"queries of 10 MiB in images",
         20,
         R"({"model":"llava:latest","prompt":"p","images":[")" + std::string(5u << 20, 'A') + R"(",")" +
             std::string(5u << 20, 'B') + R"("]})",
         {.delay = 60s},
         false},
        {"conversations of 10 MiB in images",
         20,
         R"({"model":"llava:latest","messages":[{"role":"user","content":"a","images":[")" +
             std::string(5u << 20, 'A') + R"("]},{"role":"user","content":"b","images":[")" +
             std::string(5u << 20, 'B') + R"("]}]})",
         {.delay = 60s},
         false,
         "/api/chat"},
        // 8 MiB of "<" becomes 48 MiB of JSON: replies held while their clients read nothing.
        {"replies to slow readers",
         8,
         R"({"model":"llava:latest","prompt":"p"})",
         {.body = R"({"response":")" + std::string(8u << 20, '<') + R"(","done":true})"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ollama.script(c.path, c.script, standins::FakeOllama::always);
        Server server({.args = {"--max-memory", "128M"}});
        [[maybe_unused]] const std::size_t resident_before = resident_kib(server.pid());
        std::vector<std::unique_ptr<Connection>> clients;
        for (int i = 0; i < c.clients; ++i) {
            clients.push_back(std::make_unique<Connection>());
            if (c.read_slowly) {
                const int small = 4096;
                ::setsockopt(clients.back()->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            }
            clients.back()->send(request("POST", "/api/query-llm", c.query));
        }
        int busy = 0;
        std::size_t resident_during = 0;
        if (!c.read_slowly) {
            std::this_thread::sleep_for(2500ms);  // every query is in flight, held by the model service
            resident_during = resident_kib(server.pid());
            // Those beyond the budget were answered at once; the others wait for the model.
            for (auto& client : clients) {
                auto r = client->read_reply(200ms);
                if (r && r->status == 503) ++busy;
            }
        } else {
            // Every reply has begun (its status line has come), and those that go on are held while
            // the service is otherwise quiet.
            for (auto& client : clients) {
                char line[13] = {};
                std::size_t got = 0;
                const auto until = std::chrono::steady_clock::now() + 20s;
                while (got < 12 && std::chrono::steady_clock::now() < until) {
                    const ssize_t n = ::recv(client->fd(), line + got, 12 - got, MSG_DONTWAIT);
                    if (n > 0)
                        got += static_cast<std::size_t>(n);
                    else
                        std::this_thread::sleep_for(10ms);
                }
                ASSERT_EQ(got, 12u) << "no reply began";
                if (std::string_view(line, 12) == "HTTP/1.1 503") ++busy;
            }
            std::this_thread::sleep_for(2s);
            resident_during = resident_kib(server.pid());
        }
        EXPECT_GT(busy, 0) << "everything fitted: the case shows nothing";
        clients.clear();
        ollama.clear_scripts();
#ifndef VELK_SANITIZED  // AddressSanitizer keeps freed memory in quarantine: the plain build checks
        // The budget, and room for what is being decoded or made.
        EXPECT_LT(resident_during, resident_before + (128 + 48) * 1024)
            << (resident_during - resident_before) / 1024 << " MiB more than before";
#endif
        (void)resident_during;
        auto health = exchange(request("GET", "/api/health"));
        ASSERT_TRUE(health);
        EXPECT_EQ(health->status, 200);
    }
}

// After large requests the memory the allocator kept for the next goes back once the service has
// been quiet for a moment: 2 s after a 4 MB reply and a 16 MB image query, the service is back
// near its idle size (it stayed some 30-50 MB above it).
TEST(ConnectionLimits, MemoryGoesBackWhenTheServiceIsQuiet) {
#ifdef VELK_SANITIZED
    GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine";
#endif
    standins::FakeOllama ollama({.record_requests = false});
    Server server;
    // A first small query, so that what every query needs once (the model client's) is there.
    ASSERT_TRUE(exchange(request("POST", "/api/query-llm", R"({"model":"llava:latest","prompt":"p"})")));
    const std::size_t idle = resident_kib(server.pid());
    const std::string large[] = {
        R"({"model":"llava:latest","prompt":")" + std::string(4u << 20, 'p') + R"("})",
        R"({"model":"llava:latest","prompt":"p","imageData":")" + std::string(16u << 20, 'A') + R"("})",
    };
    for (const std::string& query : large) {
        auto r = exchange(request("POST", "/api/query-llm", query), 20s);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    std::this_thread::sleep_for(2s);
    EXPECT_LT(resident_kib(server.pid()), idle + 4 * 1024) << "KiB, against " << idle << " KiB idle";
}

}  // namespace
