#pragma once

#include <string_view>

namespace platform {

// What names a relative path explicitly from the working directory ("./" or ".\").
constexpr std::string_view current_directory_prefix() {
#ifdef _WIN32
    return ".\\";
#else
    return "./";
#endif
}

// Whether `c` separates the parts of a path: '/', and on Windows '\' as well.
constexpr bool is_separator(char c) {
#ifdef _WIN32
    return c == '\\' || c == '/';
#else
    return c == '/';
#endif
}

}  // namespace platform
