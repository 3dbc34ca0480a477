// The two OCR engines against each other, with the system's Tesseract: the warm worker
// (velk-ocr-worker) gives the command line's text byte for byte, and its processes end as the
// command line's do: killed, timed out, crashed, left by their client, idle, or unusable.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "process_holdings.hpp"
#include "tiled_page.hpp"

using namespace e2e;

namespace {

namespace fs = std::filesystem;

const std::string fixtures = VELK_FIXTURES_DIR;
const std::string hello = "{\"success\":true,\"text\":\"Hello \\u003cOCR\\u003e \\u0026 world\"}\n";

#ifdef VELK_SANITIZED
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

std::string body_of(const std::string& path, const std::string& more = "") {
    return "{\"imagePath\":" + boost::json::serialize(boost::json::string(path)) + more + "}";
}

std::string post(const std::string& body, std::chrono::milliseconds timeout = 120s) {
    auto r = exchange(request("POST", "/api/extract-text", body), timeout);
    if (!r) return "<no reply>";
    return r->body;
}

std::string failed(const std::string& error) {
    return "{\"success\":false,\"error\":\"OCR failed: " + error + "\"}\n";
}

// The server's worker processes (its children that run velk-ocr-worker).
std::vector<int> workers_of(const Server& server) {
    std::vector<int> workers;
    for (int pid : child_pids(server.pid()))
        if (command_line(pid).find("velk-ocr-worker") != std::string::npos) workers.push_back(pid);
    return workers;
}

// Whether `pid` still runs: neither gone nor a zombie (an orphan that ended is one until this
// process, their subreaper, reaps it).
bool running(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    return !line.empty() && line.substr(line.rfind(')') + 2, 1) != "Z";
}

// The CPU time `pid` has used, from /proc (zero once it has ended).
std::chrono::milliseconds cpu_time_of(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    if (line.empty()) return {};
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stoll(field);  // user, system
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

std::string tesseract_path() {
    const std::string found = [] {
        std::string out;
        if (FILE* which = ::popen("command -v tesseract", "r")) {
            char line[4096];
            if (std::fgets(line, sizeof line, which)) out = line;
            ::pclose(which);
        }
        return out;
    }();
    return found.substr(0, found.find('\n'));
}

bool have_language(const std::string& name) {
    const auto languages = installed_tesseract_languages();
    return std::find(languages.begin(), languages.end(), name) != languages.end();
}

struct OcrEngines : ::testing::Test {
    void SetUp() override {
        if (tesseract_path().empty()) GTEST_SKIP() << "no tesseract here";
        if (!fs::exists(fs::path(VELK_BACKEND_PATH).parent_path() / "velk-ocr-worker"))
            GTEST_SKIP() << "velk-ocr-worker is not built (no libtesseract)";
    }
};

// Every fixture and mode, by its path and by its bytes, read by each engine in turn: the same
// replies, byte for byte (the worker's text is the command line's before the service trims it,
// so equal replies mean equal texts).
TEST_F(OcrEngines, TheSameRepliesFromBothEngines) {
    std::vector<std::pair<std::string, std::string>> requests;
    for (const char* file : {"hello.png", "hello-small.png", "hello-alpha.png", "blank.png", "hello.jpg",
                             "hello.tif", "hello-2pages.tif", "hello.bmp", "hello.pgm", "hello.gif",
                             "hello.webp", "hello.jp2", "german.png"}) {
        requests.push_back({file, body_of(fixtures + "/" + file)});
    }
    for (const char* psm : {"1", "3", "4", "7", "11", "13"})
        requests.push_back({std::string("hello.png psm ") + psm,
                            body_of(fixtures + "/hello.png", R"(,"psm":)" + std::string(psm))});
    requests.push_back({"2 pages psm 3", body_of(fixtures + "/hello-2pages.tif", R"(,"psm":3)")});
    if (have_language("deu")) {
        requests.push_back({"german deu", body_of(fixtures + "/german.png", R"(,"lang":"deu")")});
        requests.push_back({"german eng+deu", body_of(fixtures + "/german.png", R"(,"lang":"eng+deu")")});
        requests.push_back({"2 pages deu", body_of(fixtures + "/hello-2pages.tif", R"(,"lang":"deu")")});
    } else {
        ADD_FAILURE() << "German language data missing (Debian tesseract-ocr-deu, scripts/setup.sh --test)";
    }

    std::map<std::string, std::vector<std::string>> replies;
    for (const char* engine : {"cli", "worker"}) {
        Server server({.args = {"--ocr-engine", engine, "--ocr-jobs", "2"}, .path = system_path()});
        for (const auto& [name, body] : requests) replies[engine].push_back(post(body));
        if (std::string(engine) == "worker") {
            // Read by workers indeed: one for each language set, still warm.
            EXPECT_GE(workers_of(server).size(), 1u);
            EXPECT_EQ(server.log_text().find("reads instead of a worker"), std::string::npos)
                << server.log_text();
        } else {
            EXPECT_EQ(workers_of(server), std::vector<int>{});
        }
    }
    for (std::size_t i = 0; i < requests.size(); ++i)
        EXPECT_EQ(replies["worker"][i], replies["cli"][i]) << requests[i].first;
    // What the comparison covered: text, a page break, and no text.
    EXPECT_EQ(replies["cli"][0], hello);
    EXPECT_EQ(
        replies["cli"][6],
        "{\"success\":true,\"text\":\"Hello \\u003cOCR\\u003e \\u0026 world\\n\\u000cSecond page here\"}\n");
    EXPECT_EQ(replies["cli"][3], failed("no text found in image"));
}

// A worker killed between two images leaves nothing behind, and the next request is answered by a
// new one; one killed in the middle of an image fails that image as a killed command line would.
TEST_F(OcrEngines, AKilledOrCrashedWorkerIsReplaced) {
    Server server({.args = {"--ocr-engine", "worker", "--max-image-pixels", "256M"}, .path = system_path()});
    const std::string png = body_of(fixtures + "/hello.png");
    ASSERT_EQ(post(png), hello);
    std::vector<int> first = workers_of(server);
    ASSERT_EQ(first.size(), 1u);
    ::kill(-first[0], SIGKILL);  // its process group, as the service kills it
    // Gone once the service has reaped it (a dying process shows no command line before it is a
    // zombie, so the list of workers alone would not tell).
    EXPECT_TRUE(wait_until([&] { return ::kill(first[0], 0) != 0 && workers_of(server).empty(); }, 5s));
    EXPECT_EQ(post(png), hello);
    const std::vector<int> second = workers_of(server);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0], first[0]);

