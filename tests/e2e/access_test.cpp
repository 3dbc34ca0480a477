// Who may use the service: the listeners, the Host check against DNS rebinding and the Origin
// check against web pages.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fake_ollama.hpp"
#include "harness.hpp"
#include "reliability_support.hpp"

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

// What `curl` run as `user` (through runuser) gets for METHOD PATH: the status, then the body.
std::string curl_as(const std::string& user, const std::string& method, const std::string& path,
                    const std::string& options = "", const std::string& host = "127.0.0.1") {
    const std::string command = "runuser -u " + user + " -- curl -s --max-time 5 " + options + " -X " +
                                method + " -w ' %{http_code}' -d '{}' http://" + host + ":8765" + path +
                                " 2>&1";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}

// Another local account's programs are refused whatever they ask (they would act as the user who
// runs the service: read the user's private images, learn which files exist); the user's own and
// root's are served, and --allow-other-users serves all.
TEST(Access, OnlyTheUsersOwnProgramsAndRootAreServed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    if (!std::filesystem::exists("/usr/bin/curl") || !std::filesystem::exists("/usr/sbin/runuser"))
        GTEST_SKIP() << "needs curl and runuser";
    const char* const endpoints[][2] = {
        {"GET", "/api/health"},        {"GET", "/api/capabilities"},     {"GET", "/api/ollama-status"},
        {"POST", "/api/extract-text"}, {"POST", "/api/query-llm"},       {"POST", "/api/preload-model"},
        {"POST", "/api/capture-area"}, {"POST", "/api/capture-and-ocr"}, {"GET", "/nowhere"},
    };
    if (under_wine()) {
        // Wine's connection table names no owning process: the service says that it cannot tell
        // users apart, and serves them all.
        Server server({.user_check_under_wine = true});
        EXPECT_TRUE(curl_as("nobody", "GET", "/api/health").ends_with(" 200"));
        const std::string line = "cannot tell other users' clients apart (";
        EXPECT_NE(server.log_text().find(line), std::string::npos) << server.log_text();
        EXPECT_NE(server.stderr_text().find("velk-backend: warning: " + line), std::string::npos);
        return;
    }
    {
        Server server;  // runs as root here: root's own programs are the user's
        for (const auto& [method, path] : endpoints)
            EXPECT_EQ(curl_as("nobody", method, path), "Forbidden user\n 403") << method << " " << path;
        EXPECT_TRUE(curl_as("root", "GET", "/api/health").ends_with(" 200"));
        auto own = exchange(request("GET", "/api/health"));
        ASSERT_TRUE(own);
        EXPECT_EQ(own->status, 200);
        // One line for the user, however often it tried.
        const std::string log = server.log_text();
        const std::string line = "http: refused a client of another user (65534)";
        EXPECT_NE(log.find(line), std::string::npos) << log;
        EXPECT_EQ(log.find(line), log.rfind(line)) << log;
    }
    Server server({.args = {"--allow-other-users"}});
    EXPECT_TRUE(curl_as("nobody", "GET", "/api/health").ends_with(" 200"));
}

// A client socket of another user, made here: a socket belongs to the file-system user of the
// thread that makes it (root may take another for a moment), which is what the service looks up.
int socket_of_user(int family, uid_t user) {
    const auto own = static_cast<uid_t>(::setfsuid(user));
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setfsuid(own);
    return fd;
}

