// The language-model endpoints: query, service status and preload.

#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/records.hpp"
#include "api/request_steps.hpp"
#include "api/server.hpp"
#include "client_text.hpp"
#include "llm/ollama.hpp"
#include "net.hpp"
#include "platform/log.hpp"
#include "slots.hpp"
#include "task.hpp"

namespace api {

namespace {

// Holds exactly one QueryResponse, from the query worker to the handler.
using Done = asio::experimental::channel<void(boost::system::error_code, QueryResponse)>;

asio::awaitable<void> query_worker(QueryRequest request, std::shared_ptr<Done> done) {
    QueryResponse response;
    try {
        llm::OllamaClient client = llm::NewOllamaClient(request.Model);
        // (g++ 12 miscompiles co_await inside a conditional expression: keep to if/else.)
        Result<std::string> answer = Error{};
        if (request.ImageData.empty())
            answer = co_await client.ProcessTextOnly(std::move(request.Prompt), "");
        else
            answer =
                co_await client.ProcessWithImage(std::move(request.Prompt), std::move(request.ImageData));
        if (answer.ok()) {
            response.Success = true;
            response.Response = std::move(answer.value());
        } else {
            response.Error = prefixed("AI query failed: ", answer.error()).message;
        }
    } catch (const std::exception& e) {
        response.Error = std::string("AI query failed: ") + e.what();
    }
    done->try_send(boost::system::error_code{}, std::move(response));
}

// Preload requests to the model service: at most a few at once, a bounded line of those that
// wait, and one at a time per model. The server runs one I/O thread, and this is only touched on
// it: no lock.
struct Preloads {
    Slots slots{4, 64};
    std::set<std::string, std::less<>> models;  // with a preload running or waiting
};

Preloads& preloads() {
    static Preloads instance;
    return instance;
}

// Sends one preload request, unless one for the same model is running or waiting already (then
// nothing is sent or logged). One log line for each request sent, or for one that finds the line
// of those waiting full.
asio::awaitable<void> preload_task(PreloadRequest request) {
    Preloads& all = preloads();
    if (!all.models.insert(request.Model).second) co_return;
    struct Forget {  // the model, once this preload has ended however it ends
        Preloads& all;
        const std::string& model;
        ~Forget() { all.models.erase(model); }
    } forget{all, request.Model};

    const std::string shown = loggable(request.Model);
    try {
        Slots::Lease slot = co_await all.slots.take();
        if (!slot) {
            platform::log_line("Error preloading model " + shown + ": too many preloads waiting");
            co_return;
        }
        llm::OllamaClient client = llm::NewOllamaClient(request.Model);
        if (Status kept = co_await client.KeepModelAlive(request.Model); !kept.ok())
            platform::log_line("Error preloading model " + shown + ": " + loggable(kept.error().message));
        else
            platform::log_line("Successfully sent preload request for model " + shown);
    } catch (const std::exception& e) {
        platform::log_line("Error preloading model " + shown + ": " + loggable(e.what()));
    }
}

// A streamed answer: one JSON line per piece as the model makes it, then a last line that says
// how it ended. The model service is left at once when the client goes.
asio::awaitable<void> stream_answer(ReplyWriter& w, const Request& r, QueryRequest request) {
    w.set_header("Content-Type", "application/x-ndjson");
    Cancellation* gone = r.watch_client();
    llm::PieceSink sink = [&w](std::vector<std::string> pieces) -> asio::awaitable<bool> {
        std::string lines;
        for (const std::string& piece : pieces) lines.append(stream_piece_json(piece)).push_back('\n');
        co_return co_await w.stream(std::move(lines));
    };
    llm::OllamaClient client = llm::NewOllamaClient(request.Model);
    Status answered;
    if (request.ImageData.empty())
        answered = co_await client.StreamTextOnly(std::move(request.Prompt), "", sink, gone);
    else
        answered = co_await client.StreamWithImage(std::move(request.Prompt), std::move(request.ImageData),
                                                   sink, gone);
    if (gone->cancelled()) co_return;
    std::string last = answered.ok()
                           ? stream_done_json()
                           : stream_failed_json(prefixed("AI query failed: ", answered.error()).message);
    last.push_back('\n');
    co_await w.stream(std::move(last));
}

}  // namespace

void set_preload_limits(std::size_t jobs, std::size_t queue) {
    preloads().slots.resize(jobs, queue);
}

asio::awaitable<void> APIServer::handleQueryLLM(ReplyWriter& w, const Request& r) {
    setCORSHeaders(w);
    QueryRequest request;
    if (!require_post(w, r) || !decode_body(w, r, request)) co_return;
    if (request.Stream) {
        co_await stream_answer(w, r, std::move(request));
        co_return;
    }
    auto executor = co_await asio::this_coro::executor;
    auto done = std::make_shared<Done>(executor, 1);
    asio::co_spawn(executor, query_worker(std::move(request), done),
                   log_failure("http: query worker failed"));
    auto [ec, response] = co_await done->async_receive(use_tuple);
    write_json(w, to_json(response));
}

asio::awaitable<void> APIServer::handleOllamaStatus(ReplyWriter& w, const Request&) {
    setCORSHeaders(w);
    llm::OllamaClient client = llm::NewOllamaClient("llava:latest");
    StatusResponse response;
    response.Running = co_await client.IsOllamaRunning();
    if (response.Running) {
        auto models = co_await client.GetAvailableModels();
        if (models.ok()) response.Models = std::move(models.value());
    }
    write_json(w, to_json(response));
}

asio::awaitable<void> APIServer::handlePreloadModel(ReplyWriter& w, const Request& r) {
    setCORSHeaders(w);
    PreloadRequest request;
    if (!require_post(w, r) || !decode_body(w, r, request)) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, preload_task(std::move(request)),
                   log_failure("http: preload task failed"));
    write_json(w, preload_reply_json());
}

}  // namespace api
