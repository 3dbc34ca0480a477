// Which connection makes room when descriptors run out: of those waiting for a request (idle) or
// for the rest of one (reading), the one that began to wait longest ago; never one being served.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "api/open_connections.hpp"
#include "net.hpp"

namespace {

using namespace std::chrono_literals;

enum class Step { idle, reading, busy, writing };

// One connection as the server holds it, with the client's end to see whether it was given up.
struct Held {
    Held(asio::io_context& io, api::OpenConnections& open) : socket(io) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            throw std::runtime_error("socketpair");
        socket.assign(tcp::v4(), ends[0]);
        client = ends[1];
        entry.emplace(open, socket);
    }
    ~Held() {
        entry.reset();
        ::close(client);
    }
    void take(Step step) {
        switch (step) {
            case Step::idle:
                entry->idle();
                break;
            case Step::reading:
                entry->reading(10s);
                break;
            case Step::busy:
                entry->busy();
                break;
            case Step::writing:
                entry->writing();
                break;
        }
    }
    // Whether the server's end was shut down: the client reads the end of the stream.
    bool given_up() const {
        char byte;
        return ::recv(client, &byte, 1, MSG_DONTWAIT) == 0;
    }

    tcp::socket socket;
    int client = -1;
    std::optional<api::OpenConnections::Entry> entry;
};

TEST(OpenConnections, TheConnectionWaitingLongestMakesRoom) {
    // Each step: which connection takes which phase, in order (each later than the one before).
    struct Case {
        const char* name;
        int connections;
        std::vector<std::pair<int, Step>> steps;
        std::optional<int> given_up;  // none: no connection may make room
    };
    const Case cases[] = {
        {"a half-sent head older than a connection just accepted",
         2,
         {{0, Step::idle}, {0, Step::reading}, {1, Step::idle}},
         0},
        {"an idle connection older than a reading one", 2, {{0, Step::idle}, {1, Step::reading}}, 0},
        {"a reading connection older than an idle one", 2, {{0, Step::reading}, {1, Step::idle}}, 0},
        {"the older of two idle ones", 2, {{1, Step::idle}, {0, Step::idle}}, 1},
        {"a body read in several steps keeps when its request began",
         2,
         {{0, Step::reading}, {1, Step::idle}, {0, Step::reading}},
         0},
        {"an idle connection that then waits again is as new as its last wait",
         2,
         {{0, Step::idle}, {1, Step::reading}, {0, Step::busy}, {0, Step::idle}},
         1},
        {"connections being served or written to stay",
         3,
         {{0, Step::busy}, {1, Step::writing}, {2, Step::reading}},
         2},
        {"none when every connection is being served",
         2,
         {{0, Step::busy}, {1, Step::writing}},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        api::OpenConnections open(io.get_executor(), ConnectionTimeouts{});
        std::vector<std::unique_ptr<Held>> held;
        for (int i = 0; i < c.connections; ++i) held.push_back(std::make_unique<Held>(io, open));
        for (const auto& [which, step] : c.steps) {
            held[static_cast<std::size_t>(which)]->take(step);
            // The clock must move on between steps for their order to show.
            const auto before = std::chrono::steady_clock::now();
            while (std::chrono::steady_clock::now() == before) {
            }
        }
        EXPECT_EQ(open.make_room(), c.given_up.has_value());
        for (int i = 0; i < c.connections; ++i)
            EXPECT_EQ(held[static_cast<std::size_t>(i)]->given_up(), c.given_up == i) << "connection " << i;
    }
}

}  // namespace
