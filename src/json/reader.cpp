#include "json/reader.hpp"

#include "json/writer.hpp"

#include "ascii.hpp"
#include "json/plain_run.hpp"
#include "utf8.hpp"

namespace json {

namespace {

constexpr std::string_view end_of_input = "unexpected end of JSON input";

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A byte as shown in messages: 'x', or '\x01' when it is not printable ASCII.
std::string quoted(char c) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\'') return "'\\''";
    if (b >= 0x20 && b < 0x7F) return {'\'', c, '\''};
    constexpr char hex[] = "0123456789abcdef";
    return {'\'', '\\', 'x', hex[b >> 4], hex[b & 0xF], '\''};
}

bool is_high_surrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool is_low_surrogate(char32_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Whether `key` equals the ASCII `name` under Unicode simple case folding. Besides the ASCII
// letters, only U+212A KELVIN SIGN (folds to k) and U+017F LATIN SMALL LETTER LONG S (folds to
// s) fold to ASCII characters.
bool equal_fold(std::string_view key, std::string_view name) {
    std::size_t i = 0;
    for (const char n : name) {
        const char folded = ascii::lower(n);
        if (i < key.size() && ascii::lower(key[i]) == folded) {
            ++i;
        } else if (folded == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
            i += 3;
        } else if (folded == 's' && key.substr(i, 2) == "\xC5\xBF") {
            i += 2;
        } else {
            return false;
        }
    }
    return i == key.size();
}

const Field* find_field(std::span<const Field> fields, std::string_view key) {
    for (const Field& f : fields)
        if (f.name == key) return &f;
    for (const Field& f : fields)
        if (equal_fold(key, f.name)) return &f;
    return nullptr;
}

// The value at the reader's position does not fit `target`: skips it (a syntax error in it takes
// precedence) and reports the mismatch.
Status mismatch(Reader& r, std::string_view target) {
    const std::string_view kind = r.kind();
    if (Status e = r.skip(); !e.ok()) return e;
    std::string message = "cannot unmarshal ";
    message.append(kind).append(" into ").append(target);
    return Error{std::move(message)};
}

std::string field_target(std::string_view name, std::string_view type) {
    std::string target = "field ";
    target.append(name).append(" of type ").append(type);
    return target;
}

Status read_field(Reader& r, const Field& field) {
    if (auto* text = std::get_if<std::string*>(&field.into)) {
        if (r.null()) return {};
        if (r.peek() != '"') return mismatch(r, field_target(field.name, "string"));
        return r.string(**text);
    }
    if (auto* flag = std::get_if<bool*>(&field.into)) {
        if (r.null()) return {};
        const char c = r.peek();
        if (c != 't' && c != 'f') return mismatch(r, field_target(field.name, "bool"));
        return r.boolean(**flag);
    }
    return std::get<ValueReader>(field.into)(r);
}

}  // namespace

Reader::Reader(std::string_view text) : text_(text) {}

char Reader::peek() {
    while (!at_end()) {
        const char c = text_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
        ++pos_;
    }
    return '\0';
}

bool Reader::null() {
    if (peek() != 'n' || text_.substr(pos_, 4) != "null") return false;
    pos_ += 4;
    return true;
}

Status Reader::string(std::string& out) {
    if (peek() != '"') return mismatch(*this, "value of type string");
    out.clear();
    return scan_string(&out);
}

Status Reader::boolean(bool& out) {
    const char c = peek();
    const std::string_view word = c == 't' ? "true" : "false";
    if ((c != 't' && c != 'f') || text_.substr(pos_, word.size()) != word)
        return mismatch(*this, "value of type bool");
    pos_ += word.size();
    out = c == 't';
    return {};
}

std::string_view Reader::kind() {
    switch (peek()) {
        case '"':
            return "string";
        case '{':
            return "object";
        case '[':
            return "array";
        case 't':
        case 'f':
            return "bool";
        case 'n':
            return "null";
        case '-':
            return "number";
        default:
            return !at_end() && is_digit(text_[pos_]) ? "number" : "";
    }
}

Error Reader::syntax_error(std::string_view context) {
    if (at_end()) return Error{std::string(end_of_input)};
    std::string message = "invalid character ";
    message.append(quoted(text_[pos_])).append(" ").append(context);
    return Error{std::move(message)};
}

