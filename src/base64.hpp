#pragma once
// Base64 text (the standard alphabet of RFC 4648: A-Z, a-z, 0-9, "+" and "/") to bytes.

#include <cstddef>
#include <optional>
#include <string>

// The bytes of the base64 text in `text` from `from` on, decoded in place (bytes never take more
// room than their text, so a large image is not held twice). Lenient where common decoders are:
// ASCII white space (space, tab, line feed, vertical tab, form feed, carriage return) anywhere is
// skipped, the "=" padding at the end may be left out, and the unused low bits of the last
// character are not checked. Nothing for any other byte, "=" anywhere but at the end, more than
// two of them, padding that does not complete a group of four, or a length that no encoding has
// (one character over a multiple of four).
std::optional<std::string> decode_base64(std::string text, std::size_t from = 0);
