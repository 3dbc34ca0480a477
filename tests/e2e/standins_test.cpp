// Checks of the stand-ins themselves, so that an end-to-end failure points at the service.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "argv_record.hpp"
#include "fake_ollama.hpp"

namespace {

using standins::FakeOllama;
using standins::ReplyMode;
using standins::Script;

// Every fake in these tests listens here and exchange() connects here by default, so one fake has
// to release the port before the next can start.
constexpr std::uint16_t test_port = 11500;

// A blocking client connection with a 10-second receive time-out.
class Client {
public:
    // A failed connect does not throw: it leaves connected() false for the caller to check.
    explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        // Without a limit, read_all() would block for good on a server that neither replies nor
        // closes. With it, recv() fails after 10 s and the loop ends.
        timeval timeout{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    // ASSERT_EQ returns from the enclosing function and so needs one that returns void. A short
    // send ends only this method; the calling test goes on with the failure recorded.
    void send(const std::string& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    }

    // Everything until the server closes the connection (or the time-out passes).
    std::string read_all() {
        std::string data;
        char chunk[4096];
        ssize_t n;
        while ((n = ::recv(fd_, chunk, sizeof chunk, 0)) > 0) data.append(chunk, size_t(n));
        // recv() returns 0 when the peer has closed in an orderly way and -1 on a time-out or a
        // reset, so the flag tells a finished reply from one that was merely given up on.
        closed_by_peer_ = n == 0;
        return data;
    }
    bool closed_by_peer() const { return closed_by_peer_; }

private:
    int fd_;
    bool connected_ = false;
    bool closed_by_peer_ = false;
};

// Builds the exact bytes of a request. An empty body gets neither Content-Type nor Content-Length,
// and `close` = false leaves the connection open for a further request.
std::string request(const std::string& method, const std::string& target, const std::string& body,
                    bool close = true) {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:11434\r\n";
    if (!body.empty())
        text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (close) text += "Connection: close\r\n";
    return text + "\r\n" + body;
}

// Sends the bytes on a new connection and reads until the server closes it. The last request in
// `bytes` must therefore ask for the close, or the server must close of its own accord; otherwise
// this waits out the 10 s and fails closed_by_peer().
std::string exchange(const std::string& bytes, std::uint16_t port = test_port) {
    Client client(port);
    EXPECT_TRUE(client.connected());
    client.send(bytes);
    std::string reply = client.read_all();
    EXPECT_TRUE(client.closed_by_peer());
    return reply;
}

// In "HTTP/1.1 200 OK" the version and the space take 9 characters, so the code starts at offset 9
// and atoi stops at the space after it. A reply of 12 characters or fewer, including an empty one,
// gives 0.
int status_of(const std::string& reply) {
    return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
}

// Returns all that follows the first blank line, so with several replies in one string the later
// ones are included.
std::string body_of(const std::string& reply) {
    const auto end = reply.find("\r\n\r\n");
    return end == std::string::npos ? "" : reply.substr(end + 4);
}

// The leading line break ties the match to the start of a line, and the name is compared with
// case. The 4 is that break plus ": ", so for Content-Length the value starts 14 + 4 = 18
// characters after the match.
std::string header_of(const std::string& reply, const std::string& name) {
    const auto at = reply.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    const auto start = at + name.size() + 4;
    return reply.substr(start, reply.find("\r\n", start) - start);
}

// Runs a table of requests against one fake and compares the bodies byte for byte, then changes
// the models and the answer function while the fake is running.
TEST(FakeOllama, AnswersLikeTheModelService) {
    struct Case {
        std::string method, target, body;
        int status;
        std::string reply_body;
    };
    // The expected counts are words separated by spaces: the prompt say "hi" has 2 and its answer
    // echo: say "hi" has 3. The conversation counts all its messages, "a b", "c" and "d", as 4.
    const std::vector<Case> cases = {
        {"GET", "/api/tags", "", 200,
         R"({"models":[{"name":"llava:latest","model":"llava:latest","modified_at":"2026-01-01T12:00:00+01:00",)"
         R"("size":4000000000,"digest":")" +
             std::string(63, 'a') +
             R"(0","details":{"parent_model":"",)"
             R"("format":"gguf","family":"llava","families":["llava"],"parameter_size":"7B","quantization_level":"Q4_0"}},)"
             R"({"name":"llama3:latest","model":"llama3:latest","modified_at":"2026-01-02T12:00:00+01:00",)"
             R"("size":4001000001,"digest":")" +
             std::string(63, 'a') +
             R"(1","details":{"parent_model":"",)"
             R"("format":"gguf","family":"llama","families":["llama"],"parameter_size":"7B","quantization_level":"Q4_0"}}]})"},
        // Loaded: the installed ones of FakeOllamaOptions::loaded.
        {"GET", "/api/ps", "", 200,
         R"({"models":[{"name":"llama3:latest","model":"llama3:latest","size":5001000001,"digest":")" +
             std::string(63, 'a') +
             R"(1","details":{"parent_model":"","format":"gguf","family":"llama","families":["llama"],)"
             R"("parameter_size":"7B","quantization_level":"Q4_0"},"expires_at":"2026-01-01T13:00:00+01:00",)"
             R"("size_vram":4001000001}]})"},
        {"POST", "/api/generate", R"({"model":"llava:latest","prompt":"say \"hi\"","stream":false})", 200,
         R"({"model":"llava:latest","created_at":"2026-01-01T00:00:00Z","response":"echo: say \"hi\"")"
         R"(,"done":true,"done_reason":"stop","total_duration":1234567891,"prompt_eval_count":2,"eval_count":3})"},
        {"POST", "/api/generate",
         R"({"model":"llama3:latest","prompt":"Hi","stream":false,"keep_alive":"1h"})", 200,
         R"({"model":"llama3:latest","created_at":"2026-01-01T00:00:00Z","response":"echo: Hi")"
         R"(,"done":true,"done_reason":"stop","total_duration":1234567891,"prompt_eval_count":1,"eval_count":2})"},
        // A conversation: the answer to its last message, as a message of the assistant.
        {"POST", "/api/chat",
         R"({"model":"llava:latest","messages":[{"role":"user","content":"a b"},{"role":"assistant",)"
         R"("content":"c"},{"role":"user","content":"d"}],"stream":false})",
         200,
         R"({"model":"llava:latest","created_at":"2026-01-01T00:00:00Z","message":{"role":"assistant",)"
         R"("content":"echo: d [3 messages]"},"done":true,"done_reason":"stop","total_duration":1234567891,)"
         R"("prompt_eval_count":4,"eval_count":4})"},
        {"POST", "/api/chat", R"({"model":"nope","messages":[{"role":"user","content":"x"}]})", 404,
         R"({"error":"model \"nope\" not found, try pulling it first"})"},
        {"POST", "/api/chat", R"({"model":"llava:latest","messages":[]})", 400,
         R"({"error":"messages must not be empty"})"},
        {"POST", "/api/generate", R"({"model":"nope","prompt":"x"})", 404,
         R"({"error":"model \"nope\" not found, try pulling it first"})"},
        {"POST", "/api/generate", R"({"model":)", 400, R"({"error":"invalid request"})"},
        {"GET", "/elsewhere", "", 404, "404 page not found"},
    };
    // "nope" is given as loaded but is not among the installed models, so /api/ps must list
    // llama3:latest alone.
    FakeOllama fake({.port = test_port, .loaded = {"nope", "llama3:latest"}, .detailed = true});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
        const std::string reply = exchange(request(c.method, c.target, c.body));
        EXPECT_EQ(status_of(reply), c.status);
        EXPECT_EQ(body_of(reply), c.reply_body);
    }

    fake.set_models({});
    fake.set_answer([](const std::string& model, const std::string& prompt) { return model + "|" + prompt; });
    EXPECT_EQ(body_of(exchange(request("GET", "/api/tags", ""))), R"({"models":[]})");
    // A model that is not installed is answered with 404, so "m" has to be added before it can
    // show the new answer function at work: model "m" and prompt "p" give "m|p".
    fake.set_models({"m"});
    EXPECT_EQ(body_of(exchange(request("POST", "/api/generate", R"({"model":"m","prompt":"p"})"))),
              R"({"model":"m","created_at":"2026-01-01T00:00:00Z","response":"m|p","done":true,)"
              R"("done_reason":"stop","total_duration":1234567891,"prompt_eval_count":1,"eval_count":1})");
}

