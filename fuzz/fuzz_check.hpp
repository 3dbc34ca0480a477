#pragma once
// What the fuzz targets share: a property check that stops the run with a message, and the
// properties of text that every target asks about.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "utf8.hpp"

namespace fuzz {

// Stops the run (libFuzzer then keeps the input) when `holds` is false.
inline void check(bool holds, const char* property) {
    if (holds) return;
    std::fprintf(stderr, "property violated: %s\n", property);
    std::abort();
}

inline bool valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        auto rune = utf8::decode(text, at);
        if (!rune.valid) return false;
        at += rune.size;
    }
    return true;
}

// `text` with every \u escape of a surrogate (D800-DFFF) replaced by \u0041, for handing to
// Boost.JSON: it refuses unpaired surrogates, which this system's rules accept (as U+FFFD), and
// replacing every one keeps the syntax of the text otherwise unchanged.
inline std::string without_surrogate_escapes(std::string_view text) {
    auto hex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    std::string out(text);
    for (std::size_t i = 0; i + 1 < out.size(); ++i) {
        if (out[i] != '\\') continue;
        if (out[i + 1] == 'u' && i + 5 < out.size() && (out[i + 2] == 'd' || out[i + 2] == 'D') &&
            std::string_view("89abcdefABCDEF").find(out[i + 3]) != std::string_view::npos &&
            hex(out[i + 4]) && hex(out[i + 5]))
            out.replace(i + 2, 4, "0041");
        ++i;  // the escaped character
    }
    return out;
}

inline std::string_view as_text(const unsigned char* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz
