#pragma once
// The client of the local Ollama service: probing, model listing, launch, generation and
// keep-alive requests.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cancellation.hpp"
#include "error.hpp"
#include "llm/generation_options.hpp"
#include "llm/http_client.hpp"
#include "llm/launch_schedule.hpp"
#include "llm/ollama_address.hpp"
#include "llm/ollama_location.hpp"
#include "llm/ollama_records.hpp"
#include "memory_budget.hpp"
#include "task_scope.hpp"

namespace llm {

// Takes the pieces of a streamed answer that have come, in order; false when it will take no more
// (its client has gone).
using PieceSink = std::function<boost::asio::awaitable<bool>(std::vector<std::string> pieces)>;

struct OllamaService;

// A whole answer, and how it ended.
struct Answer {
    std::string Text;
    StopDetails Details{};
};

// An installed model, and whether it is loaded now.
struct ListedModel {
    OllamaModel model;
    bool loaded = false;
};

// A client of the model service for one request. Every operation that takes `cancel` ends at
// once when it fires, at whatever step (the probe, the launch, the generation), and takes no step
// after it: the signal is sticky, so work that starts after it fired does nothing.
struct OllamaClient {
    std::string BaseURL;          // "http://127.0.0.1:11434", no trailing slash
    std::string Model;            // the model generation requests name; may be empty
    ExchangeSettings httpClient;  // overall time-out per exchange (120 seconds unless set otherwise)
    // The service record whose launches StartOllama records and whose start the answering
    // operations wait for; none in tests that launch nothing (StartOllama fails without one).
    OllamaService* service = nullptr;
    // What the client of the request set for its generation: a system text (sent when not
    // empty), and options laid over the fixed ones.
    std::string System{};
    GenerationOptions Options{};
    // The form of the answer ("format") and how long the model stays loaded after this request
    // ("keep_alive"), each as JSON text sent as it is; not sent when empty.
    std::string Format{};
    std::string KeepAlive{};

    // True when GET /api/tags answers with status 200; false on any failure.
    boost::asio::awaitable<bool> IsOllamaRunning(Cancellation* cancel = nullptr) const;

    // The installed model names in listing order; no list when the service lists none.
    boost::asio::awaitable<Result<std::optional<std::vector<std::string>>>> GetAvailableModels(
        Cancellation* cancel = nullptr) const;

    // The installed models (GET /api/tags) in the service's order, each marked loaded when GET
    // /api/ps lists its name now. Errors: "Ollama is not running" when the listing gets no reply
    // or another status than 200; "failed to decode response: ..."; "failed to list the loaded
    // models: ..." when /api/ps fails. Never starts the service.
    boost::asio::awaitable<Result<std::vector<ListedModel>>> ListModels(Cancellation* cancel = nullptr) const;

    // Locates the executable and starts "ollama serve" on its own; does not wait for it to answer
    // (the answering operations do). With a service record: does nothing (and succeeds) when the
    // service's address is not this machine's, while the wait after the last launch lasts, or
    // when the launch schedule allows none yet (launches that end at once are not repeated by
    // every query); after a launch, the service record's wait for it begins. What the program
    // writes goes to "ollama-serve.log" beside the service's log file (none while the service
    // logs to standard error), with a line when it starts and one when it ends.
    boost::asio::awaitable<Status> StartOllama() const;

    // The model's answer to `prompt` about base64 images (passed on unchanged, in order). When
    // the probe finds the service down, it is launched, and the request waits until it answers,
    // the launched program ends, or the start time-out passes; then the generation is posted.
    // When that wait ends without an answer and a last probe finds the service still down:
    // "ollama serve was started but did not answer within 30 s (see logs/ollama-serve.log)" (the
    // start time-out; the part in parentheses only where the program's output is kept).
    boost::asio::awaitable<Result<Answer>> ProcessWithImage(std::string prompt,
                                                            std::vector<std::string> images,
                                                            Cancellation* cancel = nullptr) const;

    // The model's answer to `prompt` with `extractedText` folded in.
    boost::asio::awaitable<Result<Answer>> ProcessTextOnly(std::string prompt, std::string extractedText,
                                                           Cancellation* cancel = nullptr) const;

    // The model's next message in a conversation (POST /api/chat), with the same probe, launch
    // and wait; `System`, when set, goes ahead of the messages as a system message.
    boost::asio::awaitable<Result<Answer>> Chat(std::vector<ChatMessage> messages,
                                                Cancellation* cancel = nullptr) const;

    // The same answers, streamed: each piece of the answer goes to `sink` as the service sends it,
    // and how it ended is the result. The exchange with the service ends at once (and the service
    // stops generating) when `cancel` fires or `sink` takes no more; nothing is sent to the service
    // once `cancel` has fired. The service may be silent for the client's time-out between two
    // pieces. Errors as above, and mid-answer "Ollama API error: ..." for an error the service
    // streams.
    boost::asio::awaitable<Result<StopDetails>> StreamWithImage(std::string prompt,
                                                                std::vector<std::string> images,
                                                                PieceSink sink,
                                                                Cancellation* cancel = nullptr) const;
    boost::asio::awaitable<Result<StopDetails>> StreamTextOnly(std::string prompt, std::string extractedText,
                                                               PieceSink sink,
                                                               Cancellation* cancel = nullptr) const;
    boost::asio::awaitable<Result<StopDetails>> StreamChat(std::vector<ChatMessage> messages, PieceSink sink,
                                                           Cancellation* cancel = nullptr) const;

    // Asks the service to load `model` and keep it loaded for an hour. Any reply status is success.
    boost::asio::awaitable<Status> KeepModelAlive(std::string model, Cancellation* cancel = nullptr) const;
};

// The wait after one launch (ollama.cpp).
struct ServiceStart;

// The model service as this process knows it: where it listens, and its launches by this
// process. One per process, built at start-up; the clients of each request are made from it.
// Only touched from the one I/O thread: no lock.
struct OllamaService {
    using milliseconds = std::chrono::milliseconds;

    // `tasks`: where the launched programs are reaped and the waits after launches run, ended by
    // the service's stop; `memory`: the budget the model's replies are read within; `timeout`:
    // each exchange of a request's client; `start_timeout`: the longest wait for a launched
    // service to answer.
    OllamaService(TaskScope& tasks, MemoryBudget& memory, ResolvedOllamaAddress where, milliseconds timeout,
                  milliseconds start_timeout);

    std::string BaseURL;
    ResolvedOllamaAddress where;
    milliseconds timeout;
    milliseconds start_timeout;
    LaunchSchedule launches;
    MemoryBudget& memory;  // the budget the model's replies are read within
    TaskScope& tasks;
    // The one wait after the last launch, while it lasts: every query that finds the service
    // down meanwhile waits for its end. It belongs to the service, not to the query that
    // launched, whose client may leave.
    std::shared_ptr<ServiceStart> starting;

    // A client for one request, naming `model` in its generation requests.
    OllamaClient NewOllamaClient(std::string model);
};

}  // namespace llm
