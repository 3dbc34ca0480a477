// Where the model service is asked: --ollama-url, OLLAMA_HOST as the service reads it, or the
// default; and whether the address is this machine's.

#include "llm/ollama_address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using llm::OllamaAddress;

// What one source gives: the base URL requests go to and the OLLAMA_HOST a launched service gets;
// or, when `base_url` is empty, the error.
struct Expected {
    std::string base_url;
    // Keeps the host as it was given, so localhost stays localhost here while the base URL has
    // 127.0.0.1. The port is written out even when the input left it out.
    std::string listen;
    // The default lets rows that expect success leave this out.
    std::string error{};
};

// A failed ASSERT returns from this helper only, so the caller's loop still goes through the
// remaining rows. The input is added to each message because the rows share these lines.
void expect(const Result<OllamaAddress>& got, const Expected& want, const std::string& input) {
    if (!want.base_url.empty()) {
        // Has to stop here on failure, since the lines below read a value that a failed result
        // does not hold.
        ASSERT_TRUE(got.ok()) << input << ": " << got.error().message;
        EXPECT_EQ(got.value().BaseURL(), want.base_url) << input;
        EXPECT_EQ(got.value().listen_value(), want.listen) << input;
    } else {
        // The message is built only when the check fails, which is when there is a value to print.
        ASSERT_FALSE(got.ok()) << input << " read as " << got.value().BaseURL();
        EXPECT_EQ(got.error().message, want.error) << input;
    }
}

TEST(OllamaAddress, EverySource) {
    // --ollama-url: an http URL of a host and port, port 80 when left out.
    const std::pair<std::string, Expected> flags[] = {
        {"http://127.0.0.1:11500", {"http://127.0.0.1:11500", "127.0.0.1:11500"}},
        {"HTTP://localhost:11434/", {"http://127.0.0.1:11434", "localhost:11434"}},
        {"http://[::1]:11500", {"http://[::1]:11500", "[::1]:11500"}},
        {"http://gpu-box", {"http://gpu-box:80", "gpu-box:80"}},
        {"http://0.0.0.0:11434", {"http://127.0.0.1:11434", "0.0.0.0:11434"}},
        {"http://[::]:1", {"http://[::1]:1", "[::]:1"}},
        {"https://gpu-box:11434", {"", "", "not an http URL: https://gpu-box:11434"}},
        {"127.0.0.1:11434", {"", "", "not an http URL: 127.0.0.1:11434"}},
        {"http://gpu-box:11434/api",
         {"", "", "not an http URL of a host and port: http://gpu-box:11434/api"}},
        {"http://me@gpu-box:11434", {"", "", "not an http URL of a host and port: http://me@gpu-box:11434"}},
        {"http://:11434", {"", "", "not an http URL of a host and port: http://:11434"}},
        {"http://", {"", "", "not an http URL of a host and port: http://"}},
        {"http://gpu-box:0", {"", "", "not a port: 0"}},
        {"http://gpu-box:65536", {"", "", "not a port: 65536"}},
        {"http://gpu-box:", {"", "", "not a port: "}},
        {"http://[::1", {"", "", "not a host and port: [::1"}},
        {"http://[gpu-box]:1", {"", "", "not a host and port: [gpu-box]:1"}},
        {"http://gpu box:1", {"", "", "not a host and port: gpu box:1"}},
    };
    // The input doubles as the label of its row in failure messages.
    for (const auto& [url, want] : flags) expect(llm::parse_ollama_url(url), want, url);

    // OLLAMA_HOST: [http://]HOST[:PORT], port 11434 without a scheme and 80 with http://; an
    // empty, 0.0.0.0 or :: host is reached at this machine's loopback address.
    const std::pair<std::string, Expected> hosts[] = {
        {"127.0.0.1:11500", {"http://127.0.0.1:11500", "127.0.0.1:11500"}},
        {"127.0.0.1", {"http://127.0.0.1:11434", "127.0.0.1:11434"}},
        {"0.0.0.0", {"http://127.0.0.1:11434", "0.0.0.0:11434"}},
        {":11500", {"http://127.0.0.1:11500", ":11500"}},
        {"::", {"http://[::1]:11434", "[::]:11434"}},
        {"[::]:11500", {"http://[::1]:11500", "[::]:11500"}},
        {"::1", {"http://[::1]:11434", "[::1]:11434"}},
        {"[::1]", {"http://[::1]:11434", "[::1]:11434"}},
        {"localhost", {"http://127.0.0.1:11434", "localhost:11434"}},
        {"gpu-box:1234", {"http://gpu-box:1234", "gpu-box:1234"}},
        {"http://127.0.0.1", {"http://127.0.0.1:80", "127.0.0.1:80"}},
        {"http://127.0.0.1:11500/", {"http://127.0.0.1:11500", "127.0.0.1:11500"}},
        {"http://", {"http://127.0.0.1:80", "127.0.0.1:80"}},
        {" \"127.0.0.1:11500\" ", {"http://127.0.0.1:11500", "127.0.0.1:11500"}},
        {"'0.0.0.0:11500'", {"http://127.0.0.1:11500", "0.0.0.0:11500"}},
        {"https://gpu-box", {"", "", "only plain http is supported: https://gpu-box"}},
        {"127.0.0.1:99999", {"", "", "not a port: 99999"}},
        {"127.0.0.1:abc", {"", "", "not a port: abc"}},
        {"127.0.0.1:", {"", "", "not a port: "}},
        {"http://gpu-box/ollama", {"", "", "not a host and port: gpu-box/ollama"}},
        {"gpu box", {"", "", "not a host and port: gpu box"}},
        {"1:2:3", {"", "", "not a host and port: 1:2:3"}},
        {"  ", {"", "", "empty"}},
    };
    // A value of spaces alone is the error "empty" at this level.
    for (const auto& [value, want] : hosts) expect(llm::parse_ollama_host(value), want, value);
}

