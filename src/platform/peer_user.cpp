#include "platform/peer_user.hpp"

#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ascii.hpp"
#include "net.hpp"
#include "platform/system_error.hpp"

#ifdef _WIN32
#include <iphlpapi.h>
#include <sddl.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/wide.hpp"
#elif defined(__linux__)
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace platform {

namespace {

PeerUser unavailable(std::string reason) {
    return {PeerUserKind::unavailable, {}, std::move(reason)};
}

// The two ends of a connection, from this side, as the client's socket has them the other way
// round. Addresses in network byte order (IPv4: the first four bytes), ports likewise.
struct Ends {
    bool v6 = false;
    unsigned char local[16]{}, remote[16]{};
    std::uint16_t local_port = 0, remote_port = 0;
    std::uint32_t scope = 0;  // of an IPv6 address that needs one (link-local)
};

// Reads one end from a socket address. An IPv4-mapped IPv6 address (a client of IPv4 on a
// listener of IPv6) reads as the IPv4 address it maps: the client's socket is one of IPv4, or one
// of IPv6 that the system files under its IPv4 connection alike.
bool read_end(const sockaddr_storage& address, unsigned char (&bytes)[16], std::uint16_t& port, bool& v6,
              std::uint32_t& scope) {
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        std::memcpy(bytes, &v4.sin_addr, 4);
        port = v4.sin_port;
        v6 = false;
        return true;
    }
    if (address.ss_family == AF_INET6) {
        const auto& six = reinterpret_cast<const sockaddr_in6&>(address);
        static constexpr unsigned char mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        const auto* raw = reinterpret_cast<const unsigned char*>(&six.sin6_addr);
        port = six.sin6_port;
        if (std::memcmp(raw, mapped_prefix, 12) == 0) {
            std::memcpy(bytes, raw + 12, 4);
            v6 = false;
        } else {
            std::memcpy(bytes, raw, 16);
            v6 = true;
            scope = six.sin6_scope_id;
        }
        return true;
    }
    return false;
}

// A client on this machine: one of a loopback address, or of the very address it reached.
bool is_on_this_machine(const Ends& ends) {
    if (ends.v6) {
        static constexpr unsigned char loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        if (std::memcmp(ends.remote, loopback6, 16) == 0) return true;
        return std::memcmp(ends.remote, ends.local, 16) == 0;
    }
    return ends.remote[0] == 127 || std::memcmp(ends.remote, ends.local, 4) == 0;
}

// A client of this machine whose socket the system does not find has gone (its owner cannot be
// told, and nobody reads a reply); one of another host has a socket elsewhere.
PeerUser settled(PeerUser found, const Ends& ends) {
    if (found.kind == PeerUserKind::not_found && is_on_this_machine(ends))
        return {PeerUserKind::closed, {}, {}};
    return found;
}

}  // namespace

#ifdef _WIN32

namespace {

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) of an IPv4 one.
void map_v4(const unsigned char (&v4)[16], unsigned char (&mapped)[16]) {
    std::memset(mapped, 0, 16);
    mapped[10] = mapped[11] = 0xff;
    std::memcpy(mapped + 12, v4, 4);
}