// Nested containers are tracked in a string of their opening brackets, not by recursion, so the
// depth is limited only by memory.
Status Reader::skip() {
    std::string open;
    for (;;) {
        // A value starts here.
        const char c = peek();
        if (c == '{' || c == '[') {
            ++pos_;
            if (peek() == (c == '{' ? '}' : ']')) {
                ++pos_;
            } else {
                open.push_back(c);
                if (c == '{')
                    if (Status e = skip_name(); !e.ok()) return e;
                continue;
            }
        } else if (Status e = skip_scalar(); !e.ok()) {
            return e;
        }
        // A value has ended: close containers until one goes on with a comma.
        for (;;) {
            if (open.empty()) return {};
            const bool in_object = open.back() == '{';
            const char next = peek();
            if (next == ',') {
                ++pos_;
                if (in_object)
                    if (Status e = skip_name(); !e.ok()) return e;
                break;
            }
            if (next != (in_object ? '}' : ']'))
                return syntax_error(in_object ? "after object key:value pair" : "after array element");
            ++pos_;
            open.pop_back();
        }
    }
}

Status Reader::skip_scalar() {
    switch (peek()) {
        case '"':
            return scan_string(nullptr);
        case 't':
            return scan_literal("true");
        case 'f':
            return scan_literal("false");
        case 'n':
            return scan_literal("null");
        default:
            if (!at_end() && (text_[pos_] == '-' || is_digit(text_[pos_]))) return scan_number();
            return syntax_error("looking for beginning of value");
    }
}

Status Reader::skip_name() {
    if (peek() != '"') return syntax_error("looking for beginning of object key string");
    if (Status e = scan_string(nullptr); !e.ok()) return e;
    if (peek() != ':') return syntax_error("after object key");
    ++pos_;
    return {};
}

Status Reader::scan_literal(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i, ++pos_) {
        if (at_end() || text_[pos_] != word[i]) {
            std::string context = "in literal ";
            context.append(word).append(" (expecting ").append(quoted(word[i])).append(")");
            return syntax_error(context);
        }
    }
    return {};
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
Status Reader::scan_number() {
    auto digit_here = [&] { return !at_end() && is_digit(text_[pos_]); };
    auto skip_digits = [&] {
        while (digit_here()) ++pos_;
    };
    if (text_[pos_] == '-') ++pos_;
    if (!digit_here()) return syntax_error("in numeric literal");
    if (text_[pos_++] != '0') skip_digits();
    if (!at_end() && text_[pos_] == '.') {
        ++pos_;
        if (!digit_here()) return syntax_error("after decimal point in numeric literal");
        skip_digits();
    }
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        ++pos_;
        if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (!digit_here()) return syntax_error("in exponent of numeric literal");
        skip_digits();
    }
    return {};
}

// Plain bytes, valid UTF-8 included, are copied in runs; only escapes, invalid UTF-8 bytes and
// the closing quote end a run.
Status Reader::scan_string(std::string* out) {
    ++pos_;  // the opening quote
    std::size_t run = pos_;
    auto flush = [&] {
        if (out) out->append(text_, run, pos_ - run);
    };
    for (;;) {
        pos_ = plain_run_end<RunEnds::string_syntax>(text_, pos_);
        if (at_end()) return syntax_error("");
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            flush();
            ++pos_;
            return {};
        }
        if (c < 0x20) return syntax_error("in string literal");
        if (c >= 0x80 && out) {
            const utf8::Rune r = utf8::decode(text_, pos_);
            if (!r.valid) {
                flush();
                utf8::append(*out, utf8::replacement);
                run = pos_ + 1;
            }
            pos_ += r.size;
            continue;
        }
        if (c != '\\') {
            ++pos_;
            continue;
        }

        flush();
        ++pos_;
        if (at_end()) return syntax_error("");
        char32_t code = 0;
        switch (text_[pos_]) {
            case '"':
                code = '"';
                break;
            case '\\':
                code = '\\';
                break;
            case '/':
                code = '/';
                break;
            case 'b':
                code = '\b';
                break;
            case 'f':
                code = '\f';
                break;
            case 'n':
                code = '\n';
                break;
            case 'r':
                code = '\r';
                break;
            case 't':
                code = '\t';
                break;
            case 'u': {
                // Reads the four hex digits after the 'u' at the cursor; the cursor ends on the
                // last of them.
                auto hex4 = [&](char32_t& value) -> Status {
                    value = 0;
                    for (int i = 0; i < 4; ++i) {
                        ++pos_;
                        const int digit = at_end() ? -1 : ascii::hex_value(text_[pos_]);
                        if (digit < 0) return syntax_error("in \\u hexadecimal character escape");
                        value = value << 4 | static_cast<char32_t>(digit);
                    }
                    return {};
                };
                if (Status e = hex4(code); !e.ok()) return e;
                if (is_high_surrogate(code) && text_.substr(pos_ + 1, 2) == "\\u") {
                    const std::size_t second = pos_;
                    pos_ += 2;
                    char32_t low = 0;
                    if (Status e = hex4(low); !e.ok()) return e;
                    if (is_low_surrogate(low)) {
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    } else {
                        pos_ = second;  // the second escape is read on its own
                        code = utf8::replacement;
                    }
                } else if (is_high_surrogate(code) || is_low_surrogate(code)) {
                    code = utf8::replacement;
                }
                break;
            }
            default:
                return syntax_error("in string escape code");
        }
        ++pos_;
        if (out) utf8::append(*out, code);
        run = pos_;
    }
}

