// Stopping on SIGTERM or SIGINT: the listeners close, every Tesseract run ends with all it
// started, one log line says why, and the process exits with status 0.

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "fake_ollama.hpp"
#include "harness.hpp"
#include "process_holdings.hpp"

using namespace e2e;

namespace {

namespace fs = std::filesystem;

// Whether process `pid` still runs (a zombie no longer does).
bool running(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    return !line.empty() && line.substr(line.rfind(')') + 2, 1) != "Z";
}

std::vector<int> pids_in(const fs::path& file) {
    std::istringstream in(read_file(file));
    std::vector<int> pids;
    for (int pid; in >> pid;) pids.push_back(pid);
    return pids;
}

TEST(Stop, OnEachSignalTheServiceExitsWithStatusZero) {
    for (const auto& [signal, name] : {std::pair{SIGTERM, "TERM"}, std::pair{SIGINT, "INT"}}) {
        Server server;
        ASSERT_EQ(exchange(request("GET", "/api/health"))->status, 200);
        ::kill(server.pid(), signal);
        EXPECT_EQ(server.wait_exit(5s), 0) << name;
        EXPECT_TRUE(server.log_text().ends_with(std::string(" stopping on signal ") + name + "\n"))
            << server.log_text();
        EXPECT_FALSE(port_open(8765)) << name;
    }
}

// A Tesseract that starts a process of its own, which holds none of its pipes: only a kill of the
// whole run ends it. Both record their process ids.
TEST(Stop, EveryTesseractRunEndsWithAllItStarted) {
    TempDir bin;
    const fs::path pids = bin.path() / "pids";
    write_file(bin.path() / "tesseract",
               "#!/bin/sh\n"
               "case \"$1\" in --version|--list-langs) echo 'tesseract 0.0'; exit 0;; esac\n"
               "sleep 60 </dev/null >/dev/null 2>&1 &\n"
               "echo $! >> '" +
                   pids.string() +
                   "'\n"
                   "echo $$ >> '" +
                   pids.string() +
                   "'\n"
                   "exec sleep 60\n");
    fs::permissions(bin.path() / "tesseract", fs::perms::owner_all);
    Server server({.path = bin.path().string() + ":" + system_path()});
    write_file(server.dir() / "page.png", test_image());
    std::vector<std::future<std::optional<Reply>>> clients;
    for (int i = 0; i < 2; ++i)
        clients.push_back(std::async(std::launch::async, [] {
            return exchange(request("POST", "/api/extract-text", R"({"imagePath":"page.png"})"), 30s);
        }));
    ASSERT_TRUE(wait_until([&] { return pids_in(pids).size() == 4; }, 10s)) << read_file(pids);

    ::kill(server.pid(), SIGTERM);
    EXPECT_EQ(server.wait_exit(10s), 0);
    EXPECT_TRUE(server.log_text().ends_with(" stopping on signal TERM\n")) << server.log_text();
    for (int pid : pids_in(pids)) {
        EXPECT_TRUE(wait_until([pid] { return !running(pid); }, 5s)) << "process " << pid << " runs on";
        if (running(pid)) ::kill(pid, SIGKILL);
    }
    // The clients are told, not left with an empty reply.
    for (auto& client : clients) {
        const std::optional<Reply> reply = client.get();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, "{\"success\":false,\"error\":\"OCR failed: the service is stopping\"}\n");
    }
}

}  // namespace

namespace {

// A worker busy with a large image when the stop comes: it is killed with its process group and
// reaped, and its client told.
TEST(Stop, ABusyWorkerEndsWithTheService) {
    // The image declares 14000x14000 pixels: admitted here, it keeps a worker busy for seconds.
    Server server({.args = {"--ocr-engine", "worker", "--max-image-pixels", "256M"}, .path = system_path()});
    // A worker is started and warm first.
    ASSERT_EQ(exchange(request("POST", "/api/extract-text",
                               R"({"imagePath":")" + std::string(VELK_FIXTURES_DIR) + "/hello.png\"}"),
                       60s)
                  ->body,
              "{\"success\":true,\"text\":\"Hello \\u003cOCR\\u003e \\u0026 world\"}\n");
    const std::vector<int> workers = program_pids(server.pid());
    ASSERT_EQ(workers.size(), 1u);
    EXPECT_NE(command_line(workers[0]).find("velk-ocr-worker eng"), std::string::npos)
        << command_line(workers[0]);
    const std::string bomb = std::string(VELK_FIXTURES_DIR) + "/bomb-14000.png";
    const std::uint64_t read_before = bytes_read(workers[0]);
    auto client = std::async(std::launch::async, [&bomb] {
        return exchange(request("POST", "/api/extract-text", R"({"imagePath":")" + bomb + "\"}"), 60s);
    });
    // The worker has read the whole image from its pipe: it is decoding it now.
    const std::uint64_t image_size = fs::file_size(bomb);
    ASSERT_TRUE(wait_until([&] { return bytes_read(workers[0]) >= read_before + image_size; }, 20s))
        << bytes_read(workers[0]) - read_before << " of " << image_size << " bytes read";
    EXPECT_EQ(client.wait_for(0s), std::future_status::timeout) << "answered before the stop";
    ::kill(server.pid(), SIGTERM);
    EXPECT_EQ(server.wait_exit(10s), 0);
    EXPECT_TRUE(server.log_text().ends_with(" stopping on signal TERM\n")) << server.log_text();
    EXPECT_FALSE(running(workers[0])) << "the worker runs on";
    const std::optional<Reply> reply = client.get();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "{\"success\":false,\"error\":\"OCR failed: the service is stopping\"}\n");
}

}  // namespace