// The system's table of TCP connections of `family` with their owning processes.
std::optional<std::vector<unsigned char>> connection_table(ULONG family, DWORD& error) {
    std::vector<unsigned char> table(64 * 1024);
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD size = static_cast<DWORD>(table.size());
        error = GetExtendedTcpTable(table.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        if (error == NO_ERROR) return table;
        if (error != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
        table.resize(size + 16 * 1024);  // room for connections made meanwhile
    }
    return std::nullopt;
}

struct Owner {
    DWORD pid = 0;
    DWORD state = 0;
};

// The owner of the client's socket: the row whose local end is our remote one and whose remote
// end is our local one.
std::optional<Owner> find_v4(const std::vector<unsigned char>& bytes, const Ends& ends) {
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(bytes.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        if (static_cast<std::uint16_t>(row.dwLocalPort) == ends.remote_port &&
            static_cast<std::uint16_t>(row.dwRemotePort) == ends.local_port &&
            std::memcmp(&row.dwLocalAddr, ends.remote, 4) == 0 &&
            std::memcmp(&row.dwRemoteAddr, ends.local, 4) == 0)
            return Owner{row.dwOwningPid, row.dwState};
    }
    return std::nullopt;
}

std::optional<Owner> find_v6(const std::vector<unsigned char>& bytes, const unsigned char (&local)[16],
                             const unsigned char (&remote)[16], const Ends& ends) {
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(bytes.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
        if (static_cast<std::uint16_t>(row.dwLocalPort) == ends.remote_port &&
            static_cast<std::uint16_t>(row.dwRemotePort) == ends.local_port &&
            std::memcmp(row.ucLocalAddr, remote, 16) == 0 && std::memcmp(row.ucRemoteAddr, local, 16) == 0)
            return Owner{row.dwOwningPid, row.dwState};
    }
    return std::nullopt;
}

struct Handle {
    HANDLE handle = nullptr;
    ~Handle() {
        if (handle != nullptr) CloseHandle(handle);
    }
};

// The user SID of a process token, as bytes.
std::optional<std::vector<unsigned char>> token_user(HANDLE token) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return std::nullopt;
    std::vector<unsigned char> buffer(size);
    if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return std::nullopt;
    return buffer;
}

PSID sid_of(std::vector<unsigned char>& token_user_buffer) {
    return reinterpret_cast<TOKEN_USER*>(token_user_buffer.data())->User.Sid;
}

// This process's user, read once.
const std::optional<std::vector<unsigned char>>& own_user() {
    static const std::optional<std::vector<unsigned char>> user = [] {
        Handle token;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token.handle))
            return std::optional<std::vector<unsigned char>>{};
        return token_user(token.handle);
    }();
    return user;
}

PeerUser user_of_process(DWORD pid) {
    const std::string process = "process " + std::to_string(pid);
    if (pid == GetCurrentProcessId()) return {PeerUserKind::own, {}, {}};
    Handle handle{OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)};
    if (handle.handle == nullptr) {
        const DWORD error = GetLastError();
        // A process this user may not even query is another user's (or the system's own
        // protected one, which no client of ours is).
        if (error == ERROR_ACCESS_DENIED) return {PeerUserKind::other, process, {}};
        if (error == ERROR_INVALID_PARAMETER) return {PeerUserKind::closed, {}, {}};  // it has ended
        return unavailable("cannot open " + process + ": " + system_error_text(error));
    }
    Handle token;
    if (!OpenProcessToken(handle.handle, TOKEN_QUERY, &token.handle)) {
        const DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED) return {PeerUserKind::other, process, {}};
        return unavailable("cannot read the token of " + process + ": " + system_error_text(error));
    }
    std::optional<std::vector<unsigned char>> user = token_user(token.handle);
    std::optional<std::vector<unsigned char>> own = own_user();
    if (!user || !own) return unavailable("cannot read the user of " + process);
    PSID sid = sid_of(*user);
    if (EqualSid(sid, sid_of(*own)) || IsWellKnownSid(sid, WinLocalSystemSid))
        return {PeerUserKind::own, {}, {}};
    wchar_t* text = nullptr;
    std::string name = process;
    if (ConvertSidToStringSidW(sid, &text)) {
        name = to_utf8(text);
        LocalFree(text);
    }
    return {PeerUserKind::other, name, {}};
}

}  // namespace

