#include "api/open_connections.hpp"

#include "net.hpp"

namespace api {

OpenConnections::OpenConnections(const asio::any_io_executor& executor, ConnectionTimeouts timeouts)
    : timeouts_(timeouts), sweeper_(executor) {}

OpenConnections::Entry::Entry(OpenConnections& all, tcp::socket& socket) : all_(all) {
    slot_ = all_.open_.insert(all_.open_.end(), Slot{&socket, Phase::busy, Clock::time_point::max(), {}});
    if (!all_.sweeping_) {
        all_.sweeping_ = true;
        all_.sweep();
    }
}

OpenConnections::Entry::~Entry() {
    all_.open_.erase(slot_);
}

void OpenConnections::Entry::set(Phase phase, Clock::time_point deadline) {
    slot_->phase = phase;
    slot_->deadline = deadline;
}

void OpenConnections::Entry::idle() {
    const auto now = Clock::now();
    set(Phase::idle, now + all_.timeouts_.idle);
    slot_->since = now;
}

void OpenConnections::Entry::reading(std::chrono::seconds limit) {
    const auto now = Clock::now();
    if (slot_->phase != Phase::reading) slot_->since = now;
    set(Phase::reading, now + limit);
}

void OpenConnections::Entry::busy() {
    set(Phase::busy, Clock::time_point::max());
}

void OpenConnections::Entry::writing() {
    set(Phase::writing, Clock::now() + all_.timeouts_.idle);
}

// Ends what the connection waits for; its task then sees the connection closed and ends.
void OpenConnections::give_up(Slot& slot) {
    boost::system::error_code ignored;
    slot.socket->shutdown(tcp::socket::shutdown_both, ignored);
    slot.socket->cancel(ignored);
    slot.deadline = Clock::time_point::max();
    slot.phase = Phase::busy;
}

bool OpenConnections::make_room() {
    Slot* oldest = nullptr;
    for (Slot& slot : open_)
        if ((slot.phase == Phase::idle || slot.phase == Phase::reading) &&
            (!oldest || slot.since < oldest->since))
            oldest = &slot;
    if (!oldest) return false;
    give_up(*oldest);
    return true;
}

void OpenConnections::interrupt_waiting() {
    for (Slot& slot : open_) {
        if (slot.phase != Phase::idle && slot.phase != Phase::reading) continue;
        boost::system::error_code ignored;
        slot.socket->cancel(ignored);
    }
}

void OpenConnections::give_up_all() {
    for (Slot& slot : open_) give_up(slot);
}

// Once a second while connections are open: gives up those past their deadline.
void OpenConnections::sweep() {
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