    const std::string tesseract = tesseract_path();
#ifdef VELK_SANITIZED  // the sanitizer's own handler takes the fault, reports it and exits 1
    const char* const segmentation_fault = "exit status 1";
#else
    const char* const segmentation_fault = "signal: segmentation fault";
#endif
    for (const auto& [signal, text] : {std::pair{SIGSEGV, segmentation_fault}, {SIGKILL, "signal: killed"}}) {
        auto reply =
            std::async(std::launch::async, [] { return post(body_of(fixtures + "/bomb-14000.png")); });
        ASSERT_TRUE(wait_until([&] { return workers_of(server).size() == 1; }, 10s));
        std::this_thread::sleep_for(300ms);  // well inside the image
        ::kill(workers_of(server)[0], signal);
        EXPECT_EQ(reply.get(), failed("tesseract failed (using " + tesseract + "): " + text));
        EXPECT_TRUE(wait_until([&] { return child_pids(server.pid()).empty(); }, 5s));
        EXPECT_EQ(post(png), hello);
    }
}

// A time-out and a client that leaves kill the worker, as they kill the command line.
TEST_F(OcrEngines, ATimeOutOrAClientThatLeavesEndsTheWorker) {
    // A page of thousands of words (seconds of recognition) against a 3 s time-out, which leaves
    // a fresh worker room to read hello.png on a machine busy with other tests. (A blank page of
    // 14000x14000 is read in 1-3 s, too close to either bound.)
    const std::string page = tiled_page(read_file(fixtures + "/hello.pgm"), 6, 60);
    ASSERT_FALSE(page.empty());
    Server server({.args = {"--ocr-engine", "worker", "--ocr-timeout", "3"}, .path = system_path()});
    write_file(server.dir() / "page.pgm", page);
    const std::string slow = R"({"imagePath":"page.pgm"})";
    const std::string png = body_of(fixtures + "/hello.png");
    EXPECT_EQ(post(slow), failed("tesseract timed out after 3 s (using " + tesseract_path() + ")"));
    EXPECT_TRUE(wait_until([&] { return child_pids(server.pid()).empty(); }, 5s));
    EXPECT_EQ(post(png), hello);

    // A client that leaves while its page is being recognised (the warm worker well into it).
    const int worker = workers_of(server).at(0);
    const auto busy_before = cpu_time_of(worker);
    Connection leaving;
    leaving.send(request("POST", "/api/extract-text", slow));
    ASSERT_TRUE(wait_until([&] { return cpu_time_of(worker) >= busy_before + 500ms; }, 10s));
    leaving.close();
    EXPECT_TRUE(wait_until([&] { return child_pids(server.pid()).empty(); }, 5s)) << "worker " << worker;
    EXPECT_EQ(post(png), hello);
}

