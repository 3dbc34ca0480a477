#include "api/request_parser.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <string>
#include <string_view>

namespace {

// Gives the parser what it takes of `pending` (it may take it in several steps) and leaves the
// rest there, as the connection's buffer would; an error other than wanting more stays in `ec`.
void put(api::RequestParser& parser, std::string& pending, boost::beast::error_code& ec) {
    std::size_t used = 0;
    for (std::size_t n = 1; n > 0 && used < pending.size() && !ec;) {
        n = parser.put(boost::asio::buffer(pending.data() + used, pending.size() - used), ec);
        used += n;
    }
    if (ec == boost::beast::http::error::need_more) ec = {};
    pending.erase(0, used);
}

// Feeds a request to the server's parser: the head, then the body in pieces of `piece` bytes.
// Returns the body as kept, with the capacity it ended in; `first_capacity` is what the body held
// after its first piece.
struct Fed {
    std::string body;
    std::size_t capacity = 0;
    std::size_t first_capacity = 0;
};

Fed feed(const std::string& head, const std::string& body, std::size_t piece) {
    api::RequestParser parser;
    boost::beast::error_code ec;
    std::string pending = head;
    put(parser, pending, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(parser.is_header_done());
    parser.get().body().keep = true;
    Fed fed;
    for (std::size_t at = 0; at < body.size() && !ec; at += piece) {
        const std::string_view part = std::string_view(body).substr(at, piece);
        pending.append(part);
        put(parser, pending, ec);
        if (at == 0) fed.first_capacity = parser.get().body().data.capacity();
    }
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(parser.is_done());
    fed.capacity = parser.get().body().data.capacity();
    fed.body = std::move(parser.get().body().data);
    return fed;
}

// A body takes memory as it comes (never its declared length ahead), and one with a declared
// length ends in a block of exactly that length: a larger one cost a large body a fresh mapping,
// and its page faults, on every request.
TEST(RequestBody, GrowsAsItComesToExactlyItsDeclaredLength) {
    const struct {
        std::size_t length;
        std::size_t piece;
    } cases[] = {
        {1'000'000, 64 * 1024}, {1'000'000, 1000}, {3'000'001, 64 * 1024}, {100, 7}, {70'000, 65'536}};
    for (const auto& c : cases) {
        std::string body(c.length, 'b');
        for (std::size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>('a' + i % 26);
        const std::string head =
            "POST /api/query-llm HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(c.length) +
            "\r\n\r\n";
        const Fed fed = feed(head, body, c.piece);
        EXPECT_EQ(fed.body, body);
        EXPECT_EQ(fed.capacity, c.length) << c.length << " in pieces of " << c.piece;
        EXPECT_LE(fed.first_capacity, std::max<std::size_t>(2 * c.piece, 30)) << "reserved ahead";
    }
}

TEST(RequestBody, AChunkedBodyGrowsToAtMostTwiceWhatCame) {
    const std::string body(300'000, 'c');
    api::RequestParser parser;
    boost::beast::error_code ec;
    std::string pending = "POST /api/query-llm HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    put(parser, pending, ec);
    ASSERT_FALSE(ec) << ec.message();
    parser.get().body().keep = true;
    for (std::size_t at = 0; at < body.size(); at += 50'000) {
        pending += "c350\r\n" + body.substr(at, 50'000) + "\r\n";  // 0xc350 = 50,000
        put(parser, pending, ec);
        ASSERT_FALSE(ec) << ec.message();
        const std::string& kept = parser.get().body().data;
        EXPECT_EQ(kept.size(), at + 50'000);
        EXPECT_LE(kept.capacity(), 2 * kept.size());
    }
    pending += "0\r\n\r\n";
    put(parser, pending, ec);
    EXPECT_TRUE(parser.is_done());
    EXPECT_EQ(parser.get().body().data, body);
}

}  // namespace
