#pragma once
// The process log: one logger for the whole process. It writes to standard error until
// log_to_file() succeeds, and to that file only afterwards. Each line is
// "YYYY/MM/DD HH:MM:SS message\n" in local time, formatted whole and written with one write under
// the logger's lock, so lines from concurrent tasks never interleave.

#include <ctime>
#include <string>
#include <string_view>

namespace platform {

// Opens `path` for appending (created with permission 0666 before the umask if missing, never
// truncated) and directs the process log to it. Returns false, leaving the log on standard error,
// when the file cannot be opened.
bool log_to_file(const std::string& path);

// Whether the process log goes to a file (after a successful log_to_file()).
bool log_is_file();
// Opens the path last given to log_to_file() again and directs the process log to the new file,
// for a log rotator that has moved the old one away. Every line goes whole to the old file or to
// the new one. When the path cannot be opened the log stays where it was and says so there;
// returns false then, and when no log file is open.
bool reopen_log();

// Writes one line to the process log.
void log_line(std::string_view message);

// Formats one log line for the given local time: the date and time prefix, the message, and a
// line feed unless the message already ends with one.
std::string format_log_line(const std::tm& local_time, std::string_view message);

}  // namespace platform
