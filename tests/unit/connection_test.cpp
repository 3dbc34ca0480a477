// The HTTP front in process: the connection loop with the real routes, spoken to over a socket
// pair: health, catch-all, path cleaning, framing and header limits.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "api/connection.hpp"
#include "api/handlers.hpp"
#include "api/service.hpp"
#include "http_client.hpp"
#include "net.hpp"

namespace {

using e2e::Connection;
using e2e::Reply;
using e2e::request;
using namespace std::chrono_literals;

// The CORS fields exactly as a handler's reply carries them, order included, because the tests
// compare whole reply heads as text. Each line ends in CRLF, so the block can be spliced between
// the status line and the fields that follow. Redirects and the asterisk reply are checked for the
// absence of these fields.
const std::string cors =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type\r\n";

// The reply as text, with the Date header's value replaced by "<date>".
std::string masked(const Reply& r) {
    // Built once and reused, since compiling a regex for each reply is slow. The pattern demands
    // the full HTTP date form, so a malformed Date stays unmasked and makes the comparison fail:
    // masking also checks the format.
    static const std::regex date(
        "\r\nDate: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n");
    // The head ends with the CRLF of its last field, so the blank line before the body is put back
    // here to match the expected texts.
    return std::regex_replace(r.head, date, "\r\nDate: <date>\r\n") + "\r\n" + r.body;
}

// The connection loop with the real routes and handlers, on the test's own I/O thread; clients
// reach it over socket pairs (no port, no process).
class ServerTest : public ::testing::Test {
protected:
    // The thread starts in the constructor body, once all members exist, because the loop uses
    // them. The work guard keeps run() from returning while no connection has been posted yet.
    ServerTest() : router{service} {
        thread_ = std::thread([this] { io_.run(); });
    }
    // Waits up to five seconds for running_ to reach zero, so that connections end by themselves
    // before the loop is stopped under them.
    ~ServerTest() override {
        // Every client has closed: each connection ends when it sees that.
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (running_ > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        // EXPECT rather than ASSERT: the shutdown below has to run even when a connection hangs.
        EXPECT_EQ(running_, 0) << "a connection was still served after its client closed";
        // The thread must be joined before the members are destroyed: the loop uses them, and
        // destroying a joinable std::thread ends the program. stop() makes run() return even if a
        // connection is still waiting.
        work_.reset();
        io_.stop();
        thread_.join();
    }

    // A client connection to the loop.
    Connection connect() {
        int ends[2];
        // A connected pair stands in for listen, connect and accept: ends[0] becomes the server's
        // side, ends[1] the client's.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            throw std::runtime_error("socketpair");
        // Counted before the post, not inside it; otherwise the destructor could see zero while a
        // connection is still queued and stop the loop too early.
        ++running_;
        // The server's socket is created on the I/O thread, which alone runs io_. connect() may
        // return before that has happened; what the client sends meanwhile waits in the socket
        // buffer.
        asio::post(io_, [this, server_end = ends[0]] {
            tcp::socket socket(io_);
            // The descriptor is a Unix socket, but serve_connection is handed a tcp::socket.
            // assign() adopts the open descriptor and records the protocol it is told, so reads
            // and writes work as on TCP. From here the socket object owns the descriptor.
            socket.assign(tcp::v4(), server_end);
            asio::co_spawn(io_, api::serve_connection(std::move(socket), router, open_),
                           [this](const std::exception_ptr& e) {
                               // Rethrown out of io_.run() on a thread that catches nothing, so an
                               // exception escaping a connection ends the whole test program
                               // instead of passing unnoticed.
                               if (e) std::rethrow_exception(e);
                               --running_;
                           });
        });
        return Connection(Connection::Adopt{ends[1]});
    }

    // One request on a connection of its own. The connection is a local, gone on return, so tests
    // that check closing or send a second request call connect() themselves. Callers must check
    // the result before using it.
    std::optional<Reply> exchange(std::string_view raw, std::chrono::milliseconds timeout = 10s) {
        Connection c = connect();
        c.send(raw);
        return c.read_reply(timeout);
    }

private:
    // The 1 tells Asio that a single thread will run this context.
    asio::io_context io_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);

protected:
    // (Socket pairs have no user to look up: every user is served.)
    api::Service service{[] {
        Settings settings;
        settings.server.allow_other_users = true;
        return settings;
    }()};
    // Declared after service, which it is built from: members are initialised in order of
    // declaration, whatever the constructor's list says.
    const api::Router router;

private:
    // Shared by all the connections of one test and passed to each serve_connection call.
    api::OpenConnections open_{io_.get_executor(), {}};
    // Atomic because the test's thread raises it in connect() and the I/O thread lowers it when a
    // connection ends.
    std::atomic<int> running_{0};
    std::thread thread_;
};

TEST_F(ServerTest, HealthAnswersEveryMethodAlike) {
    // Compared as a whole, so an added, missing or reordered field fails. Length 34 is the 33
    // characters of JSON and the newline.
    const std::string expected = "HTTP/1.1 200 OK\r\n" + cors +
                                 "Content-Type: application/json\r\n"
                                 "Date: <date>\r\n"
                                 "Content-Length: 34\r\n"
                                 "\r\n"
                                 "{\"status\":\"ok\",\"version\":\"1.0.0\"}\n";
    // The lower-case "get" shows that this route does not look at the method at all. HEAD is left
    // to HeadGetsHeadersOnly, as its reply has no body.
    for (const char* method : {"GET", "POST", "DELETE", "OPTIONS", "PUT", "get"}) {
        auto r = exchange(request(method, "/api/health"));
        ASSERT_TRUE(r) << method;
        EXPECT_EQ(masked(*r), expected) << method;
    }
    auto r = exchange(request("GET", "/api/health?verbose=1&x"));
    ASSERT_TRUE(r);
    EXPECT_EQ(masked(*r), expected);
}

TEST_F(ServerTest, CatchAllAnswersPreflightAndRefusesTheRest) {
    // An accepted OPTIONS has no Content-Type, and says its zero length outright so that the
    // client knows the reply is over.
    const std::string options = "HTTP/1.1 200 OK\r\n" + cors + "Date: <date>\r\nContent-Length: 0\r\n\r\n";
    const std::string not_found = "HTTP/1.1 404 Not Found\r\n" + cors +
                                  "Content-Type: text/plain; charset=utf-8\r\n"
                                  "X-Content-Type-Options: nosniff\r\n"
                                  "Date: <date>\r\n"
                                  "Content-Length: 19\r\n"
                                  "\r\n"
                                  "404 page not found\n";
    struct Case {
        const char* method;
        const char* target;
        // A reference to one of the two strings above, which outlive the table.
        const std::string& expected;
    };
    // Paths match exactly: a trailing slash, other letter case or a further segment all miss the
    // health route and land in the catch-all. Methods are case-sensitive there too, so "options"
    // gets the 404.
    const Case cases[] = {
        {"OPTIONS", "/", options},
        {"OPTIONS", "/nowhere", options},
        {"OPTIONS", "/api/health/", options},
        {"OPTIONS", "/API/HEALTH", options},
        {"OPTIONS", "/api/health/x", options},
        {"GET", "/", not_found},
        {"POST", "/nowhere", not_found},
        {"GET", "/api/health/", not_found},
        {"GET", "/API/HEALTH", not_found},
        {"GET", "/api/health/x", not_found},
        {"options", "/nowhere", not_found},
    };
    for (const auto& c : cases) {
        auto r = exchange(request(c.method, c.target));
        ASSERT_TRUE(r) << c.method << " " << c.target;
        EXPECT_EQ(masked(*r), c.expected) << c.method << " " << c.target;
    }
}

// OPTIONS is refused as well: these requests carry no Access-Control-Request-Method, so they are
// not preflights and reach the route. The CORS fields let a web page read the refusal.
TEST_F(ServerTest, PostOnlyEndpointsRefuseOtherMethodsWithCors) {
    const std::string expected = "HTTP/1.1 405 Method Not Allowed\r\n" + cors +
                                 "Content-Type: text/plain; charset=utf-8\r\n"
                                 "X-Content-Type-Options: nosniff\r\n"
                                 "Date: <date>\r\n"
                                 "Content-Length: 19\r\n"
                                 "\r\n"
                                 "Method not allowed\n";
    for (const char* path : {"/api/capture-area", "/api/capture-and-ocr", "/api/extract-text",
                             "/api/query-llm", "/api/preload-model"}) {
        for (const char* method : {"GET", "OPTIONS", "post", "PUT"}) {
            auto r = exchange(request(method, path));
            ASSERT_TRUE(r) << method << " " << path;
            EXPECT_EQ(masked(*r), expected) << method << " " << path;
        }
    }
}

TEST_F(ServerTest, BodyReadingEndpointsRefuseUndecodableBodies) {
    const std::string expected = "HTTP/1.1 400 Bad Request\r\n" + cors +
                                 "Content-Type: text/plain; charset=utf-8\r\n"
                                 "X-Content-Type-Options: nosniff\r\n"
                                 "Date: <date>\r\n"
                                 "Content-Length: 13\r\n"
                                 "\r\n"
                                 "Invalid JSON\n";
    for (const char* path : {"/api/extract-text", "/api/query-llm", "/api/preload-model"}) {
        // Broken JSON, valid JSON that is no object, and fields of the wrong type all get the same
        // answer. The last body gives three fields a number, so one text serves all three paths.
        for (const char* body :
             {"", "[]", "{\"model\":", "\"text\"", "{\"model\":5,\"imagePath\":5,\"prompt\":5}"}) {
            auto r = exchange(request("POST", path, body));
            ASSERT_TRUE(r) << path << " " << body;
            EXPECT_EQ(masked(*r), expected) << path << " " << body;
        }
    }
}

// Cleaning comes before routing, so the method makes no difference: even OPTIONS, which the
// catch-all would accept, is redirected.
TEST_F(ServerTest, NonCanonicalPathsRedirectWithQueryAndWithoutCors) {
    struct Case {
        const char* target;
        const char* location;
    };
    // A trailing slash survives cleaning ("/a/b/../" gives "/a/") but a trailing dot takes its
    // slash along ("/api/health/." gives "/api/health"). Climbing above the root stays at "/", and
    // an absolute target without a path counts as one that needs "/".
    const Case cases[] = {
        {"/api//health", "/api/health"},
        {"/api/./health", "/api/health"},
        {"/api/x/../health", "/api/health"},
        {"//api/health?a=1&b", "/api/health?a=1&b"},
        {"/api/health/.", "/api/health"},
        {"/a/b/../", "/a/"},
        {"/..", "/"},
        {"http://example.com", "/"},
    };
    for (const auto& c : cases) {
        for (const char* method : {"GET", "POST", "OPTIONS"}) {
            auto r = exchange(request(method, c.target));
            ASSERT_TRUE(r) << c.target;
            EXPECT_EQ(r->status, 301) << c.target;
            EXPECT_EQ(r->header("location"), c.location) << c.target;
            EXPECT_FALSE(r->has("access-control-allow-origin")) << c.target;
        }
    }
}

TEST_F(ServerTest, PercentEscapesAndAbsoluteTargetsReachTheirRoute) {
    // %68 is "h", so escapes are decoded before the route is looked up; of an absolute target only
    // the part after the authority is matched.
    for (const char* target : {"/api/%68ealth", "http://127.0.0.1:8765/api/health"}) {
        auto r = exchange(request("GET", target));
        ASSERT_TRUE(r) << target;
        EXPECT_EQ(r->status, 200) << target;
        EXPECT_EQ(r->body, "{\"status\":\"ok\",\"version\":\"1.0.0\"}\n") << target;
    }
}

TEST_F(ServerTest, AsteriskTarget) {
    // "*" names the server rather than a path, so no handler is involved and no CORS fields
    // appear.
    auto r = exchange("OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "");
    EXPECT_FALSE(r->has("access-control-allow-origin"));

    // Opened by hand because the closing of the connection is checked after the reply.
    Connection c = connect();
    c.send("GET * HTTP/1.1\r\nHost: localhost\r\n\r\n");
    auto refused = c.read_reply();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->body, "");
    EXPECT_TRUE(c.wait_closed());
}

TEST_F(ServerTest, KeepAliveAndPipelinedRequestsAreServedInOrder) {
    Connection c = connect();
    // Sent in one piece, so later requests are already waiting while the first is served. The
    // differing statuses show the order: 200, 404, 200.
    c.send(request("GET", "/api/health") + request("GET", "/nowhere") + request("OPTIONS", "/x"));
    for (int status : {200, 404, 200}) {
        auto r = c.read_reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, status);
    }
    // A further request after the batch shows that the connection was kept open and nothing was
    // left over in its input.
    c.send(request("GET", "/api/health"));
    auto again = c.read_reply();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
}

