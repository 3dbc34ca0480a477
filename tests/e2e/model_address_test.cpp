// Where the model service is asked: --ollama-url, OLLAMA_HOST as the service reads it, or the
// default; the status, query and capabilities endpoints all use it, and a launch happens only
// for an address of this machine.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "fake_ollama.hpp"
#include "harness.hpp"

using namespace e2e;
using standins::FakeOllama;

namespace {

const std::string answered_p = "{\"success\":true,\"response\":\"echo: p\\n\\nText to analyze:\\n\"}\n";

std::string body_of(std::string_view raw) {
    auto r = e2e::exchange(raw, 30s);
    return r ? r->body : "<no reply>";
}

std::string ollama_url_in_capabilities() {
    const auto reply = boost::json::parse(body_of(request("GET", "/api/capabilities")));
    const auto* url = reply.at("ollama").as_object().if_contains("url");
    return url ? std::string(url->as_string()) : "<no url>";
}

TEST(ModelAddress, FromTheFlagTheVariableOrTheDefault) {
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::uint16_t port;   // where the stand-in service listens
        std::string url;      // what /api/capabilities reports
        std::string warning;  // on standard error, if any
    } cases[] = {
        {{}, {}, 11434, "http://127.0.0.1:11434", ""},
        {{"--ollama-url", "http://127.0.0.1:11500"}, {}, 11500, "http://127.0.0.1:11500", ""},
        {{}, {"OLLAMA_HOST=127.0.0.1:11500"}, 11500, "http://127.0.0.1:11500", ""},
        {{}, {"OLLAMA_HOST=http://localhost:11500/"}, 11500, "http://127.0.0.1:11500", ""},
        {{}, {"OLLAMA_HOST=0.0.0.0:11500"}, 11500, "http://127.0.0.1:11500", ""},
        {{}, {"OLLAMA_HOST=:11500"}, 11500, "http://127.0.0.1:11500", ""},
        {{"--ollama-url=http://127.0.0.1:11500"},
         {"OLLAMA_HOST=127.0.0.1:11434"},
         11500,
         "http://127.0.0.1:11500",
         ""},
        {{},
         {"OLLAMA_HOST=https://127.0.0.1:11500"},
         11434,
         "http://127.0.0.1:11434",
         "velk-backend: warning: ignoring OLLAMA_HOST (only plain http is supported: "
         "https://127.0.0.1:11500); the model service is looked for at 127.0.0.1:11434\n"},
    };
    for (const auto& c : cases) {
        const std::string name = testing::PrintToString(c.args) + " " + testing::PrintToString(c.env);
        FakeOllama ollama({.port = c.port});
        Server server({.args = c.args, .env = c.env});
        EXPECT_EQ(body_of(request("GET", "/api/ollama-status")),
                  "{\"running\":true,\"models\":[\"llava:latest\",\"llama3:latest\"]}\n")
            << name;
        EXPECT_EQ(body_of(request("POST", "/api/query-llm", R"({"prompt":"p","model":"llava:latest"})")),
                  answered_p)
            << name;
        EXPECT_EQ(ollama_url_in_capabilities(), c.url) << name;
        const auto requests = ollama.requests();
        ASSERT_FALSE(requests.empty()) << name;
        EXPECT_EQ(requests.back().header("host"), c.url.substr(std::string("http://").size())) << name;
        EXPECT_EQ(server.stderr_text(), c.warning) << name;
        EXPECT_EQ(read_file(server.state() / "ollama-args"), "") << name;  // found running: no launch
    }
}

// A cold start at the address given: the launched service listens where the server asks. It
// reads OLLAMA_HOST itself, which it inherits; the address of --ollama-url reaches it only once
// the process layer passes it an environment of its own (then enable the flag's test).
void cold_start_at_11500(ServerOptions options) {
    Server server(std::move(options));
    struct Stop {
        const Server& server;
        ~Stop() {
            const std::string pid = read_file(server.state() / "ollama.pid");
            if (!pid.empty()) ::kill(std::stoi(pid), SIGTERM);
            wait_until([] { return !port_open(11500); }, 5s);
        }
    } stop{server};
    write_file(server.state() / "ollama-delay", "0.5");
    EXPECT_EQ(body_of(request("POST", "/api/query-llm", R"({"prompt":"p","model":"llava:latest"})")),
              answered_p);
    EXPECT_EQ(read_file(server.state() / "ollama-args"), "serve\n");
    EXPECT_TRUE(port_open(11500));
    EXPECT_FALSE(port_open(11434));
}

TEST(ModelAddress, AColdStartAtTheVariablesAddress) {
    cold_start_at_11500({.env = {"OLLAMA_HOST=127.0.0.1:11500"}});
}

TEST(ModelAddress, AColdStartAtTheFlagsAddress) {
    cold_start_at_11500({.args = {"--ollama-url", "http://127.0.0.1:11500"}});
}

// Whether 192.0.2.1 (a documentation address no machine here has) is unreachable from here, as
// it is in the tests' private network namespace: then connecting to it sends nothing anywhere.
bool documentation_address_unreachable() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(11434);
    ::inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
    const bool unreachable =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno == ENETUNREACH;
    ::close(fd);
    return unreachable;
}

// An address of another machine: its service is asked there, and never launched here.
TEST(ModelAddress, AnotherMachinesServiceIsNeverLaunched) {
    if (!documentation_address_unreachable()) GTEST_SKIP() << "needs a network without a route to 192.0.2.1";
    Server server({.args = {"--ollama-url", "http://192.0.2.1:11434", "--llm-timeout", "2"}});
    const std::string reply = body_of(request("POST", "/api/query-llm", R"({"prompt":"p"})"));
    EXPECT_EQ(
        error_of(reply),
        "AI query failed: failed to send request to Ollama: Post \"http://192.0.2.1:11434/api/generate\": "
        "dial tcp 192.0.2.1:11434: connect: network is unreachable");
    EXPECT_EQ(body_of(request("GET", "/api/ollama-status")), "{\"running\":false,\"models\":null}\n");
    EXPECT_EQ(ollama_url_in_capabilities(), "http://192.0.2.1:11434");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(read_file(server.state() / "ollama-args"), "");
}

TEST(ModelAddress, AnUnusableFlagIsAUsageError) {
    for (const char* url :
         {"https://127.0.0.1:11434", "127.0.0.1:11434", "http://127.0.0.1:11434/api", "http://x:0"}) {
        Server server({.args = {"--ollama-url", url}, .wait_until_serving = false});
        EXPECT_EQ(server.wait_exit(10s), 2) << url;
        EXPECT_TRUE(server.stderr_text().starts_with("velk-backend: --ollama-url: ")) << server.stderr_text();
        EXPECT_FALSE(port_open(8765));
    }
}

}  // namespace
