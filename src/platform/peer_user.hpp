#pragma once
// Whose process is at the other end of a TCP connection that this process accepted: the user of
// the process that holds the client's socket, so that the service can refuse other local users.
// Linux: the kernel's socket diagnostics (a NETLINK_SOCK_DIAG inet_diag request for the exact
// address pair of the client's socket, then, for a socket bound to a device, which that lookup
// does not find, a listing of the sockets with the client's ports), which tell the socket's owner
// (its uid); each request is answered within its send, and each further part of a listing as the
// last is read, so a lookup never waits. Windows: the system's table of TCP connections with their
// owning processes (GetExtendedTcpTable), then the user of that process's token, compared with
// this process's.

#include <cstdint>
#include <string>

#include "error.hpp"

namespace platform {

enum class PeerUserKind {
    own,          // this process's user, or the system's own: root (uid 0); LocalSystem on Windows
    other,        // another user, named in `user`
    closed,       // the client's socket is held by no process any more: closed (and ending, or waiting
                  // out its end), reset, or, for a client on this machine, not found at all; so its
                  // owner cannot be told, and nobody reads a reply
    not_found,    // no socket of this machine (of this network namespace, on Linux) is the client's:
                  // a client on another host
    unavailable,  // the lookup cannot be made here (no socket diagnostics in the kernel, refused by a
                  // sandbox, ...): `reason` says why
};

struct PeerUser {
    PeerUserKind kind = PeerUserKind::unavailable;
    std::string user;    // for `other`: the uid ("65534"); on Windows the SID ("S-1-5-21-...-1001"),
                         // or "process N" when its owner cannot be read (access denied)
    std::string reason;  // for `unavailable`
};

// Looks up the user of the client at the other end of `native_socket`, a connected TCP socket
// (IPv4, or IPv6 with IPv4-mapped addresses or not) that this process accepted.
PeerUser peer_user(std::uintptr_t native_socket);

// Whether peer_user() can tell users apart on this system: one lookup of a loopback connection of
// this process's own, which must find this process's user. The error says why not ("socket
// diagnostics unavailable: address family not supported by protocol"). A lookup that found no
// socket only means "not found" where this succeeds: the kernel answers the same when it lacks
// the diagnostics for TCP altogether.
Status check_peer_user_lookup();

}  // namespace platform
