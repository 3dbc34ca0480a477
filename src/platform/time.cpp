/*
 * Converts through the re-entrant library calls, whose Windows and POSIX forms take their
 * arguments in opposite order.
 */
#include "platform/time.hpp"

namespace platform {

#ifdef _WIN32

std::tm utc_calendar(std::time_t when) {
    std::tm tm{};
    gmtime_s(&tm, &when);
    return tm;
}

#else

std::tm utc_calendar(std::time_t when) {
    std::tm tm{};
    gmtime_r(&when, &tm);
    return tm;
}

#endif

}  // namespace platform
