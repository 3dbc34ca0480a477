#pragma once
// Who may use the service: the Host check against DNS rebinding, and the Origin check against web
// pages. Both are decided from the request's head, before any byte of its body is read.

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace api {

struct AccessPolicy {
    // A Host is served when it is an IP address, "localhost", a name under ".localhost", this
    // machine's own name or one of `allowed_hosts`, wherever the service listens.
    std::string host_name;  // this machine's name (empty when unknown)
    std::vector<std::string> allowed_hosts;
    // Origins admitted besides the local and app ones, compared exactly; "null" admits the
    // "null" origin, "*" every origin.
    std::vector<std::string> allowed_origins;
};

// Whether a request with this Host field value may be served ("127.0.0.1:8765", "[::1]",
// "localhost:8765", "app.localhost", the machine's name, an allowed name, ...; names in any
// letter case). An empty value names no host and is served.
bool host_allowed(std::string_view host, const AccessPolicy& policy);

// Whether a request with this Origin field value may be served: http and https pages on localhost,
// *.localhost, 127.0.0.0/8 or [::1] (any port); the schemes file, app, tauri, vscode-webview and
// vscode-file; and the policy's own origins.
bool origin_allowed(std::string_view origin, const AccessPolicy& policy);

// The web origins refused so far: the first refusal of each distinct origin is logged, saying how
// to allow it (the first 64 origins; then one line that says no more are logged).
class OriginLog {
public:
    void refused(std::string_view origin);

private:
    std::set<std::string, std::less<>> logged_;
};

// The other local users whose clients were refused so far: the first refusal of each is logged,
// saying how to allow them (the first 64 users; then one line that says no more are logged). A
// client refused because its user could not be told is logged once for each reason (the first 16).
class UserLog {
public:
    void refused(std::string_view user);
    void unavailable(std::string_view reason);

private:
    std::set<std::string, std::less<>> logged_;
    std::set<std::string, std::less<>> reasons_;
};

}  // namespace api