PeerUser peer_user(std::uintptr_t native_socket) {
    const auto socket = static_cast<SOCKET>(native_socket);
    sockaddr_storage local{}, remote{};
    int local_size = sizeof local, remote_size = sizeof remote;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
        getpeername(socket, reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0) {
        const int error = WSAGetLastError();
        if (error == WSAENOTCONN) return {PeerUserKind::closed, {}, {}};  // reset already
        return unavailable("cannot read the connection's addresses: " + system_error_text(error));
    }
    Ends ends;
    bool remote_v6 = false;
    std::uint32_t remote_scope = 0;
    if (!read_end(local, ends.local, ends.local_port, ends.v6, ends.scope) ||
        !read_end(remote, ends.remote, ends.remote_port, remote_v6, remote_scope) || remote_v6 != ends.v6)
        return unavailable("not a TCP connection of IPv4 or IPv6");

    std::optional<Owner> owner;
    DWORD error = NO_ERROR;
    if (!ends.v6) {
        std::optional<std::vector<unsigned char>> table = connection_table(AF_INET, error);
        if (!table) return unavailable("GetExtendedTcpTable: " + system_error_text(error));
        owner = find_v4(*table, ends);
    }
    if (!owner) {
        // An IPv6 connection, or an IPv4 one whose client has a socket of IPv6 (IPv4-mapped).
        unsigned char local_v6[16], remote_v6_address[16];
        if (ends.v6) {
            std::memcpy(local_v6, ends.local, 16);
            std::memcpy(remote_v6_address, ends.remote, 16);
        } else {
            map_v4(ends.local, local_v6);
            map_v4(ends.remote, remote_v6_address);
        }
        std::optional<std::vector<unsigned char>> table = connection_table(AF_INET6, error);
        if (!table) return unavailable("GetExtendedTcpTable: " + system_error_text(error));
        owner = find_v6(*table, local_v6, remote_v6_address, ends);
    }
    if (!owner) return settled({PeerUserKind::not_found, {}, {}}, ends);
    // Idle (0) holds the connections that no process holds any more: closed, or waiting out their
    // end. An open one that names no process is one whose owner the system does not tell (Wine).
    if (owner->pid == 0 && owner->state == MIB_TCP_STATE_ESTAB)
        return unavailable("the system does not tell which process holds a connection");
    if (owner->pid == 0 || owner->state == MIB_TCP_STATE_TIME_WAIT) return {PeerUserKind::closed, {}, {}};
    return user_of_process(owner->pid);
}

#elif defined(__linux__)

namespace {

// One netlink socket for every lookup, made at the first; a lookup is a request and its answer
// under the lock.
struct Diagnostics {
    std::mutex mutex;
    int fd = -1;
    std::uint32_t sequence = 0;
};

Diagnostics& diagnostics() {
    static Diagnostics instance;
    return instance;
}

// The user of a socket the kernel described: none of anybody's when no process holds it.
PeerUser owner_of(const inet_diag_msg& found) {
    // A socket that no process holds has no inode: closed, or waiting out its end, when the kernel
    // keeps only a small record of it whose uid reads 0 (root) whoever had it.
    if (found.idiag_inode == 0) return {PeerUserKind::closed, {}, {}};
    if (found.idiag_uid == ::geteuid() || found.idiag_uid == 0) return {PeerUserKind::own, {}, {}};
    return {PeerUserKind::other, std::to_string(found.idiag_uid), {}};
}

// Whether `found` is the client's socket of `ends` (its source our remote end, its destination
// our local one), read in `family` (AF_INET6 for an IPv4 connection: mapped addresses).
bool is_client_socket(const inet_diag_msg& found, const Ends& ends, int family) {
    if (found.idiag_state == TCP_LISTEN || found.id.idiag_sport != ends.remote_port ||
        found.id.idiag_dport != ends.local_port)
        return false;
    if (family == AF_INET6 && !ends.v6) {
        static constexpr unsigned char mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        const auto* src = reinterpret_cast<const unsigned char*>(found.id.idiag_src);
        const auto* dst = reinterpret_cast<const unsigned char*>(found.id.idiag_dst);
        return std::memcmp(src, mapped_prefix, 12) == 0 && std::memcmp(dst, mapped_prefix, 12) == 0 &&
               std::memcmp(src + 12, ends.remote, 4) == 0 && std::memcmp(dst + 12, ends.local, 4) == 0;
    }
    const std::size_t size = ends.v6 ? 16 : 4;
    return std::memcmp(found.id.idiag_src, ends.remote, size) == 0 &&
           std::memcmp(found.id.idiag_dst, ends.local, size) == 0;
}

bool send_request(Diagnostics& d, const void* request, std::size_t size) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(d.fd, request, size, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    return sent >= 0;
}

inet_diag_req_v2 request_for(const Ends& ends, int family) {
    inet_diag_req_v2 body{};
    body.sdiag_family = static_cast<std::uint8_t>(family);
    body.sdiag_protocol = IPPROTO_TCP;
    body.idiag_states = ~0u;
    body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // The client's socket: its source is our remote end, its destination our local one.
    body.id.idiag_sport = ends.remote_port;
    body.id.idiag_dport = ends.local_port;
    std::memcpy(body.id.idiag_src, ends.remote, ends.v6 ? 16 : 4);
    std::memcpy(body.id.idiag_dst, ends.local, ends.v6 ? 16 : 4);
    body.id.idiag_if = ends.scope;
    return body;
}

// What the kernel answers to request `sequence`, message by message, until `done` says so (or the
// answer ends: an answer that is not there is not waited for). The kernel has answered by the
// time the send returns, and makes each further part of a listing as the last one is read.
template <class Each>
std::optional<PeerUser> read_answers(Diagnostics& d, std::uint32_t sequence, Each each) {
    alignas(nlmsghdr) unsigned char answer[8192];
    for (;;) {
        const ssize_t size = ::recv(d.fd, answer, sizeof answer, MSG_DONTWAIT);
        if (size < 0 && errno == EINTR) continue;
        if (size < 0) {
            const int error = errno;
            return unavailable("socket diagnostics gave no answer: " + system_error_text(error));
        }
        int left = static_cast<int>(size);
        for (auto* message = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(message, left);
             message = NLMSG_NEXT(message, left)) {
            if (message->nlmsg_seq != sequence) continue;  // of an earlier request
            if (message->nlmsg_type == NLMSG_DONE) return std::nullopt;
            if (message->nlmsg_type == NLMSG_ERROR) {
                if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                    return unavailable("socket diagnostics: a short answer");
                const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(message))->error;
                if (error == ENOENT) return PeerUser{PeerUserKind::not_found, {}, {}};
                return unavailable("socket diagnostics unavailable: " + system_error_text(error));
            }
            if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return unavailable("socket diagnostics: an unexpected answer");
            if (std::optional<PeerUser> found = each(*static_cast<const inet_diag_msg*>(NLMSG_DATA(message))))
                return found;
        }
    }
}

