// An image file on a file system that answers lookups but never a read (a stalled network mount;
// here a real FUSE file system, tests/standins/stalled_fs.cpp): the read holds up nothing else.
// Health answers promptly meanwhile, the extraction is answered at its time-out, other files are
// read, and SIGTERM stops the service at once, whatever the stuck read does.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "process_holdings.hpp"
#include "reliability_support.hpp"

extern char** environ;

using namespace e2e;

namespace {

using clock_type = std::chrono::steady_clock;

// stalled-fs mounted on a temporary directory for the life of the object; `skip` says why it
// could not be. Unmounted (lazily) and killed on destruction, which ends every read it holds.
class StalledFileSystem {
public:
    StalledFileSystem() {
#ifndef VELK_STALLED_FS_PATH
        skip = "built without libfuse3 (the stalled-fs helper)";
#else
        if (under_wine()) {
            skip = "the Windows build reads on threads: a stuck FUSE read under Wine shows nothing of it";
            return;
        }
        int ends[2];
        if (::pipe(ends) != 0) {
            skip = "no pipe";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, ends[0]);
        const std::string program = VELK_STALLED_FS_PATH;
        const std::string mountpoint = dir_.path().string();
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(mountpoint.c_str()), nullptr};
        const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        output_ = ends[0];
        if (spawned != 0) {
            pid_ = -1;
            skip = "cannot start " + program;
            return;
        }
        const std::string said = read_until("mounted\n", 5s);
        if (said.find("mounted\n") == std::string::npos)
            skip = "cannot mount a FUSE file system here (needs /dev/fuse and the right to mount): " + said;
        else
            mounted_ = true;
#endif
    }
    ~StalledFileSystem() {
        end();
    }
    StalledFileSystem(const StalledFileSystem&) = delete;
    StalledFileSystem& operator=(const StalledFileSystem&) = delete;

    std::string file() const {
        return (dir_.path() / "stalled.png").string();
    }
    // Whether it has taken a read (and holds it) within `timeout`.
    bool read_taken(std::chrono::milliseconds timeout) {
        return read_until("read\n", timeout).find("read\n") != std::string::npos;
    }

    // Unmounts it and kills it: its end aborts the mount's connection, and every read it holds
    // fails at once.
    void end() {
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
        mounted_ = false;
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            for (auto until = clock_type::now() + 5s; clock_type::now() < until;
                 std::this_thread::sleep_for(5ms))
                if (::waitpid(pid_, nullptr, WNOHANG) != 0) break;
            pid_ = -1;
        }
        if (output_ >= 0) ::close(std::exchange(output_, -1));
    }

    std::string skip;

private:
    // What it writes, until `needle` is there, it ends, or `timeout` passes.
    std::string read_until(const std::string& needle, std::chrono::milliseconds timeout) {
        const auto until = clock_type::now() + timeout;
        while (said_.find(needle) == std::string::npos && clock_type::now() < until) {
            pollfd ready{output_, POLLIN, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_type::now());
            if (::poll(&ready, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) break;
            char chunk[256];
            const ssize_t got = ::read(output_, chunk, sizeof chunk);
            if (got <= 0) break;
            said_.append(chunk, static_cast<std::size_t>(got));
        }
        std::string text = said_;
        if (const auto at = said_.find(needle); at != std::string::npos) said_.erase(0, at + needle.size());
        return text;
    }

    TempDir dir_;
    int pid_ = -1;
    int output_ = -1;
    bool mounted_ = false;
    std::string said_;
};

std::string extraction_of(const std::string& path) {
    return request("POST", "/api/extract-text", R"({"imagePath":")" + path + "\"}");
}

std::string body_of(const std::string& raw, std::chrono::milliseconds timeout) {
    auto reply = e2e::exchange(raw, timeout);
    return reply ? reply->body : "<no reply>";
}

class StalledImageFile : public ::testing::Test {
protected:
    void SetUp() override {
        if (!stalled.skip.empty()) GTEST_SKIP() << stalled.skip;
        write_file(server.dir() / "page.png", test_image());
    }

