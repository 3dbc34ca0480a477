/*
 * Sets process-wide behaviour through one group of functions with a Windows and a POSIX body each,
 * so that callers need no platform checks; where a platform lacks the matter, the body is empty.
 * The functions share no state.
 */
#include "platform/startup.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <cstdio>

#include <shellapi.h>

#include "platform/wide.hpp"
#else
#include <sys/resource.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <csignal>
#endif

namespace platform {

#ifdef _WIN32

std::vector<std::string> arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    // When the system cannot split the line, the ANSI arguments are still better than none.
    if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> args;
    args.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) args.push_back(to_utf8(wide[i]));
    // Pointers and strings lie in one block, so a single call frees them, after the last
    // conversion.
    LocalFree(wide);
    return args;
}

void use_binary_standard_streams() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

void raise_descriptor_limit() {}

void ignore_broken_pipe() {}

void keep_freed_memory_for_reuse() {}

void give_back_free_memory() {}

#else

std::vector<std::string> arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

void use_binary_standard_streams() {}

void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

void ignore_broken_pipe() {
    // An ignored signal stays ignored across exec, so programs started later inherit this.
    std::signal(SIGPIPE, SIG_IGN);
}

void keep_freed_memory_for_reuse() {
#if defined(__GLIBC__)
    ::mallopt(M_MMAP_THRESHOLD, 24 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

void give_back_free_memory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

#endif

}  // namespace platform
