#include "api/dispatch.hpp"

#include <cassert>

#include "api/path.hpp"
#include "ascii.hpp"

namespace api {

namespace {

Decision answer(Reply reply, bool close) {
    Decision d;
    d.reply = std::move(reply);
    d.body = close ? Body::dropped_close : Body::dropped;
    return d;
}

// A refusal from the head alone: the body is not read, and the connection closes.
Decision refuse(Reply reply) {
    Decision d = answer(std::move(reply), true);
    d.body = Body::left_close;
    return d;
}

Decision refuse(int status) {
    return refuse(stock_reply(status));
}

// The reply to a request whose target is "*": no route sees it.
Decision asterisk(std::string_view method) {
    Reply reply;
    reply.status = method == "OPTIONS" ? 200 : 400;
    return answer(std::move(reply), method != "OPTIONS");
}

// The answer to a browser's preflight from an admitted page (or none): the go-ahead, held by the
// browser for ten minutes. Any body it carries is dropped, up to dropped_body_limit.
Decision preflight(const RequestHead& head) {
    Decision d = answer(cors_reply(204), false);
    d.reply.set_header("Access-Control-Max-Age", "600");
    d.body_limit = dropped_body_limit;
    if (head.content_length.value_or(0) > dropped_body_limit) d.body = Body::left_close;
    return d;
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The reply to a request whose path is not in canonical form: a redirect to the clean path.
Decision redirect(std::string_view method, const std::string& clean, const Target& target) {
    std::string location = escape_path(clean);
    if (!target.raw_query.empty()) location.append("?").append(target.raw_query);
    Reply reply;
    reply.status = 301;
    reply.set_header("Location", location);
    if (method == "GET" || method == "HEAD") reply.set_header("Content-Type", "text/html; charset=utf-8");
    if (method == "GET") reply.body = "<a href=\"" + html_escape(location) + "\">Moved Permanently</a>.\n\n";
    return answer(std::move(reply), false);
}

}  // namespace

const Route& match_route(const RouteTable& routes, std::string_view path) {
    const Route* catch_all = nullptr;
    for (const auto& route : routes) {
        if (route.pattern == path) return route;
        if (route.pattern == "/") catch_all = &route;
    }
    assert(catch_all != nullptr && "a route table ends in its catch-all");
    return *catch_all;
}

Decision dispatch(const RequestHead& head, const Router& router) {
    const bool http11 = head.version >= 11;
    if (http11 && head.host_fields != 1) return refuse(400);
    // Only "chunked" is understood: any other coding would leave the body's end unknown, and
    // what follows it could be read as a request of its own.
    if (head.transfer_encoding_fields > 1 ||
        (head.transfer_encoding_fields == 1 && !ascii::iequals(head.transfer_encoding, "chunked"))) {
        Reply reply;
        write_error(reply, 501, "Unsupported transfer encoding");
        return refuse(std::move(reply));
    }
    if (!host_allowed(head.host, router.access)) return refuse(error_reply(403, "Forbidden host"));
    if (head.origin && !origin_allowed(*head.origin, router.access)) {
        Decision d = refuse(error_reply(403, "Forbidden origin"));
        d.refused_origin = true;
        return d;
    }
    // A browser's request from another site that carries no Origin (an image, a script, a link
    // followed): the GET endpoints would run for any web page.
    if (!head.origin && ascii::iequals(head.sec_fetch_site, "cross-site"))
        return refuse(error_reply(403, "Forbidden origin"));

    std::optional<Target> target;
    if (head.target != "*") {
        target = parse_target(head.target);
        if (!target) return refuse(400);
    }
    if (http11 && !head.expect.empty() && !ascii::iequals(head.expect, "100-continue")) return refuse(417);

    if (!target) return asterisk(head.method);
    std::string clean = clean_path(target->path);
    if (clean != target->path) return redirect(head.method, clean, *target);
    if (head.method == "OPTIONS" && head.access_control_request_method) return preflight(head);

    Decision d;
    d.route = &match_route(router.routes, clean);
    const std::uint64_t declared = head.content_length.value_or(0);
    if (d.route->reads_body) {
        if (declared > router.max_body) return refuse(error_reply(413, "Request body too large"));
        d.body = Body::read;
        d.body_limit = router.max_body;
    } else {
        d.body_limit = dropped_body_limit;
        if (declared > dropped_body_limit) d.body = Body::left_close;
    }
    d.path = std::move(clean);
    d.query = std::move(target->raw_query);
    return d;
}

}  // namespace api
