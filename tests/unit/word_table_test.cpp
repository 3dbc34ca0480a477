/*
 * Checks how the command line's tab-separated word table is read into words, how output that mixes
 * table rows with page text is split in two, and how the text is cut into pages. The tests hand
 * literal strings to read_word_table, split_text_and_table and page_texts and compare what comes
 * back with values written out by hand. Their cases sit in local arrays walked by a loop and share
 * only the constant tables and the row helper, so neither the tests nor their cases depend on an
 * order. No program is run and no file is read.
 */
#include "ocr/word_table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ocr::Word;

// The library's constant carries no line end, which lets the Windows cases append "\r\n" instead.
// hello_table is built from this string and must stay below it, since such constants in one source
// file are initialized in the order of their definition.
const std::string heading = std::string(ocr::word_table_heading) + "\n";

// Rows of a word table, each "level page block paragraph line word left top width height conf text".
std::string rows(std::initializer_list<std::string> lines) {
    std::string out;
    // The last row gets a line end too, so the result can be followed directly by text or more
    // rows: {"a", "b"} gives "a\nb\n". A row without text still needs its final tab, which makes
    // the empty twelfth field.
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

// The table Tesseract 5.3 writes for tests/fixtures/hello.png.
const std::string hello_table = heading + rows({
                                              "1\t1\t0\t0\t0\t0\t0\t0\t520\t80\t-1\t",
                                              "2\t1\t1\t0\t0\t0\t19\t27\t383\t28\t-1\t",
                                              "3\t1\t1\t1\t0\t0\t19\t27\t383\t28\t-1\t",
                                              "4\t1\t1\t1\t1\t0\t19\t27\t383\t28\t-1\t",
                                              "5\t1\t1\t1\t1\t1\t19\t27\t86\t28\t92.498528\tHello",
                                              "5\t1\t1\t1\t1\t2\t122\t28\t130\t27\t91.902908\t<OCR>",
                                              "5\t1\t1\t1\t1\t3\t269\t28\t25\t27\t92.311966\t&",
                                              "5\t1\t1\t1\t1\t4\t308\t27\t94\t28\t96.493073\tworld",
                                          });

TEST(WordTable, WordsWithTheirBoxesBlocksAndLines) {
    const struct {
        const char* name;
        std::string table;
        // In table order, with values as text, left, top, width, height, confidence, block, line.
        // The confidence is a string because its spelling must survive: "1.5e1" must not come back
        // as 15.
        std::vector<Word> words;
        // Follows the level 1 rows, not the words: a blank page gives 1 with no words, the heading
        // alone 0.
        std::size_t pages;
    } cases[] = {
        {"one line",
         hello_table,
         {{"Hello", 19, 27, 86, 28, "92.498528", 1, 1},
          {"<OCR>", 122, 28, 130, 27, "91.902908", 1, 1},
          {"&", 269, 28, 25, 27, "92.311966", 1, 1},
          {"world", 308, 27, 94, 28, "96.493073", 1, 1}},
         1},
        {"a blank page: its row and nothing else",
         heading + rows({"1\t1\t0\t0\t0\t0\t0\t0\t200\t60\t-1\t"}),
         {},
         1},
        {"heading alone (a TIFF whose first page cannot be read)", heading, {}, 0},
        // Lines are counted within their block across its paragraphs; a new block and a new page
        // count from 1 again. A line whose only word has no text still counts.
        {"paragraphs, blocks and pages",
         heading + rows({
                       "1\t1\t0\t0\t0\t0\t0\t0\t500\t500\t-1\t",
                       "2\t1\t1\t0\t0\t0\t0\t0\t1\t1\t-1\t",
                       "3\t1\t1\t1\t0\t0\t0\t0\t1\t1\t-1\t",
                       "4\t1\t1\t1\t1\t0\t0\t0\t1\t1\t-1\t",
                       "5\t1\t1\t1\t1\t1\t1\t2\t3\t4\t90.5\ta",
                       "5\t1\t1\t1\t1\t2\t5\t2\t3\t4\t0\tb",
                       "4\t1\t1\t1\t2\t0\t0\t0\t1\t1\t-1\t",
                       "5\t1\t1\t1\t2\t1\t1\t9\t3\t4\t95\tc",
                       "3\t1\t1\t2\t0\t0\t0\t0\t1\t1\t-1\t",
                       "4\t1\t1\t2\t1\t0\t0\t0\t1\t1\t-1\t",
                       "5\t1\t1\t2\t1\t1\t0\t0\t1\t1\t95\t",  // a word without text: left out
                       "4\t1\t1\t2\t2\t0\t0\t0\t1\t1\t-1\t",
                       "5\t1\t1\t2\t2\t1\t1\t30\t3\t4\t-1\td",
                       "2\t1\t2\t0\t0\t0\t0\t0\t1\t1\t-1\t",
                       "3\t1\t2\t1\t0\t0\t0\t0\t1\t1\t-1\t",
                       "4\t1\t2\t1\t1\t0\t0\t0\t1\t1\t-1\t",
                       "5\t1\t2\t1\t1\t1\t100\t200\t30\t40\t1.5e1\te",
                       "1\t2\t0\t0\t0\t0\t0\t0\t500\t500\t-1\t",
                       "2\t2\t1\t0\t0\t0\t0\t0\t1\t1\t-1\t",
                       "3\t2\t1\t1\t0\t0\t0\t0\t1\t1\t-1\t",
                       "4\t2\t1\t1\t3\t0\t0\t0\t1\t1\t-1\t",
                       "5\t2\t1\t1\t3\t1\t7\t8\t9\t10\t50.000000\tf g",
                   }),
         {{"a", 1, 2, 3, 4, "90.5", 1, 1},
          {"b", 5, 2, 3, 4, "0", 1, 1},
          {"c", 1, 9, 3, 4, "95", 1, 2},
          {"d", 1, 30, 3, 4, "-1", 1, 4},
          {"e", 100, 200, 30, 40, "1.5e1", 2, 1},
          {"f g", 7, 8, 9, 10, "50.000000", 1, 1}},
         2},
        {"Windows line ends",
         std::string(ocr::word_table_heading) + "\r\n1\t1\t0\t0\t0\t0\t0\t0\t9\t9\t-1\t\r\n" +
             "5\t1\t1\t1\t1\t1\t1\t2\t3\t4\t90.5\tword\r\n",
         {{"word", 1, 2, 3, 4, "90.5", 1, 1}},
         1},
    };
    for (const auto& c : cases) {
        Result<ocr::WordTable> table = ocr::read_word_table(c.table);
        // ASSERT leaves the whole test at the first failure, so value() below is not asked of a
        // failed result. The message after << is built only on failure, so error() is not asked of
        // a good one.
        ASSERT_TRUE(table.ok()) << c.name << ": " << table.error().message;
        EXPECT_EQ(table.value().words, c.words) << c.name;
        EXPECT_EQ(table.value().pages, c.pages) << c.name;
    }
}

TEST(WordTable, WhatIsNoWordTable) {
    // A complete, valid row. Behind another heading it leaves the heading as the only fault, and
    // with its last character cut off it lacks nothing but the line end.
    const std::string page = "1\t1\t0\t0\t0\t0\t0\t0\t9\t9\t-1\t\n";
    const struct {
        const char* name;
        std::string table;
        const char* error;
    } cases[] = {
        {"nothing", "", "unreadable word table: line 1: no heading"},
        {"another heading", "level\tpage\n" + page, "unreadable word table: line 1: not the heading"},
        {"the heading without its line end", std::string(ocr::word_table_heading),
         "unreadable word table: line 1: no line end"},
        {"a row without its line end", heading + page.substr(0, page.size() - 1),
         "unreadable word table: line 2: no line end"},
        {"a row of too few fields", heading + "1\t1\t0\n", "unreadable word table: line 2: too few fields"},
        {"a number that is none", heading + "5\t1\t1\t1\t1\t1\tx\t2\t3\t4\t90\tw\n",
         "unreadable word table: line 2: not a number"},
        {"a box beyond the numbers", heading + "5\t1\t1\t1\t1\t1\t99999999999999999999\t2\t3\t4\t90\tw\n",
         "unreadable word table: line 2: not a number"},
        {"a level of none", heading + "6\t1\t1\t1\t1\t1\t1\t2\t3\t4\t90\tw\n",
         "unreadable word table: line 2: no such level"},
    };
    for (const auto& c : cases) {
        Result<ocr::WordTable> table = ocr::read_word_table(c.table);
        ASSERT_FALSE(table.ok()) << c.name;
        EXPECT_EQ(table.error().message, c.error) << c.name;
    }
    // The confidence is written into the reply as it stands: only a JSON number is taken.
    for (const char* confidence : {"nan", "inf", "-nan", "1.", ".5", "01", "+1", "1e", "", "1,5", "0x1"}) {
        // The value goes into the eleventh field of an otherwise valid row, so nothing else can
        // cause the error. strtod would accept "nan", ".5" and "0x1", so a general number parser
        // is not strict enough here.
        Result<ocr::WordTable> table =
            ocr::read_word_table(heading + "5\t1\t1\t1\t1\t1\t1\t2\t3\t4\t" + confidence + "\tw\n");
        ASSERT_FALSE(table.ok()) << confidence;
        EXPECT_EQ(table.error().message, "unreadable word table: line 2: a confidence that is no number")
            << confidence;
    }
}

// The command line's output when it writes its word table and its text: the rows of each page,
// then that page's text. The text comes back as the command line writes it alone.
TEST(WordTable, TextAndTableOfOneRun) {
    const std::string page1 = "1\t1\t0\t0\t0\t0\t0\t0\t9\t9\t-1\t\n5\t1\t1\t1\t1\t1\t1\t2\t3\t4\t90\tHello\n";
    const std::string page2 =
        "1\t2\t0\t0\t0\t0\t0\t0\t9\t9\t-1\t\n5\t2\t1\t1\t1\t1\t1\t2\t3\t4\t90\tSecond\n";
    // A page row with no words. It also stands directly behind the heading in one case, so the
    // split must accept a first page numbered 3.
    const std::string page3 = "1\t3\t0\t0\t0\t0\t0\t0\t9\t9\t-1\t\n";
    const struct {
        const char* name;
        // A row can start right after a form feed as well as after a line end: with separators
        // after each page, the second page's rows begin in "\f1\t2". The split has to keep the
        // "\f" as text and still see the row.
        std::string output;
        // Form feeds stay where they were, because page_texts needs them to tell the pages apart.
        std::string text;
        // The rows of all pages joined behind the single heading, with "\r\n" kept where the
        // output had it.
        std::string table;
    } cases[] = {
        {"one page", hello_table + "Hello <OCR> & world\n", "Hello <OCR> & world\n", hello_table},
        {"a blank page", heading + page3, "", heading + page3},
        // Tesseract 5.3: the separator ahead of every page but the first.
        {"two pages", heading + page1 + "Hello\n" + page2 + "\fSecond\n", "Hello\n\fSecond\n",
         heading + page1 + page2},
        {"an empty page between two", heading + page1 + "Hello\n" + page2 + "\f" + page3 + "\fthree\n",
         "Hello\n\f\fthree\n", heading + page1 + page2 + page3},
        {"an empty first page", heading + page1 + page2 + "\fSecond\n", "\fSecond\n",
         heading + page1 + page2},
        // Later versions: the separator after every page.
        {"separators after each page", heading + page1 + "Hello\n\f" + page2 + "Second\n\f",
         "Hello\n\fSecond\n\f", heading + page1 + page2},
        {"Windows line ends",
         std::string(ocr::word_table_heading) + "\r\n1\t1\t0\t0\t0\t0\t0\t0\t9\t9\t-1\t\r\nA\r\n", "A\r\n",
         std::string(ocr::word_table_heading) + "\r\n1\t1\t0\t0\t0\t0\t0\t0\t9\t9\t-1\t\r\n"},
    };
    for (const auto& c : cases) {
        Result<ocr::TextAndTable> both = ocr::split_text_and_table(c.output);
        ASSERT_TRUE(both.ok()) << c.name << ": " << both.error().message;
        EXPECT_EQ(both.value().text, c.text) << c.name;
        EXPECT_EQ(both.value().table, c.table) << c.name;
    }
    // Refused are empty output, text or rows without the heading, a heading without its line end,
    // and a row cut off after three fields, which must not pass as page text. Only the failure is
    // checked, not its message.
    for (const std::string& output : {std::string(), std::string("Hello\n"), page1 + "Hello\n",
                                      heading.substr(0, heading.size() - 1), heading + "1\t1\t0"}) {
        Result<ocr::TextAndTable> both = ocr::split_text_and_table(output);
        EXPECT_FALSE(both.ok()) << output;
    }
}

TEST(WordTable, TextOfEachPage) {
    const struct {
        std::string text;
        // Decides what a trailing form feed means: "one\n\f" with 1 page is just "one", while
        // "one\n\f\f" with 3 pages ends in two empty ones.
        std::size_t pages;
        // One entry per page, empty pages included, so positions match page numbers. White space
        // goes from both ends of a page but stays inside it: "  a \n\n b\n" becomes "a \n\n b".
        std::vector<std::string> expected;
    } cases[] = {
        {"Hello <OCR> & world\n", 1, {"Hello <OCR> & world"}},
        {"Hello\n\fSecond page here\n", 2, {"Hello", "Second page here"}},
        {"  a \n\n b\n", 1, {"a \n\n b"}},
        {"\fSecond\n", 2, {"", "Second"}},
        {"one\n\f\fthree\n", 3, {"one", "", "three"}},
        {"one\n\f\f", 3, {"one", "", ""}},
        // A separator after the last page (later versions) makes no page of its own.
        {"one\n\ftwo\n\f", 2, {"one", "two"}},
        {"one\n\f", 1, {"one"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ocr::page_texts(c.text, c.pages), c.expected) << c.text;
}

}  // namespace
