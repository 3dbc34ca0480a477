#include "platform/environment.hpp"

#ifdef _WIN32
#include <windows.h>

#include "platform/wide.hpp"
#else
#include <cstdlib>
#endif

namespace platform {

#ifdef _WIN32

namespace {

// The variable's value, or nothing when it is not set.
bool read_variable(const char* name, std::wstring& value) {
    const std::wstring wide_name = to_wide(name);
    SetLastError(ERROR_SUCCESS);
    DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size == 0) {
        value.clear();
        return GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    }
    // The value may change between the two calls: retry while the buffer is too small.
    for (;;) {
        value.assign(size, L'\0');
        SetLastError(ERROR_SUCCESS);  // an empty value gives 0 without an error
        const DWORD written = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
        if (written == 0) {
            value.clear();
            return GetLastError() != ERROR_ENVVAR_NOT_FOUND;
        }
        if (written < size) {
            value.resize(written);
            return true;
        }
        size = written;
    }
}

}  // namespace

std::string get_env(const char* name) {
    std::wstring value;
    if (!read_variable(name, value)) return {};
    return to_utf8(value);
}

bool has_env(const char* name) {
    std::wstring value;
    return read_variable(name, value);
}

#else

std::string get_env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

bool has_env(const char* name) {
    return std::getenv(name) != nullptr;
}

#endif

}  // namespace platform
