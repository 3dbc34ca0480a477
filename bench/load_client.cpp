// velk-load: the benchmarks' HTTP load client (Beast, coroutines, loopback only).
//
// Load mode: C keep-alive connections each run one iteration after another until the time is up
// or the iteration budget is spent. An iteration is the list of --step requests, sent in order on
// the same connection; its latency is the time from the first byte sent to the last byte read.
//
//   velk-load --port 8765 --connections 50 --duration 5 --warmup 1
//             --step POST /api/query-llm --body-file query.json
//   velk-load --port 11434 --connections 50 --duration 5
//             --step GET /api/tags --step POST /api/generate --body-file generate.json
//
// Pending mode (--once): every connection is opened first, then each sends its iteration once at
// the same moment and waits for the answer (bounded by --timeout).
//
// Start-up mode (--spawn PROGRAM [ARGS...] as the last options): starts the program, polls
// GET /api/health on --port until it answers 200, then waits --idle-ms and reads the program's
// resident memory and thread count, and ends it with SIGTERM.
//
// Output: one line of name=value pairs, e.g.
//   iterations=51234 errors=0 seconds=5.000 rate=10246.8 p50_us=4721 p90_us=... p99_us=... max_us=...

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

extern char** environ;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Step {
    std::string head;                         // request line and header fields, blank line included
    std::shared_ptr<const std::string> body;  // may be empty
};

struct Options {
    std::string host = "127.0.0.1";
    unsigned short port = 8765;
    unsigned connections = 1;
    unsigned threads = 1;
    double duration = 5;
    double warmup = 0;
    std::uint64_t max_iterations = 0;  // 0: no budget
    bool once = false;
    double timeout = 60;
    std::vector<Step> steps;
    std::vector<std::string> spawn;  // start-up mode: the program and its arguments
    unsigned idle_ms = 500;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Step make_step(const std::string& method, const std::string& target, const std::string& host,
               std::shared_ptr<const std::string> body) {
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    if (body) {
        head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
    } else if (method == "POST") {
        head += "Content-Length: 0\r\n";
    }
    head += "\r\n";
    return Step{std::move(head), std::move(body)};
}

Options parse(int argc, char** argv) {
    Options o;
    std::vector<std::pair<std::string, std::string>> pending_steps;  // method, target
    std::vector<std::string> bodies;
    auto value = [&](int& i) -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(std::string("missing value after ") + argv[i]);
        return argv[++i];
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--host")
            o.host = value(i);
        else if (flag == "--port")
            o.port = static_cast<unsigned short>(std::stoul(value(i)));
        else if (flag == "--connections")
            o.connections = static_cast<unsigned>(std::stoul(value(i)));
        else if (flag == "--threads")
            o.threads = static_cast<unsigned>(std::stoul(value(i)));
        else if (flag == "--duration")
            o.duration = std::stod(value(i));
        else if (flag == "--warmup")
            o.warmup = std::stod(value(i));
        else if (flag == "--max-iterations")
            o.max_iterations = std::stoull(value(i));
        else if (flag == "--once")
            o.once = true;
        else if (flag == "--timeout")
            o.timeout = std::stod(value(i));
        else if (flag == "--idle-ms")
            o.idle_ms = static_cast<unsigned>(std::stoul(value(i)));
        else if (flag == "--step") {
            std::string method = value(i);
            std::string target = value(i);
            pending_steps.emplace_back(std::move(method), std::move(target));
            bodies.emplace_back();
        } else if (flag == "--body-file") {
            if (bodies.empty()) throw std::invalid_argument("--body-file before any --step");
            bodies.back() = value(i);
        } else if (flag == "--spawn") {
            for (++i; i < argc; ++i) o.spawn.emplace_back(argv[i]);
        } else {
            throw std::invalid_argument("unknown option " + std::string(flag));
        }
    }
    const std::string host_header = o.host + ":" + std::to_string(o.port);
    for (std::size_t s = 0; s < pending_steps.size(); ++s) {
        std::shared_ptr<const std::string> body;
        if (!bodies[s].empty()) body = std::make_shared<const std::string>(read_file(bodies[s]));
        o.steps.push_back(make_step(pending_steps[s].first, pending_steps[s].second, host_header, body));
    }
    if (o.spawn.empty() && o.steps.empty()) throw std::invalid_argument("no --step given");
    if (o.connections == 0 || o.threads == 0) throw std::invalid_argument("zero connections or threads");
    return o;
}