template <class Member>
Status Reader::walk_object(Member&& member) {
    if (null()) return {};
    if (peek() != '{') return mismatch(*this, "value of type object");
    ++pos_;
    if (peek() == '}') {
        ++pos_;
        return {};
    }
    std::string key;
    for (;;) {
        if (peek() != '"') return syntax_error("looking for beginning of object key string");
        key.clear();
        if (Status e = scan_string(&key); !e.ok()) return e;
        if (peek() != ':') return syntax_error("after object key");
        ++pos_;
        if (Status e = member(key, *this); !e.ok()) return e;
        const char c = peek();
        if (c == '}' || c == ',') ++pos_;
        if (c == '}') return {};
        if (c != ',') return syntax_error("after object key:value pair");
    }
}

Status read_object(Reader& r, std::span<const Field> fields) {
    return r.walk_object([fields](const std::string& key, Reader& value) {
        const Field* field = find_field(fields, key);
        return field ? read_field(value, *field) : value.skip();
    });
}

Status read_map(Reader& r, const MemberReader& member) {
    return r.walk_object([&member](std::string& key, Reader& value) {
        value.peek();
        return member(std::move(key), value);
    });
}

Status read_array(Reader& r, const ValueReader& element) {
    if (r.null()) return {};
    if (r.peek() != '[') return mismatch(r, "value of type array");
    ++r.pos_;
    if (r.peek() == ']') {
        ++r.pos_;
        return {};
    }
    for (;;) {
        if (Status e = element(r); !e.ok()) return e;
        const char c = r.peek();
        if (c == ']' || c == ',') ++r.pos_;
        if (c == ']') return {};
        if (c != ',') return r.syntax_error("after array element");
    }
}

// Iterative, as skip() is: the depth of a client's value is limited only by memory, not by the
// stack.
Status copy_compact(Reader& r, std::string& out) {
    std::string open;  // the containers the position is in, innermost last
    auto name = [&r, &out]() -> Status {
        if (r.peek() != '"') return r.syntax_error("looking for beginning of object key string");
        std::string key;
        if (Status read = r.string(key); !read.ok()) return read;
        append_string(out, key);
        if (r.peek() != ':') return r.syntax_error("after object key");
        ++r.pos_;
        out.push_back(':');
        return Status{};
    };
    for (;;) {
        // A value starts here.
        const char c = r.peek();
        if (c == '{' || c == '[') {
            ++r.pos_;
            out.push_back(c);
            const char close = c == '{' ? '}' : ']';
            if (r.peek() != close) {
                open.push_back(c);
                if (c == '{')
                    if (Status named = name(); !named.ok()) return named;
                continue;
            }
            ++r.pos_;
            out.push_back(close);
        } else if (c == '"') {
            std::string text;
            if (Status read = r.string(text); !read.ok()) return read;
            append_string(out, text);
        } else {
            const std::size_t start = r.position();
            if (Status skipped = r.skip(); !skipped.ok()) return skipped;
            out.append(r.text().substr(start, r.position() - start));
        }
        // After a value: the ends of the containers it closes, up to the next value.
        for (;;) {
            if (open.empty()) return Status{};
            const char d = r.peek();
            const bool object = open.back() == '{';
            if (d == ',') {
                ++r.pos_;
                out.push_back(',');
                if (object)
                    if (Status named = name(); !named.ok()) return named;
                break;
            }
            if (d != (object ? '}' : ']'))
                return r.syntax_error(object ? "after object key:value pair" : "after array element");
            ++r.pos_;
            out.push_back(d);
            open.pop_back();
        }
    }
}

Status decode(std::string_view text, Extent extent, const ValueReader& top) {
    Reader r(text);
    r.peek();
    if (r.position() == text.size()) return Error{std::string(end_of_input)};
    if (Status e = top(r); !e.ok()) return e;
    if (extent == Extent::whole_text) {
        r.peek();
        if (r.position() != text.size()) return r.syntax_error("after top-level value");
    }
    return {};
}

}  // namespace json
