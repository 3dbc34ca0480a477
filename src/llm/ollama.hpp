#pragma once
// The client of the local Ollama service: probing, model listing, launch, generation and
// keep-alive requests.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cancellation.hpp"
#include "error.hpp"
#include "llm/http_client.hpp"
#include "llm/ollama_location.hpp"
#include "llm/recent_launch.hpp"

namespace llm {

// Takes the pieces of a streamed answer that have come, in order; false when it will take no more
// (its client has gone).
using PieceSink = std::function<boost::asio::awaitable<bool>(std::vector<std::string> pieces)>;

struct OllamaService;

// A client of the model service for one request. Every operation that takes `cancel` ends at
// once when it fires, at whatever step (the probe, the launch, the generation), and takes no step
// after it: the signal is sticky, so work that starts after it fired does nothing.
struct OllamaClient {
    std::string BaseURL;    // "http://127.0.0.1:11434", no trailing slash
    std::string Model;      // the model generation requests name; may be empty
    HttpClient httpClient;  // 120-second overall time-out per exchange
    // The service record whose launches StartOllama records; none in tests that launch nothing.
    OllamaService* service = nullptr;

    // True when GET /api/tags answers with status 200; false on any failure.
    boost::asio::awaitable<bool> IsOllamaRunning(Cancellation* cancel = nullptr) const;

    // The installed model names in listing order; no list when the service lists none.
    boost::asio::awaitable<Result<std::optional<std::vector<std::string>>>> GetAvailableModels() const;

    // Locates the executable and starts "ollama serve" on its own; does not wait for it to answer.
    // Does nothing (and succeeds) while a service this process started in the last 10 seconds is
    // still running: queries that find the service down together start it once.
    boost::asio::awaitable<Status> StartOllama() const;

    // The model's answer to `prompt` about one base64 image (passed on unchanged).
    boost::asio::awaitable<Result<std::string>> ProcessWithImage(std::string prompt, std::string imageBase64,
                                                                 Cancellation* cancel = nullptr) const;

    // The model's answer to `prompt` with `extractedText` folded in.
    boost::asio::awaitable<Result<std::string>> ProcessTextOnly(std::string prompt, std::string extractedText,
                                                                Cancellation* cancel = nullptr) const;

    // The same answers, streamed: each piece of the answer goes to `sink` as the service sends it.
    // The exchange with the service ends at once (and the service stops generating) when `cancel`
    // fires or `sink` takes no more; nothing is sent to the service once `cancel` has fired. The service may
    // be silent for the client's time-out between two pieces. Errors as above, and mid-answer "Ollama API
    // error: ..." for an error the service streams.
    boost::asio::awaitable<Status> StreamWithImage(std::string prompt, std::string imageBase64,
                                                   PieceSink sink, Cancellation* cancel = nullptr) const;
    boost::asio::awaitable<Status> StreamTextOnly(std::string prompt, std::string extractedText,
                                                  PieceSink sink, Cancellation* cancel = nullptr) const;

    // Asks the service to load `model` and keep it loaded for an hour. Any reply status is success.
    boost::asio::awaitable<Status> KeepModelAlive(std::string model) const;
};

// The model service as this process knows it: where it listens, and its launches by this
// process. One per process, built at start-up; the clients of each request are made from it.
// Only touched from the one I/O thread: no lock.
struct OllamaService {
    std::string BaseURL = "http://127.0.0.1:11434";
    RecentLaunch launches;

    // A client for one request, naming `model` in its generation requests.
    OllamaClient NewOllamaClient(std::string model);
};

}  // namespace llm
