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

}  // namespace platform
