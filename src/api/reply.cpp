#include "api/reply.hpp"

#include <algorithm>
#include <array>
#include <ctime>

#include <boost/beast/http/status.hpp>

#include "ascii.hpp"
#include "platform/time.hpp"

namespace api {

void Reply::set_header(std::string_view name, std::string_view value) {
    std::erase_if(headers, [&](const auto& h) { return ascii::iequals(h.first, name); });
    headers.emplace_back(name, value);
}

void setCORSHeaders(Reply& reply) {
    reply.set_header("Access-Control-Allow-Origin", "*");
    reply.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    reply.set_header("Access-Control-Allow-Headers", "Content-Type");
}

void write_json(Reply& reply, std::string json) {
    reply.set_header("Content-Type", "application/json");
    json.push_back('\n');
    reply.body = std::move(json);
}

void write_error(Reply& reply, int status, std::string_view message) {
    reply.set_header("Content-Type", "text/plain; charset=utf-8");
    reply.set_header("X-Content-Type-Options", "nosniff");
    reply.status = status;
    reply.body.assign(message).push_back('\n');
}

Reply cors_reply(int status) {
    Reply reply;
    reply.status = status;
    reply.headers.reserve(6);
    setCORSHeaders(reply);
    return reply;
}

Reply json_reply(std::string json) {
    Reply reply = cors_reply();
    write_json(reply, std::move(json));
    return reply;
}

Reply error_reply(int status, std::string_view message) {
    Reply reply = cors_reply();
    write_error(reply, status, message);
    return reply;
}

Reply server_busy() {
    Reply reply = error_reply(503, "Server busy");
    reply.set_header("Retry-After", "1");
    return reply;
}

namespace {

std::string_view reason(int status) {
    return boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
}

// The Date header value for now, in the HTTP form ("Tue, 15 Dec 2026 04:34:03 GMT"), cached
// for the current second.
std::string_view http_date() {
    thread_local std::time_t cached_second = -1;
    thread_local std::array<char, 32> text{};
    thread_local std::size_t length = 0;
    std::time_t now = std::time(nullptr);
    if (now != cached_second) {
        const std::tm tm = platform::utc_calendar(now);
        length = std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cached_second = now;
    }
    return {text.data(), length};
}

void write_status_and_headers(std::string& out, const Reply& reply) {
    out.assign("HTTP/1.1 ");
    out.append(std::to_string(reply.status)).push_back(' ');
    out.append(reason(reply.status)).append("\r\n");
    for (const auto& [name, value] : reply.headers)
        out.append(name).append(": ").append(value).append("\r\n");
    out.append("Date: ").append(http_date()).append("\r\n");
}

}  // namespace

Reply stock_reply(int status) {
    Reply reply;
    reply.status = status;
    reply.set_header("Content-Type", "text/plain; charset=utf-8");
    reply.body = std::to_string(status) + " " + std::string(reason(status));
    return reply;
}

void write_head(std::string& out, const Reply& reply, unsigned request_version, bool keep_alive) {
    write_status_and_headers(out, reply);
    // A reply that never has a body carries no length (204 No Content, 304, the interim ones).
    if (reply.status >= 200 && reply.status != 204 && reply.status != 304)
        out.append("Content-Length: ").append(std::to_string(reply.body.size())).append("\r\n");
    if (!keep_alive)
        out.append("Connection: close\r\n");
    else if (request_version < 11)
        out.append("Connection: keep-alive\r\n");
    out.append("\r\n");
}

void write_stream_head(std::string& out, const Reply& reply, unsigned request_version, bool keep_alive) {
    write_status_and_headers(out, reply);
    if (request_version >= 11) {
        out.append("Transfer-Encoding: chunked\r\n");
        if (!keep_alive) out.append("Connection: close\r\n");
    } else {
        out.append("Connection: close\r\n");
    }
    out.append("\r\n");
}

}  // namespace api
