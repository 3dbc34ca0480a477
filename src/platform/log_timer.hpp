#pragma once

namespace boost::asio {
class io_context;
}

namespace platform {

// From now on `ioc`'s thread calls flush_log() (log.hpp) once a second, so that the count of held
// back lines is written about a second after a flood ends, not only at the next line.
void flush_log_every_second(boost::asio::io_context& ioc);

}  // namespace platform
