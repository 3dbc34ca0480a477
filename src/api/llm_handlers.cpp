// The language-model endpoints: query, service status and preload.

#include <exception>
#include <memory>
#include <optional>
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

// How an answer ended, as a client reads it: the total time in whole milliseconds.
AnswerDetails details_of(const llm::StopDetails& d) {
    AnswerDetails out{d.DoneReason, d.PromptTokens, d.ResponseTokens, std::nullopt};
    if (d.TotalNanoseconds) out.TotalMs = *d.TotalNanoseconds / 1'000'000;
    return out;
}

// What a query asks the model: a conversation, a prompt about images, or a prompt alone.
struct Question {
    std::string prompt;
    std::vector<std::string> images;
    std::optional<std::vector<llm::ChatMessage>> messages;
};

// The question of a request, or why it cannot be asked (nothing is sent to the model service
// then). Data URLs are taken down to their base64 text.
Result<Question> question_of(QueryRequest& request) {
    // An image given as a data URL (what FileReader.readAsDataURL gives) goes to the model service
    // as its base64 text, which is all it reads; the prefix is taken off as /api/extract-text
    // takes it off. Anything else, a data URL of nothing included, goes as it came.
    auto strip = [](std::string& image) {
        if (const auto start = image_data_start(image); start && *start > 0 && *start < image.size())
            image.erase(0, *start);
    };
    Question q;
    if (!request.ImageData.empty() && !request.Images.empty())
        return Error{"give imageData or images, not both"};
    if (!request.ImageData.empty())
        q.images.push_back(std::move(request.ImageData));
    else
        q.images = std::move(request.Images);
    for (std::string& image : q.images) strip(image);
    if (!request.Messages) {
        q.prompt = std::move(request.Prompt);
        return q;
    }
    if (!request.Prompt.empty()) return Error{"give prompt or messages, not both"};
    if (!q.images.empty()) return Error{"give a conversation's images within its messages"};
    if (request.Messages->empty()) return Error{"messages is empty"};
    q.messages.emplace();
    for (QueryRequest::Message& m : *request.Messages) {
        if (!m.Problem.empty()) return Error{m.Problem};
        if (m.Role != "system" && m.Role != "user" && m.Role != "assistant")
            return Error{"message " + std::to_string(q.messages->size() + 1) +
                         ": role must be system, user or assistant"};
        for (std::string& image : m.Images) strip(image);
        q.messages->push_back(llm::ChatMessage{std::move(m.Role), std::move(m.Content), std::move(m.Images)});
    }
    return q;
}

// Answers one query on a task of its own. The work stops at whatever step it is at when the
// client leaves or the service stops (`ended`, which outlives the worker: the handler waits for
// its answer).
asio::awaitable<void> query_worker(llm::OllamaClient client, Question question, bool details,
                                   Cancellation& ended, const Cancellation& stopping,
                                   std::shared_ptr<Done> done) {
    QueryResponse response;
    try {
        // (g++ 12 miscompiles co_await inside a conditional expression: keep to if/else.)
        Result<llm::Answer> answer = Error{};
        if (question.messages)
            answer = co_await client.Chat(std::move(*question.messages), &ended);
        else if (question.images.empty())
            answer = co_await client.ProcessTextOnly(std::move(question.prompt), "", &ended);
        else
            answer = co_await client.ProcessWithImage(std::move(question.prompt), std::move(question.images),
                                                      &ended);
        if (stopping.cancelled()) {
            response.Error = stopping_error;
        } else if (answer.ok()) {
            response.Success = true;
            response.Response = std::move(answer.value().Text);
            if (details) response.Details = details_of(answer.value().Details);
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
asio::awaitable<Reply> stream_answer(llm::OllamaClient client, Question question, ClientLink& link,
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
    Result<llm::StopDetails> answered = Error{};
    if (question.messages)
        answered = co_await client.StreamChat(std::move(*question.messages), sink, &ended.get());
    else if (question.images.empty())
        answered = co_await client.StreamTextOnly(std::move(question.prompt), "", sink, &ended.get());
    else
        answered = co_await client.StreamWithImage(std::move(question.prompt), std::move(question.images),
                                                   sink, &ended.get());
    if (gone.cancelled()) co_return head;
    std::string last;
    if (stopping.cancelled())
        last = stream_failed_json(stopping_error);
    else if (answered.ok())
        last = stream_done_json(details_of(answered.value()));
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
    Result<Question> question = question_of(request);
    if (!question.ok()) co_return co_await refuse_query(request, question.error(), link);
    llm::OllamaClient client = service.ollama.NewOllamaClient(request.Model);
    Result<llm::GenerationOptions> options = llm::client_options(request.Options);
    if (!options.ok()) co_return co_await refuse_query(request, options.error(), link);
    client.System = std::move(request.System);
    client.Options = std::move(options.value());
    client.Format = std::move(request.Format);
    client.KeepAlive = std::move(request.KeepAlive);
    Cancellation& stopping = service.tasks.closing();
    if (request.Stream)
        co_return co_await stream_answer(std::move(client), std::move(question.value()), link, stopping);

    QueryResponse response;
    if (stopping.cancelled()) {  // no worker starts any more
        response.Error = stopping_error;
        co_return json_reply(to_json(response));
    }
    EitherCancellation ended(&link.gone(), &stopping);
    auto executor = co_await asio::this_coro::executor;
    auto done = std::make_shared<Done>(executor, 1);
    service.tasks.spawn(executor,
                        query_worker(std::move(client), std::move(question.value()), request.Details,
                                     ended.get(), stopping, done),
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
