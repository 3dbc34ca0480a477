/*
 * Turns Tesseract's tab-separated word table into words and a page count, and cuts its plain text
 * into pages. When one run wrote both to the same output, split_text_and_table() separates them
 * first; read_word_table() then parses the table, and its page count goes to page_texts() with the
 * untrimmed text, whose form feeds mark the page ends. Malformed input ends in an error, not in a
 * partial result.
 */
#include "ocr/word_table.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <utility>

#include "utf8.hpp"

namespace ocr {

namespace {

constexpr std::size_t fields_per_row = 12;

// A field that holds a whole number (Tesseract writes no sign but for -1).
std::optional<long long> whole_number(std::string_view field) {
    long long value = 0;
    const char* end = field.data() + field.size();
    // from_chars stops at the first character that does not fit: "12a" gives 12 with `at` short of
    // `end`, so it is refused, as is a number too large for long long.
    const auto [at, error] = std::from_chars(field.data(), end, value);
    if (field.empty() || error != std::errc{} || at != end) return std::nullopt;
    return value;
}

// Whether `text` is a number as JSON writes one ("96.493073", "-1", "0").
bool json_number(std::string_view text) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i - start;
    };
    if (i < text.size() && text[i] == '-') ++i;
    const std::size_t start = i;
    const std::size_t whole = digits();
    // A leading zero may only stand alone: "0.5" passes with one whole digit, "05" is refused.
    if (whole == 0 || (whole > 1 && text[start] == '0')) return false;
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (digits() == 0) return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == text.size();
}

Error unreadable(std::size_t line, std::string_view why) {
    return Error{"unreadable word table: line " + std::to_string(line) + ": " + std::string(why)};
}

}  // namespace

Result<WordTable> read_word_table(std::string_view table) {
    WordTable out;
    // Where the lines of the current block are counted: its number of lines so far, and the
    // paragraph and line numbers of the last line seen.
    long long lines_in_block = 0;
    std::pair<long long, long long> last_line{-1, -1};  // none yet
    std::size_t number = 0;
    while (!table.empty()) {
        ++number;
        const std::size_t end = table.find('\n');
        if (end == std::string_view::npos) return unreadable(number, "no line end");
        std::string_view line = table.substr(0, end);
        table.remove_prefix(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (number == 1) {
            if (line != word_table_heading) return unreadable(number, "not the heading");
            continue;
        }
        std::array<std::string_view, fields_per_row> fields;
        // Only the first eleven fields are cut at tabs, so a tab inside the word's text stays in
        // the last one.
        for (std::size_t i = 0; i + 1 < fields_per_row; ++i) {
            const std::size_t tab = line.find('\t');
            if (tab == std::string_view::npos) return unreadable(number, "too few fields");
            fields[i] = line.substr(0, tab);
            line.remove_prefix(tab + 1);
        }
        fields[fields_per_row - 1] = line;  // the text: the rest
        std::array<long long, 10> n{};
        for (std::size_t i = 0; i < n.size(); ++i) {
            const std::optional<long long> value = whole_number(fields[i]);
            if (!value) return unreadable(number, "not a number");
            n[i] = *value;
        }
        if (!json_number(fields[10])) return unreadable(number, "a confidence that is no number");
        const long long level = n[0], block = n[2], paragraph = n[3], line_number = n[4];
        if (level < 1 || level > 5) return unreadable(number, "no such level");
        if (level == 1) ++out.pages;
        // A page or block row starts the count afresh; the pair -1, -1 makes the next line differ
        // from the last.
        if (level <= 2) {
            lines_in_block = 0;
            last_line = {-1, -1};
        }
        if (level < 4) continue;
        const std::pair<long long, long long> this_line{paragraph, line_number};
        if (last_line != this_line) {
            ++lines_in_block;
            last_line = this_line;
        }
        // A word with empty text is left out, but its line has been counted already.
        if (level == 5 && !fields[11].empty())
            out.words.push_back(Word{std::string(fields[11]), n[6], n[7], n[8], n[9], std::string(fields[10]),
                                     block, lines_in_block});
    }
    if (number == 0) return unreadable(1, "no heading");
    return out;
}

// A tab is what tells a table row from text. In "Hi\n\f5\t1\nYo" the row "5\t1\n" goes to the
// table, and "Hi\n\f" and "Yo" to the text; the form feed stays with the text because page_texts()
// needs it.
Result<TextAndTable> split_text_and_table(std::string_view output) {
    TextAndTable out;
    std::size_t at = 0;
    while (at < output.size()) {
        const std::size_t tab = output.find('\t', at);
        if (tab == std::string_view::npos) {
            out.text.append(output.substr(at));
            break;
        }
        // The row that holds the tab begins after the line feed or form feed before it.
        std::size_t start = output.find_last_of("\n\f", tab);
        // The search back may land on the line feed of the row just taken, before `at`; the new
        // row then begins at `at`.
        start = start == std::string_view::npos || start < at ? at : start + 1;
        const std::size_t end = output.find('\n', tab);
        if (end == std::string_view::npos) return Error{"unreadable word table: a row without its line end"};
        out.text.append(output.substr(at, start - at));
        out.table.append(output.substr(start, end + 1 - start));
        at = end + 1;
    }
    const std::string_view table = out.table;
    if (!table.starts_with(word_table_heading) || (table.substr(word_table_heading.size(), 1) != "\n" &&
                                                   table.substr(word_table_heading.size(), 2) != "\r\n"))
        return Error{"unreadable word table: no heading"};
    return out;
}

// With two pages "a\fb\f" first gives "a", "b" and an empty piece, which is dropped. With three it
// stays, as a blank last page. Pieces that hold text are kept even beyond `pages`, and empty text
// gives one empty page.
std::vector<std::string> page_texts(std::string_view text, std::size_t pages) {
    std::vector<std::string> out;
    for (;;) {
        const std::size_t feed = text.find('\f');
        out.emplace_back(utf8::trim_white_space(text.substr(0, feed)));
        if (feed == std::string_view::npos) break;
        text.remove_prefix(feed + 1);
    }
    while (out.size() > std::max<std::size_t>(pages, 1) && out.back().empty()) out.pop_back();
    return out;
}

}  // namespace ocr
