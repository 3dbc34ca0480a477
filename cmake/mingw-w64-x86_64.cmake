# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64-posix):
#   cmake -S . -B build-windows -G Ninja --toolchain cmake/mingw-w64-x86_64.cmake
# The posix-thread variant of the compiler is needed: the win32-thread one lacks std::thread.
# Programs are linked statically, so that they need no MinGW DLLs at run time. Tests run under
# wine64 (CMAKE_CROSSCOMPILING_EMULATOR) when it is installed.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Libraries and headers come from the MinGW tree only; programs (wine64) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 API level. WIN32_LEAN_AND_MEAN keeps the old <winsock.h> out of <windows.h>, so
# that the two may be included in any order with Asio's <winsock2.h>. MinGW's <time.h> declares
# the POSIX gmtime_r and localtime_r only when _POSIX_THREAD_SAFE_FUNCTIONS is defined. Static C,
# C++ and threading runtimes.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN
                        _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Debian installs the loader outside PATH unless the "wine" package is installed as well.
find_program(VELK_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VELK_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELK_WINE64})
endif()
