#pragma once
// Where the Ollama executable is looked for.

#include <string>
#include <vector>

#include "platform/executable.hpp"

namespace llm {

// The Ollama executable: along PATH, else the first fixed installation folder that holds one;
// empty text when none is found.
std::string findOllamaPath();

// The installation folders tried after PATH, in order. Windows: the per-user folder (from
// USERNAME as it is: an empty one leaves two backslashes in a row), Program Files, Program Files
// (x86), then below %LOCALAPPDATA%\Programs and %ProgramFiles% where they are set and name a
// folder not in the list yet. Linux: /usr/local/bin, /usr/bin. macOS: /opt/homebrew/bin,
// /usr/local/bin.
std::vector<std::string> ollama_candidates();

// The Windows list, available on every platform so that it can be checked anywhere.
std::vector<std::string> windows_ollama_candidates(const platform::WindowsFolders& folders);

}  // namespace llm
