#pragma once

namespace boost::asio {
class io_context;
}

namespace platform {

// From now on a hangup signal (POSIX SIGHUP, as a log rotator sends after moving the log file
// away) makes `ioc`'s thread reopen the process log's file (reopen_log() of log.hpp) instead of
// ending the process. The signal is caught on return; its handling waits for `ioc` to run, outside
// signal context. Nothing to do on Windows, which has no such signal.
void reopen_log_on_hangup(boost::asio::io_context& ioc);

}  // namespace platform