    Server server{{.args = {"--ocr-timeout", "2"}}};
    StalledFileSystem stalled;  // after the server: gone first, so that a stuck server can end
};

TEST_F(StalledImageFile, HoldsUpNothingElseAndIsAnsweredAtTheTimeOut) {
    HealthWatch watch(20ms);
    const auto start = clock_type::now();
    auto stuck = std::async(std::launch::async, [&] {
        std::string body = body_of(extraction_of(stalled.file()), 10s);
        return std::pair{body, clock_type::now() - start};
    });
    ASSERT_TRUE(stalled.read_taken(5s)) << "the file system saw no read";
    // Another file is read and its text extracted while that read is stuck.
    EXPECT_EQ(body_of(extraction_of("page.png"), 5s), "{\"success\":true,\"text\":\"stand-in text\"}\n");
    const auto [body, took] = stuck.get();
    watch.stop();
    EXPECT_EQ(body, "{\"success\":false,\"error\":\"OCR failed: cannot read image file: " + stalled.file() +
                        ": timed out after 2 s\"}\n");
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 3500ms);
    // Health is answered all along: within quick_answer (nine probes in ten at least: a machine
    // busy with other work delays one now and then), and never later than prompt_answer.
    EXPECT_GE(watch.probes(), 20);
    EXPECT_EQ(watch.failures(), 0);
    EXPECT_LE(watch.slow_probes() * 10, watch.probes()) << watch.slow_probes() << " of " << watch.probes();
    EXPECT_LT(watch.slowest(), prompt_answer);
    // The stuck reader is ended and reaped once its file system lets go of it.
    ASSERT_EQ(child_pids(server.pid()).size(), 1u);
    stalled.end();
    EXPECT_TRUE(wait_until([&] { return child_pids(server.pid()).empty(); }, 5s));
}

TEST_F(StalledImageFile, SigtermStopsTheServiceDuringTheRead) {
    auto stuck = std::async(std::launch::async, [&] { return body_of(extraction_of(stalled.file()), 10s); });
    ASSERT_TRUE(stalled.read_taken(5s)) << "the file system saw no read";
    const std::vector<int> readers = child_pids(server.pid());
    ASSERT_EQ(readers.size(), 1u);
    const auto start = clock_type::now();
    ::kill(server.pid(), SIGTERM);
    EXPECT_EQ(server.wait_exit(3s), 0);
    EXPECT_LT(clock_type::now() - start, 2s);
    EXPECT_EQ(stuck.get(), "{\"success\":false,\"error\":\"OCR failed: the service is stopping\"}\n");
    // Its reader outlived it, stuck, and became ours (the harness is the subreaper): it ends with
    // its file system.
    stalled.end();
    bool reaped = false;
    for (auto until = clock_type::now() + 5s; !reaped && clock_type::now() < until;
         std::this_thread::sleep_for(5ms))
        reaped = ::waitpid(readers[0], nullptr, WNOHANG) == readers[0];
    EXPECT_TRUE(reaped);
}

// A reader left stuck by a read that timed out, which its reaper still waits for, holds up no stop:
// the reaper's wait ends when the service's stop closes its tasks.
TEST_F(StalledImageFile, AStuckReaderLeftBehindHoldsUpNoStop) {
    EXPECT_EQ(body_of(extraction_of(stalled.file()), 10s),
              "{\"success\":false,\"error\":\"OCR failed: cannot read image file: " + stalled.file() +
                  ": timed out after 2 s\"}\n");
    const std::vector<int> readers = child_pids(server.pid());
    ASSERT_EQ(readers.size(), 1u);
    const auto start = clock_type::now();
    ::kill(server.pid(), SIGTERM);
    EXPECT_EQ(server.wait_exit(3s), 0);
    // (The stop gives up on tasks that have not ended after 2 s.)
    EXPECT_LT(clock_type::now() - start, 1500ms);
    stalled.end();
    bool reaped = false;
    for (auto until = clock_type::now() + 5s; !reaped && clock_type::now() < until;
         std::this_thread::sleep_for(5ms))
        reaped = ::waitpid(readers[0], nullptr, WNOHANG) == readers[0];
    EXPECT_TRUE(reaped);
}

}  // namespace
