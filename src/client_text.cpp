#include "client_text.hpp"

#include <algorithm>

#include "utf8.hpp"

namespace {

// How the character `rune`, decoded at the byte `lead`, appears in the log: its escape, written
// into `buffer` where needed, or nothing when it appears as it is.
std::string_view escape_of(const utf8::Rune& rune, unsigned char lead, char (&buffer)[6]) {
    static constexpr char hex[] = "0123456789abcdef";
    if (!rune.valid || rune.code < 0x20 || rune.code == 0x7f) {
        if (rune.valid && rune.code == '\n') return "\\n";
        if (rune.valid && rune.code == '\r') return "\\r";
        if (rune.valid && rune.code == '\t') return "\\t";
        buffer[0] = '\\';
        buffer[1] = 'x';
        buffer[2] = hex[lead >> 4];
        buffer[3] = hex[lead & 15];
        return {buffer, 4};
    }
    if (rune.code == '\\') return "\\\\";
    if (rune.code >= 0x80 && rune.code <= 0x9f) {
        buffer[0] = '\\';
        buffer[1] = 'u';
        buffer[2] = '0';
        buffer[3] = '0';
        buffer[4] = hex[rune.code >> 4];
        buffer[5] = hex[rune.code & 15];
        return {buffer, 6};
    }
    return {};
}

}  // namespace

std::string loggable(std::string_view text) {
    std::string shown;
    shown.reserve(std::min(text.size(), loggable_limit));
    for (std::size_t at = 0; at < text.size();) {
        const utf8::Rune rune = utf8::decode(text, at);
        char buffer[6];
        std::string_view piece = escape_of(rune, static_cast<unsigned char>(text[at]), buffer);
        if (piece.empty()) piece = text.substr(at, rune.size);
        if (shown.size() + piece.size() > loggable_limit) {
            shown.append("... (").append(std::to_string(text.size())).append(" bytes)");
            break;
        }
        shown.append(piece);
        at += rune.size;
    }
    return shown;
}

std::string quotable(std::string_view text) {
    if (text.size() <= quotable_limit) return std::string(text);
    std::size_t end = 0;
    for (;;) {
        const std::size_t next = end + utf8::decode(text, end).size;
        if (next > quotable_limit) break;
        end = next;
    }
    std::string shown;
    shown.reserve(end + 3);
    return shown.append(text.substr(0, end)).append("...");
}
