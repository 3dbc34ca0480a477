#include "ocr/client_path.hpp"

#include "ascii.hpp"
#include "platform/os.hpp"

namespace ocr {

namespace {

constexpr bool is_windows_separator(char c) {
    return c == '\\' || c == '/';
}

// Whether `name`, a last path component, is one that Windows takes for a device: a reserved name,
// then nothing, an extension or a stream (after '.' or ':'), blanks before them allowed.
bool is_reserved_device_name(std::string_view name) {
    name = name.substr(0, name.find_first_of(".:"));
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    for (std::string_view reserved : {"con", "prn", "aux", "nul", "conin$", "conout$"}) {
        if (ascii::iequals(name, reserved)) return true;
    }
    if (name.size() < 4) return false;
    const std::string_view stem = name.substr(0, 3);
    if (!ascii::iequals(stem, "com") && !ascii::iequals(stem, "lpt")) return false;
    const std::string_view number = name.substr(3);
    // 1-9, or a superscript 1, 2 or 3 (U+00B9, U+00B2, U+00B3 in UTF-8).
    if (number.size() == 1) return number[0] >= '1' && number[0] <= '9';
    return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

}  // namespace

WindowsPathKind windows_path_kind(std::string_view path) {
    if (path.size() >= 2 && is_windows_separator(path[0]) && is_windows_separator(path[1])) {
        // "\\.\" and "\\?\" lead into the device namespace; anything else names a host.
        const std::string_view host = path.substr(2, path.find_first_of("\\/", 2) - 2);
        return host == "." || host == "?" ? WindowsPathKind::device : WindowsPathKind::network;
    }
    if (path.size() >= 4 && is_windows_separator(path[0]) && path[1] == '?' && path[2] == '?' &&
        is_windows_separator(path[3])) {
        return WindowsPathKind::device;  // "\??\", the system's own name for its device namespace
    }
    std::string_view last = path.substr(path.find_last_of("\\/") + 1);
    if (last.size() >= 2 && last[1] == ':' &&
        ((last[0] >= 'A' && last[0] <= 'Z') || (last[0] >= 'a' && last[0] <= 'z')))
        last.remove_prefix(2);  // "C:con" names the device as well
    return is_reserved_device_name(last) ? WindowsPathKind::device : WindowsPathKind::local;
}

bool is_acceptable_client_path(std::string_view path, bool network_paths_allowed) {
    if constexpr (platform::this_os != platform::Os::windows) return true;
    switch (windows_path_kind(path)) {
        case WindowsPathKind::local:
            return true;
        case WindowsPathKind::network:
            return network_paths_allowed;
        case WindowsPathKind::device:
            return false;
    }
    return false;
}

}  // namespace ocr