// Workers exit after --ocr-idle; at most --ocr-jobs are alive, the least recently used going
// first; the service with none alive holds no child.
TEST_F(OcrEngines, IdleWorkersExitAndTheirNumberIsBounded) {
    if (!have_language("deu")) GTEST_SKIP() << "German language data missing";
    Server server(
        {.args = {"--ocr-engine", "worker", "--ocr-jobs", "1", "--ocr-idle", "2"}, .path = system_path()});
    const std::string png = body_of(fixtures + "/hello.png");
    ASSERT_EQ(post(png), hello);
    const std::vector<int> english = workers_of(server);
    ASSERT_EQ(english.size(), 1u);
    EXPECT_NE(post(body_of(fixtures + "/german.png", R"(,"lang":"deu")")).find("\"success\":true"),
              std::string::npos);
    const std::vector<int> german = workers_of(server);
    ASSERT_EQ(german.size(), 1u) << "one job: one worker alive";
    EXPECT_NE(german[0], english[0]);
    EXPECT_NE(command_line(german[0]).find("velk-ocr-worker deu"), std::string::npos)
        << command_line(german[0]);
    EXPECT_TRUE(wait_until([&] { return child_pids(server.pid()).empty(); }, 10s)) << "no idle exit";
    ASSERT_EQ(post(png), hello);
    EXPECT_EQ(workers_of(server).size(), 1u);
}

