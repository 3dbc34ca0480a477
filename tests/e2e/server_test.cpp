// The HTTP front: health, catch-all, path cleaning, framing, limits and start-up.

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include "harness.hpp"

using namespace e2e;

namespace {

const std::string cors =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type\r\n";

// The reply as text, with the Date header's value replaced by "<date>".
std::string masked(const Reply& r) {
    static const std::regex date(
        "\r\nDate: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n");
    return std::regex_replace(r.head, date, "\r\nDate: <date>\r\n") + "\r\n" + r.body;
}

class ServerTest : public ::testing::Test {
protected:
    Server server;
};

TEST_F(ServerTest, HealthAnswersEveryMethodAlike) {
    const std::string expected = "HTTP/1.1 200 OK\r\n" + cors +
                                 "Content-Type: application/json\r\n"
                                 "Date: <date>\r\n"
                                 "Content-Length: 34\r\n"
                                 "\r\n"
                                 "{\"status\":\"ok\",\"version\":\"1.0.0\"}\n";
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
        const std::string& expected;
    };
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
        for (const char* body :
             {"", "[]", "{\"model\":", "\"text\"", "{\"model\":5,\"imagePath\":5,\"prompt\":5}"}) {
            auto r = exchange(request("POST", path, body));
            ASSERT_TRUE(r) << path << " " << body;
            EXPECT_EQ(masked(*r), expected) << path << " " << body;
        }
    }
}

TEST_F(ServerTest, NonCanonicalPathsRedirectWithQueryAndWithoutCors) {
    struct Case {
        const char* target;
        const char* location;
    };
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
    for (const char* target : {"/api/%68ealth", "http://127.0.0.1:8765/api/health"}) {
        auto r = exchange(request("GET", target));
        ASSERT_TRUE(r) << target;
        EXPECT_EQ(r->status, 200) << target;
        EXPECT_EQ(r->body, "{\"status\":\"ok\",\"version\":\"1.0.0\"}\n") << target;
    }
}

TEST_F(ServerTest, AsteriskTarget) {
    auto r = exchange("OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "");
    EXPECT_FALSE(r->has("access-control-allow-origin"));

    Connection c;
    c.send("GET * HTTP/1.1\r\nHost: localhost\r\n\r\n");
    auto refused = c.read_reply();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->body, "");
    EXPECT_TRUE(c.wait_closed());
}

TEST_F(ServerTest, KeepAliveAndPipelinedRequestsAreServedInOrder) {
    Connection c;
    c.send(request("GET", "/api/health") + request("GET", "/nowhere") + request("OPTIONS", "/x"));
    for (int status : {200, 404, 200}) {
        auto r = c.read_reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, status);
    }
    c.send(request("GET", "/api/health"));
    auto again = c.read_reply();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
}

