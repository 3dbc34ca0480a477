#include "api/access.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "ascii.hpp"
#include "client_text.hpp"
#include "platform/log.hpp"

namespace api {

namespace {

bool is_ip_address(std::string_view text) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(std::string(text), ec);
    return !ec;
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// The host of an authority ("name:port", "[v6]:port", "name"), without brackets, port or a final
// dot; empty when the port is not a number or the brackets do not close.
std::string_view host_of(std::string_view authority) {
    std::string_view host = authority;
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return {};
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && !(rest.front() == ':' && all_digits(rest.substr(1)))) return {};
        return host.substr(1, close - 1);
    }
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        if (!all_digits(host.substr(colon + 1))) return {};
        host = host.substr(0, colon);
    }
    if (host.ends_with('.')) host.remove_suffix(1);
    return host;
}

bool is_localhost(std::string_view host) {
    constexpr std::string_view name = "localhost";
    if (ascii::iequals(host, name)) return true;
    return host.size() > name.size() + 1 && host[host.size() - name.size() - 1] == '.' &&
           ascii::iequals(host.substr(host.size() - name.size()), name);
}

bool is_loopback_literal(std::string_view host) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(host), ec);
    if (ec) return false;
    // 127.0.0.0/8 in dotted form, or ::1 (written in brackets in an origin).
    return address.is_loopback() && (address.is_v6() || std::ranges::count(host, '.') == 3);
}

}  // namespace

bool host_allowed(std::string_view host, const AccessPolicy& policy) {
    if (host.empty()) return true;
    const std::string_view name = host_of(host);
    if (name.empty()) return false;
    if (is_ip_address(name) || is_localhost(name)) return true;
    if (!policy.host_name.empty() && ascii::iequals(name, policy.host_name)) return true;
    return std::ranges::any_of(policy.allowed_hosts,
                               [name](const std::string& allowed) { return ascii::iequals(name, allowed); });
}

bool origin_allowed(std::string_view origin, const AccessPolicy& policy) {
    for (const std::string& allowed : policy.allowed_origins)
        if (allowed == "*" || allowed == origin) return true;
    const auto separator = origin.find("://");
    if (separator == std::string_view::npos) return false;
    const std::string_view scheme = origin.substr(0, separator);
    for (std::string_view app : {"file", "app", "tauri", "vscode-webview", "vscode-file"})
        if (ascii::iequals(scheme, app)) return true;
    if (!ascii::iequals(scheme, "http") && !ascii::iequals(scheme, "https")) return false;
    const std::string_view authority = origin.substr(separator + 3);
    if (authority.find_first_of("/?#@") != std::string_view::npos) return false;
    const std::string_view host = host_of(authority);
    if (host.empty()) return false;
    if (authority.starts_with('[')) return is_loopback_literal(host);
    return is_localhost(host) || is_loopback_literal(host);
}

namespace {

// Whether `key` is logged now: the first time it comes, for the first `most` keys; the key after
// them logs `more` once instead, and nothing is logged from then on.
bool log_first_time(std::set<std::string, std::less<>>& logged, std::string_view key, std::size_t most,
                    std::string_view more) {
    if (logged.size() > most || logged.contains(key)) return false;
    if (logged.size() == most) {
        logged.emplace();  // the marker that the limit was reached
        platform::log_line(more);
        return false;
    }
    logged.emplace(key);
    return true;
}

}  // namespace

void OriginLog::refused(std::string_view origin) {
    if (!log_first_time(logged_, origin, 64, "http: more origins refused; they are not logged")) return;
    const std::string shown = loggable(origin);
    platform::log_line("http: refused a request from origin \"" + shown + "\": start with --allow-origin '" +
                       shown + "' to allow it");
}

void UserLog::refused(std::string_view user) {
    if (!log_first_time(logged_, user, 64, "http: more users refused; they are not logged")) return;
    platform::log_line("http: refused a client of another user (" + loggable(user) +
                       "): start with --allow-other-users to serve every local user");
}

void UserLog::unavailable(std::string_view reason) {
    if (!log_first_time(reasons_, reason, 16,
                        "http: more reasons why clients could not be told apart; they are not logged"))
        return;
    platform::log_line("http: cannot tell whose a client is (" + loggable(reason) +
                       "), so it is refused (not logged again)");
}

}  // namespace api
