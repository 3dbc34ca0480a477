#pragma once
// Where the Tesseract program is looked for.

#include <string>
#include <vector>

#include "platform/executable.hpp"

namespace ocr {

// The Tesseract executable to run: along PATH, else the first fixed installation folder that
// holds one; empty text when none is found. Looked up afresh on every call.
std::string findTesseractPath();

// The installation folders tried after PATH, in order. Windows: Program Files, Program Files
// (x86), the per-user folder (from USERNAME as it is: an empty one leaves two backslashes in a
// row), then below %LOCALAPPDATA%\Programs and %ProgramFiles% where they are set and name a
// folder not in the list yet. Linux: /usr/bin, /usr/local/bin. macOS: /opt/homebrew/bin,
// /usr/local/bin.
std::vector<std::string> tesseract_candidates();

// The Windows list, available on every platform so that it can be checked anywhere.
std::vector<std::string> windows_tesseract_candidates(const platform::WindowsFolders& folders);

}  // namespace ocr
