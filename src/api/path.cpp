#include "api/path.hpp"

#include <vector>

#include "ascii.hpp"

namespace api {

namespace {

std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = ascii::hex_value(s[i + 1]);
        int lo = ascii::hex_value(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

bool is_scheme_char(char c, bool first) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return letter;
    return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::optional<Target> parse_target(std::string_view target) {
    std::string_view rest = target;
    std::string_view query;
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    if (rest.empty() || rest.front() != '/') {
        // absolute form: scheme "://" authority [path]
        std::size_t i = 0;
        while (i < rest.size() && is_scheme_char(rest[i], i == 0)) ++i;
        if (i == 0 || i >= rest.size() || rest[i] != ':') return std::nullopt;
        rest = rest.substr(i + 1);
        if (rest.starts_with("//")) {
            rest = rest.substr(2);
            auto slash = rest.find('/');
            rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
        } else if (rest.empty() || rest.front() != '/') {
            return std::nullopt;
        }
    }
    auto path = percent_decode(rest);
    if (!path) return std::nullopt;
    return Target{std::move(*path), std::string(query)};
}

std::string clean_path(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        auto segment = path.substr(start, end - start);
        if (segment == "..") {
            if (!segments.empty()) segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        start = end + 1;
    }
    std::string out;
    out.reserve(path.size() + 1);
    for (auto segment : segments) out.append("/").append(segment);
    if (out.empty() || (!path.empty() && path.back() == '/')) out.push_back('/');
    return out;
}

std::string escape_path(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace api
