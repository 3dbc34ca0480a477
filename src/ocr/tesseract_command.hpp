#pragma once
// The Tesseract command line the service runs, in one place: its arguments and the page
// segmentation modes a request may choose. The OCR worker reads as this command line does, and
// its tests run this very list.

#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace ocr {

// The page segmentation mode used when a request names none.
inline constexpr int default_psm = 6;

// Whether `psm` is a page segmentation mode a request may ask for: 1 or 3-13 (0 only detects
// the orientation and writes no text; 2 is not implemented). Error: "invalid psm: N".
Status check_psm(long long psm);

// The page segmentation mode of a request's "psm": `number` is the JSON number as sent. Error:
// "invalid psm: N" for an integer check_psm() refuses, and with the number as sent (cut by
// quotable()) for any other number (3.0, 1e1, -0).
Result<int> read_psm(std::string_view number);

// The arguments after the program's name: `image` ("stdin" for standard input), "stdout", then
// the language, the page segmentation mode and the fixed engine mode and variables. 14 in all.
// With `word_table`, Tesseract writes its word table (TSV) as well as its text, page by page
// (word_table.hpp splits them): "tessedit_create_tsv=1", and "tessedit_create_txt=1" after the
// others, as the text is no longer the only output. 16 in all.
std::vector<std::string> tesseract_arguments(std::string image, std::string_view language,
                                             int psm = default_psm, bool word_table = false);

}  // namespace ocr
