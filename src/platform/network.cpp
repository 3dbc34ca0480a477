#include "platform/network.hpp"

#ifdef _WIN32
#include <windows.h>

#include "platform/wide.hpp"
#else
#include <unistd.h>
#endif

namespace platform {

#ifdef _WIN32

std::string host_name() {
    wchar_t name[256];
    DWORD size = sizeof name / sizeof name[0];
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
    return to_utf8(std::wstring_view(name, size));
}

#else

std::string host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

#endif

}  // namespace platform
