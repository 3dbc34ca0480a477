// The POSIX half of image_file_reader.hpp: each read in a child process of its own. Forked, not
// started as a program: the child only calls read_image_file() and writes to a pipe.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "client_text.hpp"
#include "net.hpp"
#include "platform/image_file.hpp"
#include "platform/image_file_reader.hpp"
#include "platform/process_common.hpp"
#include "platform/system_error.hpp"
#include "task_scope.hpp"

namespace platform {

namespace {

// What the child sends: one byte, 'B' and the file's bytes or 'E' and the error's text.
constexpr char bytes_follow = 'B';
constexpr char error_follows = 'E';
// Room for an error's text (a path in it is cut to 256 bytes).
constexpr std::size_t error_room = 4096;

// The child's name (its comm, at most 15 bytes).
constexpr char image_reader_name[] = "velk-image-read";

// Where the child writes.
constexpr int reply_descriptor = 3;

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t done = ::write(fd, data, size);
        if (done < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

// The child: reads the file and sends the outcome through `reply`, then exits.
[[noreturn]] void read_in_child(const std::string& path, std::uint64_t max_bytes, int reply) {
    // Told apart from the service in a list of processes (and from its Tesseract runs).
    ::prctl(PR_SET_NAME, image_reader_name);
    // The service's signal handlers write to its own descriptors: none of that here.
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &plain, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Nothing of the service's stays open but the pipe: a child stuck in a read holds no socket.
    if (reply != reply_descriptor) {
        if (::dup2(reply, reply_descriptor) < 0) ::_exit(1);
    }
    ::close_range(reply_descriptor + 1, ~0U, 0);

    const Result<std::string> read = read_image_file(path, max_bytes);
    const char kind = read.ok() ? bytes_follow : error_follows;
    const std::string& body = read.ok() ? read.value() : read.error().message;
    const bool sent =
        write_all(reply_descriptor, &kind, 1) && write_all(reply_descriptor, body.data(), body.size());
    ::_exit(sent ? 0 : 1);
}

// Reaps a reading child, which holds `place` until then; a child stuck in the kernel (a stalled
// file system) may never end: the wait ends when the scope closes, and the system reaps it.
asio::awaitable<void> reap(pid_t pid, [[maybe_unused]] Slots::Lease place, Cancellation& closing) {
    using namespace asio::experimental::awaitable_operators;
    co_await (detail::await_child_exit(pid) || until_fired(closing));
}

}  // namespace

namespace detail {

asio::awaitable<std::optional<Result<std::string>>> read_apart(std::string path, std::uint64_t max_bytes,
                                                               Slots::Lease place, Cancellation& leave,
                                                               TaskScope& tasks) {
    const auto failed = [&path](int error) {
        return Error{"cannot read image file: " + quotable(path) + ": " +
                     system_error_text(static_cast<unsigned long>(error))};
    };
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) co_return failed(errno);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ends[0]);
        read_in_child(path, max_bytes, ends[1]);
    }
    const int fork_error = errno;
    ::close(ends[1]);
    if (pid < 0) {
        ::close(ends[0]);
        co_return failed(fork_error);
    }

    const auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor pipe(executor, ends[0]);
    const Cancellation::Registration stop_reading = leave.on_cancel([&pipe] {
        boost::system::error_code ignored;
        pipe.cancel(ignored);
    });
    // The reply, read to its end: the child's exit closes the pipe.
    const std::uint64_t most = std::max<std::uint64_t>(max_bytes, error_room) + 1;
    constexpr std::size_t chunk = 64 * 1024;
    std::string reply;
    boost::system::error_code error;
    while (!error && !leave.cancelled() && reply.size() <= most) {
        const std::size_t used = reply.size();
        reply.resize(used + chunk);
        const std::size_t got = co_await pipe.async_read_some(
            asio::buffer(reply.data() + used, chunk), asio::redirect_error(asio::use_awaitable, error));
        reply.resize(used + got);
    }
    const bool left = leave.cancelled();
    if (left) ::kill(pid, SIGKILL);
    // Its place is taken until it has ended, stuck or not.
    tasks.spawn(executor, reap(pid, std::move(place), tasks.closing()), "reaping an image file reader");
    if (left) co_return std::nullopt;
    if (reply.size() > most || error != asio::error::eof || reply.empty())
        co_return Error{"cannot read image file: " + quotable(path) + ": the reading process failed"};
    if (reply[0] == error_follows) co_return Error{reply.substr(1)};
    reply.erase(0, 1);
    co_return std::move(reply);
}

}  // namespace detail

}  // namespace platform
