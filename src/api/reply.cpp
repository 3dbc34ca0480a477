#include "api/reply.hpp"

#include <algorithm>
#include <array>
#include <ctime>

#include <boost/beast/http/status.hpp>

#include "ascii.hpp"

namespace api {

void ReplyWriter::set_header(std::string_view name, std::string_view value) {
    if (status_ != 0) return;
    std::erase_if(headers_, [&](const auto& h) { return ascii::iequals(h.first, name); });
    headers_.emplace_back(name, value);
}

void ReplyWriter::set_status(int status) {
    if (status_ == 0) status_ = status;
}

void ReplyWriter::write(std::string bytes) {
    set_status(200);
    if (body_.empty())
        body_ = std::move(bytes);
    else
        body_.append(bytes);
}

void setCORSHeaders(ReplyWriter& w) {
    w.set_header("Access-Control-Allow-Origin", "*");
    w.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    w.set_header("Access-Control-Allow-Headers", "Content-Type");
}

boost::asio::awaitable<bool> ReplyWriter::stream(std::string bytes) {
    set_status(200);
    streamed_ = true;
    if (!sink_) co_return false;
    co_return co_await sink_(*this, bytes);
}

void write_json(ReplyWriter& w, std::string json) {
    w.set_header("Content-Type", "application/json");
    json.push_back('\n');
    w.write(std::move(json));
}

void write_error(ReplyWriter& w, int status, std::string_view message) {
    w.set_header("Content-Type", "text/plain; charset=utf-8");
    w.set_header("X-Content-Type-Options", "nosniff");
    w.set_status(status);
    std::string line;
    line.reserve(message.size() + 1);
    line.append(message).push_back('\n');
    w.write(std::move(line));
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
        std::tm tm{};
        gmtime_r(&now, &tm);
        length = std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cached_second = now;
    }
    return {text.data(), length};
}

}  // namespace

ReplyWriter refusal(int status, std::string_view message) {
    ReplyWriter reply;
    setCORSHeaders(reply);
    write_error(reply, status, message);
    return reply;
}

ReplyWriter stock_reply(int status) {
    ReplyWriter reply;
    reply.set_header("Content-Type", "text/plain; charset=utf-8");
    reply.set_status(status);
    reply.write(std::to_string(status) + " " + std::string(reason(status)));
    return reply;
}

namespace {

void write_status_and_headers(std::string& out, const ReplyWriter& reply) {
    const int status = reply.status();
    out.assign("HTTP/1.1 ");
    out.append(std::to_string(status)).push_back(' ');
    out.append(reason(status)).append("\r\n");
    for (const auto& [name, value] : reply.headers())
        out.append(name).append(": ").append(value).append("\r\n");
    out.append("Date: ").append(http_date()).append("\r\n");
}

}  // namespace

void write_head(std::string& out, const ReplyWriter& reply, unsigned request_version, bool keep_alive) {
    write_status_and_headers(out, reply);
    out.append("Content-Length: ").append(std::to_string(reply.body().size())).append("\r\n");
    if (!keep_alive)
        out.append("Connection: close\r\n");
    else if (request_version < 11)
        out.append("Connection: keep-alive\r\n");
    out.append("\r\n");
}

void write_stream_head(std::string& out, const ReplyWriter& reply, unsigned request_version,
                       bool keep_alive) {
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
