#pragma once

namespace platform {

// Raises this process's soft limit of open descriptors to its hard limit (POSIX), so that many
// connections and runs fit. Nothing to do on Windows.
void raise_descriptor_limit();

}  // namespace platform
