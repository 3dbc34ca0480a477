#include "base64.hpp"

#include <cstdint>

namespace {

// The value of a base64 digit, or -1 for any other byte.
constexpr int digit_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

constexpr bool is_space(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

std::optional<std::string> decode_base64(std::string text, std::size_t from) {
    // Every four digits become three bytes, written behind the digits still to be read.
    std::size_t out = 0;
    std::size_t digits = 0;
    std::size_t padding = 0;
    std::uint32_t bits = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (is_space(c)) continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        const int value = digit_value(c);
        if (value < 0 || padding > 0) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        if (++digits % 4 == 0) {
            text[out++] = static_cast<char>(bits >> 16);
            text[out++] = static_cast<char>(bits >> 8);
            text[out++] = static_cast<char>(bits);
            bits = 0;
        }
    }
    switch (digits % 4) {
        case 1:
            return std::nullopt;
        case 2:
            text[out++] = static_cast<char>(bits >> 4);
            break;
        case 3:
            text[out++] = static_cast<char>(bits >> 10);
            text[out++] = static_cast<char>(bits >> 2);
            break;
        default:
            break;
    }
    if (padding > 2 || (padding > 0 && (digits + padding) % 4 != 0)) return std::nullopt;
    text.resize(out);
    return text;
}