// The exact lookup: the socket of the client's address pair, as a packet arriving on no device
// in particular would find it.
PeerUser look_up(Diagnostics& d, const Ends& ends) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = ++d.sequence;
    request.body = request_for(ends, ends.v6 ? AF_INET6 : AF_INET);
    if (!send_request(d, &request, sizeof request))
        return unavailable("socket diagnostics unavailable: " + system_error_text(errno));
    std::optional<PeerUser> found =
        read_answers(d, request.header.nlmsg_seq, [&ends](const inet_diag_msg& m) {
            // The kernel's lookup falls back on a listening socket of the client's address and port
            // when the client's own socket is gone; that one's owner is nobody's business.
            if (!is_client_socket(m, ends, ends.v6 ? AF_INET6 : AF_INET))
                return std::optional<PeerUser>(PeerUser{PeerUserKind::not_found, {}, {}});
            return std::optional<PeerUser>(owner_of(m));
        });
    if (!found) return unavailable("socket diagnostics: an empty answer");
    return *found;
}

// A listing of the sockets of `family` whose ports are the client's, filtered by the kernel: this
// finds a socket bound to a device (SO_BINDTODEVICE), which the exact lookup does not.
PeerUser list_ports(Diagnostics& d, const Ends& ends, int family) {
    // The kernel's filter: the source port is the client's and the destination port ours; any
    // address (compared here). Each condition jumps past the end (rejects) when it fails.
    // (inet_diag_hostcond ends in a flexible array: its fields are laid out here as it has them.)
    struct Condition {
        inet_diag_bc_op op;
        std::uint8_t family;
        std::uint8_t prefix_len;
        std::int32_t port;
    };
    static_assert(
        sizeof(Condition) == sizeof(inet_diag_bc_op) + sizeof(inet_diag_hostcond) &&
            offsetof(Condition, port) == sizeof(inet_diag_bc_op) + offsetof(inet_diag_hostcond, port),
        "a condition as the kernel reads it");
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
        nlattr filter_header;
        Condition source, destination;
    } request{};
    constexpr auto each_size = static_cast<unsigned short>(sizeof(Condition));
    request.source.op = {INET_DIAG_BC_S_COND, each_size, static_cast<unsigned short>(2 * each_size + 4)};
    request.source.family = AF_UNSPEC;
    request.source.port = ntohs(ends.remote_port);
    request.destination.op = {INET_DIAG_BC_D_COND, each_size, static_cast<unsigned short>(each_size + 4)};
    request.destination.family = AF_UNSPEC;
    request.destination.port = ntohs(ends.local_port);
    request.filter_header.nla_type = INET_DIAG_REQ_BYTECODE;
    request.filter_header.nla_len = static_cast<unsigned short>(sizeof(nlattr) + 2 * sizeof(Condition));
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = ++d.sequence;
    request.body = request_for(ends, family);
    static_assert(sizeof request ==
                      sizeof(nlmsghdr) + sizeof(inet_diag_req_v2) + sizeof(nlattr) + 2 * sizeof(Condition),
                  "the filter follows the request without padding");
    if (!send_request(d, &request, sizeof request))
        return unavailable("socket diagnostics unavailable: " + system_error_text(errno));
    // Read to the end of the listing, so that no part of it is left for the next request.
    std::optional<PeerUser> owner;
    std::optional<PeerUser> failed =
        read_answers(d, request.header.nlmsg_seq, [&](const inet_diag_msg& m) -> std::optional<PeerUser> {
            if (!owner && is_client_socket(m, ends, family)) owner = owner_of(m);
            return std::nullopt;
        });
    if (failed) return *failed;
    if (owner) return *owner;
    return {PeerUserKind::not_found, {}, {}};
}

