#pragma once

#include <functional>
#include <string>

namespace boost::asio {
class io_context;
}
class TaskScope;

namespace platform {

// From now on a hangup signal (POSIX SIGHUP, as a log rotator sends after moving the log file
// away) makes `ioc`'s thread reopen the process log's file (reopen_log() of log.hpp) instead of
// ending the process. The signal is caught on return; its handling waits for `ioc` to run, outside
// signal context; a task of `tasks`, which ends when they close. Nothing to do on Windows, which
// has no such signal.
void reopen_log_on_hangup(boost::asio::io_context& ioc, TaskScope& tasks);

// From now on the stop requests call `on_stop` on `ioc`'s thread, once, with the request's name:
// POSIX SIGTERM "TERM" and SIGINT "INT"; Windows Ctrl+C "INT", Ctrl+Break "BREAK", closing the
// console "CLOSE", logging off "LOGOFF" and shutting down "SHUTDOWN". Later requests are taken
// and ignored: the stop is under way. `on_stop` is to end the service. On Windows the console
// handler's thread waits meanwhile (Windows ends the process when the handler returns for close,
// log-off and shut-down), for at most 10 seconds; then the system's own handling goes on. The
// requests are caught on return, and wait for `ioc` to run.
void stop_on_request(boost::asio::io_context& ioc, std::function<void(std::string name)> on_stop);

}  // namespace platform
