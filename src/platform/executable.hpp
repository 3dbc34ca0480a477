#pragma once
// Looking up executables.

#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// The folder of this process's own program, without a final separator (POSIX: from
// /proc/self/exe, symbolic links resolved; Windows: GetModuleFileNameW); empty when the system
// does not tell.
std::string own_program_folder();

// Whether `path` names a program that can be started: a regular file (after symbolic links)
// with an execute bit (Windows: a regular file).
bool is_program_file(const std::string& path);

// The first candidate whose file-status query succeeds (anything exists there), or empty text.
std::string first_existing(std::span<const std::string> candidates);

// Where Windows keeps programs, as the environment names them: the values of USERNAME,
// LOCALAPPDATA and ProgramFiles, each empty when it is unset.
struct WindowsFolders {
    std::string username;
    std::string local_app_data;
    std::string program_files;
};
WindowsFolders windows_folders();

// Appends `folder` and `below` joined by a backslash to `list`, when `folder` is not empty and the
// path is not in the list already (Windows paths: any letter case).
void add_windows_candidate(std::vector<std::string>& list, std::string_view folder, std::string_view below);

}  // namespace platform
