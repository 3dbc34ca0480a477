// The Windows half of the peer lookup: the system's TCP connection table and the owning
// process's token. Wine 8 lists the connections but names no owning process (0) for any of them:
// there the lookup finds the client's row and says that it cannot tell, as the start-up check
// does, and the service serves everyone. What needs Windows itself: that this process's clients
// read as its own (checked here when not under Wine), that another user's client reads as another
// user (its SID; two accounts), that a process that cannot be opened reads as another user's, and
// that LocalSystem's reads as the system's own.

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "platform/peer_user.hpp"

namespace {

using platform::PeerUserKind;

struct Winsock {
    Winsock() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~Winsock() { WSACleanup(); }
};

// A socket, closed when it goes.
struct Socket {
    SOCKET handle = INVALID_SOCKET;
    explicit Socket(SOCKET handle = INVALID_SOCKET) : handle(handle) {}
    Socket(Socket&& other) noexcept : handle(std::exchange(other.handle, INVALID_SOCKET)) {}
    Socket& operator=(Socket&& other) noexcept {
        std::swap(handle, other.handle);
        return *this;
    }
    ~Socket() {
        if (handle != INVALID_SOCKET) closesocket(handle);
    }
};

sockaddr_storage address_of(const char* text, unsigned short port, int& size) {
    sockaddr_storage address{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    if (inet_pton(AF_INET, text, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        size = sizeof v4;
    } else if (inet_pton(AF_INET6, text, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        size = sizeof v6;
    }
    return address;
}

Socket listen_on(const char* text, unsigned short& port) {
    int size = 0;
    sockaddr_storage address = address_of(text, 0, size);
    Socket listener(socket(address.ss_family, SOCK_STREAM, IPPROTO_TCP));
    if (address.ss_family == AF_INET6) {
        const DWORD v6_only = 0;  // "::" takes IPv4 clients as well, with IPv4-mapped addresses
        setsockopt(listener.handle, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6_only),
                   sizeof v6_only);
    }
    if (bind(listener.handle, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener.handle, 8) != 0)
        return Socket();
    getsockname(listener.handle, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                              : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
    return listener;
}

Socket connect_to(const char* text, unsigned short port) {
    int size = 0;
    sockaddr_storage address = address_of(text, port, size);
    Socket client(socket(address.ss_family, SOCK_STREAM, IPPROTO_TCP));
    if (connect(client.handle, reinterpret_cast<sockaddr*>(&address), size) != 0) return Socket();
    return client;
}

bool under_wine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

const std::string wine_reason = "the system does not tell which process holds a connection";

TEST(WindowsPeerUser, TheLookupWorksHereOrSaysWhyNot) {
    Winsock winsock;
    const Status works = platform::check_peer_user_lookup();
    if (under_wine()) {
        ASSERT_FALSE(works.ok());
        EXPECT_EQ(works.error().message, wine_reason);
    } else {
        EXPECT_TRUE(works.ok()) << works.error().message;
    }
}

// This process's own clients, over IPv4, IPv6, and IPv4 to a listener of both: each is found in
// the table (a connection that is not there reads as "not found").
TEST(WindowsPeerUser, ThisProcessesClientsAreItsOwn) {
    Winsock winsock;
    const struct {
        const char* listen;
        const char* connect;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}, {"::", "127.0.0.1"},  // the server sees ::ffff:127.0.0.1
    };
    for (const auto& c : cases) {
        const std::string name = std::string(c.connect) + " to " + c.listen;
        unsigned short port = 0;
        const Socket listener = listen_on(c.listen, port);
        if (listener.handle == INVALID_SOCKET) {
            std::printf("no listener on %s: that case is not checked\n", c.listen);
            continue;
        }
        const Socket client = connect_to(c.connect, port);
        ASSERT_NE(client.handle, INVALID_SOCKET) << name;
        const Socket accepted(accept(listener.handle, nullptr, nullptr));
        ASSERT_NE(accepted.handle, INVALID_SOCKET) << name;
        const platform::PeerUser found = platform::peer_user(static_cast<std::uintptr_t>(accepted.handle));
        if (under_wine()) {
            EXPECT_EQ(found.kind, PeerUserKind::unavailable) << name;
            EXPECT_EQ(found.reason, wine_reason) << name;
        } else {
            EXPECT_EQ(found.kind, PeerUserKind::own) << name << ": " << found.user << found.reason;
        }
    }
}

}  // namespace
