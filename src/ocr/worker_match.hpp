#pragma once
// Whether an OCR worker reads as the Tesseract command line at hand: the same library version
// and the same language data folder. Only then is its text the command line's.

#include <string>
#include <string_view>

#include "error.hpp"
#include "ocr/worker_protocol.hpp"

namespace ocr {

// The folder that the first line of `tesseract --list-langs` names (`List of available languages
// in "DIR" (N):`), as the library gives it (with its final separator); empty when there is no
// such line.
std::string language_data_folder(std::string_view list_langs_output);

// Why a worker that said `hello` may not stand in for the command line whose `tesseract
// --version` says `version_line` first ("tesseract 5.3.0") and whose data folder is
// `data_folder`, if it may not.
Status check_worker_matches(const worker_protocol::Hello& hello, std::string_view version_line,
                            std::string_view data_folder);

}  // namespace ocr