// The worker's address space is capped before it runs: an image that needs more than the cap
// fails there, as it fails the command line, instead of growing the worker past it.
TEST_F(OcrEngines, TheMemoryCapHoldsInTheWorker) {
    if (sanitized) GTEST_SKIP() << "no address-space cap in a sanitized build";
    std::uint64_t own_size = 0;
    {
        Server probe({.args = {"--ocr-engine", "worker"}, .path = system_path()});
        ASSERT_EQ(post(body_of(fixtures + "/hello.png")), hello);
        const std::vector<int> workers = workers_of(probe);
        ASSERT_EQ(workers.size(), 1u);
        std::ifstream status("/proc/" + std::to_string(workers[0]) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmSize:")) own_size = std::stoull(line.substr(7)) * 1024;
    }
    ASSERT_GT(own_size, 0u);
    const std::string cap = std::to_string(own_size + (48u << 20));
    const std::string tesseract = tesseract_path();
    for (const char* engine : {"worker", "cli"}) {
        Server server({.args = {"--ocr-engine", engine, "--ocr-memory", cap, "--max-image-pixels", "256M"},
                       .path = system_path()});
        EXPECT_EQ(post(body_of(fixtures + "/hello.png")), hello) << engine;
        const std::string reply = post(body_of(fixtures + "/bomb-14000.png"));
        EXPECT_TRUE(reply.starts_with("{\"success\":false,\"error\":\"OCR failed: tesseract failed (using " +
                                      tesseract))
            << engine << ": " << reply;
        EXPECT_EQ(post(body_of(fixtures + "/hello.png")), hello) << engine;
    }
}

// Where the worker does not read as the tesseract found (here a stand-in, whose language data lie
// elsewhere), the automatic choice runs that program, saying why once; asked for the worker
// alone, each request is refused with the reason.
TEST_F(OcrEngines, AWorkerUnlikeTheCommandLineIsNotUsed) {
    const std::string standin = std::string(VELK_STANDIN_BIN_DIR) + "/tesseract";
    {
        Server server({.args = {"--ocr-engine", "auto"}});
        write_file(server.dir() / "page.png", test_image());
        EXPECT_EQ(post(R"({"imagePath":"page.png"})"), "{\"success\":true,\"text\":\"stand-in text\"}\n");
        EXPECT_EQ(post(R"({"imagePath":"page.png"})"), "{\"success\":true,\"text\":\"stand-in text\"}\n");
        const std::string log = server.log_text();
        const std::string line =
            "OCR: the tesseract command line reads instead of a worker: the OCR worker does not "
            "read as " +
            standin + " does: the worker's language data are in ";
        EXPECT_NE(log.find(line), std::string::npos) << log;
        EXPECT_EQ(log.find(line), log.rfind(line)) << "logged more than once";
        EXPECT_EQ(workers_of(server), std::vector<int>{});
    }
    Server server({.args = {"--ocr-engine", "worker"}});
    write_file(server.dir() / "page.png", test_image());
    const std::string reply = post(R"({"imagePath":"page.png"})");
    EXPECT_TRUE(reply.starts_with(
        "{\"success\":false,\"error\":\"OCR failed: the OCR worker does not read as " + standin + " does: "))
        << reply;
}

// A service killed by SIGKILL in the middle of an extraction, which leaves it no time to end
// anything, takes its OCR processes with it: the worker reading and the command line alike.
TEST_F(OcrEngines, NoOcrProcessOutlivesAKilledService) {
    const std::string page = tiled_page(read_file(fixtures + "/hello.pgm"), 6, 60);  // seconds of work
    ASSERT_FALSE(page.empty());
    for (const char* engine : {"worker", "cli"}) {
        Server server({.args = {"--ocr-engine", engine}, .path = system_path()});
        write_file(server.dir() / "page.pgm", page);
        Connection client;
        client.send(request("POST", "/api/extract-text", R"({"imagePath":"page.pgm"})"));
        // The reading well under way (a second of CPU time: the image is decoded, the words are
        // being recognised): the worker, or `tesseract stdin stdout ...`.
        ASSERT_TRUE(wait_until(
            [&] {
                for (int pid : child_pids(server.pid())) {
                    const std::string command = command_line(pid);
                    if ((command.find(" stdin stdout ") != std::string::npos ||
                         command.find("velk-ocr-worker") != std::string::npos) &&
                        cpu_time_of(pid) >= 1s)
                        return true;
                }
                return false;
            },
            60s))
            << engine;
        const std::vector<int> children = child_pids(server.pid());
        ASSERT_EQ(::kill(server.pid(), SIGKILL), 0);
        ASSERT_TRUE(server.wait_exit(5s));
        std::this_thread::sleep_for(2s);
        for (int pid : children) {
            EXPECT_FALSE(running(pid)) << engine << ": pid " << pid << " (" << command_line(pid)
                                       << ") runs on 2 s after the service was killed";
            ::waitpid(pid, nullptr, WNOHANG);  // an orphan of ours now
        }
        EXPECT_FALSE(children.empty());
    }
}

// A worker that was stopped while idle does not hold up the next request for its whole time-out:
// it does not say it has taken the image, and is replaced at once by a new worker, which reads it.
TEST_F(OcrEngines, AStoppedIdleWorkerIsReplacedAtOnce) {
    Server server({.args = {"--ocr-engine", "worker", "--ocr-timeout", "30"}, .path = system_path()});
    const std::string png = body_of(fixtures + "/hello.png");
    ASSERT_EQ(post(png), hello);
    const std::vector<int> stopped = workers_of(server);
    ASSERT_EQ(stopped.size(), 1u);
    ASSERT_EQ(::kill(stopped[0], SIGSTOP), 0);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(post(png), hello);
    const auto took = std::chrono::steady_clock::now() - asked;
    // Half a second's wait for the word, and a new worker's start: far from the 30 s time-out.
    EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    std::cout << "answered after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms\n";
    EXPECT_TRUE(wait_until([&] { return !running(stopped[0]); }, 5s)) << "the stopped worker was kept";
    EXPECT_TRUE(
        server.wait_log("OCR: a worker for eng did not take an image within 500 ms (stopped or stuck): "
                        "replaced"))
        << server.log_text();
    const std::vector<int> now = workers_of(server);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], stopped[0]);
}

// Spellings of one language set that Tesseract reads alike share one warm worker: "eng+eng" is
// read by the worker of "eng", which it neither replaces nor joins; the reply is as for "eng".
TEST_F(OcrEngines, RepeatedLanguageNamesShareOneWarmWorker) {
    Server server({.args = {"--ocr-engine", "worker", "--ocr-jobs", "2"}, .path = system_path()});
    ASSERT_EQ(post(body_of(fixtures + "/hello.png", R"(,"lang":"eng")")), hello);
    const std::vector<int> warm = workers_of(server);
    ASSERT_EQ(warm.size(), 1u);
    for (const char* lang : {"eng+eng", "eng", "eng+eng+eng", "eng+eng"}) {
        EXPECT_EQ(post(body_of(fixtures + "/hello.png", R"(,"lang":")" + std::string(lang) + "\"")), hello)
            << lang;
        EXPECT_EQ(workers_of(server), warm) << lang;
    }
    EXPECT_NE(command_line(warm[0]).find("velk-ocr-worker eng "), std::string::npos) << command_line(warm[0]);
}

}  // namespace
