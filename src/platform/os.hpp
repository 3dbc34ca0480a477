#pragma once
// Which operating system this build is for, as a constant: callers outside the platform layer
// choose with `if constexpr` instead of #ifdef.

namespace platform {

enum class Os { windows, macos, other_posix };

#if defined(_WIN32)
inline constexpr Os this_os = Os::windows;
#elif defined(__APPLE__)
inline constexpr Os this_os = Os::macos;
#else
inline constexpr Os this_os = Os::other_posix;
#endif

}  // namespace platform
