#include "platform/network.hpp"

#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>

#include "platform/wide.hpp"
#else
#include <unistd.h>
#include <cerrno>
#endif

namespace platform {

#ifdef _WIN32

bool accept_failed_for_one_connection(int system_error_code) {
    return system_error_code == ERROR_NETNAME_DELETED || system_error_code == ERROR_UNEXP_NET_ERR;
}

bool is_out_of_descriptors(int system_error_code) {
    return system_error_code == WSAEMFILE;
}

int use_address_exclusively(std::uintptr_t native_socket) {
    const BOOL on = TRUE;
    if (setsockopt(static_cast<SOCKET>(native_socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&on), sizeof on) != 0) {
        return WSAGetLastError();
    }
    return 0;
}

std::string host_name() {
    wchar_t name[256];
    DWORD size = sizeof name / sizeof name[0];
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
    return to_utf8(std::wstring_view(name, size));
}

#else

bool accept_failed_for_one_connection(int system_error_code) {
    switch (system_error_code) {
        case EPROTO:
        case ENOPROTOOPT:
#ifdef ENONET
        case ENONET:
#endif
        case EHOSTDOWN:
        case EOPNOTSUPP:
        case EPERM:
            return true;
        default:
            return false;
    }
}

bool is_out_of_descriptors(int system_error_code) {
    return system_error_code == EMFILE || system_error_code == ENFILE;
}

int use_address_exclusively(std::uintptr_t) {
    return 0;
}

std::string host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

#endif

}  // namespace platform
