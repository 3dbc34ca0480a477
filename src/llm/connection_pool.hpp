#pragma once
// Idle kept-alive connections to the model service, kept for the exchanges that follow. Included
// only by the HTTP client: it brings in Asio's TCP and timer headers.

#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace llm {

// One pool per I/O context, so that no connection outlives the context its socket belongs to. A
// connection comes here only after a whole reply that leaves it open; it is taken again only
// while its peer has not closed it, and closed after two idle seconds (a timer reaps it, so that
// an idle server holds no connection for long).
class IdleConnections : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;

    explicit IdleConnections(boost::asio::execution_context& context);

    // The most recently used idle connection to `endpoint`, if one is still usable.
    std::optional<boost::asio::ip::tcp::socket> take(const boost::asio::ip::tcp::endpoint& endpoint);

    // Keeps `socket`, connected to `endpoint`, for a later take().
    void give(const boost::asio::ip::tcp::endpoint& endpoint, boost::asio::ip::tcp::socket socket);

private:
    using Clock = std::chrono::steady_clock;
    struct Idle {
        boost::asio::ip::tcp::endpoint endpoint;
        boost::asio::ip::tcp::socket socket;
        Clock::time_point since;
    };

    void shutdown() override;
    void reap_at(Clock::time_point when);

    // Only touched from the one I/O thread that runs the context.
    std::vector<Idle> idle_;  // oldest first
    std::optional<boost::asio::steady_timer> reaper_;
    bool reaping_ = false;
    bool stopped_ = false;
};

}  // namespace llm
