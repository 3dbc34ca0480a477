#pragma once

#include <string>

namespace platform {

// The value of an environment variable, or empty text when it is not set.
std::string get_env(const char* name);

// True when the variable is set (possibly to empty text).
bool has_env(const char* name);

}  // namespace platform
