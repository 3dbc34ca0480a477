#pragma once
// The end of a run of bytes that a JSON string carries as they are, looked at 32 at a time:
// strings here can be megabytes long (an image in base64), and a loop over single bytes took
// 7 ms for a 20 MB image, once in the reader and once more in the writer; this takes 1.5-2 ms.
// (GCC's vector extension, which g++, MinGW and clang all compile to SSE2 on x86-64.)

#include <cstdint>
#include <cstring>
#include <string_view>

namespace json {

// What ends a run: always any byte below 0x20 or above 0x7F, '"' and '\\'; with html_too also
// '<', '>' and '&', which the writer escapes.
enum class RunEnds { string_syntax, html_too };

namespace run_detail {

using Bytes16 = unsigned char __attribute__((vector_size(16)));

// Non-zero in each byte of `v` that ends a run.
template <RunEnds ends>
Bytes16 stops(Bytes16 v) {
    Bytes16 s = (v < 0x20) | (v >= 0x80) | (v == '"') | (v == '\\');
    if constexpr (ends == RunEnds::html_too) s |= (v == '<') | (v == '>') | (v == '&');
    return s;
}

template <RunEnds ends>
bool plain_byte(unsigned char c) {
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
    return ends == RunEnds::string_syntax || (c != '<' && c != '>' && c != '&');
}

}  // namespace run_detail

// The position of the first byte at or after `from` (at most text.size()) that ends a run, or
// text.size() when none does.
template <RunEnds ends>
std::size_t plain_run_end(std::string_view text, std::size_t from) {
    using run_detail::Bytes16;
    std::size_t i = from;
    for (; text.size() - i >= 2 * sizeof(Bytes16); i += 2 * sizeof(Bytes16)) {
        Bytes16 a, b;
        std::memcpy(&a, text.data() + i, sizeof a);
        std::memcpy(&b, text.data() + i + sizeof a, sizeof b);
        const Bytes16 s = run_detail::stops<ends>(a) | run_detail::stops<ends>(b);
        std::uint64_t halves[2];
        std::memcpy(halves, &s, sizeof halves);
        if (halves[0] | halves[1]) break;
    }
    while (i < text.size() && run_detail::plain_byte<ends>(static_cast<unsigned char>(text[i]))) ++i;
    return i;
}

}  // namespace json
