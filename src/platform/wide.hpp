#pragma once
// UTF-8 and the UTF-16 of the Windows API ("W" functions), for the Windows halves of the
// platform layer. Text that is not valid UTF-8 (or UTF-16) has U+FFFD in place of each bad part.

#ifdef _WIN32

#include <string>
#include <string_view>

namespace platform {

std::wstring to_wide(std::string_view text);
std::string to_utf8(std::wstring_view text);

}  // namespace platform

#endif
