// Who is at the other end of an accepted connection, with the kernel's own socket diagnostics:
// clients of this process, of another user (a child that became nobody), and clients that have
// closed or reset their end.

#include "platform/peer_user.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using platform::PeerUserKind;
constexpr uid_t nobody = 65534;

// A descriptor, closed when it goes.
struct Fd {
    int fd = -1;
    explicit Fd(int fd = -1) : fd(fd) {}
    Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd, other.fd);
        return *this;
    }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A socket address of `text` (an IPv4 or IPv6 literal) and `port`.
sockaddr_storage address_of(const char* text, unsigned short port, socklen_t& size) {
    sockaddr_storage address{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    if (::inet_pton(AF_INET, text, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        size = sizeof v4;
    } else if (::inet_pton(AF_INET6, text, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        size = sizeof v6;
    }
    return address;
}

// A listener on `text` at a port the system picks; its port in `port`.
Fd listen_on(const char* text, unsigned short& port) {
    socklen_t size = 0;
    sockaddr_storage address = address_of(text, 0, size);
    Fd listener(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (address.ss_family == AF_INET6) {
        const int v6_only = 0;  // "::" takes IPv4 clients as well, with IPv4-mapped addresses
        ::setsockopt(listener.fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only);
    }
    if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener.fd, 8) != 0)
        return Fd();
    ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                              : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
    return listener;
}

// A client of `text` and `port`; with a `device`, its socket bound to that network device first.
Fd connect_to(const char* text, unsigned short port, const char* device = nullptr) {
    socklen_t size = 0;
    sockaddr_storage address = address_of(text, port, size);
    Fd client(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (device && ::setsockopt(client.fd, SOL_SOCKET, SO_BINDTODEVICE, device,
                               static_cast<socklen_t>(std::strlen(device))) != 0)
        return Fd();
    if (::connect(client.fd, reinterpret_cast<sockaddr*>(&address), size) != 0) return Fd();
    return client;
}

// The next connection of `listener`, waiting 10 s at most.
Fd accept_one(const Fd& listener) {
    pollfd ready{listener.fd, POLLIN, 0};
    if (::poll(&ready, 1, 10'000) != 1) return Fd();
    return Fd(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
}

// Runs `body` in a child process that is nobody's; gives its exit status (-1 when it did not
// exit). It ends after 20 s at the latest.
int as_nobody(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(20);
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(PlatformPeerUser, TheLookupWorksHere) {
    const Status works = platform::check_peer_user_lookup();
    EXPECT_TRUE(works.ok()) << works.error().message;
}

// This process's own clients, over IPv4, IPv6, and IPv4 to a listener of both; then the same
// connections once the client has closed its end (its socket waits out its end, held by nobody),
// or reset it (its socket is gone): either way nobody's to serve.
TEST(PlatformPeerUser, ThisProcessesClientsAreItsOwn) {
    const struct {
        const char* listen;
        const char* connect;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"127.0.0.2", "127.0.0.2"},
        {"::1", "::1"},
        {"::", "127.0.0.1"},  // the server sees ::ffff:127.0.0.1
        {"::", "::1"},
    };
    for (const auto& c : cases) {
        const std::string name = std::string(c.connect) + " to " + c.listen;
        unsigned short port = 0;
        const Fd listener = listen_on(c.listen, port);
        ASSERT_GE(listener.fd, 0) << name;
        for (const char* end : {"open", "closed", "reset"}) {
            Fd client = connect_to(c.connect, port);
            ASSERT_GE(client.fd, 0) << name;
            const Fd accepted = accept_one(listener);
            ASSERT_GE(accepted.fd, 0) << name;
            PeerUserKind expected = PeerUserKind::own;
            if (std::strcmp(end, "closed") == 0) {
                client = Fd();
                expected = PeerUserKind::closed;
            } else if (std::strcmp(end, "reset") == 0) {
                // Gone altogether: a client of this machine that is not found has left.
                const linger reset{1, 0};
                ::setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                client = Fd();
                expected = PeerUserKind::closed;
            }
            const platform::PeerUser found = platform::peer_user(static_cast<std::uintptr_t>(accepted.fd));
            EXPECT_EQ(found.kind, expected) << name << ", " << end << ": " << found.user << found.reason;
        }
    }
}

// The attack: another local account's client. It is nobody's, however it reaches the listener:
// also with its socket bound to the loopback device, which a lookup by the addresses alone does
// not find (any user may bind a socket to a device).
TEST(PlatformPeerUser, AnotherUsersClientIsAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a client as nobody";
    const struct {
        const char* address;
        const char* device;
    } cases[] = {{"127.0.0.1", nullptr}, {"::1", nullptr}, {"127.0.0.1", "lo"}, {"::1", "lo"}};
    for (const auto& [address, device] : cases) {
        SCOPED_TRACE(device ? "bound to lo" : "not bound");
        unsigned short port = 0;
        const Fd listener = listen_on(address, port);
        ASSERT_GE(listener.fd, 0);
        int status = -1;
        platform::PeerUser found;
        // The child connects and waits for the end of the connection; meanwhile it is looked up.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::alarm(20);
            if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(100);
            const Fd client = connect_to(address, port, device);
            char byte;
            ::_exit(client.fd >= 0 && ::read(client.fd, &byte, 1) == 0 ? 0 : 101);
        }
        ASSERT_GT(pid, 0);
        {
            const Fd accepted = accept_one(listener);
            ASSERT_GE(accepted.fd, 0) << address;
            found = platform::peer_user(static_cast<std::uintptr_t>(accepted.fd));
        }
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << address << ": the child failed";
        EXPECT_EQ(found.kind, PeerUserKind::other) << address << ": " << found.reason;
        EXPECT_EQ(found.user, "65534") << address;
    }
}

// The lookup needs no privilege, and a service that is not root's serves root's clients: a
// server that is nobody's looks up a client of root's (this process).
TEST(PlatformPeerUser, AServiceOfAnotherUserServesRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the service as nobody";
    unsigned short port = 0;
    Fd listener = listen_on("127.0.0.1", port);
    ASSERT_GE(listener.fd, 0);
    Fd client = connect_to("127.0.0.1", port);
    ASSERT_GE(client.fd, 0);
    const int status = as_nobody([&] {
        if (!platform::check_peer_user_lookup().ok()) return 1;
        const Fd accepted = accept_one(listener);
        if (accepted.fd < 0) return 2;
        return platform::peer_user(static_cast<std::uintptr_t>(accepted.fd)).kind == PeerUserKind::own ? 0
                                                                                                       : 3;
    });
    EXPECT_EQ(status, 0) << "1: no lookup as nobody; 2: no connection; 3: root's client not served";
}

}  // namespace
