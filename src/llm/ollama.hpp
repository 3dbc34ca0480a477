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

namespace llm {

// Takes the pieces of a streamed answer that have come, in order; false when it will take no more
// (its client has gone).
using PieceSink = std::function<boost::asio::awaitable<bool>(std::vector<std::string> pieces)>;

struct OllamaClient {
    std::string BaseURL;    // "http://127.0.0.1:11434", no trailing slash
    std::string Model;      // the model generation requests name; may be empty
    HttpClient httpClient;  // 120-second overall time-out per exchange

    // True when GET /api/tags answers with status 200; false on any failure.
    boost::asio::awaitable<bool> IsOllamaRunning() const;

    // The installed model names in listing order; no list when the service lists none.
    boost::asio::awaitable<Result<std::optional<std::vector<std::string>>>> GetAvailableModels() const;

    // Locates the executable and starts "ollama serve" on its own; does not wait for it to answer.
    // Does nothing (and succeeds) while a service this process started in the last 10 seconds is
    // still running: queries that find the service down together start it once.
    boost::asio::awaitable<Status> StartOllama() const;

    // The model's answer to `prompt` about one base64 image (passed on unchanged).
    boost::asio::awaitable<Result<std::string>> ProcessWithImage(std::string prompt,
                                                                 std::string imageBase64) const;

    // The model's answer to `prompt` with `extractedText` folded in.
    boost::asio::awaitable<Result<std::string>> ProcessTextOnly(std::string prompt,
                                                                std::string extractedText) const;

    // The same answers, streamed: each piece of the answer goes to `sink` as the service sends it.
    // The exchange with the service ends at once (and the service stops generating) when `cancel`
    // fires or `sink` takes no more. The service may be silent for the client's time-out between
    // two pieces. Errors as above, and mid-answer "Ollama API error: ..." for an error the
    // service streams.
    boost::asio::awaitable<Status> StreamWithImage(std::string prompt, std::string imageBase64,
                                                   PieceSink sink, Cancellation* cancel = nullptr) const;
    boost::asio::awaitable<Status> StreamTextOnly(std::string prompt, std::string extractedText,
                                                  PieceSink sink, Cancellation* cancel = nullptr) const;

    // Asks the service to load `model` and keep it loaded for an hour. Any reply status is success.
    boost::asio::awaitable<Status> KeepModelAlive(std::string model) const;
};

OllamaClient NewOllamaClient(std::string model);

// The Ollama executable: along PATH, else the first fixed installation folder that holds one;
// empty text when none is found.
std::string findOllamaPath();

}  // namespace llm
