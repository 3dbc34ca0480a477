// The Windows half of the network layer: a listener that no other program can share.

#include <windows.h>
#include <winsock2.h>

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/network.hpp"

namespace {

struct Winsock {
    Winsock() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~Winsock() { WSACleanup(); }
};

// A TCP socket, closed when it goes.
struct Socket {
    Socket() : handle(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) {}
    ~Socket() { closesocket(handle); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int bind_to(unsigned short port) const {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
                   ? 0
                   : WSAGetLastError();
    }
    unsigned short port() const {
        sockaddr_in address{};
        int size = sizeof address;
        getsockname(handle, reinterpret_cast<sockaddr*>(&address), &size);
        return ntohs(address.sin_port);
    }
    SOCKET handle;
};

// On Windows another program that asks to share the address (SO_REUSEADDR) would get the port as
// well, and with it connections meant for the listener, unless the listener has it to itself.
// (Wine refuses that program even without SO_EXCLUSIVEADDRUSE, as Linux does; only Windows shows
// the difference.)
TEST(WindowsNetwork, AListenerHasItsPortToItself) {
    Winsock winsock;
    Socket listener;
    ASSERT_NE(listener.handle, INVALID_SOCKET);
    ASSERT_EQ(platform::use_address_exclusively(static_cast<std::uintptr_t>(listener.handle)), 0);
    BOOL set = FALSE;
    int size = sizeof set;
    ASSERT_EQ(
        getsockopt(listener.handle, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&set), &size),
        0);
    EXPECT_TRUE(set);
    ASSERT_EQ(listener.bind_to(0), 0);
    ASSERT_EQ(listen(listener.handle, SOMAXCONN), 0);

    Socket intruder;
    const BOOL on = TRUE;
    setsockopt(intruder.handle, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    EXPECT_EQ(intruder.bind_to(listener.port()), WSAEACCES);
}

}  // namespace
