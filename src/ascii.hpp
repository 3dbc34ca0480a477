#pragma once
// ASCII text rules, written once: letter case and hexadecimal digits. Bytes outside ASCII are
// never changed or matched, whatever the locale, so UTF-8 text passes through unharmed.

#include <string>
#include <string_view>

namespace ascii {

// 'A'-'Z' as 'a'-'z'; every other byte as it is.
constexpr char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

// Whether `a` and `b` are equal when ASCII letters are compared without regard to case.
constexpr bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// The value of a hexadecimal digit (either case), or -1 for any other byte.
constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A system's error text as this system's messages read: starting with a lower-case letter
// ("Connection refused" -> "connection refused").
inline std::string lower_first(std::string text) {
    if (!text.empty()) text[0] = lower(text[0]);
    return text;
}

}  // namespace ascii
