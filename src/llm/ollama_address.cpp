/*
 * Turns the text of a command-line URL or of an environment value into a host and port, picks
 * which one is in force, and works out the IP address that requests go to. Each parser strips its
 * own outer syntax and then hands the bare host and port to parse_host_port. The host is kept as
 * it was written: connect_host() maps it to a reachable one on demand, so listen_value() can still
 * give the original back. resolve_ollama_address is the step that uses the resolver and sockets; a
 * failed lookup there becomes a warning and an empty ip, not an error.
 */
#include "llm/ollama_address.hpp"

#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ascii.hpp"

namespace llm {

namespace {

namespace ip = boost::asio::ip;

// The error_code form of make_address makes text that is no address an ordinary empty result
// instead of an exception.
std::optional<ip::address> ip_literal(std::string_view text) {
    boost::system::error_code ec;
    ip::address address = ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return address;
}

// Of the hosts parse_host_port accepts, only IPv6 literals hold a colon, so the colon alone
// decides: "::1" becomes "[::1]", "gpu-box" stays as it is.
std::string bracketed(const std::string& host) {
    return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

// A port: 1 to 65535 in decimal digits.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    // Five digits at most keep the sum below 100000, so it cannot overflow before the range check.
    // Leading zeros use up the length: "00080" is 80, "000080" is refused.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// A host name: letters, digits, '-', '_' and '.'; nothing a URL would read as more than a name.
bool is_host_name(std::string_view text) {
    // Empty text passes, which is what lets ":8080" stand for an empty host.
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// "HOST", "HOST:PORT", "[V6]", "[V6]:PORT" or a bare IPv6 address; HOST may be empty.
Result<OllamaAddress> parse_host_port(std::string_view text, std::uint16_t default_port) {
    const Error bad{"not a host and port: " + std::string(text)};
    OllamaAddress address;
    address.port = default_port;
    std::string_view port_text;
    bool has_port = false;
    // Brackets are looked for first, because the colons inside them would mislead the colon
    // counting below.
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return bad;
        // For "[::1]:8080" `close` is 4, so `inside` is the three characters "::1" and `rest` is
        // ":8080".
        const std::string_view inside = text.substr(1, close - 1);
        const auto literal = ip_literal(inside);
        if (!literal || !literal->is_v6()) return bad;
        address.host = std::string(inside);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return bad;
            port_text = rest.substr(1);
            // Kept apart from the port text so that "gpu-box:" is an error for its empty port
            // instead of quietly taking the default.
            has_port = true;
        }
    } else if (const std::size_t colon = text.find(':'); colon == std::string_view::npos) {
        address.host = std::string(text);
    } else if (text.find(':', colon + 1) == std::string_view::npos) {
        address.host = std::string(text.substr(0, colon));
        port_text = text.substr(colon + 1);
        has_port = true;
    } else {
        // More than one colon and no brackets: an IPv6 address alone, without a port.
        const auto literal = ip_literal(text);
        if (!literal || !literal->is_v6()) return bad;
        address.host = std::string(text);
    }
    // The literal test has to stay beside the name test: an IPv6 host has colons, which
    // is_host_name refuses.
    if (!ip_literal(address.host) && !is_host_name(address.host)) return bad;
    if (has_port) {
        const auto port = parse_port(port_text);
        if (!port) return Error{"not a port: " + std::string(port_text)};
        address.port = *port;
    }
    return address;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text, std::string_view drop) {
    while (!text.empty() && drop.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
    while (!text.empty() && drop.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
    return text;
}

// The same six characters as in is_space: this list trims the ends, is_space finds blanks left
// inside. Change both together.
constexpr std::string_view spaces = " \t\n\r\v\f";

}  // namespace

std::string OllamaAddress::connect_host() const {
    // "localhost" is settled here without the resolver, which might give ::1 instead.
    if (host.empty() || ascii::iequals(host, "localhost")) return "127.0.0.1";
    if (const auto literal = ip_literal(host); literal && literal->is_unspecified())
        return literal->is_v6() ? "::1" : "127.0.0.1";
    return host;
}

std::string OllamaAddress::BaseURL() const {
    return "http://" + bracketed(connect_host()) + ":" + std::to_string(port);
}

std::string OllamaAddress::listen_value() const {
    // Built from the stored host, so that listening on every interface survives: an empty host
    // gives ":11434", "::" gives "[::]:11434".
    return bracketed(host) + ":" + std::to_string(port);
}

Result<OllamaAddress> parse_ollama_url(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (url.size() < scheme.size() || !ascii::iequals(url.substr(0, scheme.size()), scheme))
        return Error{"not an http URL: " + std::string(url)};
    std::string_view rest = url.substr(scheme.size());
    // One slash only: a second one stays and is refused by the next check as a path.
    if (rest.ends_with('/')) rest.remove_suffix(1);
    if (rest.empty() || rest.find_first_of("/?#@") != std::string_view::npos)
        return Error{"not an http URL of a host and port: " + std::string(url)};
    Result<OllamaAddress> address = parse_host_port(rest, 80);
    // parse_host_port accepts ":8080", since an empty host means something to a listener; a URL to
    // call needs a host.
    if (address.ok() && address.value().host.empty())
        return Error{"not an http URL of a host and port: " + std::string(url)};
    return address;
}

Result<OllamaAddress> parse_ollama_host(std::string_view value) {
    // As the service trims it: spaces, then quotes, then spaces again.
    std::string_view text = trim(trim(trim(value, spaces), "\"'"), spaces);
    // Reached from choose_ollama_address by a value of quotes alone, which is not blank there.
    if (text.empty()) return Error{"empty"};
    std::uint16_t default_port = 11434;
    if (const std::size_t cut = text.find("://"); cut != std::string_view::npos) {
        if (!ascii::iequals(text.substr(0, cut), "http"))
            return Error{"only plain http is supported: " + std::string(text)};
        text.remove_prefix(cut + 3);
        default_port = 80;
    }
    while (text.ends_with('/')) text.remove_suffix(1);
    if (text.find_first_of("/?#@") != std::string_view::npos || std::ranges::any_of(text, is_space))
        return Error{"not a host and port: " + std::string(text)};
    if (text.empty()) {  // "http://" alone: the service's own default host
        OllamaAddress address;
        address.port = default_port;
        return address;
    }
    return parse_host_port(text, default_port);
}

AddressChoice choose_ollama_address(std::string_view flag, std::optional<std::string_view> env) {
    // The caller is expected to have checked the flag: a parse failure is not reported here, and
    // the choice moves on to OLLAMA_HOST.
    if (!flag.empty()) {
        Result<OllamaAddress> address = parse_ollama_url(flag);
        if (address.ok()) return {std::move(address.value()), "--ollama-url", std::nullopt};
    }
    if (env && !trim(*env, spaces).empty()) {
        Result<OllamaAddress> address = parse_ollama_host(*env);
        if (address.ok()) return {std::move(address.value()), "OLLAMA_HOST", std::nullopt};
        return {OllamaAddress{}, "default",
                "ignoring OLLAMA_HOST (" + address.error().message +
                    "); the model service is looked for at " + OllamaAddress{}.listen_value()};
    }
    return {OllamaAddress{}, "default", std::nullopt};
}

ResolvedOllamaAddress resolve_ollama_address(const OllamaAddress& address,
                                             std::vector<std::string>& warnings) {
    // Starts with no IP and not local, so the early return after a failed lookup already says that
    // no service is to be launched here.
    ResolvedOllamaAddress resolved{address, {}, false};
    const std::string host = address.connect_host();
    boost::asio::io_context io;
    std::optional<ip::address> ip = ip_literal(host);
    if (!ip) {
        boost::system::error_code ec;
        ip::tcp::resolver resolver(io);
        const auto results = resolver.resolve(host, std::to_string(address.port), ec);
        if (ec || results.empty()) {
            warnings.push_back("cannot resolve the model service's host " + host + " (" +
                               ascii::lower_first(ec ? ec.message() : "no address") +
                               "); its requests fail until the next start");
            return resolved;
        }
        ip = results.begin()->endpoint().address();
    }
    resolved.ip = ip->to_string();
    // This machine's: a loopback address, or one a socket here can be bound to.
    bool local = ip->is_loopback();
    if (!local) {
        boost::system::error_code ec;
        ip::tcp::socket probe(io);
        probe.open(ip->is_v6() ? ip::tcp::v6() : ip::tcp::v4(), ec);
        // Port 0 lets the system pick a free port, so the bind tests the address alone and works
        // even while the service holds its own port. The probe socket closes at the end of the
        // block.
        if (!ec) probe.bind(ip::tcp::endpoint(*ip, 0), ec);
        local = !ec;
    }
    resolved.on_this_machine = local;
    return resolved;
}

}  // namespace llm