TEST(FakeOllama, RecordsExactRequestsPerConnection) {
    FakeOllama fake({.port = test_port});
    const std::string first =
        request("POST", "/api/generate?x=1", "{\"model\":\"llava:latest\",\n\"prompt\":\"\\u003c\"}", false);
    const std::string second = request("GET", "/api/tags", "");
    const std::string replies = exchange(first + second);  // one keep-alive connection
    EXPECT_EQ(status_of(replies), 200);
    // Searching from position 1 passes over the status line of the first reply, so a match can
    // only be a later one.
    EXPECT_NE(replies.find("HTTP/1.1 200 OK", 1), std::string::npos);
    ASSERT_TRUE(fake.wait_for_requests(2));

    const auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/generate?x=1");
    EXPECT_EQ(seen[0].raw_head, first.substr(0, first.find("\r\n\r\n") + 4));
    EXPECT_EQ(seen[0].body, "{\"model\":\"llava:latest\",\n\"prompt\":\"\\u003c\"}");
    // The request was sent with "Content-Type", so this also checks that header names are looked
    // up without regard to case.
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[1].raw_head, second);
    EXPECT_EQ(seen[1].connection, seen[0].connection);

    fake.clear();
    EXPECT_TRUE(fake.requests().empty());
    // With a zero time-out this only asks for the present state: requests from before clear() must
    // no longer count.
    EXPECT_FALSE(fake.wait_for_requests(1, std::chrono::milliseconds(0)));
}

