#include "platform/signals.hpp"

#ifndef _WIN32
#include <csignal>
#endif

namespace platform {

void ignore_broken_pipe() {
#ifndef _WIN32
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

}  // namespace platform
