#include "llm/connection_pool.hpp"

#include "net.hpp"

namespace llm {

namespace {

using Clock = std::chrono::steady_clock;

// How long a kept-alive connection may wait in the pool, and how many may wait at once.
constexpr auto idle_timeout = std::chrono::seconds(2);
constexpr std::size_t max_idle = 64;
// A connection used this recently is taken without asking the kernel whether its peer closed it:
// a kept-alive service does not close a connection within milliseconds of answering on it.
constexpr auto recently_used = std::chrono::milliseconds(5);

// True while the peer of an idle connection has neither closed it nor sent anything.
bool still_idle(tcp::socket& socket) {
    char byte;
    boost::system::error_code ec;
    socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    return ec == asio::error::would_block;
}

}  // namespace

IdleConnections::IdleConnections(asio::execution_context& context) : service(context) {}

std::optional<tcp::socket> IdleConnections::take(const tcp::endpoint& endpoint) {
    const auto now = Clock::now();
    for (std::size_t i = idle_.size(); i-- > 0;) {
        if (idle_[i].endpoint != endpoint) continue;
        Idle entry = std::move(idle_[i]);
        idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
        const auto idle = now - entry.since;
        if (idle < recently_used || (idle < idle_timeout && still_idle(entry.socket)))
            return std::move(entry.socket);
    }
    return std::nullopt;
}

void IdleConnections::give(const tcp::endpoint& endpoint, tcp::socket socket) {
    if (stopped_) return;
    if (!socket.non_blocking()) {  // for still_idle(); set once per connection
        boost::system::error_code ec;
        socket.non_blocking(true, ec);
        if (ec) return;
    }
    if (idle_.size() >= max_idle) idle_.erase(idle_.begin());
    if (!reaper_) reaper_.emplace(socket.get_executor());
    idle_.push_back(Idle{endpoint, std::move(socket), Clock::now()});
    if (!reaping_) reap_at(idle_.front().since + idle_timeout);
}

void IdleConnections::shutdown() {
    stopped_ = true;
    idle_.clear();
    reaper_.reset();
}

void IdleConnections::reap_at(Clock::time_point when) {
    reaping_ = true;
    reaper_->expires_at(when);
    reaper_->async_wait([this](boost::system::error_code ec) {
        if (ec) return;
        const auto now = Clock::now();
        std::erase_if(idle_, [now](const Idle& entry) { return now - entry.since >= idle_timeout; });
        reaping_ = false;
        if (!idle_.empty() && !stopped_) reap_at(idle_.front().since + idle_timeout);
    });
}

}  // namespace llm
