#pragma once

#include <string>

namespace platform {

// The system's text for an error code (POSIX: an errno value; Windows: a GetLastError() or
// WSAGetLastError() code): trimmed, without a final full stop, starting with a lower-case letter
// ("No such file or directory" -> "no such file or directory"; "The system cannot find the file
// specified." -> "the system cannot find the file specified"), or "error N" when the system has
// none.
std::string system_error_text(unsigned long code);

}  // namespace platform
