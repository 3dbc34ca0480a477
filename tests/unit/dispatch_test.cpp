// Who answers a request, decided from its head alone.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/dispatch.hpp"
#include "api/handlers.hpp"
#include "api/service.hpp"

namespace {

using api::Decision;
using api::RequestHead;

// Hands request heads made by hand to api::dispatch and checks the Decision, with no socket or I/O
// involved. A decision either names a route, or leaves route null and carries the finished reply;
// its body value says what becomes of the request's body and whether the connection closes.
// decide() covers tests that vary the method, target, version, Host count or Expect, while the
// origin and preflight tests fill a RequestHead themselves. The service comes before the router,
// which is built from it. The last test turns replies into head text with write_head.
struct Fixture {
    api::Service service{Settings{}};
    api::Router router{service};

    // The defaults describe a plain valid request: version 11 is HTTP/1.1 (10 is HTTP/1.0), with
    // one Host field and no Expect. The head has no Origin, so the origin check does not
    // interfere.
    Decision decide(std::string_view method, std::string_view target, unsigned version = 11,
                    std::size_t host_fields = 1, std::string_view expect = {}) const {
        RequestHead head;
        head.method = method;
        head.target = target;
        head.version = version;
        head.host_fields = host_fields;
        // Set even when host_fields is 0 or 2; the count alone then makes the request invalid.
        head.host = "localhost";
        head.expect = expect;
        return api::dispatch(head, router);
    }
};

TEST(Dispatch, RoutesCleanPathsAndSaysWhetherTheBodyIsWanted) {
    const Fixture f;
    struct Case {
        std::string_view method, target, pattern;
        bool read_body;
    };
    // Routes are chosen by path only: OPTIONS on /api/preload-model still finds its route and
    // still has its body read. Paths without a route of their own yield the catch-all, whose
    // pattern is "/".
    const Case cases[] = {
        {"POST", "/api/extract-text", "/api/extract-text", true},
        {"POST", "/api/query-llm?x=1", "/api/query-llm", true},
        {"OPTIONS", "/api/preload-model", "/api/preload-model", true},  // the handler refuses it
        {"GET", "/api/health", "/api/health", false},
        {"POST", "/api/capture-area", "/api/capture-area", false},
        {"GET", "/api/ollama-status", "/api/ollama-status", false},
        {"GET", "/api/health/", "/", false},
        {"GET", "/API/HEALTH", "/", false},
        {"OPTIONS", "/anything", "/", false},
        {"GET", "/api/%68ealth", "/api/health", false},                   // decoded before matching
        {"GET", "http://other.host/api/health?q", "/api/health", false},  // absolute form
        {"GET", "/api/health", "/api/health", false},
    };
    for (const Case& c : cases) {
        const Decision d = f.decide(c.method, c.target);
        // ASSERT, as the next line dereferences the route.
        ASSERT_NE(d.route, nullptr) << c.target;
        EXPECT_EQ(d.route->pattern, c.pattern) << c.target;
        // A route that needs no body has it dropped, which unlike left_close does not by itself
        // mean closing the connection.
        EXPECT_EQ(d.body, c.read_body ? api::Body::read : api::Body::dropped) << c.target;
    }
    // The path handed on has lost its query.
    EXPECT_EQ(f.decide("GET", "/api/health?x").path, "/api/health");
}

TEST(Dispatch, AnswersWithoutAHandler) {
    const Fixture f;
    struct Case {
        std::string_view method, target;
        unsigned version;
        std::size_t host_fields;
        std::string_view expect;
        int status;
        // Two separate expectations: skip_body means exactly left_close, close means that the
        // connection ends. "GET *" without Expect has only the second, so left_close is not the
        // only value that closes.
        bool skip_body, close;
        std::string_view body;
    };
    // The rows also fix the order of the checks: "GET *" with an unknown Expect gets 417, not the
    // 400 it gets without one. In HTTP/1.0 the same kind of Expect is ignored, so "/api/%zz" gets
    // its 400. Of the redirects, GET gets a link as its body and POST gets none.
    const Case cases[] = {
        {"GET", "/api/health", 11, 0, "", 400, true, true, "400 Bad Request"},  // no Host
        {"GET", "/api/health", 11, 2, "", 400, true, true, "400 Bad Request"},  // two Hosts
        {"GET", "/api/%zz", 11, 1, "", 400, true, true, "400 Bad Request"},
        {"GET", "api/health", 11, 1, "", 400, true, true, "400 Bad Request"},
        {"POST", "/api/query-llm", 11, 1, "gzip", 417, true, true, "417 Expectation Failed"},
        {"GET", "*", 11, 1, "x", 417, true, true, "417 Expectation Failed"},
        {"OPTIONS", "*", 11, 1, "", 200, false, false, ""},
        {"GET", "*", 11, 1, "", 400, false, true, ""},
        {"GET", "/api//health", 11, 1, "", 301, false, false,
         "<a href=\"/api/health\">Moved Permanently</a>.\n\n"},
        {"POST", "/api/./health", 11, 1, "", 301, false, false, ""},
        // HTTP/1.0: no Host needed, and Expect means nothing.
        {"GET", "/api/%zz", 10, 0, "gzip", 400, true, true, "400 Bad Request"},
        {"OPTIONS", "*", 10, 0, "gzip", 200, false, false, ""},
    };
    for (const Case& c : cases) {
        const Decision d = f.decide(c.method, c.target, c.version, c.host_fields, c.expect);
        EXPECT_EQ(d.route, nullptr) << c.target;
        EXPECT_EQ(d.reply.status, c.status) << c.target;
        EXPECT_EQ(d.body == api::Body::left_close, c.skip_body) << c.target;
        EXPECT_EQ(api::closes(d.body), c.close) << c.target;
        EXPECT_EQ(d.reply.body, c.body) << c.target;
    }
    // The expectation is compared without regard to case, and a request that carries it still goes
    // to its route.
    EXPECT_EQ(f.decide("GET", "/api/health", 11, 1, "100-CONTINUE").route->pattern, "/api/health");
}

// A browser's request from another site that carries no Origin (an <img>, a <script>, a link) is
// refused: it would run the GET endpoints for any web page. The header alone is not judged where
// an Origin is (the Origin check decides), nor for what a site asks of itself.
TEST(Dispatch, CrossSiteRequestsWithoutAnOriginAreRefused) {
    const Fixture f;
    struct Case {
        // Nothing means the field was not sent.
        std::optional<std::string_view> origin;
        std::string_view sec_fetch_site;
        int status;  // 0: the route
    };
    // Only "cross-site" without an Origin is refused; "same-site", "none" and an absent value
    // pass. With an Origin, that decides alone: localhost is admitted despite "cross-site", while
    // evil.test is refused.
    const Case cases[] = {
        {std::nullopt, "cross-site", 403},
        {std::nullopt, "Cross-Site", 403},
        {std::nullopt, "same-site", 0},
        {std::nullopt, "same-origin", 0},
        {std::nullopt, "none", 0},
        {std::nullopt, "", 0},
        {"http://localhost:3000", "cross-site", 0},
        {"http://evil.test", "cross-site", 403},
    };
    for (const Case& c : cases) {
        RequestHead head;
        head.method = "GET";
        head.target = "/api/capabilities";
        head.host = "127.0.0.1:8765";
        head.origin = c.origin;
        head.sec_fetch_site = c.sec_fetch_site;
        const Decision d = api::dispatch(head, f.router);
        if (c.status == 0) {
            EXPECT_NE(d.route, nullptr) << c.sec_fetch_site;
            continue;
        }
        EXPECT_EQ(d.route, nullptr) << c.sec_fetch_site;
        EXPECT_EQ(d.reply.status, c.status) << c.sec_fetch_site;
        // Both grounds for refusal give the same text, so the reply does not say which check
        // failed.
        EXPECT_EQ(d.reply.body, "Forbidden origin\n") << c.sec_fetch_site;
        EXPECT_TRUE(api::closes(d.body)) << c.sec_fetch_site;
    }
}

TEST(Dispatch, RedirectsKeepTheQueryAndEscapeTheLocation) {
    const Fixture f;
    struct Case {
        std::string_view method, target, location, content_type, body;
    };
    // Location keeps the query as it was sent, while the link in the HTML body has &, < and >
    // escaped: "y=<2>" becomes "y=&lt;2&gt;". Quotes in the path stay percent-encoded, so they
    // can't end the href attribute. HEAD announces the HTML type but has no body; DELETE gets
    // neither.
    const Case cases[] = {
        {"GET", "/a//b?x=1&y=<2>", "/a/b?x=1&y=<2>", "text/html; charset=utf-8",
         "<a href=\"/a/b?x=1&amp;y=&lt;2&gt;\">Moved Permanently</a>.\n\n"},
        {"GET", "/a/../%22q%27%20x", "/%22q%27%20x", "text/html; charset=utf-8",
         "<a href=\"/%22q%27%20x\">Moved Permanently</a>.\n\n"},
        {"HEAD", "/x/.", "/x", "text/html; charset=utf-8", ""},
        {"DELETE", "//x", "/x", "", ""},
    };
    for (const Case& c : cases) {
        const Decision d = f.decide(c.method, c.target);
        ASSERT_EQ(d.reply.status, 301) << c.target;
        // Fresh for each case, so a field the reply lacks compares as empty, which is what the
        // DELETE row expects.
        std::string location, content_type;
        for (const auto& [name, value] : d.reply.headers) {
            if (name == "Location") location = value;
            if (name == "Content-Type") content_type = value;
        }
        EXPECT_EQ(location, c.location) << c.target;
        EXPECT_EQ(content_type, c.content_type) << c.target;
        EXPECT_EQ(d.reply.body, c.body) << c.target;
    }
}

// A browser's preflight (OPTIONS with Access-Control-Request-Method) from an admitted page, or
// with no Origin, gets the go-ahead on every path a route would take; without the field, OPTIONS
// still goes to the route; a foreign page is still refused first.
TEST(Dispatch, PreflightsOfAdmittedPagesAreAnsweredOnEveryRoute) {
    const Fixture f;
    struct Case {
        std::string_view method, target;
        std::optional<std::string_view> origin;
        bool request_method;
        int status;            // 0: the route answers
        std::uint64_t length;  // declared body length
        bool skip_body;
    };
    // The go-ahead needs the exact method OPTIONS, the request-method field and an admitted origin
    // together; rows that lack one go to the route or get the 403. A redirect and "*" are decided
    // before it. The 300 KiB row (300 << 10 is 307,200 bytes) still gets its 204, but the body is
    // left unread and the connection closes.
    const Case cases[] = {
        {"OPTIONS", "/api/query-llm", "http://localhost:5173", true, 204, 0, false},
        {"OPTIONS", "/api/extract-text?x=1", "http://127.0.0.1:3000", true, 204, 0, false},
        {"OPTIONS", "/api/health", std::nullopt, true, 204, 0, false},
        {"OPTIONS", "/api/ollama-status", "app://velk", true, 204, 0, false},
        {"OPTIONS", "/anything", "http://localhost", true, 204, 0, false},  // the catch-all's path
        {"OPTIONS", "/api/query-llm", "http://localhost", true, 204, 300u << 10, true},
        {"OPTIONS", "/api/query-llm", "http://localhost", false, 0, 0, false},  // the route's 405
        {"options", "/api/query-llm", "http://localhost", true, 0, 0, false},   // case-sensitive
        {"POST", "/api/query-llm", "http://localhost", true, 0, 0, false},
        {"OPTIONS", "/api/query-llm", "http://evil.test", true, 403, 0, true},
        {"OPTIONS", "/api//query-llm", "http://localhost", true, 301, 0, false},  // redirects stay
        {"OPTIONS", "*", "http://localhost", true, 200, 0, false},                // and "*" too
    };
    for (const Case& c : cases) {
        RequestHead head;
        head.method = c.method;
        head.target = c.target;
        head.host = "127.0.0.1:8765";
        head.origin = c.origin;
        head.access_control_request_method = c.request_method;
        // Set only when a length is given, so the other rows stand for requests without a
        // Content-Length.
        if (c.length > 0) head.content_length = c.length;
        const Decision d = api::dispatch(head, f.router);
        const std::string name = std::string(c.method) + " " + std::string(c.target);
        if (c.status == 0) {
            ASSERT_NE(d.route, nullptr) << name;
            continue;
        }
        ASSERT_EQ(d.route, nullptr) << name;
        EXPECT_EQ(d.reply.status, c.status) << name;
        EXPECT_EQ(d.body == api::Body::left_close, c.skip_body) << name;
        // No answer given without a route may wait for the request's body.
        EXPECT_NE(d.body, api::Body::read) << name;
        if (c.status != 204) continue;
        // The whole list is compared, so an extra field fails too. The age is in seconds: a
        // browser may reuse the answer for ten minutes.
        EXPECT_EQ(d.reply.headers, (api::Headers{{"Access-Control-Allow-Origin", "*"},
                                                 {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                                                 {"Access-Control-Allow-Headers", "Content-Type"},
                                                 {"Access-Control-Max-Age", "600"}}))
            << name;
        EXPECT_EQ(d.reply.body, "") << name;
        EXPECT_EQ(api::closes(d.body), c.skip_body) << name;
    }
}

TEST(ReplyHead, IsWrittenOnceForEveryKindOfReply) {
    const api::Reply reply = api::stock_reply(431);
    // Reused for each call below. The later starts_with check holds only if write_head replaces
    // the old text instead of appending to it.
    std::string head;
    // The last argument says whether the connection stays open; false puts "Connection: close" in
    // the head.
    api::write_head(head, reply, 11, false);
    EXPECT_TRUE(
        head.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"
                         "Content-Type: text/plain; charset=utf-8\r\nDate: "))
        << head;
    // 35 is the length of the body checked below, which has no newline at its end.
    EXPECT_TRUE(head.ends_with("GMT\r\nContent-Length: 35\r\nConnection: close\r\n\r\n")) << head;
    EXPECT_EQ(reply.body, "431 Request Header Fields Too Large");

    const api::Reply empty;
    // Keeping the connection open must be stated in HTTP/1.0 but is the default in HTTP/1.1, so
    // the next call writes no Connection field.
    api::write_head(head, empty, 10, true);
    EXPECT_TRUE(head.ends_with("Content-Length: 0\r\nConnection: keep-alive\r\n\r\n")) << head;
    api::write_head(head, empty, 11, true);
    EXPECT_TRUE(head.ends_with("GMT\r\nContent-Length: 0\r\n\r\n")) << head;

    // 204 has no body, and says no length.
    api::write_head(head, api::cors_reply(204), 11, true);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 204 No Content\r\n")) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
}

}  // namespace
