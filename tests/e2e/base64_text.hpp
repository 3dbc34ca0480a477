#pragma once
// Bytes as standard base64 text with padding, for tests that send images as base64. With a
// `line_break`, it follows every 76 characters, as MIME encoders write.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

inline std::string base64_text(std::string_view bytes, std::string_view line_break = {}) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        unsigned group = 0;
        for (std::size_t k = 0; k < 3; ++k)
            group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        for (std::size_t d = 0; d < 4; ++d) text += d <= n ? alphabet[(group >> (18 - 6 * d)) & 63] : '=';
        if ((i / 3 + 1) % 19 == 0) text += line_break;
    }
    return text;
}
