#pragma once
// Looking up executables.

#include <span>
#include <string>
#include <string_view>

namespace platform {

// The platform's standard lookup of a bare command name along PATH (on Windows each directory
// tried with the PATHEXT extensions, ".com;.exe;.bat;.cmd" when PATHEXT is unset). A hit that
// would resolve through the working directory (an empty, "." or other relative PATH entry) is not
// taken. Returns the full path, or empty text when nothing is found.
std::string look_path(std::string_view name);

// The first candidate whose file-status query succeeds (anything exists there), or empty text.
std::string first_existing(std::span<const std::string> candidates);

}  // namespace platform