TEST_F(ServerTest, Http10ClosesUnlessKeptAlive) {
    Connection c = connect();
    // HTTP/1.0 needs no Host field, and closing after the reply is its default.
    c.send("GET /api/health HTTP/1.0\r\n\r\n");
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(c.wait_closed());

    Connection k = connect();
    k.send("GET /api/health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto first = k.read_reply();
    ASSERT_TRUE(first);
    // An HTTP/1.0 client takes the connection as closing unless the reply says otherwise, so the
    // field must be there; the second request then shows that the promise is kept.
    EXPECT_EQ(first->header("connection"), "keep-alive");
    k.send("GET /api/health HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(k.read_reply());
}

TEST_F(ServerTest, ChunkedRequestBodiesAreRead) {
    Connection c = connect();
    // The chunks of 3 and 2 bytes join to "[1,2]", which is valid JSON but not an object, hence
    // the 400.
    c.send(
        "POST /api/query-llm HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\n[1,\r\n2\r\n2]\r\n0\r\n\r\n");
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "Invalid JSON\n");
    // Works only if the body was read up to and including its last, empty chunk; leftover bytes
    // would be taken for the start of this request.
    c.send(request("GET", "/api/health"));
    auto next = c.read_reply();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
}

TEST_F(ServerTest, ExpectContinueGetsAnInterimReplyBeforeTheBody) {
    Connection c = connect();
    // 2 MiB, announced in the head but held back until the interim reply has come.
    std::string body(2 << 20, 'x');
    c.send("POST /api/query-llm HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n");
    auto interim = c.read_reply(2s);  // a client waits one second before sending anyway
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    c.send(body);
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    // The text of x's is not JSON; the status shows that the body was taken and judged after the
    // 100.
    EXPECT_EQ(r->status, 400);
}

TEST_F(ServerTest, ExpectationsTheServerCannotMeetCloseTheConnection) {
    // An unknown expectation is refused before the body; a route that reads no body answers a
    // client waiting for 100 Continue at once, without the go-ahead, and closes: its body never
    // comes as a request of its own.
    struct Case {
        std::string head;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"POST /api/query-llm HTTP/1.1\r\nHost: localhost\r\nExpect: gzip\r\nContent-Length: 20\r\n\r\n", 417,
         "417 Expectation Failed"},
        {"POST /api/capture-area HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: "
         "20\r\n\r\n",
         200,
         R"({"success":false,"error":"Area capture not supported on this platform yet"})"
         "\n"},
        {"GET /api/health HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 20\r\n\r\n",
         200,
         R"({"status":"ok","version":"1.0.0"})"
         "\n"},
    };
    for (const Case& c : cases) {
        Connection conn = connect();
        conn.send(c.head);
        // The 20 announced bytes are never sent, so a server that waited for them would miss this
        // two-second limit.
        auto r = conn.read_reply(2s);
        ASSERT_TRUE(r) << c.head;
        EXPECT_EQ(r->status, c.status) << c.head;
        EXPECT_EQ(r->body, c.body) << c.head;
        EXPECT_EQ(r->header("connection"), "close") << c.head;
        EXPECT_TRUE(conn.wait_closed(2s)) << c.head;
    }
}

