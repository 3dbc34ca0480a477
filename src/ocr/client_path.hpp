#pragma once
// Which image paths a client may name: the rules that keep a path from reaching a device or
// another host before any file-system call sees it.

#include <string_view>

namespace ocr {

// What a path names by Windows' rules, told from its text alone (no file-system call).
enum class WindowsPathKind {
    local,    // a file of this machine: "C:\x.png", "\x.png", "x.png", "sub/x.png"
    network,  // a file of another host, which Windows reaches over the network, offering it the
              // user's credentials: UNC, two separators before the host ("\\host\share\x.png",
              // "//host/share/x.png")
    device,   // the device namespaces ("\\.\", "\\?\", "\??\", either separator) or a reserved
              // device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, COM and LPT with a superscript
              // 1-3, CONIN$, CONOUT$) as the last component, in any letter case, with or without
              // an extension ("NUL", "C:\dir\con.png", "aux .txt")
};
// Available on every platform so that the rule can be checked anywhere.
WindowsPathKind windows_path_kind(std::string_view path);

// Whether a path a client sent may be handed to file-system calls at all. On Windows not when
// windows_path_kind() finds a device, nor another host unless `network_paths_allowed`
// (--allow-network-paths): merely opening such a path sends the user's credentials to that host.
// Elsewhere always.
bool is_acceptable_client_path(std::string_view path, bool network_paths_allowed);

}  // namespace ocr
