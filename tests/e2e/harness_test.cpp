// The harness's own guarantees: the server under test is the one the test started, and what the
// server started is gone when the test ends.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "process_holdings.hpp"

using namespace e2e;

namespace {

// A listener on 127.0.0.1:`port` held by a process of its own: neither this test's process nor
// one a server started. It stays until released, then ends with status 0 when nobody connected to
// it meanwhile, 1 otherwise.
class ForeignListener {
public:
    explicit ForeignListener(int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0)
            throw std::runtime_error("cannot listen on port " + std::to_string(port));
        int release[2];
        if (::pipe(release) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(release[1]);
            char byte;
            while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
            }
            pollfd connection{fd, POLLIN, 0};
            _exit(::poll(&connection, 1, 0) > 0 ? 1 : 0);
        }
        ::close(fd);
        ::close(release[0]);
        release_ = release[1];
    }
    ~ForeignListener() {
        if (release_ >= 0) untouched();
    }
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;

    int pid() const { return pid_; }
    // Releases the listener; whether nobody connected to it.
    bool untouched() {
        ::close(release_);
        release_ = -1;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    int pid_ = -1;
    int release_ = -1;
};

std::string start_failure() {
    try {
        Server server;
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<the server started>";
}

TEST(Harness, AnotherListenerOnAFixedPortIsNoticedAndNeverSpokenTo) {
    struct Case {
        int port;
        std::string after_owner;  // the message after "port N is held by pid P (COMMAND)"
    };
    const Case cases[] = {
        {8765, " before the server starts: the tests need it free"},
        {11434,
         ", which this test did not start: a model service the test does not control would answer the "
         "server"},
    };
    for (const auto& c : cases) {
        ForeignListener other(c.port);
        const std::string owner =
            "pid " + std::to_string(other.pid()) + " (" + command_line(other.pid()) + ")";
        EXPECT_EQ(start_failure(), "port " + std::to_string(c.port) + " is held by " + owner + c.after_owner);
        EXPECT_TRUE(other.untouched()) << "something connected to the listener on port " << c.port;
        // Nothing was left running.
        EXPECT_EQ(child_pids(::getpid()), std::vector<int>{}) << c.port;
    }
}

TEST(Harness, WhatTheServerStartedEndsWithIt) {
    // The launched model service outlives the server on purpose. It is ended with the server
    // whether it serves already or is still on its way (the stand-in sleeps before it listens).
    struct Case {
        const char* delay;  // the stand-in's sleep before it listens, in seconds
        bool serving;       // whether it serves when the server ends
    };
    for (const Case c : {Case{"0", true}, Case{"1.5", false}}) {
        int launched = 0;
        {
            Server server;
            write_file(server.state() / "ollama-delay", c.delay);
            exchange(request("POST", "/api/query-llm", R"({"prompt":"p","model":"m"})"));
            ASSERT_TRUE(wait_until([&] { return !read_file(server.state() / "ollama.pid").empty(); }, 10s));
            launched = std::stoi(read_file(server.state() / "ollama.pid"));
            if (c.serving) {
                ASSERT_TRUE(wait_until([] { return port_open(11434); }, 10s));
            }
        }
        // Gone and reaped: no such process, and no child of this process is left.
        EXPECT_EQ(::kill(launched, 0), -1) << c.delay;
        EXPECT_EQ(child_pids(::getpid()), std::vector<int>{}) << c.delay;
        // Nothing comes to listen later either.
        std::this_thread::sleep_for(std::chrono::milliseconds(c.serving ? 0 : 2000));
        EXPECT_FALSE(port_open(11434)) << c.delay;
    }
}

}  // namespace
