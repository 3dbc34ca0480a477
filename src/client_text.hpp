#pragma once
// Text that came from a client or a peer (a model name, an origin, a language, a path, an error
// text of the model service) as the service shows it: inside a log line, where it must stay one
// harmless line, and quoted in an error message to the client, where it must not make the reply
// grow with what was sent.

#include <cstddef>
#include <string>
#include <string_view>

// The text as it may appear inside a log line: one line, nothing a terminal acts on, at most
// `loggable_limit` bytes before the note of the length. Line feed, carriage return and tab read
// "\n", "\r" and "\t"; a backslash reads "\\", so that an escape in the log is never text that
// was sent; the other C0 controls (ESC included) and DEL read "\xNN", the C1 controls (U+0080 to
// U+009F) "\u0080" to "\u009f", and each byte that is not part of valid UTF-8 "\xNN" (hexadecimal
// in lower case). Any other character is kept. When the escaped text is longer than the limit, it
// is cut before the first character or escape that would pass it and "... (N bytes)" follows, N
// being the length of the whole original text.
inline constexpr std::size_t loggable_limit = 256;
std::string loggable(std::string_view text);

// The text as an error message quotes it back to the client ("invalid language: ..."): unchanged
// when it has at most `quotable_limit` bytes; otherwise its first bytes up to that limit, never
// ending inside a UTF-8 character (a byte that is not part of valid UTF-8 counts as a character
// of its own), followed by "...". Nothing is escaped: the reply's own format (JSON, plain text)
// does that.
inline constexpr std::size_t quotable_limit = 256;
std::string quotable(std::string_view text);
