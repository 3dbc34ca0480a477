#pragma once
// An in-process stand-in for the local model service: an HTTP server on 127.0.0.1 that answers
// GET /api/tags, GET /api/ps, POST /api/generate and POST /api/chat like the real service, can be scripted
// per path to answer anything else (or to misbehave), and records every request it receives.
//
// It serves on its own thread from construction until stop() or destruction; both close the
// listener and every connection, so a new instance can bind the same port right after.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace standins {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as it arrived.
struct RecordedRequest {
    std::string method;
    std::string target;          // as sent, query included
    Headers headers;             // in arrival order, names as sent
    std::string raw_head;        // the exact bytes of request line and fields, up to the blank line
    std::string body;            // the exact body bytes (de-chunked when sent chunked)
    std::size_t connection = 0;  // serial number of the connection it came on, from 1

    // The value of the first header named `name` (any letter case), or nothing.
    std::optional<std::string> header(std::string_view name) const;
};

enum class ReplyMode {
    normal,             // answer with the script's (or the default) reply
    close_mid_body,     // head with a Content-Length larger than what follows, half the body, close
    stall_mid_body,     // the same head (without announcing a close) and half body, then silence
                        // with the connection held open until stopped
    garbage,            // send the body bytes as they are (or, with no body, a non-HTTP line), close
    no_reply,           // read the request, then hold the connection open and silent until stopped
    close_immediately,  // close the connection without answering
    close_after_reply,  // answer as normal, without announcing a close, then close the connection
};

// How to answer a request for one path.
struct Script {
    unsigned status = 200;
    // Exact reply body. Left unset, status and body come from the default behaviour, so that a
    // script can delay or break a normal answer.
    std::optional<std::string> body{};
    Headers headers{};                   // extra reply headers; one named Content-Type replaces the default
    std::chrono::milliseconds delay{0};  // waited (asynchronously) before the reply head
    ReplyMode mode = ReplyMode::normal;
};

// The answer text of a generation request.
using AnswerFunction = std::function<std::string(const std::string& model, const std::string& prompt)>;

// How a generation or conversation request that asks for a stream ("stream": true) is answered,
// when no script gives its body: NDJSON lines, each a piece of the answer, then a last line with
// "done" true and the stop details (the pieces sent as the count of the answer's tokens).
struct StreamPlan {
    std::vector<std::string> pieces{};   // empty: the answer, split after each space
    std::chrono::milliseconds delay{0};  // waited before each piece
    std::size_t repeat = 1;              // the pieces, this many times over
    std::optional<std::string> error{};  // after the pieces, {"error": this} instead of the last line
    bool cut = false;                    // after the pieces, close without a last line
};

// What became of one streamed answer.
struct StreamRecord {
    std::size_t pieces_sent = 0;
    bool finished = false;     // the last line went out
    bool client_left = false;  // the client closed its connection before the end
    std::chrono::steady_clock::time_point left_at{};
};

struct FakeOllamaOptions {
    std::uint16_t port = 11434;  // 0: any free port, see FakeOllama::port()
    std::vector<std::string> models{"llava:latest", "llama3:latest"};
    std::vector<std::string> loaded{};  // the models GET /api/ps lists (those installed)
    bool detailed = false;              // GET /api/tags tells each model's size, date and details
    AnswerFunction answer{};            // unset: "echo: " followed by the prompt
    bool record_requests = true;        // off for long benchmark runs
};

class FakeOllama {
public:
    static constexpr int always = -1;

    // Binds and listens before returning; throws std::system_error when the port is taken.
    explicit FakeOllama(FakeOllamaOptions options = {});
    ~FakeOllama();
    FakeOllama(const FakeOllama&) = delete;
    FakeOllama& operator=(const FakeOllama&) = delete;

    std::uint16_t port() const;

    // Idempotent. Closes the listener and all connections and joins the server thread.
    void stop();

    void set_models(std::vector<std::string> models);
    void set_loaded(std::vector<std::string> loaded);
    void set_answer(AnswerFunction answer);

    // Answer the next `times` requests whose path (target without query) is `path` with `script`,
    // or every one with `times` = always. Scripts for a path are used in the order given.
    void script(std::string path, Script script, int times = 1);
    void clear_scripts();

    void set_stream(StreamPlan plan);
    // Every streamed answer so far, in order.
    std::vector<StreamRecord> streams() const;

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    void clear();  // forgets the recorded requests and the most in flight
    // The most requests that were in flight at one time since construction or clear(): arrived
    // whole and not yet being answered (a request counts until its reply starts, its connection
    // closes, or the stand-in stops).
    std::size_t most_in_flight() const;
    // Blocks until at least `count` requests have been recorded since the last clear(), or the
    // time-out passes; returns whether they arrived.
    bool wait_for_requests(std::size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace standins
