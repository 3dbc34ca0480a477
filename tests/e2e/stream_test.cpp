// Streamed answers: "stream": true on /api/query-llm.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_ollama.hpp"
#include "harness.hpp"
#include "process_holdings.hpp"

namespace {

using namespace e2e;
using standins::FakeOllama;
using standins::Script;
using standins::StreamPlan;

// The size of this text also serves as the Content-Length of the hand-written HTTP/1.0 request at
// the end.
const std::string streamed_query = R"({"prompt":"p","model":"llava:latest","stream":true})";

// The lines of a streamed reply body.
std::vector<std::string> lines_of(const std::string& body) {
    std::vector<std::string> lines;
    // A line counts once its newline is found, so an unterminated rest is dropped: "a\nb" gives
    // just "a", and an empty body gives no lines. A reply that lacks its last newline thus fails
    // the comparisons with the expected lines.
    for (std::size_t start = 0, end; (end = body.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(body.substr(start, end - start));
    return lines;
}

// Reads raw bytes from `fd` until `needle` has arrived; false on time-out or close.
bool receive_until(int fd, std::string& received, std::string_view needle,
                   std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    // The search runs over all of `received`, so a second call with the same string goes on from
    // the first, and a needle that is already there returns true without a read. These are raw
    // bytes, with headers and chunk sizes among them: a needle split over two chunks would not be
    // found.
    while (received.find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() > until) return false;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0) return false;
        // With MSG_DONTWAIT this is mostly "nothing there yet". Other errors, such as a reset,
        // take the same path and end as a time-out.
        if (n < 0) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        received.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

TEST(Stream, PiecesComeAsLinesInOrderThenTheEnd) {
    FakeOllama ollama;
    Server server;
    auto r = exchange(request("POST", "/api/query-llm", streamed_query), 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("content-type"), "application/x-ndjson");
    EXPECT_EQ(r->header("transfer-encoding"), "chunked");
    EXPECT_EQ(r->header("access-control-allow-origin"), "*");
    // The stand-in answers "echo: p\n\nText to analyze:\n", one piece per word.
    const std::vector<std::string> expected{
        R"({"response":"echo: "})", R"({"response":"p\n\nText "})", R"({"response":"to "})",
        R"({"response":"analyze:\n"})",
        R"({"success":true,"done":true,"doneReason":"stop","promptTokens":4,)"
        R"("responseTokens":4,"totalMs":1234})"};
    EXPECT_EQ(lines_of(r->body), expected) << r->body;
    // The service was asked for a stream with the same prompt and options.
    auto requests = ollama.requests();
    // The first request is the probe of the service, the second the generation. The count is taken
    // before the plain queries below add theirs.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].body.find(R"("stream":true)"), std::string::npos) << requests[1].body;

    // Without "stream": true, the reply is what it always was.
    for (const std::string body : {R"({"prompt":"p","model":"llava:latest"})",
                                   R"({"prompt":"p","model":"llava:latest","stream":false})",
                                   R"({"prompt":"p","model":"llava:latest","stream":"yes"})"}) {
        // The string "yes" is not the JSON value true, so it too gets the one whole reply with a
        // Content-Length.
        auto plain = exchange(request("POST", "/api/query-llm", body), 10s);
        ASSERT_TRUE(plain);
        EXPECT_EQ(plain->body, "{\"success\":true,\"response\":\"echo: p\\n\\nText to analyze:\\n\"}\n")
            << body;
        EXPECT_EQ(plain->header("content-length"), std::to_string(plain->body.size()));
    }
}

// Shows that pieces are passed on as they come: when the first line is here, two pieces are still
// due at intervals of 300 ms, so a service that gathered the whole answer first would find the
// stream already finished.
TEST(Stream, TheFirstLineArrivesBeforeTheModelHasFinished) {
    FakeOllama ollama;
    ollama.set_stream(StreamPlan{.pieces = {"one ", "two ", "three"}, .delay = 300ms});
    Server server;
    Connection c;
    c.send(request("POST", "/api/query-llm", streamed_query));
    std::string received;
    ASSERT_TRUE(receive_until(c.fd(), received, R"({"response":"one "})", 5s)) << received;
    auto streams = ollama.streams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_FALSE(streams[0].finished);
    EXPECT_TRUE(receive_until(c.fd(), received,
                              R"({"success":true,"done":true,"doneReason":"stop","promptTokens":4,)"
                              R"("responseTokens":3,"totalMs":1234})",
                              5s))
        << received;
}

// Once a stream is under way its status can no longer change, so a failure is told in the last
// line, after the pieces that did arrive. That holds for an unknown model too, which fails before
// the first piece and still gets status 200.
TEST(Stream, FailuresEndTheStreamWithAnErrorLine) {
    struct Case {
        std::string name;
        StreamPlan plan;
        std::string model;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"error from the model",
         StreamPlan{.pieces = {"a ", "b "}, .error = "model crashed"},
         "llava:latest",
         {R"({"response":"a "})", R"({"response":"b "})",
          R"({"success":false,"error":"AI query failed: Ollama API error: model crashed"})"}},
        {"cut short",
         StreamPlan{.pieces = {"a "}, .cut = true},
         "llava:latest",
         {R"({"response":"a "})",
          R"({"success":false,"error":"AI query failed: failed to read response: unexpected EOF"})"}},
        {"before the first piece",
         StreamPlan{},
         "nope",
         {R"({"success":false,"error":"AI query failed: Ollama API error (status 404): {\"error\":\"model \\\"nope\\\" not found, try pulling it first\"}"})"}},
    };
    FakeOllama ollama;
    Server server;
    for (const Case& c : cases) {
        // One server takes all the cases in turn, so each also shows that the failure before it
        // left the service able to answer.
        ollama.set_stream(c.plan);
        auto r = exchange(
            request("POST", "/api/query-llm", R"({"prompt":"p","stream":true,"model":")" + c.model + "\"}"),
            10s);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, 200) << c.name;
        EXPECT_EQ(lines_of(r->body), c.lines) << c.name << "\n" << r->body;
    }
}

TEST(Stream, AClientThatLeavesStopsTheModelAtOnce) {
    FakeOllama ollama;
    ollama.set_stream(StreamPlan{.pieces = {"word "}, .delay = 2s, .repeat = 100});
    Server server;
    auto left = std::chrono::steady_clock::time_point{};
    {
        Connection c;
        c.send(request("POST", "/api/query-llm", streamed_query));
        std::string received;
        ASSERT_TRUE(receive_until(c.fd(), received, R"({"response":"word "})", 10s)) << received;
        left = std::chrono::steady_clock::now();
    }  // the client goes while the model "thinks" for 2 s
    // The departure must have been seen before `left_at` is compared below.
    ASSERT_TRUE(wait_until([&] { return !ollama.streams().empty() && ollama.streams()[0].client_left; }, 5s));
    // The bound is shorter than the 2 s between pieces: a service that noticed the closed
    // connection only on writing the next piece would be too late.
    EXPECT_LT(ollama.streams()[0].left_at - left, 1s);
    EXPECT_EQ(ollama.streams()[0].pieces_sent, 1u);
    // The server serves on.
    EXPECT_EQ(exchange(request("GET", "/api/health"))->status, 200);
}

// A client that leaves while the service is still being probed: nothing is asked of the model,
// streamed or not.
TEST(Stream, AClientThatLeavesBeforeTheGenerationCausesNoRequest) {
    FakeOllama ollama;
    ollama.script("/api/tags", Script{.delay = 1500ms}, FakeOllama::always);
    Server server;
    for (const std::string& query :
         {streamed_query, std::string(R"({"prompt":"p","model":"llava:latest"})")}) {
        // Without this, the second round's wait would be met by the requests of the first, and the
        // client would leave before its own probe had begun.
        ollama.clear();
        {
            Connection c;
            c.send(request("POST", "/api/query-llm", query));
            ASSERT_TRUE(ollama.wait_for_requests(1, 5s)) << query;  // the probe is under way
        }                                                           // the client goes
        // The probe answers after 1.5 s, which leaves about 1 s for an unwanted generation to show
        // up.
        std::this_thread::sleep_for(2500ms);                        // past the probe's answer
        for (const auto& r : ollama.requests()) EXPECT_NE(r.target, "/api/generate") << query;
    }
    EXPECT_EQ(exchange(request("GET", "/api/health"))->status, 200);
}

// A client that stops reading a streamed answer: once a piece has made no progress for the idle
// time, the connection is given up, and the model service sees its client leave.
TEST(Stream, AClientThatStopsReadingIsGivenUpAndTheModelStopped) {
    FakeOllama ollama;
    // 100000 pieces of 64 KiB are about 6.1 GiB, far more than socket buffers take in, so the
    // service's writes must come to a halt.
    ollama.set_stream(StreamPlan{.pieces = {std::string(64 * 1024, 'x')}, .repeat = 100000});
    Server server({.args = {"--idle-timeout", "1"}});
    Connection c;
    // A small receive buffer fills early, so the stall begins after little data.
    const int small = 4096;
    ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    c.send(request("POST", "/api/query-llm", streamed_query));
    ASSERT_TRUE(wait_until([&] { return !ollama.streams().empty() && ollama.streams()[0].client_left; }, 10s))
        << "the model service still streams to a client that reads nothing";
    // 1000 pieces are 62.5 MiB: the model was held back while the client did not read, not drained
    // into the service's memory.
    EXPECT_LT(ollama.streams()[0].pieces_sent, 1000u);
    EXPECT_EQ(exchange(request("GET", "/api/health"))->status, 200);
}

// Reads a long answer with pauses and samples the service's resident memory on the way; the peak
// must stay near the value taken before the query, whatever the length of the answer.
TEST(Stream, ASlowReaderHoldsMemoryBounded) {
#ifdef VELK_SANITIZED
    constexpr std::size_t rounds = 320;  // 20 MiB
#else
    constexpr std::size_t rounds = 1600;  // 100 MiB
#endif
    FakeOllama ollama;
    ollama.set_stream(StreamPlan{.pieces = {std::string(64 * 1024, 'x')}, .repeat = rounds});
    Server server;
    [[maybe_unused]] const std::size_t before = resident_kib(server.pid());
    Connection c;
    const int small = 16 * 1024;
    ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    c.send(request("POST", "/api/query-llm", streamed_query));
    std::size_t received = 0, most = 0;
    std::string tail;
    // `quiet` counts empty reads in a row, about 1 ms each, so some 5 s of silence ends the loop;
    // arriving data sets it back to zero.
    for (int quiet = 0; quiet < 5000;) {
        char buffer[16 * 1024];
        const ssize_t n = ::recv(c.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0) break;
        if (n < 0) {
            ++quiet;
            std::this_thread::sleep_for(1ms);
            continue;
        }
        quiet = 0;
        received += static_cast<std::size_t>(n);
        tail.append(buffer, static_cast<std::size_t>(n));
        // The end line is looked for in the last 256 bytes alone, which keeps each search short;
        // keeping a tail across reads also finds a line split between two of them.
        if (tail.size() > 256) tail.erase(0, tail.size() - 256);
        // True when this read crossed a multiple of 4 MiB: going from 4190000 to 4200000 bytes
        // leaves a remainder of 5696, less than the 10000 read. The next 10000 give 15696, so no
        // sample. It works because a read is at most 16 KiB.
        if (received % (4 << 20) < static_cast<std::size_t>(n)) {
            most = std::max(most, resident_kib(server.pid()));
            std::this_thread::sleep_for(20ms);  // a slow reader
        }
        if (tail.find(R"({"success":true,"done":true,"doneReason":"stop",)") != std::string::npos) break;
    }
    // Strictly greater, since headers, chunk sizes and the JSON around each piece are counted as
    // well.
    EXPECT_GT(received, rounds * 64 * 1024);
    EXPECT_NE(tail.find(R"({"success":true,"done":true,"doneReason":"stop",)"), std::string::npos);
#ifndef VELK_SANITIZED  // AddressSanitizer keeps freed memory in quarantine: the plain build checks
    // Both values are in KiB, so the allowance is 16 MiB against an answer of 100 MiB.
    EXPECT_LT(most, before + 16 * 1024) << "resident memory grew by " << (most - before) << " KiB";
#endif
}

// HTTP/1.0 has no chunked coding, and the length is unknown when the headers go out, so the close
// of the connection marks the end of the body.
TEST(Stream, HttpOneZeroGetsTheLinesAndTheEndOfTheConnection) {
    FakeOllama ollama;
    Server server;
    Connection c;
    c.send("POST /api/query-llm HTTP/1.0\r\nContent-Length: " + std::to_string(streamed_query.size()) +
           "\r\n\r\n" + streamed_query);
    auto r = c.read_reply(10s);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has("transfer-encoding"));
    EXPECT_FALSE(r->has("content-length"));
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(r->body.ends_with(R"({"success":true,"done":true,"doneReason":"stop","promptTokens":4,)"
                                  R"("responseTokens":4,"totalMs":1234})"
                                  "\n"))
        << r->body;
    // A chunk size left in the body would come before the first brace and fail this.
    EXPECT_TRUE(r->body.starts_with("{\"response\":\"echo: \"}\n")) << r->body;
}

}  // namespace
