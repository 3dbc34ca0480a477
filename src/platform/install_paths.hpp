#pragma once
// The fixed installation folders searched when a program is not on PATH, per platform, in order.

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Windows: %USERNAME%'s per-user folder, Program Files, Program Files (x86); then the per-user
// programs folder below %LOCALAPPDATA% and %ProgramFiles% (for a profile folder that is not named
// after the user, or programs on another drive).
// Linux: /usr/local/bin/ollama, /usr/bin/ollama. macOS: /opt/homebrew/bin, /usr/local/bin.
// `username` is the value of USERNAME (empty when unset); only Windows uses it, and reads
// LOCALAPPDATA and ProgramFiles itself.
std::vector<std::string> ollama_candidates(std::string_view username);

// Windows: Program Files, Program Files (x86), the per-user folder; then below %LOCALAPPDATA% and
// %ProgramFiles% as for Ollama.
// Linux: /usr/bin/tesseract, /usr/local/bin/tesseract. macOS: /opt/homebrew/bin, /usr/local/bin.
std::vector<std::string> tesseract_candidates(std::string_view username);

// What the Windows lists are made from: the values of USERNAME, LOCALAPPDATA and ProgramFiles,
// each empty when it is unset.
struct WindowsFolders {
    std::string_view username;
    std::string_view local_app_data;
    std::string_view program_files;
};

// The Windows lists, available on every platform so that they can be checked anywhere. The first
// three are fixed, with the user name put in as it is: an empty one leaves two backslashes in a
// row ("C:\Users\\AppData..."). Those below LOCALAPPDATA and ProgramFiles follow only where the
// variable is set (not empty), each once: one that names a folder already in the list is left out.
std::vector<std::string> windows_ollama_candidates(const WindowsFolders& folders);
std::vector<std::string> windows_tesseract_candidates(const WindowsFolders& folders);

}  // namespace platform
