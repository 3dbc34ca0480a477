#pragma once
// The open client connections with their deadlines: each connection says what it waits for, a
// sweep once a second closes those past their deadline, and when descriptors run out the one
// that has waited longest, for its next request or for the rest of one, makes room. Only touched
// from the one I/O thread.

#include <chrono>
#include <list>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "settings.hpp"

namespace api {

class OpenConnections {
public:
    using Clock = std::chrono::steady_clock;

    OpenConnections(const boost::asio::any_io_executor& executor, ConnectionTimeouts timeouts);
    OpenConnections(const OpenConnections&) = delete;
    OpenConnections& operator=(const OpenConnections&) = delete;

    const ConnectionTimeouts& timeouts() const { return timeouts_; }

private:
    enum class Phase { idle, reading, busy, writing };
    struct Slot {
        boost::asio::ip::tcp::socket* socket;
        Phase phase;
        Clock::time_point deadline;  // given up once this has passed
        Clock::time_point since;     // when it began to wait (idle) or to read its request (reading)
    };

public:
    // A connection's entry, for as long as the connection is served.
    class Entry {
    public:
        Entry(OpenConnections& all, boost::asio::ip::tcp::socket& socket);
        ~Entry();
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        // Waiting for the next request: closed after the idle time-out, and first to go when
        // descriptors run out.
        void idle();
        // Reading a request's head or body: closed unless the next read completes within `limit`.
        void reading(std::chrono::seconds limit);
        // A handler runs: no deadline of the connection's own (the handler's work has its own).
        void busy();
        // Writing a reply: closed unless the client takes some of it within the idle time-out
        // (called again on each bit of progress).
        void writing();

    private:
        void set(Phase phase, Clock::time_point deadline);
        OpenConnections& all_;
        std::list<Slot>::iterator slot_;
    };

    // Closes a connection to make room for another: of those waiting for their next request and
    // those reading one, the one that began to wait longest ago (a client that sends part of a
    // head or body and stops holds a descriptor as long as an idle one; a connection just
    // accepted waits for its first request and is the newest of all); false when there is none.
    bool make_room();

    // For the stop: ends what each connection waiting for a request, or for the rest of one,
    // waits for (its task then answers what it must and ends); those being served go on.
    void interrupt_waiting();
    // For the end of the stop: ends what every connection waits for, however far it got.
    void give_up_all();
    // How many connections are served now.
    std::size_t count() const { return open_.size(); }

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