namespace {

// The stop takes at most 2 s; the process then ends. A sanitized build runs several times slower
// and checks for leaks as it exits.
#ifdef VELK_SANITIZED
constexpr std::chrono::milliseconds stop_bound{6000};
#else
constexpr std::chrono::milliseconds stop_bound{2500};
#endif

const std::string stopping_line = R"({"success":false,"error":"AI query failed: the service is stopping"})";

// Every client in flight when the stop comes is answered, and the stop takes at most two seconds
// whatever the clients do: a streamed answer ends with a last line that says so and a proper end
// of its body, a query waiting for the model service gets that JSON reply, a request that has
// begun to come but is not yet dispatched gets 503 with Retry-After, and an idle connection is
// closed. The process exits with status 0, through the end of main.
TEST(Stop, EveryClientInFlightIsAnsweredWithinTwoSeconds) {
    standins::FakeOllama ollama;
    ollama.set_stream({.pieces = {"one ", "two "}, .delay = 300ms, .repeat = 1000});
    ollama.script("/api/generate", {.delay = 60s}, 1);  // the first request: the query that waits
    Server server;
    auto waiting = std::async(std::launch::async, [] {
        return exchange(request("POST", "/api/query-llm", R"({"model":"llava:latest","prompt":"p"})"), 10s);
    });
    ASSERT_TRUE(ollama.wait_for_requests(1, 10s));
    Connection streamed;
    streamed.send(
        request("POST", "/api/query-llm", R"({"model":"llava:latest","prompt":"p","stream":true})"));
    ASSERT_TRUE(
        wait_until([&] { return !ollama.streams().empty() && ollama.streams()[0].pieces_sent > 0; }, 10s));
    Connection half_sent;
    half_sent.send("POST /api/preload-model HTTP/1.1\r\nHost: localhost\r\nContent-Length: 40\r\n\r\n{\"mo");
    Connection idle;
    idle.send(request("GET", "/api/health"));
    ASSERT_TRUE(idle.read_reply(5s));
    std::this_thread::sleep_for(100ms);  // the half-sent body is being read

    const auto stopped_at = std::chrono::steady_clock::now();
    ::kill(server.pid(), SIGTERM);
    EXPECT_EQ(server.wait_exit(10s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, stop_bound);
    EXPECT_TRUE(server.log_text().ends_with(" stopping on signal TERM\n")) << server.log_text();

    const std::optional<Reply> stream = streamed.read_reply(5s);
    ASSERT_TRUE(stream) << "the stream did not end properly: " << streamed.pending();
    EXPECT_TRUE(stream->body.ends_with("\n" + stopping_line + "\n")) << stream->body;
    EXPECT_TRUE(streamed.wait_closed(1s));
    const std::optional<Reply> query = waiting.get();
    ASSERT_TRUE(query);
    EXPECT_EQ(query->status, 200);
    EXPECT_EQ(query->body, stopping_line + "\n");
    const std::optional<Reply> busy = half_sent.read_reply(5s);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 503);
    EXPECT_EQ(busy->body, "Server busy\n");
    EXPECT_EQ(busy->header("retry-after"), "1");
    EXPECT_TRUE(idle.wait_closed(1s));
    EXPECT_EQ(idle.pending(), "");
}

// A model list waiting for the model service's loaded models is answered when the service stops.
TEST(Stop, AModelListWaitingForTheModelServiceIsAnswered) {
    standins::FakeOllama ollama;
    ollama.script("/api/ps", {.mode = standins::ReplyMode::no_reply}, 1);
    Server server;
    auto waiting =
        std::async(std::launch::async, [] { return exchange(request("GET", "/api/models"), 10s); });
    ASSERT_TRUE(ollama.wait_for_requests(2, 10s));
    const auto stopped_at = std::chrono::steady_clock::now();
    ::kill(server.pid(), SIGTERM);
    EXPECT_EQ(server.wait_exit(10s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, stop_bound);
    const std::optional<Reply> models = waiting.get();
    ASSERT_TRUE(models);
    EXPECT_EQ(models->status, 200);
    EXPECT_EQ(models->body, "{\"models\":[],\"error\":\"the service is stopping\"}\n");
}

// A query waiting for the model service it launched (which takes long to listen) is answered
// when the service stops; the launched program runs on, as it always does.
TEST(Stop, AQueryWaitingForALaunchIsAnswered) {
    Server server;
    write_file(server.state() / "ollama-delay", "30");
    auto waiting = std::async(std::launch::async, [] {
        return exchange(request("POST", "/api/query-llm", R"({"model":"llava:latest","prompt":"p"})"), 10s);
    });
    ASSERT_TRUE(wait_until([&] { return fs::exists(server.state() / "ollama.pid"); }, 10s));
    std::this_thread::sleep_for(200ms);  // the query waits for the launched service to answer
    const auto stopped_at = std::chrono::steady_clock::now();
    ::kill(server.pid(), SIGTERM);
    EXPECT_EQ(server.wait_exit(10s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, stop_bound);
    const std::optional<Reply> query = waiting.get();
    ASSERT_TRUE(query);
    EXPECT_EQ(query->body, stopping_line + "\n");
    const int launched = std::stoi(read_file(server.state() / "ollama.pid"));
    EXPECT_TRUE(running(launched)) << "the launched model service ended with the service";
}

}  // namespace