TEST(FakeOllama, FollowsScriptsThenFallsBackToDefaults) {
    struct Case {
        std::string name;
        Script script;
        std::string expected;  // the whole reply, or "" when only the checks below apply
    };
    const std::vector<Case> cases = {
        {"exact status, body and headers",
         {.status = 500, .body = "oops", .headers = {{"Content-Type", "text/plain"}, {"X-A", "b"}}},
         "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nX-A: b\r\n"
         "Content-Length: 4\r\nConnection: close\r\n\r\noops"},
        {"garbage", {.body = "\x01not http", .mode = ReplyMode::garbage}, "\x01not http"},
        {"close immediately", {.mode = ReplyMode::close_immediately}, ""},
    };
    FakeOllama fake({.port = test_port});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Scripted once, so the first exchange gets the scripted reply and the second the default
        // one with status 200.
        fake.script("/api/tags", c.script);
        EXPECT_EQ(exchange(request("GET", "/api/tags", "")), c.expected);
        EXPECT_EQ(status_of(exchange(request("GET", "/api/tags", ""))), 200) << "script used once only";
    }

    fake.script("/api/generate", {.mode = ReplyMode::close_mid_body});
    const std::string cut =
        exchange(request("POST", "/api/generate", R"({"model":"llava:latest","prompt":"p"})"));
    EXPECT_EQ(status_of(cut), 200);
    // The head announces the full length, so a body cut off on the way is shorter than its
    // Content-Length.
    EXPECT_LT(body_of(cut).size(), std::stoul(header_of(cut, "Content-Length")));

    // With `always` the script is not used up by the first request, which three requests in a row
    // confirm.
    fake.script("/api/tags", {.status = 503, .body = ""}, FakeOllama::always);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(status_of(exchange(request("GET", "/api/tags", ""))), 503);
}