// What one connection saw.
struct Tally {
    std::vector<std::uint32_t> latencies_us;
    std::uint64_t errors = 0;
    std::string first_error;

    void fail(std::string what) {
        if (errors++ == 0) first_error = std::move(what);
    }
};

struct Run {
    const Options& options;
    tcp::endpoint endpoint;
    Clock::time_point measure_from;  // iterations that start earlier are not counted
    Clock::time_point stop_at;       // no iteration starts later, and none that ends later counts
    std::atomic<std::uint64_t> started{0};
};

std::chrono::nanoseconds seconds(double s) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

// Sends the iteration's requests one after another on `stream`. False on any failure; `reusable`
// tells whether the connection may carry the next iteration.
asio::awaitable<bool> iterate(const Options& o, beast::tcp_stream& stream, beast::flat_buffer& buffer,
                              Tally& tally, bool& reusable) {
    reusable = true;
    for (const Step& step : o.steps) {
        stream.expires_after(seconds(o.timeout));
        std::array<asio::const_buffer, 2> out{asio::buffer(step.head),
                                              step.body ? asio::buffer(*step.body) : asio::const_buffer{}};
        if (auto [ec, n] = co_await asio::async_write(stream, out, use_tuple); ec) {
            tally.fail("write: " + ec.message());
            reusable = false;
            co_return false;
        }
        http::response_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        stream.expires_after(seconds(o.timeout));
        if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple); ec) {
            tally.fail("read: " + ec.message());
            reusable = false;
            co_return false;
        }
        if (!parser.get().keep_alive()) reusable = false;
        if (parser.get().result_int() != 200) {
            tally.fail("status " + std::to_string(parser.get().result_int()) + ": " +
                       parser.get().body().substr(0, 200));
            co_return false;
        }
        if (!reusable) break;
    }
    co_return true;
}

asio::awaitable<void> load_connection(Run& run, Tally& tally) {
    const Options& o = run.options;
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    beast::flat_buffer buffer;
    bool connected = false;
    for (;;) {
        if (Clock::now() >= run.stop_at) break;
        if (o.max_iterations && run.started.fetch_add(1) >= o.max_iterations) break;
        if (!connected) {
            stream.expires_after(seconds(o.timeout));
            if (auto [ec] = co_await stream.async_connect(run.endpoint, use_tuple); ec) {
                tally.fail("connect: " + ec.message());
                stream.close();
                continue;
            }
            stream.socket().set_option(tcp::no_delay(true));
            buffer.clear();
            connected = true;
        }
        const auto begin = Clock::now();
        bool reusable = true;
        const bool ok = co_await iterate(o, stream, buffer, tally, reusable);
        const auto end = Clock::now();
        if (ok && begin >= run.measure_from && end <= run.stop_at) {
            tally.latencies_us.push_back(static_cast<std::uint32_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(end - begin).count()));
        }
        if (!reusable) {
            stream.close();
            connected = false;
        }
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.close();
}

// Pending mode: one iteration per connection, all sent at once after every connection is open.
asio::awaitable<void> connect_one(Run& run, beast::tcp_stream& stream, Tally& tally) {
    stream.expires_after(seconds(run.options.timeout));
    if (auto [ec] = co_await stream.async_connect(run.endpoint, use_tuple); ec) {
        tally.fail("connect: " + ec.message());
        stream.close();
    }
}

asio::awaitable<void> once_connection(Run& run, beast::tcp_stream& stream, Tally& tally) {
    if (!stream.socket().is_open()) co_return;
    beast::flat_buffer buffer;
    const auto begin = Clock::now();
    bool reusable = true;
    if (co_await iterate(run.options, stream, buffer, tally, reusable)) {
        tally.latencies_us.push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin).count()));
    }
    stream.close();
}

void run_threads(asio::io_context& ioc, unsigned threads) {
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back([&ioc] { ioc.run(); });
    ioc.run();
    for (auto& t : pool) t.join();
}

std::uint32_t percentile(const std::vector<std::uint32_t>& sorted, double p) {
    if (sorted.empty()) return 0;
    auto rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(rank, sorted.size() - 1)];
}

