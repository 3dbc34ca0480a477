#include "json/plain_run.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace {

using json::RunEnds;

bool ends_run(unsigned char c, RunEnds ends) {
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return true;
    return ends == RunEnds::html_too && (c == '<' || c == '>' || c == '&');
}

// Every byte that does not end a run, over and over: none of them may be taken for a stop.
std::string plain_text(std::size_t size, RunEnds ends) {
    std::string text;
    for (unsigned c = 0; text.size() < size; c = (c + 1) % 0x80)
        if (!ends_run(static_cast<unsigned char>(c), ends)) text.push_back(static_cast<char>(c));
    return text;
}

template <RunEnds ends>
void check_every_byte_at_every_place() {
    constexpr std::size_t size = 75;  // two blocks of 32 bytes and a tail
    for (unsigned byte = 0; byte < 256; ++byte) {
        const bool stop = ends_run(static_cast<unsigned char>(byte), ends);
        for (std::size_t at = 0; at < size; ++at) {
            std::string text = plain_text(size, ends);
            text[at] = static_cast<char>(byte);
            for (const std::size_t from : {std::size_t{0}, std::size_t{3}, at, at + 1}) {
                const std::size_t expected = stop && from <= at ? at : size;
                ASSERT_EQ(json::plain_run_end<ends>(text, from), expected)
                    << "byte " << byte << " at " << at << " from " << from;
            }
        }
    }
}

TEST(JsonPlainRun, EndsAtTheFirstStopWhereverItIs) {
    check_every_byte_at_every_place<RunEnds::string_syntax>();
    check_every_byte_at_every_place<RunEnds::html_too>();
    EXPECT_EQ(json::plain_run_end<RunEnds::html_too>("", 0), 0u);
    EXPECT_EQ(json::plain_run_end<RunEnds::html_too>("abc", 3), 3u);
}

// Long strings through the reader and the writer: what each does at a stop is unchanged when the
// stop comes after or between long runs.
TEST(JsonPlainRun, LongStringsReadAndWriteAsShortOnes) {
    const std::string run(40, 'x');
    const struct {
        std::string text;
        std::string written;
    } cases[] = {
        {run + run, '"' + run + run + '"'},
        {run + "<" + run, '"' + run + "\\u003c" + run + '"'},
        {run + "\"" + run + "\n", '"' + run + "\\\"" + run + "\\n\""},
        {run + "caf\xC3\xA9" + run, '"' + run + "caf\xC3\xA9" + run + '"'},
        {run + "\xE2\x80\xA8" + run, '"' + run + "\\u2028" + run + '"'},
    };
    for (const auto& c : cases) {
        std::string written;
        json::append_string(written, c.text);
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(json::written_unchanged(c.text), written == '"' + c.text + '"');
        std::string read;
        json::Reader reader(written);
        ASSERT_TRUE(reader.string(read).ok()) << written;
        EXPECT_EQ(read, c.text);
    }
    for (const std::string& bad : {'"' + run + run, '"' + run + '\x01' + run + '"'}) {
        std::string read;
        json::Reader reader(bad);
        EXPECT_FALSE(reader.string(read).ok()) << bad;
    }
}

}  // namespace
