// How the model client reads a streamed reply: lines that arrive together are handed over
// together, not one chunk per read.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "fake_ollama_replies.hpp"
#include "llm/http_client.hpp"
#include "net.hpp"

using namespace std::chrono_literals;

namespace {

using standins::chunk;

// A model service that takes one request and sends its whole streamed answer in a single write:
// the head, `lines` chunks of one line each, and the last chunk.
asio::awaitable<void> answer_at_once(tcp::acceptor& acceptor, int lines) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return;
    std::string request;
    for (std::size_t head_end; (head_end = request.find("\r\n\r\n")) == std::string::npos ||
                               request.size() < head_end + 4 + 2;) {  // the body is "{}"
        char bytes[4096];
        auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(bytes), use_tuple);
        if (read_ec) co_return;
        request.append(bytes, n);
    }
    std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < lines; ++i)
        reply += chunk(R"({"response":"piece )" + std::to_string(i) + R"(","done":false})" + "\n");
    reply += chunk(R"({"response":"","done":true})"
                   "\n") +
             "0\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(reply), use_tuple);
}

// The number of lines in each non-empty read of the reply, or the error.
asio::awaitable<std::vector<std::size_t>> lines_per_read(std::string url) {
    const llm::ExchangeSettings client{5s};
    llm::HttpExchange exchange(client, "POST", url + "/api/generate", std::string("{}"));
    std::vector<std::size_t> reads;
    if (Status sent = co_await exchange.start(); !sent.ok()) {
        ADD_FAILURE() << sent.error().message;
        co_return reads;
    }
    while (!exchange.done()) {
        auto got = co_await exchange.read_some(5s);
        if (!got.ok()) {
            ADD_FAILURE() << got.error().message;
            break;
        }
        if (!got.value().empty()) reads.push_back(std::ranges::count(got.value(), '\n'));
    }
    co_return reads;
}

TEST(StreamReads, LinesThatArriveTogetherAreHandedOverTogether) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    constexpr int lines = 200;
    asio::co_spawn(io, answer_at_once(acceptor, lines), asio::detached);
    const std::string url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    auto reads = asio::co_spawn(io, lines_per_read(url), asio::use_future);
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (reads.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < give_up)
        io.run_one_until(give_up);
    ASSERT_EQ(reads.wait_for(0s), std::future_status::ready) << "no end within 10 s";
    const std::vector<std::size_t> seen = reads.get();
    std::size_t total = 0;
    for (std::size_t n : seen) total += n;
    EXPECT_EQ(total, lines + 1u);
    // Everything came in one write: a read of the head (which takes a first part) and one more
    // read at most, each handing over every whole line it brought.
    EXPECT_LE(seen.size(), 3u) << "lines were handed over in " << seen.size() << " reads";
}

}  // namespace
