// The language-model endpoints: query, service status and preload.

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/handlers.hpp"
#include "api/records.hpp"
#include "api/request_steps.hpp"
#include "api/service.hpp"
#include "json/writer.hpp"
#include "llm/ollama.hpp"
#include "net.hpp"
#include "task.hpp"

namespace api {

namespace {

// What a query that the service's stop ended says.
const std::string stopping_error = "AI query failed: the service is stopping";

// Holds exactly one QueryResponse, from the query worker to the handler.
using Done = asio::experimental::channel<void(boost::system::error_code, QueryResponse)>;

// Answers one query on a task of its own. The work stops at whatever step it is at when the
// client leaves or the service stops (`ended`, which outlives the worker: the handler waits for
// its answer).
asio::awaitable<void> query_worker(llm::OllamaClient client, QueryRequest request, Cancellation& ended,
                                   const Cancellation& stopping, std::shared_ptr<Done> done) {
    QueryResponse response;
    try {
        // (g++ 12 miscompiles co_await inside a conditional expression: keep to if/else.)
        Result<std::string> answer = Error{};
        if (request.ImageData.empty())
            answer = co_await client.ProcessTextOnly(std::move(request.Prompt), "", &ended);
        else
            answer = co_await client.ProcessWithImage(std::move(request.Prompt), std::move(request.ImageData),
                                                      &ended);
        if (stopping.cancelled()) {
            response.Error = stopping_error;
        } else if (answer.ok()) {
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

// A streamed answer: one JSON line per piece as the model makes it, then a last line that says
// how it ended. The model service is left at once when the client goes, and is not asked at all
// when the client has gone before.
asio::awaitable<Reply> stream_answer(llm::OllamaClient client, QueryRequest request, ClientLink& link,
                                     Cancellation& stopping) {
    Reply head = cors_reply();
    head.set_header("Content-Type", "application/x-ndjson");
    head.streamed = true;
    Cancellation& gone = link.gone();
    EitherCancellation ended(&gone, &stopping);
    llm::PieceSink sink = [&head, &link](std::vector<std::string> pieces) -> asio::awaitable<bool> {
        std::string lines;
        for (const std::string& piece : pieces) lines.append(stream_piece_json(piece)).push_back('\n');
        co_return co_await link.send_piece(head, lines);
    };
    Status answered;
    if (request.ImageData.empty())
        answered = co_await client.StreamTextOnly(std::move(request.Prompt), "", sink, &ended.get());
    else
        answered = co_await client.StreamWithImage(std::move(request.Prompt), std::move(request.ImageData),
                                                   sink, &ended.get());
    if (gone.cancelled()) co_return head;
    std::string last;
    if (stopping.cancelled())
        last = stream_failed_json(stopping_error);
    else if (answered.ok())
        last = stream_done_json();
    else
        last = stream_failed_json(prefixed("AI query failed: ", answered.error()).message);
    last.push_back('\n');
    co_await link.send_piece(head, last);
    co_return head;
}

// A query refused before anything is sent to the model service: the JSON reply of its failure,
// or for a streamed one its one last line.
asio::awaitable<Reply> refuse_query(const QueryRequest& request, const Error& why, ClientLink& link) {
    const std::string error = prefixed("AI query failed: ", why).message;
    if (!request.Stream) {
        QueryResponse response;
        response.Error = error;
        co_return json_reply(to_json(response));
    }
    Reply head = cors_reply();
    head.set_header("Content-Type", "application/x-ndjson");
    head.streamed = true;
    co_await link.send_piece(head, stream_failed_json(error) + "\n");
    co_return head;
}

}  // namespace

asio::awaitable<Reply> handleQueryLLM(Service& service, Request& r, ClientLink& link) {
    QueryRequest request;
    if (auto refused = refuse_unless_post_of(r, request)) co_return std::move(*refused);
    // An image given as a data URL (what FileReader.readAsDataURL gives) goes to the model service
    // as its base64 text, which is all it reads; the prefix is taken off as /api/extract-text
    // takes it off. Anything else, a data URL of nothing included, goes as it came.
    if (const auto start = image_data_start(request.ImageData);
        start && *start > 0 && *start < request.ImageData.size())
        request.ImageData.erase(0, *start);
    llm::OllamaClient client = service.ollama.NewOllamaClient(request.Model);
    Result<llm::GenerationOptions> options = llm::client_options(request.Options);
    if (!options.ok()) co_return co_await refuse_query(request, options.error(), link);
    client.System = std::move(request.System);
    client.Options = std::move(options.value());
    Cancellation& stopping = service.tasks.closing();
    if (request.Stream)
        co_return co_await stream_answer(std::move(client), std::move(request), link, stopping);

    QueryResponse response;
    if (stopping.cancelled()) {  // no worker starts any more
        response.Error = stopping_error;
        co_return json_reply(to_json(response));
    }
    EitherCancellation ended(&link.gone(), &stopping);
    auto executor = co_await asio::this_coro::executor;
    auto done = std::make_shared<Done>(executor, 1);
    service.tasks.spawn(executor,
                        query_worker(std::move(client), std::move(request), ended.get(), stopping, done),
                        "http: query worker failed");
    std::tie(std::ignore, response) = co_await done->async_receive(use_tuple);
    // The reply is held within the memory budget until written; one that would pass it is not
    // made at all (a model's text can grow sixfold as JSON).
    MemoryBudget::Reservation room = service.memory.reserve();
    if (!room.resize(json::string_size(response.Response))) co_return server_busy();
    co_return json_reply(to_json(response));
}

asio::awaitable<Reply> handleOllamaStatus(Service& service, Request&, ClientLink&) {
    llm::OllamaClient client = service.ollama.NewOllamaClient("llava:latest");
    StatusResponse response;
    Cancellation& stopping = service.tasks.closing();
    response.Running = co_await client.IsOllamaRunning(&stopping);
    if (response.Running) {
        auto models = co_await client.GetAvailableModels(&stopping);
        if (models.ok()) response.Models = std::move(models.value());
    }
    co_return json_reply(to_json(response));
}

asio::awaitable<Reply> handleModels(Service& service, Request&, ClientLink&) {
    llm::OllamaClient client = service.ollama.NewOllamaClient("");
    ModelsResponse response;
    Cancellation& stopping = service.tasks.closing();
    auto listed = co_await client.ListModels(&stopping);
    if (stopping.cancelled()) {
        response.Error = "the service is stopping";
        co_return json_reply(to_json(response));
    }
    if (!listed.ok()) {
        response.Error = listed.error().message;
        co_return json_reply(to_json(response));
    }
    response.Models.reserve(listed.value().size());
    for (llm::ListedModel& entry : listed.value()) {
        llm::OllamaModel& m = entry.model;
        response.Models.push_back(ModelEntry{std::move(m.Name), m.Size, std::move(m.Family),
                                             std::move(m.ParameterSize), std::move(m.QuantizationLevel),
                                             std::move(m.ModifiedAt), entry.loaded});
    }
    co_return json_reply(to_json(response));
}

asio::awaitable<Reply> handlePreloadModel(Service& service, Request& r, ClientLink&) {
    PreloadRequest request;
    if (auto refused = refuse_unless_post_of(r, request)) co_return std::move(*refused);
    service.tasks.spawn(
        co_await asio::this_coro::executor,
        preload_task(service.preloads, service.ollama, std::move(request.Model), service.tasks.closing()),
        "http: preload task failed");
    co_return json_reply(preload_reply_json());
}

}  // namespace api
