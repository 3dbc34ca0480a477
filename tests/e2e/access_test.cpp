// Who may use the service: the listeners, the Host check against DNS rebinding and the Origin
// check against web pages.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fake_ollama.hpp"
#include "harness.hpp"

namespace {

using namespace e2e;
using standins::FakeOllama;

std::string with_host(std::string_view host, std::string_view target = "/api/health") {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n";
}

std::string with_origin(std::string_view origin, std::string_view method = "GET",
                        std::string_view target = "/api/health", std::string_view body = {}) {
    return request(method, target, body, "Origin: " + std::string(origin) + "\r\n");
}

void expect_forbidden(const std::optional<Reply>& r, const std::string& message, const std::string& what) {
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->status, 403) << what;
    EXPECT_EQ(r->body, message + "\n") << what;
    EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8") << what;
    EXPECT_EQ(r->header("x-content-type-options"), "nosniff") << what;
    EXPECT_EQ(r->header("access-control-allow-origin"), "*") << what;
    EXPECT_EQ(r->header("access-control-allow-methods"), "GET, POST, OPTIONS") << what;
    EXPECT_EQ(r->header("connection"), "close") << what;
}

TEST(Access, HostMustBeLocalWhileListeningOnLoopback) {
    Server server;
    const std::string allowed[] = {
        "localhost",     "localhost:8765", "LocalHost.", "app.localhost:8765",
        "a.b.localhost", "127.0.0.1:8765", "127.0.0.1",  "[::1]:8765",
        "[::1]",         "10.1.2.3:8765",  "",
    };
    for (const std::string& host : allowed) {
        auto r = exchange(with_host(host));
        ASSERT_TRUE(r) << host;
        EXPECT_EQ(r->status, 200) << host;
    }
    const std::string refused[] = {
        "evil.test", "rebind.test:8765", "localhost.evil.test", "127.0.0.1.evil.test", "notlocalhost",
        "[::1",      "localhost:http",   "localhost:8765:1",
    };
    for (const std::string& host : refused)
        expect_forbidden(exchange(with_host(host)), "Forbidden host", host);
    // The machine's own name.
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    auto own = exchange(with_host(std::string(name) + ":8765"));
    ASSERT_TRUE(own);
    EXPECT_EQ(own->status, 200) << name;
    // HTTP/1.0 may leave Host out.
    auto old = exchange("GET /api/health HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->status, 200);
}

TEST(Access, HostCheckIsOffWhenListeningOnTheNetwork) {
    Server server({.args = {"--listen", "0.0.0.0"}});
    auto r = exchange(with_host("evil.test:8765"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // The Origin check stays.
    expect_forbidden(exchange(with_origin("http://evil.test")), "Forbidden origin", "origin");
}

TEST(Access, OriginMustBeLocalOrAnApp) {
    Server server;
    const std::string allowed[] = {
        "http://localhost",
        "http://localhost:3000",
        "https://LOCALHOST:8443",
        "http://app.localhost",
        "http://127.0.0.1:8765",
        "http://127.9.8.7",
        "https://[::1]:9000",
        "file://",
        "app://local",
        "tauri://localhost",
        "vscode-webview://1abc",
        "vscode-file://vscode-app",
    };
    for (const std::string& origin : allowed) {
        auto r = exchange(with_origin(origin));
        ASSERT_TRUE(r) << origin;
        EXPECT_EQ(r->status, 200) << origin;
        EXPECT_EQ(r->body, "{\"status\":\"ok\",\"version\":\"1.0.0\"}\n") << origin;
    }
    const std::string refused[] = {
        "null",
        "http://evil.test",
        "https://evil.test:8765",
        "http://localhost.evil.test",
        "http://127.0.0.1.evil.test",
        "http://[::2]",
        "ftp://localhost",
        "http://localhost@evil.test",
        "http://2130706433",
        "",
        "localhost",
        "http://evil.test/localhost",
    };
    for (const std::string& origin : refused)
        expect_forbidden(exchange(with_origin(origin)), "Forbidden origin", origin);
}

TEST(Access, RefusedOriginsRunNothingAndAreLoggedOnce) {
    FakeOllama ollama;
    Server server;
    write_file(server.dir() / "page.png", "png");
    const std::string evil = "http://evil.test:8000";
    const std::string requests[] = {
        with_origin(evil, "POST", "/api/extract-text", R"({"imagePath":"page.png"})"),
        with_origin(evil, "POST", "/api/query-llm", R"({"prompt":"p","model":"m"})"),
        with_origin(evil, "POST", "/api/preload-model", R"({"model":"m"})"),
        with_origin(evil, "GET", "/api/ollama-status"),
        with_origin("null", "OPTIONS", "/api/query-llm"),
    };
    for (const std::string& raw : requests) expect_forbidden(exchange(raw), "Forbidden origin", raw);

    // A client waiting for 100 Continue gets the refusal instead, before sending its body.
    Connection c;
    c.send("POST /api/extract-text HTTP/1.1\r\nHost: localhost\r\nOrigin: " + evil +
           "\r\nExpect: 100-continue\r\nContent-Length: 30\r\n\r\n");
    expect_forbidden(c.read_reply(2s), "Forbidden origin", "100-continue");

    std::this_thread::sleep_for(200ms);  // a preload that did start would have reached the service
    EXPECT_EQ(ollama.request_count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(server.state() / "tesseract-argv"));
    EXPECT_FALSE(std::filesystem::exists(server.state() / "ollama-args"));
    const std::string log = server.log_text();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    EXPECT_NE(log.find("refused a request from origin \"http://evil.test:8000\": start with --allow-origin "
                       "'http://evil.test:8000' to allow it\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("origin \"null\""), std::string::npos) << log;
}

TEST(Access, AllowOriginAdmitsExactOriginsNullOrAll) {
    struct Case {
        std::vector<std::string> args;
        std::string origin;
        int status;
    };
    const Case cases[] = {
        {{"--allow-origin", "http://evil.test:8000"}, "http://evil.test:8000", 200},
        {{"--allow-origin", "http://evil.test:8000"}, "http://evil.test:8001", 403},
        {{"--allow-origin", "http://evil.test:8000"}, "null", 403},
        {{"--allow-origin", "null"}, "null", 200},
        {{"--allow-origin=https://a.example", "--allow-origin", "https://b.example"},
         "https://b.example",
         200},
        {{"--allow-origin", "*"}, "null", 200},
        {{"--allow-origin", "*"}, "https://anything.example", 200},
    };
    for (const Case& c : cases) {
        Server server({.args = c.args});
        auto r = exchange(with_origin(c.origin));
        ASSERT_TRUE(r) << c.origin;
        EXPECT_EQ(r->status, c.status) << c.args[0] << " " << c.origin;
    }
}

TEST(Access, ListensOnLoopbackByDefaultAndWhereAsked) {
    {
        Server server;
        EXPECT_TRUE(port_open(8765));
        // No other address of the machine answers: a loopback alias outside 127.0.0.1 stands in
        // for one here.
        EXPECT_FALSE(port_open_at("127.0.0.2", 8765));
    }
    {
        Server server({.args = {"--listen", "127.0.0.2", "--port", "8766"}, .wait_until_serving = false});
        ASSERT_TRUE(wait_port_open_at("127.0.0.2", 8766));
        EXPECT_FALSE(port_open(8765));
        EXPECT_EQ(server.stdout_text(), "Quandrel Velk API server starting on port 8766\n");
    }
}

}  // namespace
