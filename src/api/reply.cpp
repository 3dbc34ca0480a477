#include "api/reply.hpp"

#include <algorithm>

namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_name(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

void ReplyWriter::set_header(std::string_view name, std::string_view value) {
    if (status_ != 0) return;
    std::erase_if(headers_, [&](const auto& h) { return same_name(h.first, name); });
    headers_.emplace_back(name, value);
}

void ReplyWriter::write_header(int status) {
    if (status_ == 0) status_ = status;
}

void ReplyWriter::write(std::string bytes) {
    write_header(200);
    if (body_.empty())
        body_ = std::move(bytes);
    else
        body_.append(bytes);
}

void write_json(ReplyWriter& w, std::string json) {
    w.set_header("Content-Type", "application/json");
    json.push_back('\n');
    w.write(std::move(json));
}

void write_error(ReplyWriter& w, int status, std::string_view message) {
    w.set_header("Content-Type", "text/plain; charset=utf-8");
    w.set_header("X-Content-Type-Options", "nosniff");
    w.write_header(status);
    std::string line;
    line.reserve(message.size() + 1);
    line.append(message).push_back('\n');
    w.write(std::move(line));
}

void set_cors_headers(ReplyWriter& w) {
    w.set_header("Access-Control-Allow-Origin", "*");
    w.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    w.set_header("Access-Control-Allow-Headers", "Content-Type");
}
