#pragma once
// Looking up executables.

#include <span>
#include <string>
#include <string_view>

namespace platform {

// The platform's standard lookup of a bare command name along PATH (on Windows each directory
// tried with the PATHEXT extensions, ".com;.exe;.bat;.cmd" when PATHEXT is unset). A hit that
// would resolve through the working directory (an empty, "." or other relative PATH entry) is not
// taken, and on Windows neither is one that windows_starts_directly() refuses: it is passed over
// as if it were not there. Returns the full path, or empty text when nothing is found.
std::string look_path(std::string_view name);

// Whether Windows starts the file `path` names as a program of its own: its name ends in ".exe"
// or ".com", in any letter case (after the dots and blanks at its end, which Windows drops). A
// batch file (".bat", ".cmd") would run under cmd.exe, which reads its command line by rules of
// its own that no quoting of the arguments can meet, so an argument could run commands. Available
// on every platform so that the rule can be checked anywhere.
bool windows_starts_directly(std::string_view path);

// The first candidate whose file-status query succeeds (anything exists there), or empty text.
std::string first_existing(std::span<const std::string> candidates);

}  // namespace platform
