#include "json/writer.hpp"

#include <charconv>
#include <cmath>

#include "json/plain_run.hpp"
#include "utf8.hpp"

namespace json {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_ascii_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += "\\u00";
            out += hex_digits[c >> 4];
            out += hex_digits[c & 0xF];
    }
}

}  // namespace

std::size_t string_size(std::string_view text) {
    std::size_t size = text.size() + 2;
    std::size_t i = 0;
    while ((i = plain_run_end<RunEnds::html_too>(text, i)) < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            const bool short_form = c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t';
            size += short_form ? 1 : 5;
            ++i;
            continue;
        }
        const utf8::Rune rune = utf8::decode(text, i);
        if (!rune.valid || rune.code == 0x2028 || rune.code == 0x2029) size += 6 - rune.size;
        i += rune.size;
    }
    return size;
}

void append_string(std::string& out, std::string_view text) {
    // A long text gets its room at once, not by doubling (a reply of "<" grows sixfold), with a
    // little more for what may close the document after it (a brace, a line end).
    if (text.size() >= 64 * 1024) out.reserve(out.size() + string_size(text) + 16);
    out += '"';
    std::size_t plain = 0;  // start of the run of bytes written unchanged
    std::size_t i = 0;
    while ((i = plain_run_end<RunEnds::html_too>(text, i)) < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {  // an ASCII byte that is escaped
            out.append(text, plain, i - plain);
            append_ascii_escape(out, c);
            plain = ++i;
            continue;
        }
        const utf8::Rune rune = utf8::decode(text, i);
        if (!rune.valid || rune.code == 0x2028 || rune.code == 0x2029) {
            out.append(text, plain, i - plain);
            out += !rune.valid ? "\\ufffd" : rune.code == 0x2028 ? "\\u2028" : "\\u2029";
            plain = i + rune.size;
        }
        i += rune.size;
    }
    out.append(text, plain, text.size() - plain);
    out += '"';
}

bool written_unchanged(std::string_view text) {
    std::size_t i = 0;
    while ((i = plain_run_end<RunEnds::html_too>(text, i)) < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) return false;  // an ASCII byte that is escaped
        const utf8::Rune rune = utf8::decode(text, i);
        if (!rune.valid || rune.code == 0x2028 || rune.code == 0x2029) return false;
        i += rune.size;
    }
    return true;
}

void append_string_array(std::string& out, const std::vector<std::string>& values) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ',';
        append_string(out, values[i]);
    }
    out += ']';
}

void append_int(std::string& out, std::int64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void append_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // The shortest digits that read back as `value`, as d.ddde±x; laid out in plain decimal from
    // those digits (not from the exact binary value) when the magnitude allows.
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const double magnitude = std::fabs(value);

    if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
        // Keep the exponent's sign, drop one leading zero: 1e-07 becomes 1e-7.
        const std::size_t e = sci.find('e');
        out.append(sci, 0, e + 2);
        std::string_view exponent = sci.substr(e + 2);
        if (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
        out.append(exponent);
        return;
    }

    std::string_view mantissa = sci.substr(0, sci.find('e'));
    int exponent = 0;
    const char* exp_begin = sci.data() + mantissa.size() + 1;
    if (*exp_begin == '+') ++exp_begin;
    std::from_chars(exp_begin, sci.data() + sci.size(), exponent);

    if (mantissa.front() == '-') {
        out += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    digits += mantissa.front();
    if (mantissa.size() > 2) digits.append(mantissa.substr(2));  // skip the point
    const int count = static_cast<int>(digits.size());

    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else if (exponent + 1 >= count) {
        out += digits;
        out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
    } else {
        out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
        out += '.';
        out.append(digits, static_cast<std::size_t>(exponent + 1));
    }
}

ObjectWriter::ObjectWriter(std::string& out) : out_(out) {
    out_ += '{';
}

std::string& ObjectWriter::key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    append_string(out_, name);
    out_ += ':';
    return out_;
}

ObjectWriter& ObjectWriter::string(std::string_view name, std::string_view value) {
    append_string(key(name), value);
    return *this;
}

ObjectWriter& ObjectWriter::boolean(std::string_view name, bool value) {
    key(name) += value ? "true" : "false";
    return *this;
}

ObjectWriter& ObjectWriter::integer(std::string_view name, std::int64_t value) {
    append_int(key(name), value);
    return *this;
}

ObjectWriter& ObjectWriter::number(std::string_view name, double value) {
    append_double(key(name), value);
    return *this;
}

ObjectWriter& ObjectWriter::string_list(std::string_view name,
                                        const std::optional<std::vector<std::string>>& values) {
    std::string& out = key(name);
    if (values) {
        append_string_array(out, *values);
    } else {
        out += "null";
    }
    return *this;
}

void ObjectWriter::close() {
    out_ += '}';
}

}  // namespace json
