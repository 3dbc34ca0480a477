#pragma once
// Calendar time.

#include <ctime>

namespace platform {

// `when` in Coordinated Universal Time.
std::tm utc_calendar(std::time_t when);

}  // namespace platform
