#pragma once
// Reading JSON text into records by this system's binding rules:
// - the text holds one value: either the first value of a stream (whatever follows it is not
//   examined) or the whole text (only white space may follow);
// - a record is read from an object or null (null leaves every member empty);
// - member names match exactly, else under Unicode simple case folding; unknown members are
//   skipped whatever their value (but must be well-formed);
// - a member's value must fit its type; null leaves the member as it was; the last duplicate wins;
// - strings are unescaped (surrogate pairs joined); invalid UTF-8 bytes and unpaired
//   surrogates become U+FFFD;
// - nesting depth is limited only by memory.
// Written by hand as a small pull reader: Boost.JSON rejects unpaired surrogate escapes, keeps
// invalid UTF-8 as raw bytes and limits nesting, so it cannot apply these rules on its own.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "error.hpp"

namespace json {

class Reader;

// Reads one value at the reader's position (after skipping white space).
using ValueReader = std::function<Status(Reader&)>;
// Reads one member's value, given its name (read_map).
using MemberReader = std::function<Status(std::string name, Reader&)>;

// A record member: its JSON name and where its value goes.
// std::string*: takes a string or null. bool*: takes true, false or null.
// ValueReader: reads the value itself (for lists and nested records).
struct Field {
    std::string_view name;
    std::variant<std::string*, bool*, ValueReader> into;
};

// A cursor over JSON text. Errors carry a message in lower case without a final full stop,
// e.g. "unexpected end of JSON input", "invalid character 'x' looking for beginning of value",
// "cannot unmarshal number into field prompt of type string".
class Reader {
public:
    explicit Reader(std::string_view text);

    std::string_view text() const { return text_; }
    std::size_t position() const { return pos_; }

    // Skips white space (space, tab, line feed, carriage return) and returns the next byte,
    // or '\0' at the end of the text.
    char peek();

    // Consumes `null` if it is the next value; returns false (consuming nothing) otherwise.
    bool null();

    // Reads a string value, unescaped and with invalid UTF-8 replaced.
    Status string(std::string& out);

    // Reads true or false.
    Status boolean(bool& out);

    // Skips one well-formed value of any kind and any depth.
    Status skip();

    // The name of the JSON kind of the next value ("string", "number", "object", "array",
    // "bool", "null"), for type-mismatch messages.
    std::string_view kind();

    // An error at the current position: a syntax error or the end of input.
    Error syntax_error(std::string_view context);

private:
    bool at_end() const { return pos_ >= text_.size(); }
    // Scans the string whose opening quote is at the position; appends it unescaped to `out`,
    // or only checks it when `out` is null.
    Status scan_string(std::string* out);
    Status scan_literal(std::string_view word);
    Status scan_number();
    Status skip_scalar();
    // Skips an object member's name and the colon after it.
    Status skip_name();

    // Walks an object (or null) at the position: `member(key, *this)` for each member, the key
    // unescaped into one buffer that each member reuses (read_object, read_map).
    template <class Member>
    Status walk_object(Member&& member);

    std::string_view text_;
    std::size_t pos_ = 0;
    friend Status read_object(Reader&, std::span<const Field>);
    friend Status read_array(Reader&, const ValueReader&);
    friend Status read_map(Reader&, const MemberReader&);
    friend Status copy_compact(Reader&, std::string&);
};

// Reads an object (or null) at the reader's position into `fields` by the binding rules.
Status read_object(Reader& reader, std::span<const Field> fields);

// Reads an object (or null) at the reader's position as a map: `member` is called with each
// member's name (unescaped, exactly as sent) and the reader at its value, which it must read.
Status read_map(Reader& reader, const MemberReader& member);

// Reads an array (or null) at the reader's position, calling `element` for each element.
Status read_array(Reader& reader, const ValueReader& element);

// Appends the value at the reader's position to `out` as compact JSON text: members and elements
// in their order (duplicates kept), strings re-written by the writer's rules, numbers and literals
// as they are; any depth. Written by hand: a re-writer over this reader (no library writes these
// rules).
Status copy_compact(Reader& reader, std::string& out);

// How much of the text the value must cover.
enum class Extent {
    first_value,  // the first value of a stream; the rest is not examined
    whole_text,   // the whole text; only white space may follow the value
};

// Reads the text's value with `top` (e.g. a lambda calling read_object), applying `extent`.
// An empty or all-white-space text is an error ("unexpected end of JSON input").
Status decode(std::string_view text, Extent extent, const ValueReader& top);

}  // namespace json
