// The parts of the process layer that do not depend on the platform; process_posix.cpp and
// process_windows.cpp hold the rest.

#include "platform/process.hpp"

#include <cstdio>
#include <string>

#include "platform/watchdog.hpp"

namespace platform {

std::string exit_status_text(unsigned long code) {
    // POSIX exit codes stay below 256, so only Windows codes ever reach the hexadecimal form.
    if (code < 65536) return "exit status " + std::to_string(code);
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%lx", code);
    return std::string("exit status ") + hex;
}

Watchdog::Watchdog(const boost::asio::any_io_executor& executor, std::function<void()> kill,
                   Clock::time_point deadline, Cancellation* cancel)
    : state_(std::make_shared<State>(executor, std::move(kill))) {
    if (deadline != Clock::time_point::max()) {
        state_->timer.expires_at(deadline);
        state_->timer.async_wait([state = state_](boost::system::error_code ec) {
            if (!ec) state->kill(RunEnd::timed_out);
        });
    }
    cancel_ = when_cancelled(cancel, [state = state_] { state->kill(RunEnd::cancelled); });
}

void Watchdog::ended() {
    state_->live = false;
    state_->timer.cancel();
    cancel_.reset();
}

void Watchdog::State::kill(RunEnd why) {
    if (!live || end != RunEnd::exited) return;
    end = why;
    kill_child();
}

}  // namespace platform
