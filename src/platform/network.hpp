#pragma once

#include <cstdint>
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

// Whether a failed accept's system error code concerns only the incoming connection, which failed
// before it could be accepted, and not the listener: the codes beyond the portable ones
// (connection reset or aborted, network or host unreachable, timed out). On Windows
// ERROR_NETNAME_DELETED (64, a client reset its connection) and ERROR_UNEXP_NET_ERR (59, what Wine
// reports for it); on Linux the errors of the new connection that accept() passes on (EPROTO,
// ENOPROTOOPT, ENONET, EHOSTDOWN, EOPNOTSUPP, and EPERM from a firewall rule).
bool accept_failed_for_one_connection(int system_error_code);

// Whether a failed accept's system error code says that descriptors ran out, beyond the portable
// "too many open files" of this process: the whole system's table is full (POSIX ENFILE).
bool is_out_of_descriptors(int system_error_code);

// Makes `native_socket` (a listener not yet bound) the only user of its address and port, so that
// no other program can bind them as well and take over its connections: SO_EXCLUSIVEADDRUSE on
// Windows. Elsewhere nothing to do (the system refuses a second listener on a port unless both
// ask to share it). Returns the system's error code, 0 on success.
int use_address_exclusively(std::uintptr_t native_socket);

// This machine's host name (the first label's full name as the system gives it), or empty text
// when it cannot be had.
std::string host_name();

}  // namespace platform
