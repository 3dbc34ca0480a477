#pragma once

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

}  // namespace platform