PeerUser ask_kernel(Diagnostics& d, const Ends& ends) {
    if (d.fd < 0) {
        d.fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (d.fd < 0) return unavailable("socket diagnostics unavailable: " + system_error_text(errno));
    }
    PeerUser found = look_up(d, ends);
    if (found.kind != PeerUserKind::not_found) return found;
    found = list_ports(d, ends, ends.v6 ? AF_INET6 : AF_INET);
    // An IPv4 connection whose client has a socket of IPv6 (IPv4-mapped) is listed with those.
    if (found.kind == PeerUserKind::not_found && !ends.v6) found = list_ports(d, ends, AF_INET6);
    return found;
}

}  // namespace

PeerUser peer_user(std::uintptr_t native_socket) {
    const int fd = static_cast<int>(native_socket);
    sockaddr_storage local{}, remote{};
    socklen_t local_size = sizeof local, remote_size = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0) {
        const int error = errno;
        if (error == ENOTCONN) return {PeerUserKind::closed, {}, {}};  // reset already
        return unavailable("cannot read the connection's addresses: " + system_error_text(error));
    }
    Ends ends;
    bool remote_v6 = false;
    std::uint32_t remote_scope = 0;
    if (!read_end(local, ends.local, ends.local_port, ends.v6, ends.scope) ||
        !read_end(remote, ends.remote, ends.remote_port, remote_v6, remote_scope) || remote_v6 != ends.v6)
        return unavailable("not a TCP connection of IPv4 or IPv6");
    Diagnostics& d = diagnostics();
    std::lock_guard lock(d.mutex);
    return settled(ask_kernel(d, ends), ends);
}

#else

PeerUser peer_user(std::uintptr_t) {
    return unavailable("not supported on this system");
}

#endif

Status check_peer_user_lookup() {
    // Blocking calls on loopback, once at start-up: the connection is made, and waiting to be
    // accepted, as soon as connect() returns.
    boost::system::error_code ec;
    asio::io_context ioc;
    tcp::acceptor listener(ioc);
    tcp::socket client(ioc), accepted(ioc);
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    listener.open(loopback.protocol(), ec);
    if (!ec) listener.bind(loopback, ec);
    if (!ec) listener.listen(1, ec);
    if (!ec) client.connect(listener.local_endpoint(), ec);
    if (!ec) listener.accept(accepted, ec);
    if (ec) return Error{"cannot make a loopback connection to test it: " + ascii::lower_first(ec.message())};
    const PeerUser found = peer_user(accepted.native_handle());
    switch (found.kind) {
        case PeerUserKind::own:
            return {};
        case PeerUserKind::unavailable:
            return Error{found.reason};
        case PeerUserKind::other:
            return Error{"a connection of this process reads as another user's (" + found.user + ")"};
        case PeerUserKind::closed:
        case PeerUserKind::not_found:
            break;
    }
    // The kernel answers so when it has no socket diagnostics for TCP at all.
    return Error{"socket diagnostics do not find the sockets of a loopback connection of this process"};
}

}  // namespace platform
