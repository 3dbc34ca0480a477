#pragma once

#include <string>

namespace platform {

// Whether a listening socket sets SO_REUSEADDR: on POSIX it lets the server listen again at once
// after a restart; on Windows it would let another process take over the port, so it stays off.
constexpr bool listener_reuses_address() {
#ifdef _WIN32
    return false;
#else
    return true;
#endif
}

// This machine's host name (the first label's full name as the system gives it), or empty text
// when it cannot be had.
std::string host_name();

}  // namespace platform
