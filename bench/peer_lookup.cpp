// Times platform::peer_user(), the lookup of a connection's client user that the server makes once
// for each connection it accepts, against what accepting a loopback connection costs anyway. With
// idle loopback connections held open beside it, to show whether the number of sockets on the
// machine changes the lookup's cost.
//
//   velk-peer-lookup [IDLE_CONNECTIONS]   (default 0; each holds two descriptors)
//
// Prints one line a measure: the mean time of one operation in microseconds.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/peer_user.hpp"
#include "platform/startup.hpp"

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

int connect_to(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    return fd;
}

int accept_one(int listener) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        std::perror("accept");
        std::exit(1);
    }
    return fd;
}

double microseconds_each(Clock::duration took, long count) {
    return std::chrono::duration<double, std::micro>(took).count() / static_cast<double>(count);
}

}  // namespace

int main(int argc, char** argv) {
    const long idle = argc > 1 ? std::atol(argv[1]) : 0;
    platform::raise_descriptor_limit();

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener, 4096) != 0) {
        std::perror("listen");
        return 1;
    }
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    const unsigned short port = ntohs(address.sin_port);

    std::vector<int> held;
    for (long i = 0; i < idle; ++i) {
        held.push_back(connect_to(port));
        held.push_back(accept_one(listener));
    }

    const Status works = platform::check_peer_user_lookup();
    if (!works.ok()) {
        std::fprintf(stderr, "velk-peer-lookup: the lookup does not work here: %s\n",
                     works.error().message.c_str());
        return 1;
    }

    // A new loopback connection: connect, accept, close both ends.
    constexpr long connections = 20'000;
    Clock::time_point start = Clock::now();
    for (long i = 0; i < connections; ++i) {
        const int client = connect_to(port);
        const int accepted = accept_one(listener);
        ::close(accepted);
        ::close(client);
    }
    const double connection_us = microseconds_each(Clock::now() - start, connections);

    // The lookup of one connection, many times.
    const int client = connect_to(port);
    const int accepted = accept_one(listener);
    constexpr long lookups = 200'000;
    start = Clock::now();
    for (long i = 0; i < lookups; ++i) {
        if (platform::peer_user(static_cast<std::uintptr_t>(accepted)).kind != platform::PeerUserKind::own) {
            std::fprintf(stderr, "velk-peer-lookup: a lookup failed\n");
            return 1;
        }
    }
    const double lookup_us = microseconds_each(Clock::now() - start, lookups);

    std::printf("idle loopback connections held: %ld\n", idle);
    std::printf("new loopback connection (connect, accept, close): %.2f us\n", connection_us);
    std::printf("peer user lookup: %.2f us\n", lookup_us);
    ::close(accepted);
    ::close(client);
    for (const int fd : held) ::close(fd);
    return 0;
}