void report(const std::vector<Tally>& tallies, double seconds_measured) {
    std::vector<std::uint32_t> all;
    std::uint64_t errors = 0;
    std::string first_error;
    for (const auto& t : tallies) {
        all.insert(all.end(), t.latencies_us.begin(), t.latencies_us.end());
        if (t.errors && first_error.empty()) first_error = t.first_error;
        errors += t.errors;
    }
    std::sort(all.begin(), all.end());
    const double rate = seconds_measured > 0 ? static_cast<double>(all.size()) / seconds_measured : 0;
    std::printf(
        "iterations=%zu errors=%llu seconds=%.3f rate=%.1f p50_us=%u p90_us=%u p99_us=%u min_us=%u "
        "max_us=%u\n",
        all.size(), static_cast<unsigned long long>(errors), seconds_measured, rate, percentile(all, 50),
        percentile(all, 90), percentile(all, 99), all.empty() ? 0u : all.front(),
        all.empty() ? 0u : all.back());
    if (errors)
        std::fprintf(stderr, "velk-load: %llu errors, first: %s\n", static_cast<unsigned long long>(errors),
                     first_error.c_str());
}

int load(const Options& o) {
    asio::io_context ioc(static_cast<int>(o.threads));
    Run run{o, tcp::endpoint(asio::ip::make_address(o.host), o.port), {}, {}};
    std::vector<Tally> tallies(o.connections);

    if (o.once) {
        std::vector<std::unique_ptr<beast::tcp_stream>> streams;
        for (unsigned c = 0; c < o.connections; ++c) {
            streams.push_back(std::make_unique<beast::tcp_stream>(asio::make_strand(ioc)));
            asio::co_spawn(streams.back()->get_executor(), connect_one(run, *streams.back(), tallies[c]),
                           asio::detached);
        }
        run_threads(ioc, o.threads);
        ioc.restart();
        const auto begin = Clock::now();
        for (unsigned c = 0; c < o.connections; ++c) {
            asio::co_spawn(streams[c]->get_executor(), once_connection(run, *streams[c], tallies[c]),
                           asio::detached);
        }
        run_threads(ioc, o.threads);
        report(tallies, std::chrono::duration<double>(Clock::now() - begin).count());
        return 0;
    }

    const auto begin = Clock::now();
    run.measure_from = begin + seconds(o.warmup);
    run.stop_at = run.measure_from + seconds(o.duration);
    for (unsigned c = 0; c < o.connections; ++c) {
        asio::co_spawn(asio::make_strand(ioc), load_connection(run, tallies[c]), asio::detached);
    }
    run_threads(ioc, o.threads);
    const auto end = std::min(Clock::now(), run.stop_at);
    report(tallies, std::max(0.0, std::chrono::duration<double>(end - run.measure_from).count()));
    return 0;
}

// ---- Start-up mode: plain blocking sockets, nothing else runs in this process meanwhile. ----

// One GET /api/health; true when it answered with status 200.
bool health_answers(const Options& o) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(o.port);
    ::inet_pton(AF_INET, o.host.c_str(), &address.sin_addr);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request =
            "GET /api/health HTTP/1.1\r\nHost: " + o.host + "\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            std::string reply;
            char chunk[4096];
            ssize_t n;
            while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0)
                reply.append(chunk, static_cast<std::size_t>(n));
            ok = reply.starts_with("HTTP/1.1 200");
        }
    }
    ::close(fd);
    return ok;
}

// "VmRSS", "VmHWM" (kB) or "Threads" from /proc/PID/status.
long proc_status(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(name + ":")) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    }
    return -1;
}

int startup(const Options& o) {
    std::vector<char*> argv;
    for (const auto& a : o.spawn) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const auto begin = Clock::now();
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed) {
        std::fprintf(stderr, "velk-load: cannot start %s: %s\n", argv[0], std::strerror(failed));
        return 1;
    }
    bool answered = false;
    while (Clock::now() - begin < seconds(o.timeout)) {
        if (health_answers(o)) {
            answered = true;
            break;
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) break;  // it ended (port taken?)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const auto answered_at = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(o.idle_ms));
    const long rss = proc_status(pid, "VmRSS");
    const long threads = proc_status(pid, "Threads");
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    if (!answered) {
        std::fprintf(stderr, "velk-load: %s never answered /api/health\n", argv[0]);
        return 1;
    }
    std::printf("startup_us=%lld idle_rss_kb=%ld threads=%ld\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::microseconds>(answered_at - begin).count()),
                rss, threads);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parse(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velk-load: %s\n", e.what());
        return 2;
    }
    try {
        return options.spawn.empty() ? load(options) : startup(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velk-load: %s\n", e.what());
        return 1;
    }
}
