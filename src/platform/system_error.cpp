/*
 * Turns a system error code into a phrase that can follow a colon in a longer message: the
 * platform's text, trimmed at its end, or else the number.
 */
#include "platform/system_error.hpp"

#include <system_error>

#include "ascii.hpp"

#ifdef _WIN32
#include <windows.h>

#include "platform/wide.hpp"
#endif

namespace platform {

std::string system_error_text(unsigned long code) {
    std::string text;
#ifdef _WIN32
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length > 0 && buffer != nullptr) text = to_utf8(std::wstring_view(buffer, length));
    // The system allocated this buffer itself, so it is freed here once copied.
    if (buffer != nullptr) LocalFree(buffer);
#else
    text = std::generic_category().message(static_cast<int>(code));
#endif
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
    }
    // Tested after the trimming, so a text of blanks alone also ends as the number.
    if (text.empty()) return "error " + std::to_string(code);
    return ascii::lower_first(std::move(text));
}

}  // namespace platform
