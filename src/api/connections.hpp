#pragma once
// The open client connections: their time-outs, and which to give up when descriptors run out.
// Only touched from the one I/O thread.

#include <chrono>
#include <list>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "api/timeouts.hpp"

namespace api {

class Connections {
public:
    using Clock = std::chrono::steady_clock;

    Connections(const boost::asio::any_io_executor& executor, ConnectionTimeouts timeouts);
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;

    const ConnectionTimeouts& timeouts() const { return timeouts_; }

private:
    struct Slot {
        boost::asio::ip::tcp::socket* socket;
        Clock::time_point deadline;  // given up once this has passed
        bool idle;
        Clock::time_point since;  // when it began to wait, while idle
    };

public:
    // A connection's entry, for as long as the connection is served.
    class Entry {
    public:
        Entry(Connections& all, boost::asio::ip::tcp::socket& socket);
        ~Entry();
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        // Waiting for the next request: closed after the idle time-out, and first to go when
        // descriptors run out.
        void idle();
        // Reading: closed unless the next read completes within `limit`.
        void reading(std::chrono::seconds limit);
        // A handler runs or a reply is written: no time-out.
        void busy();

    private:
        Connections& all_;
        std::list<Slot>::iterator slot_;
    };

    // Closes the connection that has waited longest for its next request; false when none waits.
    bool close_longest_idle();

private:
    friend class Entry;
    void sweep();
    static void give_up(Slot& slot);

    ConnectionTimeouts timeouts_;
    std::list<Slot> open_;
    boost::asio::steady_timer sweeper_;
    bool sweeping_ = false;
};

}  // namespace api
