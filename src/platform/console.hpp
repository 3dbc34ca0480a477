#pragma once

namespace platform {

// Standard output and error carry exactly the bytes written to them through the C library: on
// Windows its text mode would otherwise write each line feed as a carriage return and a line feed.
// Nothing to do on POSIX.
void use_binary_standard_streams();

}  // namespace platform
