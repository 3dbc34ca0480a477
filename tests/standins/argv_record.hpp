#pragma once
// The record that the tesseract stand-in appends to "$VELK_TEST_STATE/tesseract-argv" for each
// run: one line per run, the arguments (argv[1] onwards) separated by a tab, each escaped so that
// a backslash becomes "\\", a tab "\t", a line feed "\n" and a carriage return "\r".

#include <string>
#include <string_view>
#include <vector>

namespace standins {

// The line for one run, line feed included.
std::string encode_argv_record(const std::vector<std::string>& args);

// Every run in a file of such lines, in order. (A run without arguments reads back as one empty
// argument; the stand-in is never run that way.)
std::vector<std::vector<std::string>> decode_argv_records(std::string_view text);

}  // namespace standins
