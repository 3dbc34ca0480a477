#pragma once
// Where the model service listens: from --ollama-url, else from OLLAMA_HOST read the way the
// service itself reads it (so that an `ollama serve` started here listens where it is asked), else
// 127.0.0.1:11434. Parsing is pure; resolving a host name and telling whether the address is this
// machine's happen once, at start-up.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace llm {

struct OllamaAddress {
    // The host as given, without brackets: "127.0.0.1", "::1", "gpu-box", "0.0.0.0", or empty.
    std::string host = "127.0.0.1";
    std::uint16_t port = 11434;

    // Where requests go: the host, except that an empty, 0.0.0.0 or :: host (a service listening
    // on every interface) is reached at this machine's loopback address (127.0.0.1, or ::1 for
    // ::), and "localhost" at 127.0.0.1.
    std::string connect_host() const;
    // "http://" + the connect host (bracketed when IPv6) + ":" + port: no path, no trailing slash.
    std::string BaseURL() const;
    // The OLLAMA_HOST value that makes a launched service listen here: host:port, an IPv6 host
    // bracketed.
    std::string listen_value() const;

    bool operator==(const OllamaAddress&) const = default;
};

// --ollama-url: "http://HOST[:PORT]" with an optional trailing slash; the scheme in any letter
// case, HOST a name, an IPv4 address or a bracketed IPv6 address, PORT 1 to 65535 (80 when left
// out, as for any http URL). An error for anything else (another scheme, a path, a query, user
// information).
Result<OllamaAddress> parse_ollama_url(std::string_view url);

// OLLAMA_HOST as the model service reads it: quotes and spaces around it dropped,
// "[http://]HOST[:PORT]" with trailing slashes dropped; without a scheme the port defaults to
// 11434, after "http://" to 80; HOST may be empty (every interface), an IPv6 address bare or
// bracketed. An error for another scheme (https), a path, a port out of 1 to 65535, or an empty
// value.
Result<OllamaAddress> parse_ollama_host(std::string_view value);

// The address in force, and where it came from.
struct AddressChoice {
    OllamaAddress address;
    std::string source;                  // "--ollama-url", "OLLAMA_HOST" or "default"
    std::optional<std::string> warning;  // an OLLAMA_HOST that could not be used, and why
};

// The flag's value when given (not empty; it must have parsed), else a usable OLLAMA_HOST (unset
// when `env` is nothing; an empty value counts as unset), else the default. An unusable
// OLLAMA_HOST gives a warning and the default.
AddressChoice choose_ollama_address(std::string_view flag, std::optional<std::string_view> env);

// The address as the service uses it at run time.
struct ResolvedOllamaAddress {
    OllamaAddress address;
    // The IP address requests connect to; empty when the connect host is a name that could not
    // be resolved (every request then fails, naming the host).
    std::string ip;
    // The address is this machine's: loopback, or an address this machine can bind. Only then is
    // `ollama serve` launched when the service is found down.
    bool on_this_machine = true;
};

// Resolves the connect host when it is a name (blocking: for start-up only; the first address
// the resolver gives), and tells whether the address is this machine's. A name that cannot be
// resolved adds a warning to `warnings`.
ResolvedOllamaAddress resolve_ollama_address(const OllamaAddress& address,
                                             std::vector<std::string>& warnings);

}  // namespace llm
