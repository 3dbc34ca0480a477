#pragma once
// The process log: one logger for the whole process. It writes to standard error until
// open_log_file() succeeds, and to that file only afterwards. Each line is
// "YYYY/MM/DD HH:MM:SS message\n" in local time, formatted whole and written with one write under
// the logger's lock, so lines from concurrent tasks never interleave. A flood of lines is held
// back and counted by the rules of log_limit.hpp.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"
#include "log_limit.hpp"

namespace platform {

// Directs the process log to the file `name` in the folder `dir`, for appending: created with
// permission 0600 if missing, never truncated, never widened. The folder is made first if missing,
// with any missing parents, with permission 0700 (POSIX; on Windows it has its parent's
// permissions). The log cannot be turned onto a file of someone else's choosing: refused are
// - a file that is a symbolic link (it is never followed) or anything but a regular file;
// - POSIX: a file or folder that belongs to another user (root's counts as another's unless this
//   process is root's), or that users other than its owner may write to (the permission bits of
//   group or others), and a folder that is a symbolic link of another user's (one of the user's
//   own is followed, and what it leads to is checked);
// - Windows: a folder or file that is a reparse point (a symbolic link, a junction); the owner and
//   the access list are not checked.
// A user's own existing log with permission 0644 is used as it is. The error says why the log
// stays where it was, e.g. "not logging to logs/velk-backend.log: it is a symbolic link".
Status open_log_file(const std::string& dir, const std::string& name);

// Directs the process log back to standard error, letting go of its file.
void log_to_standard_error();

// Whether the process log goes to a file (after a successful open_log_file()).
bool log_is_file();

// The folder of the process log's file, where the logs of the programs the service starts go
// too; nothing while the log goes to standard error.
std::optional<std::string> log_folder();

// Opens the file last given to open_log_file() again, by the same rules (the folder is not made
// again), and directs the process log to the new file, for a log rotator that has moved the old
// one away. Every line goes whole to the old file or to the new one. When the file cannot be
// opened the log stays where it was and says why there; returns false then, and when no log file
// is open.
bool reopen_log();

// Writes one line to the process log, as a line of the default kind (log_limit.hpp).
void log_line(std::string_view message);
// Writes one line of `kind` to the process log: for lines whose text varies with a value that a
// client chose, so that a flood of them stays small however the values vary.
void log_line(const LogKind& kind, std::string_view message);
// Writes the reports of held-back lines that are due; the server calls it about once a second, so
// that the count of a flood that has ended is written without waiting for the next line.
void flush_log();

// Formats one log line for the given local time: the date and time prefix, the message, and a
// line feed unless the message already ends with one.
std::string format_log_line(const std::tm& local_time, std::string_view message);
// The same for the local time now.
std::string format_log_line(std::string_view message);

}  // namespace platform
