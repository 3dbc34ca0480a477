#pragma once

namespace boost::asio {
class io_context;
}
class TaskScope;

namespace platform {

// From now on `ioc`'s thread calls flush_log() (log.hpp) once a second, so that the count of held
// back lines is written about a second after a flood ends, not only at the next line; a task of
// `tasks`, which ends when they close.
void flush_log_every_second(boost::asio::io_context& ioc, TaskScope& tasks);

}  // namespace platform
