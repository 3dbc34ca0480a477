#pragma once

namespace platform {

// Writes to a connection or pipe whose reader has gone must fail with an error, not end the
// process (POSIX SIGPIPE). Nothing to do on Windows.
void ignore_broken_pipe();

}  // namespace platform