TEST_F(ServerTest, HeaderLimits) {
    // Headers beyond 1 MiB in all are refused, and so is a field the server reads (Host,
    // Content-Length, Transfer-Encoding, Expect, Connection) longer than it can keep; a long field
    // it never reads is passed over.
    std::string many_fields;
    // 20 fields of 60,000 bytes make 1,200,000, past the 1 MiB total (1,048,576), while a single
    // field of that size is accepted, as the X-Fine case shows. So it is the sum that is refused.
    for (int i = 0; i < 20; ++i)
        many_fields += "X-F" + std::to_string(i) + ": " + std::string(60000, 'b') + "\r\n";
    const std::string huge(70 * 1024, 'a');
    struct Case {
        std::string raw;
        int status;
    };
    // The same 70 KiB value is refused in Host, Expect and Connection but passes in X-Big. The
    // Cookie of 900 KiB is far longer, yet still below the total.
    const Case cases[] = {
        {request("GET", "/api/health", {}, many_fields), 431},
        {"GET /api/health HTTP/1.1\r\nHost: " + huge + "\r\n\r\n", 431},
        {request("GET", "/api/health", {}, "Expect: " + huge + "\r\n"), 431},
        {request("GET", "/api/health", {}, "Connection: " + huge + "\r\n"), 431},
        {request("GET", "/api/health", {}, "X-Big: " + huge + "\r\n"), 200},
        {request("GET", "/api/health", {}, "Cookie: " + std::string(900 * 1024, 'c') + "\r\n"), 200},
        {request("GET", "/api/health", {}, "X-Fine: " + std::string(60000, 'c') + "\r\n"), 200},
        {request("GET", "/api/health?" + std::string(100000, 'q')), 200},
    };
    for (const Case& c : cases) {
        auto r = exchange(c.raw);
        // Only the start of the request is printed, as some are around a megabyte long.
        ASSERT_TRUE(r) << c.raw.substr(0, 40);
        EXPECT_EQ(r->status, c.status) << c.raw.substr(0, 40);
    }
}