int connect_as(uid_t user) {
    const int fd = socket_of_user(AF_INET, user);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(8765);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

constexpr uid_t nobody = 65534;

// A barrier for "no preload arrived": sends a preload of the user's own and waits until the
// model service has answered it (the service logs that), then expects it to be the one request
// the service got. Any preload started before it would have reached the service first.
void expect_only_own_preload(const Server& server, const FakeOllama& ollama, const std::string& what) {
    auto own = exchange(request("POST", "/api/preload-model", R"({"model":"the-users-own"})"));
    ASSERT_TRUE(own);
    ASSERT_EQ(own->status, 200);
    ASSERT_TRUE(server.wait_log("Successfully sent preload request for model the-users-own\n", 10s))
        << server.log_text();
    const auto arrived = ollama.requests();
    ASSERT_FALSE(arrived.empty());
    EXPECT_EQ(arrived.size(), 1u) << what;
    EXPECT_NE(arrived.front().body.find(R"("model":"the-users-own")"), std::string::npos)
        << what << ": " << arrived.front().body;
}

// Whether the peer has closed (or reset) the connection on `fd`.
bool closed_by_peer(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The ways another user's client could pass for nobody's in particular: a socket bound to the
// loopback device (which the socket lookup by address alone does not find), on IPv4 and IPv6, and
// a client that sends a whole request and resets its connection before it is looked up. Each gets
// the refusal or nothing at all; nothing it asked for is done.
TEST(Access, ClientsOfOtherUsersAreRefusedHoweverTheyConnect) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    if (under_wine()) GTEST_SKIP() << "Wine cannot tell users apart";
    if (!std::filesystem::exists("/usr/bin/curl") || !std::filesystem::exists("/usr/sbin/runuser"))
        GTEST_SKIP() << "needs curl and runuser";
    FakeOllama ollama;
    Server server;
    for (const char* host : {"127.0.0.1", "[::1]"}) {
        const std::string got = curl_as("nobody", "POST", "/api/preload-model", "--interface lo", host);
        EXPECT_TRUE(got == "Forbidden user\n 403" || got.ends_with(" 000")) << host << ": " << got;
    }
    // The preload request, whole, then a reset: the request waits in the service's receive buffer.
    const std::string preload =
        request("POST", "/api/preload-model", R"({"model":"chosen-by-another-user"})");
    for (int i = 0; i < 300; ++i) {
        const int fd = connect_as(nobody);
        ASSERT_GE(fd, 0) << i;
        ASSERT_EQ(::send(fd, preload.data(), preload.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(preload.size()));
        reset_on_close(fd);
        ::close(fd);
    }
    auto health = exchange(request("GET", "/api/health"));
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    // The user's own preload, once it has reached the model service: one of another user's that
    // had started would have reached it first (its connection was taken earlier).
    expect_only_own_preload(server, ollama, "a request of another user was served");
}

// Another user's unfinished heads are refused before they are read: 2,000 connections that each
// send 1 MiB of a head that never ends hold nothing of the service's memory, and health answers
// throughout.
TEST(Access, AnotherUsersUnfinishedHeadsAreNotHeld) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    if (under_wine()) GTEST_SKIP() << "Wine cannot tell users apart";
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    if (own.rlim_max < 2400) GTEST_SKIP() << "the test process cannot open 2,400 descriptors";
    own.rlim_cur = own.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &own);
    Server server({.args = {"--max-memory", "64M"}});
    const std::size_t resident_before = resident_kib(server.pid());
    const std::string head =
        "GET /api/health HTTP/1.1\r\nHost: localhost\r\nX-Long: " + std::string(1u << 20, 'a');
    HealthWatch watch(50ms);
    std::vector<int> held;
    for (int i = 0; i < 2000; ++i) {
        const int fd = connect_as(nobody);
        if (fd < 0) continue;
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        held.push_back(fd);
    }
    // Every one of them is turned away: the service closes it (unread) while the test holds it.
    EXPECT_TRUE(wait_until([&] { return std::all_of(held.begin(), held.end(), closed_by_peer); }, 20s))
        << std::count_if(held.begin(), held.end(), closed_by_peer) << " of " << held.size() << " closed";
    const std::size_t resident_during = resident_kib(server.pid());
    watch.stop();
    for (const int fd : held) ::close(fd);
    expect_prompt_health(watch);
#ifndef VELK_SANITIZED  // AddressSanitizer keeps freed memory in quarantine: the plain build checks
    EXPECT_LT(resident_during, resident_before + 64 * 1024) << "KiB";
#endif
    (void)resident_before;
    (void)resident_during;
    auto health = exchange(request("GET", "/api/health"));
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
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

// Listening on the network keeps the Host check (DNS rebinding works from any page whatever the
// service listens on) and says so once; --allow-host admits the names the network uses.
TEST(Access, HostCheckHoldsWhenListeningOnTheNetwork) {
    {
        Server server({.args = {"--listen", "0.0.0.0"}});
        expect_forbidden(exchange(with_host("evil.test:8765")), "Forbidden host", "host");
        auto r = exchange(with_host("127.0.0.1:8765"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        const std::string warning = "listening on 0.0.0.0:8765: reachable from other hosts";
        EXPECT_NE(server.stderr_text().find("velk-backend: warning: " + warning + "\n"), std::string::npos)
            << server.stderr_text();
        EXPECT_NE(server.log_text().find(warning), std::string::npos) << server.log_text();
    }
    Server server(
        {.args = {"--listen", "0.0.0.0", "--allow-host", "desk.example", "--allow-host", "velk.lan"}});
    for (const char* host : {"desk.example:8765", "VELK.LAN", "velk.lan."}) {
        auto r = exchange(with_host(host));
        ASSERT_TRUE(r) << host;
        EXPECT_EQ(r->status, 200) << host;
    }
    expect_forbidden(exchange(with_host("evil.test")), "Forbidden host", "host");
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
    write_file(server.dir() / "page.png", test_image());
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

    // A refused extraction or query would have run before its reply; a refused preload's work
    // goes on after it, and would reach the model service ahead of an allowed one sent now.
    expect_only_own_preload(server, ollama, "a refused preload was sent");
    EXPECT_FALSE(std::filesystem::exists(server.state() / "tesseract-argv"));
    EXPECT_FALSE(std::filesystem::exists(server.state() / "ollama-args"));
    const std::string log = server.log_text();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;  // with the allowed preload's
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
