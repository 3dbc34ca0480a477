// The whole HTTP front: the input is every byte a client sends on one connection, served by the
// real connection loop, parser, router and handlers. The model service is the in-process
// stand-in, listening on 127.0.0.1:11434 of a network namespace of this process's own (so
// nothing outside is reached and no other test's port is taken); Tesseract is its stand-in
// program, the only program on PATH.
//
// The connection is one end of a socket pair, adopted by a tcp::socket exactly as an accepted
// connection would be; the client end writes the input, shuts down its sending side and reads
// until the server closes.
//
// Properties, for every input:
// - serving ends (no hang), without a crash or a sanitizer finding;
// - what the server sends is a sequence of whole, well-formed HTTP/1.1 replies, each with a
//   status this server can give (unless the input holds a HEAD request, whose replies carry a
//   length without a body).

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <set>
#include <string>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "api/connection.hpp"
#include "api/handlers.hpp"
#include "api/service.hpp"
#include "fake_ollama.hpp"
#include "fuzz_check.hpp"
#include "platform/log.hpp"
#include "platform/startup.hpp"

#ifndef VELK_STANDIN_TESSERACT
#error "VELK_STANDIN_TESSERACT must name the tesseract stand-in"
#endif

namespace asio = boost::asio;
namespace http = boost::beast::http;
using fuzz::check;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Moves this process into a network namespace of its own, with its loopback interface up.
bool private_loopback() {
    if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::snprintf(request.ifr_name, IFNAMSIZ, "lo");
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    if (fd >= 0) ::close(fd);
    return up;
}

// A directory that holds "tesseract", a link to the stand-in, and the log; removed at exit.
std::string& tesseract_dir() {
    static std::string dir;
    return dir;
}

void remove_tesseract_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(tesseract_dir(), ignored);
}

struct World {
    api::Service service{Settings{}};
    // A socket pair has no user to look up: this target reads the requests, not their senders.
    api::Router router = [this] {
        api::Router r(service);
        r.check_users = false;
        return r;
    }();
    standins::FakeOllama ollama{{.record_requests = false}};
};

World* world = nullptr;

asio::awaitable<void> send_all(asio::local::stream_protocol::socket& client, std::string_view input) {
    co_await asio::async_write(client, asio::buffer(input.data(), input.size()), use_tuple);
    boost::system::error_code ignored;
    client.shutdown(asio::socket_base::shutdown_send, ignored);
}

asio::awaitable<void> receive_all(asio::local::stream_protocol::socket& client, std::string& output) {
    char chunk[65536];
    for (;;) {
        auto [ec, n] = co_await client.async_read_some(asio::buffer(chunk), use_tuple);
        output.append(chunk, n);
        if (ec) co_return;
    }
}

const std::set<unsigned> statuses{100, 200, 301, 400, 403, 404, 405, 413, 417, 431, 501};

// Checks that `output` is whole replies, one after another.
void check_replies(std::string_view output) {
    while (!output.empty()) {
        http::response_parser<http::string_body> parser;
        parser.eager(true);
        parser.body_limit(boost::none);
        parser.header_limit(1u << 20);
        boost::system::error_code ec;
        std::size_t used = parser.put(asio::buffer(output.data(), output.size()), ec);
        check(!ec && parser.is_done(), "the server sends whole, well-formed replies");
        check(statuses.count(parser.get().result_int()) == 1, "every status is one this server gives");
        check(parser.get().version() == 11, "replies are HTTP/1.1");
        output.remove_prefix(used);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!private_loopback()) {
        std::fprintf(stderr,
                     "fuzz_http_front: needs a network namespace of its own (run as root, or "
                     "where unprivileged user namespaces are allowed)\n");
        std::exit(1);
    }
    std::string dir = (std::filesystem::temp_directory_path() / "velk-fuzz-XXXXXX").string();
    check(::mkdtemp(dir.data()) != nullptr, "a temporary directory");
    tesseract_dir() = dir;
    std::atexit(remove_tesseract_dir);
    std::filesystem::create_symlink(VELK_STANDIN_TESSERACT, std::filesystem::path(dir) / "tesseract");
    ::setenv("PATH", dir.c_str(), 1);
    ::unsetenv("VELK_TEST_STATE");

    // The server's diagnostics go to a log in that folder, not to the fuzzer's output.
    check(platform::open_log_file(dir, "velk-backend.log").ok(), "a log file");
    platform::ignore_broken_pipe();
    world = new World;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view input = fuzz::as_text(data, size);
    World& w = *world;

    // A context of its own, run until the connection and both ends of the client are done.
    // Destroying it then ends what outlives a connection (a preload task still under way, kept-
    // alive connections to the model service and the timer that would close them), as the end of
    // the process would.
    asio::io_context io;
    int ends[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "a socket pair");
    asio::ip::tcp::socket connection(io);
    connection.assign(asio::ip::tcp::v4(), ends[0]);
    asio::local::stream_protocol::socket client(io);
    client.assign(asio::local::stream_protocol(), ends[1]);

    std::string output;
    int running = 3;
    auto finished = [&running](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
        --running;
    };
    api::OpenConnections connections(io.get_executor(), {});
    asio::co_spawn(io, api::serve_connection(std::move(connection), w.router, connections), finished);
    asio::co_spawn(io, send_all(client, input), finished);
    asio::co_spawn(io, receive_all(client, output), finished);
    while (running > 0 && io.run_one()) {
    }
    check(running == 0, "serving ends");

    if (input.find("HEAD") == std::string_view::npos) check_replies(output);
    return 0;
}
