#pragma once

#include <string>
#include <vector>

namespace platform {

// The command-line arguments in UTF-8, the program path first. POSIX: `argv` as it is. Windows:
// the process's UTF-16 command line split by the system's rules (`argv` holds them in the ANSI
// code page, which cannot carry every name).
std::vector<std::string> arguments(int argc, char** argv);

}  // namespace platform