TEST_F(ServerTest, Http10ClosesUnlessKeptAlive) {
    Connection c;
    c.send("GET /api/health HTTP/1.0\r\n\r\n");
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(c.wait_closed());

    Connection k;
    k.send("GET /api/health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto first = k.read_reply();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->header("connection"), "keep-alive");
    k.send("GET /api/health HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(k.read_reply());
}

TEST_F(ServerTest, ChunkedRequestBodiesAreRead) {
    Connection c;
    c.send(
        "POST /api/query-llm HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\n[1,\r\n2\r\n2]\r\n0\r\n\r\n");
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "Invalid JSON\n");
    c.send(request("GET", "/api/health"));
    auto next = c.read_reply();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
}

TEST_F(ServerTest, ExpectContinueGetsAnInterimReplyBeforeTheBody) {
    Connection c;
    std::string body(2 << 20, 'x');
    c.send("POST /api/query-llm HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n");
    auto interim = c.read_reply(2s);  // a client waits one second before sending anyway
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    c.send(body);
    auto r = c.read_reply();
    ASSERT_TRUE(r);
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
        Connection conn;
        conn.send(c.head);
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
    for (int i = 0; i < 20; ++i)
        many_fields += "X-F" + std::to_string(i) + ": " + std::string(60000, 'b') + "\r\n";
    const std::string huge(70 * 1024, 'a');
    struct Case {
        std::string raw;
        int status;
    };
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
        Connection c;
        c.send(raw);
        auto r = c.read_reply();
        ASSERT_TRUE(r) << raw;
        EXPECT_EQ(r->status, 400) << raw;
        EXPECT_TRUE(c.wait_closed()) << raw;
    }
    auto r = exchange(request("GET", "/api/health"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, HeadGetsHeadersOnly) {
    Connection c;
    c.send(request("HEAD", "/api/health"));
    EXPECT_FALSE(c.wait_closed(300ms));  // kept open, and nothing but the head arrives
    const std::string& head = c.pending();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_NE(head.find("\r\nContent-Length: 34\r\n"), std::string::npos) << head;
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
}

TEST(StartUp, PortTakenPrintsBannerLogsOneLineAndExits1) {
    Server first;
    Server second({.cwd = first.dir(), .wait_until_serving = false});
    auto status = second.wait_exit(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(second.stdout_text(), "Quandrel Velk API server starting on port 8765\n");
    std::string log = first.log_text();
    EXPECT_TRUE(std::regex_match(log, std::regex("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} listen tcp "
                                                 "127.0.0.1:8765: bind: address already in use\n")))
        << log;
    // Whoever started it sees why, even with the log in a file.
    EXPECT_EQ(second.stderr_text(),
              "velk-backend: listen tcp 127.0.0.1:8765: bind: address already in use\n");
    auto r = exchange(request("GET", "/api/health"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST(StartUp, WorkingDirectoryOption) {
    TempDir start;
    TempDir target;
    const std::string dir = target.path().string();
    const std::string missing = (target.path() / "missing").string();
    struct Case {
        std::vector<std::string> args;
        bool moves;
        std::string warnings;  // standard error
    };
    const Case cases[] = {
        {{"--working-dir", dir}, true, ""},
        {{"--working-dir=" + dir}, true, ""},
        {{"-v", "--working-dir", dir}, true, "velk-backend: warning: ignoring unknown argument '-v'\n"},
        {{"--working-dir", dir, "extra"}, true, "velk-backend: warning: ignoring unknown argument 'extra'\n"},
        {{"--working-dir", missing, "--working-dir", dir}, true, ""},  // the last one counts
        {{"--working-dir"},
         false,
         "velk-backend: warning: --working-dir needs a directory; staying in the start directory\n"},
        {{"--working-dir", "--port", "8765"},
         false,
         "velk-backend: warning: --working-dir needs a directory; staying in the start directory\n"},
        {{"--working-dir", "--ocr-jobs=2"},
         false,
         "velk-backend: warning: --working-dir needs a directory; staying in the start directory\n"},
        {{"--working-dir", missing},
         false,
         "velk-backend: warning: cannot enter '" + missing + "'; staying in the start directory\n"},
    };
    for (const auto& c : cases) {
        const std::string name = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        std::filesystem::remove_all(start.path() / "logs");
        std::filesystem::remove_all(target.path() / "logs");
        {
            Server first({.args = c.args, .cwd = start.path()});
            EXPECT_EQ(first.stdout_text(), "Quandrel Velk API server starting on port 8765\n") << name;
            EXPECT_EQ(first.stderr_text(), c.warnings) << name;
            // A second instance fails to listen and logs where the first one's log is.
            Server second({.args = c.args, .cwd = start.path(), .wait_until_serving = false});
            EXPECT_EQ(second.wait_exit(5s), 1) << name;
        }
        auto moved_log = target.path() / "logs" / "velk-backend.log";
        auto start_log = start.path() / "logs" / "velk-backend.log";
        EXPECT_EQ(std::filesystem::exists(moved_log), c.moves) << name;
        EXPECT_EQ(std::filesystem::exists(start_log), !c.moves) << name;
    }
}

TEST(StartUp, HelpVersionAndUsageErrorsStartNothing) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_starts, err_starts;
    };
    const Case cases[] = {
        {{"--help"}, 0, "Usage: velk-backend [OPTIONS]\n", ""},
        {{"-h"}, 0, "Usage: velk-backend [OPTIONS]\n", ""},
        {{"--working-dir", "/", "--help"}, 0, "Usage: velk-backend [OPTIONS]\n", ""},
        {{"--version"}, 0, "velk-backend 1.0.0\n", ""},
        {{"--port", "0"}, 2, "", "velk-backend: --port: "},
        {{"--port", "http"}, 2, "", "velk-backend: --port: "},
        {{"--listen", "somewhere"}, 2, "", "velk-backend: --listen: not an IP address: somewhere\n"},
        {{"--listen"}, 2, "", "velk-backend: --listen: "},
        {{"--ocr-memory", "17179869184G"}, 2, "", "velk-backend: --ocr-memory: not a size: 17179869184G\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Server s({.args = c.args, .cwd = dir.path(), .wait_until_serving = false});
        EXPECT_EQ(s.wait_exit(5s), c.status) << c.args[0];
        EXPECT_TRUE(s.stdout_text().starts_with(c.out_starts)) << s.stdout_text();
        EXPECT_TRUE(s.stderr_text().starts_with(c.err_starts)) << s.stderr_text();
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "logs")) << c.args[0];
        EXPECT_FALSE(port_open(8765)) << c.args[0];
    }
}

TEST(StartUp, LogIsAppendedAcrossRuns) {
    TempDir dir;
    for (int run = 0; run < 2; ++run) {
        Server first({.cwd = dir.path()});
        Server second({.cwd = dir.path(), .wait_until_serving = false});
        EXPECT_EQ(second.wait_exit(5s), 1);
    }
    std::string log = read_file(dir.path() / "logs" / "velk-backend.log");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

TEST(StartUp, UnopenableLogFileLeavesTheLogOnStandardError) {
    TempDir dir;
    write_file(dir.path() / "logs", "a file where the directory should be");
    Server first({.cwd = dir.path()});
    EXPECT_EQ(exchange(request("GET", "/api/health"))->status, 200);
    Server second({.cwd = dir.path(), .wait_until_serving = false});
    EXPECT_EQ(second.wait_exit(5s), 1);
    EXPECT_NE(second.stderr_text().find(" listen tcp 127.0.0.1:8765: bind: address already in use\n"),
              std::string::npos);
}

}  // namespace

namespace {

TEST(StartUp, HangupReopensTheLogForARotator) {
    Server server;
    const std::filesystem::path log = server.dir() / "logs" / "velk-backend.log";
    const std::filesystem::path moved = server.dir() / "logs" / "velk-backend.log.1";
    auto preload = [](const std::string& model) {
        exchange(request("POST", "/api/preload-model", R"({"model":")" + model + "\"}"));
    };
    preload("before");
    ASSERT_TRUE(server.wait_log("model before"));
    std::filesystem::rename(log, moved);
    preload("moved");  // written to the moved file: the service still holds it
    ASSERT_TRUE(wait_until([&] { return read_file(moved).find("model moved") != std::string::npos; }, 5s));
    ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(log); }, 5s)) << "no new log file";
    preload("after");
    ASSERT_TRUE(wait_until([&] { return read_file(log).find("model after") != std::string::npos; }, 5s));
    const std::string old_lines = read_file(moved), new_lines = read_file(log);
    EXPECT_EQ(std::count(old_lines.begin(), old_lines.end(), '\n'), 2) << old_lines;
    EXPECT_EQ(std::count(new_lines.begin(), new_lines.end(), '\n'), 1) << new_lines;
    EXPECT_FALSE(server.wait_exit(0ms)) << "SIGHUP ended the service";
}

}  // namespace
