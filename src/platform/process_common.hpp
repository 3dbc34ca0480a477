#pragma once
// What the POSIX and Windows halves of the process layer (process_posix.cpp, process_windows.cpp)
// share: reading a child's output whole while writing its input (the watchdog that kills a run at
// its time-out or when its caller has gone is platform/watchdog.hpp's). Only those files (and the POSIX image
// file reader, for await_child_exit) include this.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "cancellation.hpp"
#include "platform/process.hpp"

namespace platform::detail {

// Reads `from` to its end, appending to `out`; gives the error that ended the reading (end of file,
// or "broken pipe" where a pipe's closed writing end reads so).
template <class Stream>
boost::asio::awaitable<boost::system::error_code> read_to_end(Stream& from, std::string& out) {
    namespace asio = boost::asio;
    // A pipe holds 64 KiB, so each read is offered that much room. The reads land in a block of
    // their own and only what came is appended: room made in `out` ahead of a read would double
    // it (a copy of all read so far, on the I/O thread) for the read that finds the end.
    constexpr std::size_t chunk = 64 * 1024;
    const std::unique_ptr<char[]> block(new char[chunk]);
    boost::system::error_code error;
    while (!error) {
        const std::size_t got = co_await from.async_read_some(
            asio::buffer(block.get(), chunk), asio::redirect_error(asio::use_awaitable, error));
        out.append(block.get(), got);
    }
    co_return error;
}

// Writes `bytes` to `to` and closes it, so that the reader sees the end. A failed write (the
// reader has gone) only ends the writing early.
template <class Stream>
boost::asio::awaitable<void> write_and_close(Stream& to, const std::string& bytes) {
    namespace asio = boost::asio;
    boost::system::error_code ignored;
    co_await asio::async_write(to, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ignored));
    to.close(ignored);
}

// Both at once: the child may fill its output pipe before it reads all of its input.
template <class Output, class Input>
boost::asio::awaitable<boost::system::error_code> exchange_with(Output& from, std::string& out, Input* to,
                                                                const std::optional<std::string>& input) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (to == nullptr || !input) co_return co_await read_to_end(from, out);
    co_return co_await (write_and_close(*to, *input) && read_to_end(from, out));
}

#ifndef _WIN32
// Awaits the end of the child `pid` (a process id) and reaps it; gives its wait status.
boost::asio::awaitable<Result<int>> await_child_exit(int pid);
#endif

}  // namespace platform::detail
