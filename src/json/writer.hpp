#pragma once
// Writing JSON text by this system's wire rules: compact, HTML-safe string escapes
// (<, >, & as \u003c, \u003e, \u0026), U+2028/U+2029 escaped, each invalid UTF-8 byte as \ufffd,
// control characters as \n, \r, \t or \u00xx (lower-case hex), numbers in plain decimal.
// Written by hand: Boost.JSON's serializer escapes and formats numbers differently.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json {

// Appends `text` as a quoted JSON string.
void append_string(std::string& out, std::string_view text);

// How many bytes append_string() writes for `text`, quotes included.
std::size_t string_size(std::string_view text);

// True when append_string() writes `text` unchanged between the quotes (no byte of it needs an
// escape), as it does for base64 text.
bool written_unchanged(std::string_view text);

// Appends `values` as an array of JSON strings.
void append_string_array(std::string& out, const std::vector<std::string>& values);

// Appends an integer in plain decimal.
void append_int(std::string& out, std::int64_t value);

// Appends a finite double in the shortest form that reads back as the same value: plain decimal
// for 1e-6 <= |value| < 1e21 (0.7, 4096, 0.000001), otherwise with an exponent whose digits
// have no leading zero (1e+21, 1e-7, 1.5e-300). NaN and infinities have no JSON form and are
// written as null; this system never produces them.
void append_double(std::string& out, double value);

// Writes one object member by member: `{` on construction, `}` on close().
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out);

    ObjectWriter& string(std::string_view name, std::string_view value);
    ObjectWriter& boolean(std::string_view name, bool value);
    ObjectWriter& integer(std::string_view name, std::int64_t value);
    ObjectWriter& number(std::string_view name, double value);
    // An array of strings, or null when the list is absent.
    ObjectWriter& string_list(std::string_view name, const std::optional<std::vector<std::string>>& values);
    // Writes the separator and `"name":`, and returns the output for a value the caller writes.
    std::string& key(std::string_view name);

    void close();

private:
    std::string& out_;
    bool first_ = true;
};

}  // namespace json
