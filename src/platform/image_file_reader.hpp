#pragma once
// Reading a client's image file (read_image_file) away from the I/O thread, so that a file system
// that answers a lookup but never a read (a stalled network mount) holds up that one read and
// nothing else. POSIX: each read runs in a child process of its own (named velk-image-read, a fork
// of the service), which sends the bytes back
// through a pipe: a thread caught in such a call could not be ended by any signal (Linux waits
// for a FUSE request that its file system has taken in an uninterruptible sleep), and would keep
// the whole process, its sockets and its exit status with it. Windows: on a thread of its own.
// A bounded number of reads run at once (a stuck one counts until it ends); the others wait in
// line, within their time-out. A read whose time-out passes or whose caller leaves is answered at
// once; its child is killed and reaped whenever it ends, by a task of the reader's scope whose
// wait ends when the scope closes (a child stuck in the kernel holds up no stop), and its bytes
// are dropped (Windows: its thread is left to end on its own).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cancellation.hpp"
#include "error.hpp"
#include "slots.hpp"
#include "task_scope.hpp"

namespace platform {

class ImageFileReader {
public:
    // `at_once`: the most reads under way at a time (at least 1); `tasks`: where the children of
    // reads are reaped.
    ImageFileReader(std::size_t at_once, TaskScope& tasks);
    ImageFileReader(const ImageFileReader&) = delete;
    ImageFileReader& operator=(const ImageFileReader&) = delete;

    enum class End { read, timed_out, cancelled };
    struct Outcome {
        Result<std::string> bytes;  // read_image_file()'s outcome, when `end` is `read`
        End end = End::read;
    };

    // read_image_file(path, max_bytes), awaited on the I/O thread's executor. Ends with `timed_out`
    // once `timeout` has passed since the call (waiting in line included), or `cancelled` when
    // `cancel` (if given) fires first. The reader must outlive the I/O context that awaits it.
    boost::asio::awaitable<Outcome> read(std::string path, std::uint64_t max_bytes,
                                         std::chrono::milliseconds timeout, Cancellation* cancel = nullptr);

    // Reads under way, stuck ones among them; and those waiting for a place.
    std::size_t running() const { return places_.running(); }
    std::size_t waiting() const { return places_.waiting(); }

private:
    Slots places_;
    TaskScope& tasks_;
};

namespace detail {

// One read apart from the I/O thread (image_file_reader_posix.cpp, image_file_reader_windows.cpp),
// holding `place` until it has ended (POSIX: its child reaped by a task of `tasks`). Nothing once
// `leave` fires before the read ends.
boost::asio::awaitable<std::optional<Result<std::string>>> read_apart(std::string path,
                                                                      std::uint64_t max_bytes,
                                                                      Slots::Lease place, Cancellation& leave,
                                                                      TaskScope& tasks);

}  // namespace detail

}  // namespace platform
