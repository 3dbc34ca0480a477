#pragma once
// The words Tesseract recognised, with their boxes, from its word table: the tab-separated table
// (TSV) its command line writes with "-c tessedit_create_tsv=1" and its library's GetTSVText()
// gives a page at a time. Both engines give the table the same bytes; the service reads it here.
// Written by hand: a few lines of one fixed layout, which no library reads as this needs.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace ocr {

// The table's heading line, without its line end, as Tesseract writes it first.
inline constexpr std::string_view word_table_heading =
    "level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext";

// One recognised word: its text and its box in the pixels of the image read (left and top from
// the image's top left corner), Tesseract's confidence in it as the table writes it (the text of
// a JSON number: "96.493073"), the number of its block on its page and the number of its line
// within that block, counted across the block's paragraphs from 1, so that (block, line) names
// one line of a page.
struct Word {
    std::string text;
    long long left = 0;
    long long top = 0;
    long long width = 0;
    long long height = 0;
    std::string confidence;
    long long block = 0;
    long long line = 0;
    bool operator==(const Word&) const = default;
};

struct WordTable {
    std::vector<Word> words;  // in reading order, page after page; words of empty text left out
    std::size_t pages = 0;    // the pages the table has a row for
};

// The words of a table: its heading line first, then rows of twelve tab-separated fields
// (a "\r" before a line feed is ignored). Error: "unreadable word table: ..." for anything else.
Result<WordTable> read_word_table(std::string_view table);

// The command line's standard output when it writes both its text and its table (the table's
// rows for a page, then that page's text, page after page): the text, exactly the bytes it writes
// when it writes the text alone, and the table. Every line that holds a tab is a row of the table
// (it begins after the line feed or form feed before it); Tesseract's text holds no tab.
struct TextAndTable {
    std::string text;
    std::string table;
};
Result<TextAndTable> split_text_and_table(std::string_view output);

// The text of each page, each trimmed of white space: the text cut at each form feed (the page
// separator). `pages` is the number of pages the table counted: empty pieces beyond it (a
// separator after the last page, as later Tesseract versions write) are dropped.
std::vector<std::string> page_texts(std::string_view text, std::size_t pages);

}  // namespace ocr
