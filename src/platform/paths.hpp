#pragma once

#include <string_view>

namespace platform {

// Whether `c` separates the parts of a path: '/', and on Windows '\' as well.
constexpr bool is_separator(char c) {
#ifdef _WIN32
    return c == '\\' || c == '/';
#else
    return c == '/';
#endif
}

}  // namespace platform
