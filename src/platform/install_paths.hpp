#pragma once
// The fixed installation folders searched when a program is not on PATH, per platform, in order.

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Windows: %USERNAME%'s per-user folder, then Program Files, then Program Files (x86).
// Linux: /usr/local/bin/ollama, /usr/bin/ollama. macOS: /opt/homebrew/bin, /usr/local/bin.
// `username` is the value of USERNAME (empty when unset); only Windows uses it.
std::vector<std::string> ollama_candidates(std::string_view username);

// Windows: Program Files, Program Files (x86), then the per-user folder.
// Linux: /usr/bin/tesseract, /usr/local/bin/tesseract. macOS: /opt/homebrew/bin, /usr/local/bin.
std::vector<std::string> tesseract_candidates(std::string_view username);

// The Windows lists, available on every platform so that they can be checked anywhere. The user
// name is put in as it is: an empty one leaves two backslashes in a row ("C:\Users\\AppData...").
std::vector<std::string> windows_ollama_candidates(std::string_view username);
std::vector<std::string> windows_tesseract_candidates(std::string_view username);

}  // namespace platform
