#pragma once
// Deciding who answers a request, from its head alone, before any byte of its body is read. No I/O.

#include <cstdint>
#include <string>
#include <string_view>

#include "api/access.hpp"
#include "api/reply.hpp"
#include "api/request.hpp"
#include "api/route.hpp"
#include "cancellation.hpp"
#include "memory_budget.hpp"

namespace api {

struct Service;

// What dispatch and the connections decide by: the routes, who may call them, and the service's
// bounds, logs and stop. Built once, from the service, before serving begins.
struct Router {
    explicit Router(Service& service);

    RouteTable routes;
    AccessPolicy access;
    std::uint64_t max_body;  // the longest body a route that reads bodies is given
    // Whether each connection's client must be of this process's user (or root).
    bool check_users;
    OriginLog& refused_origins;    // where the connections log refused origins
    UserLog& refused_users;        // and refused users
    MemoryBudget& memory;          // what the large values held (bodies, heads, replies) may take in all
    const Cancellation& stopping;  // fired when the service stops: no further request is begun
    bool log_requests = false;     // each connection logs one line per request (--log-requests)
};

// What a route that reads no body drops of one before the connection closes instead.
constexpr std::uint64_t dropped_body_limit = 256u << 10;

// What becomes of a request's body, and so of its connection after the reply.
enum class Body {
    read,           // the handler reads it; the connection stays open
    dropped,        // read and dropped (up to the body limit); the connection stays open
    dropped_close,  // read and dropped; the connection closes after the reply
    left_close,     // not read at all; the connection closes after the reply
};

// Whether the connection closes after the reply.
constexpr bool closes(Body body) {
    return body == Body::dropped_close || body == Body::left_close;
}

struct Decision {
    const Route* route = nullptr;  // the route whose handler answers; null when `reply` answers
    std::string path;              // the clean path the handler sees
    std::string query;             // and its query, as sent
    Reply reply;                   // the server's own answer when no handler runs
    Body body = Body::dropped;
    std::uint64_t body_limit = 0;  // the most of a body read (413 beyond it for a read body)
    bool refused_origin = false;   // refused for its Origin (the connection logs it once)
};

// In order: a request without exactly one Host (HTTP/1.1) is refused with 400; a
// Transfer-Encoding other than exactly "chunked" with 501 "Unsupported transfer encoding"; a Host the access
// policy does not allow with 403 "Forbidden host", an Origin it does not allow, or no Origin with
// "Sec-Fetch-Site: cross-site", with 403 "Forbidden origin" (plain-text error replies with the CORS
// headers); a target that is
// neither "*", an origin-form path nor an absolute URL, or holds a bad escape, with 400; an
// Expect other than "100-continue" (HTTP/1.1) with 417 — each refusal closing the connection.
// Then "*" gets 200 for OPTIONS and 400 (closing) otherwise; a path not in canonical form a 301
// to its clean form, query kept; a browser's preflight (OPTIONS with Access-Control-Request-Method,
// from an admitted Origin or none) 204 with the CORS headers and Access-Control-Max-Age 600, on
// any path; any other path goes to its route. A route that reads bodies
// refuses a declared length beyond the router's max_body with 413 "Request body too large" (with
// the CORS headers); one that reads none skips a declared body beyond dropped_body_limit and
// closes the connection after its reply.
Decision dispatch(const RequestHead& head, const Router& router);

// The route whose pattern matches `path` exactly, else the catch-all "/".
const Route& match_route(const RouteTable& routes, std::string_view path);

}  // namespace api