TEST_F(ServerTest, MalformedRequestsGet400AndOthersAreStillServed) {
    for (const char* raw :
         {"GARBAGE\r\n\r\n", "GET /api/health HTTP/9.9\r\n\r\n",
          "GET /api/health HTTP/1.1\r\n\r\n",  // no Host
          "GET api/health HTTP/1.1\r\nHost: localhost\r\n\r\n",
          "GET /api/%zz HTTP/1.1\r\nHost: localhost\r\n\r\n",
          "POST /api/query-llm HTTP/1.1\r\nHost: localhost\r\nContent-Length: abc\r\n\r\n"}) {
        // A new connection for each, because the server closes after such an error: it can't tell
        // where the next request would begin.
        Connection c = connect();
        c.send(raw);
        auto r = c.read_reply();
        ASSERT_TRUE(r) << raw;
        EXPECT_EQ(r->status, 400) << raw;
        EXPECT_TRUE(c.wait_closed()) << raw;
    }
    // One client's bad input must not affect the next connection.
    auto r = exchange(request("GET", "/api/health"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, HeadGetsHeadersOnly) {
    Connection c = connect();
    c.send(request("HEAD", "/api/health"));
    // The reply announces a body that never comes, so the raw bytes are examined instead of a
    // parsed reply. The wait gives a wrongly sent body time to arrive.
    EXPECT_FALSE(c.wait_closed(300ms));  // kept open, and nothing but the head arrives
    const std::string& head = c.pending();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    // The length is that of the body a GET would get.
    EXPECT_NE(head.find("\r\nContent-Length: 34\r\n"), std::string::npos) << head;
    // Ending in the blank line proves that no body byte followed.
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
}

}  // namespace