// A usable flag wins without the variable causing a warning. A variable that cannot be read does
// not stop the choice: the default is used, and the warning carries the parser's own message in
// brackets along with the address used instead.
TEST(OllamaAddress, TheFlagBeforeTheVariableBeforeTheDefault) {
    const struct {
        std::string flag;
        // Unset and set to an empty string are separate inputs with the same outcome: the default,
        // with no warning.
        std::optional<std::string> env;
        std::string base_url, source;
        // Compared as an optional, so nullopt demands that there be no warning at all.
        std::optional<std::string> warning;
    } cases[] = {
        {"", std::nullopt, "http://127.0.0.1:11434", "default", std::nullopt},
        {"", "", "http://127.0.0.1:11434", "default", std::nullopt},
        {"", "0.0.0.0:11500", "http://127.0.0.1:11500", "OLLAMA_HOST", std::nullopt},
        {"http://127.0.0.1:11600", "0.0.0.0:11500", "http://127.0.0.1:11600", "--ollama-url", std::nullopt},
        {"", "https://gpu-box", "http://127.0.0.1:11434", "default",
         "ignoring OLLAMA_HOST (only plain http is supported: https://gpu-box); the model service is looked "
         "for at 127.0.0.1:11434"},
    };
    for (const auto& c : cases) {
        // The view points into the case's own string, which outlives the call, so nothing is
        // copied. It stays empty when the variable is unset, which differs from a view of an empty
        // string.
        std::optional<std::string_view> env;
        if (c.env) env = *c.env;
        const llm::AddressChoice choice = llm::choose_ollama_address(c.flag, env);
        EXPECT_EQ(choice.address.BaseURL(), c.base_url) << c.flag << " " << c.env.value_or("(unset)");
        EXPECT_EQ(choice.source, c.source) << c.flag << " " << c.env.value_or("(unset)");
        EXPECT_EQ(choice.warning, c.warning) << c.flag << " " << c.env.value_or("(unset)");
    }
}

// Launches happen only for an address of this machine: a loopback address, or one this machine
// can bind (192.0.2.1 is a documentation address no machine here has).
TEST(OllamaAddress, OnThisMachineIsLoopbackOrBindable) {
    const struct {
        std::string host;
        std::string ip;
        bool on_this_machine;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", true}, {"127.0.0.2", "127.0.0.2", true},  {"localhost", "127.0.0.1", true},
        {"0.0.0.0", "127.0.0.1", true},   {"192.0.2.1", "192.0.2.1", false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> warnings;
        OllamaAddress address;
        // Only the host varies; the other members keep their defaults.
        address.host = c.host;
        const llm::ResolvedOllamaAddress resolved = llm::resolve_ollama_address(address, warnings);
        EXPECT_EQ(resolved.ip, c.ip) << c.host;
        EXPECT_EQ(resolved.on_this_machine, c.on_this_machine) << c.host;
        EXPECT_TRUE(warnings.empty()) << c.host;
    }
}

}  // namespace
