#include "api/connections.hpp"

#include "net.hpp"

namespace api {

Connections::Connections(const asio::any_io_executor& executor, ConnectionTimeouts timeouts)
    : timeouts_(timeouts), sweeper_(executor) {}

Connections::Entry::Entry(Connections& all, tcp::socket& socket) : all_(all) {
    slot_ = all_.open_.insert(all_.open_.end(), Slot{&socket, Clock::time_point::max(), false, {}});
    if (!all_.sweeping_) {
        all_.sweeping_ = true;
        all_.sweep();
    }
}

Connections::Entry::~Entry() {
    all_.open_.erase(slot_);
}

void Connections::Entry::idle() {
    const auto now = Clock::now();
    slot_->idle = true;
    slot_->since = now;
    slot_->deadline = now + all_.timeouts_.idle;
}

void Connections::Entry::reading(std::chrono::seconds limit) {
    slot_->idle = false;
    slot_->deadline = Clock::now() + limit;
}

void Connections::Entry::busy() {
    slot_->idle = false;
    slot_->deadline = Clock::time_point::max();
}

// Ends what the connection waits for; its task then sees the connection closed and ends.
void Connections::give_up(Slot& slot) {
    boost::system::error_code ignored;
    slot.socket->shutdown(tcp::socket::shutdown_both, ignored);
    slot.socket->cancel(ignored);
    slot.deadline = Connections::Clock::time_point::max();
    slot.idle = false;
}

bool Connections::close_longest_idle() {
    Slot* longest = nullptr;
    for (Slot& slot : open_)
        if (slot.idle && (!longest || slot.since < longest->since)) longest = &slot;
    if (!longest) return false;
    give_up(*longest);
    return true;
}

// Once a second while connections are open: gives up those past their deadline.
void Connections::sweep() {
    if (open_.empty()) {
        sweeping_ = false;
        return;
    }
    const auto now = Clock::now();
    for (Slot& slot : open_)
        if (slot.deadline <= now) give_up(slot);
    sweeper_.expires_after(std::chrono::seconds(1));
    sweeper_.async_wait([this](boost::system::error_code ec) {
        if (!ec) sweep();  // (cancelled only when this object goes: then `this` is not touched)
    });
}

}  // namespace api
