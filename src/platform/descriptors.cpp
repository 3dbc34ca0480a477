#include "platform/descriptors.hpp"

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace platform {

#ifdef _WIN32

void raise_descriptor_limit() {}

#else

void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

#endif

}  // namespace platform