TEST(FakeOllama, MeasuresTheMostRequestsInFlight) {
    FakeOllama fake({.port = test_port});
    // Holding each reply back for 300 ms gives the three clients below time to overlap; immediate
    // replies might be over before the next request came in.
    fake.script("/api/generate", Script{.delay = std::chrono::milliseconds(300)}, FakeOllama::always);
    const std::string generate = request("POST", "/api/generate", R"({"model":"m","prompt":"p"})");
    {
        // Three at once.
        std::vector<std::thread> clients;
        for (int i = 0; i < 3; ++i) clients.emplace_back([&] { exchange(generate); });
        for (auto& c : clients) c.join();
    }
    // This is a peak and not a current count, so it still reads 3 after all the clients have
    // finished.
    EXPECT_EQ(fake.most_in_flight(), 3u);
    // A request held without a reply stays in flight.
    fake.clear();
    fake.script("/api/tags", Script{.mode = ReplyMode::no_reply});
    Client held(test_port);
    held.send(request("GET", "/api/tags", ""));
    // The held request must have arrived before the others are sent, or they might not overlap
    // with it.
    ASSERT_TRUE(fake.wait_for_requests(1));
    exchange(generate);
    exchange(generate);  // one after the other: never more than the held one and this one
    // The earlier peak was 3, so a result of 2 also shows that clear() starts the measurement
    // afresh.
    EXPECT_EQ(fake.most_in_flight(), 2u);
}

TEST(FakeOllama, StopClosesConnectionsAndFreesThePort) {
    auto fake = std::make_unique<FakeOllama>(standins::FakeOllamaOptions{.port = test_port});
    fake->script("/api/tags", {.mode = ReplyMode::no_reply});
    Client waiting(test_port);
    waiting.send(request("GET", "/api/tags", ""));
    ASSERT_TRUE(fake->wait_for_requests(1));
    fake->stop();
    // An empty text alone could also come from the receive time-out; closed_by_peer() below
    // confirms that stop() ended the connection.
    EXPECT_EQ(waiting.read_all(), "");
    EXPECT_TRUE(waiting.closed_by_peer());

    // The new fake is constructed before the assignment destroys the old one, so the port must
    // have been released by stop() itself and not by the destructor.
    fake = std::make_unique<FakeOllama>(standins::FakeOllamaOptions{.port = test_port});
    EXPECT_EQ(status_of(exchange(request("GET", "/api/tags", ""))), 200);
}

TEST(ArgvRecord, RoundTripsAwkwardArguments) {
    // Tab separates arguments and line feed ends a record, so both need escaping inside an
    // argument. So does the backslash: the literal \n at the end of "back\\slash\\n" must not come
    // back as a line feed. The empty argument must keep its place.
    const std::vector<std::vector<std::string>> runs = {
        {"/tmp/a b.png", "stdout", "-l", "eng"},
        {"line\nfeed", "tab\there", "back\\slash\\n", "", "cr\r"},
    };
    const std::string text = standins::encode_argv_record(runs[0]) + standins::encode_argv_record(runs[1]);
    EXPECT_EQ(standins::encode_argv_record(runs[0]), "/tmp/a b.png\tstdout\t-l\teng\n");
    EXPECT_EQ(standins::decode_argv_records(text), runs);
}

TEST(TesseractStandIn, RecordsArgumentsAndFollowsItsScript) {
    // The process id in the name keeps test processes running at the same time out of each other's
    // state.
    const auto state =
        std::filesystem::temp_directory_path() / ("standins-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(state);
    std::ofstream(state / "tesseract-stdout") << "scripted\n";
    std::ofstream(state / "tesseract-exit") << "3";
    const auto out = state / "out";
    // The single quotes keep a path with spaces together, so the shell passes 'my image.png' as
    // one argument. The redirection belongs to the shell and must not appear in the recorded
    // arguments.
    const std::string command = "VELK_TEST_STATE='" + state.string() +
                                "' '" VELK_STANDIN_BIN_DIR "/tesseract' " + "'my image.png' stdout > '" +
                                out.string() + "'";
    // std::system returns a wait status and not the exit code, so the 3 from tesseract-exit has to
    // be taken out with WEXITSTATUS, which is valid only if WIFEXITED holds.
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);

    auto read = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(read(out), "scripted\n");
    // The record holds the arguments alone, without the program's own name.
    EXPECT_EQ(standins::decode_argv_records(read(state / "tesseract-argv")),
              (std::vector<std::vector<std::string>>{{"my image.png", "stdout"}}));
    std::filesystem::remove_all(state);
}

}  // namespace
