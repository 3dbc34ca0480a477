#include "llm/ollama.hpp"

#include <chrono>
#include <cstdint>

#include <boost/asio/this_coro.hpp>

#include "llm/ollama_records.hpp"
#include "net.hpp"
#include "platform/process.hpp"

namespace llm {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view download_page = "https://ollama.com/download";

enum class Kind { image, text_only };

const Error client_gone{"the client has gone"};

// Probes the service, and launches it when the probe fails.
asio::awaitable<Status> start_if_down(const OllamaClient& client, Cancellation* cancel) {
    if (!co_await client.IsOllamaRunning(cancel)) {
        if (is_cancelled(cancel)) co_return client_gone;
        if (Status started = co_await client.StartOllama(); !started.ok())
            co_return prefixed("failed to start Ollama: ", started.error());
    }
    if (is_cancelled(cancel)) co_return client_gone;
    co_return Status{};
}

// Probes and launches the service when needed, posts one generation request and reads its answer.
asio::awaitable<Result<std::string>> generate(const OllamaClient& client, OllamaRequest request,
                                              Cancellation* cancel) {
    if (Status up = co_await start_if_down(client, cancel); !up.ok()) co_return up.error();
    // The image, if any, is sent from `request` itself, which outlives the exchange.
    JsonPieces text = to_json_pieces(request);
    HttpExchange exchange(client.httpClient, "POST", client.BaseURL + "/api/generate",
                          HttpBody{std::move(text.head), text.image, std::move(text.tail)}, cancel);
    if (Status sent = co_await exchange.start(); !sent.ok())
        co_return prefixed("failed to send request to Ollama: ", sent.error());

    BodyRead read = co_await exchange.read_body();
    if (!read.status.ok()) co_return prefixed("failed to read response: ", read.status.error());
    if (exchange.status() != 200)
        co_return Error{"Ollama API error (status " + std::to_string(exchange.status()) + "): " + read.body};

    OllamaResponse response;
    if (Status decoded = decode(read.body, response); !decoded.ok())
        co_return Error{"failed to unmarshal response: " + decoded.error().message + " (body: " + read.body +
                        ")"};
    co_return std::move(response.Response);
}

// The longest line of a streamed answer kept while it is incomplete.
constexpr std::size_t longest_line = 1u << 20;

// Reads one line of a streamed answer: its piece (if any) goes to `pieces`; false when the answer
// ends with it.
Result<bool> take_line(std::string_view line, std::vector<std::string>& pieces) {
    OllamaStreamPiece piece;
    if (Status decoded = decode(line, piece); !decoded.ok())
        return Error{"failed to unmarshal response: " + decoded.error().message +
                     " (body: " + std::string(line) + ")"};
    if (!piece.Error.empty()) return Error{"Ollama API error: " + piece.Error};
    if (!piece.Response.empty()) pieces.push_back(std::move(piece.Response));
    return !piece.Done;
}

// As generate(), but the service streams its answer, and each piece goes to `sink` as it comes.
// The service is given at most `silence` between pieces; the exchange ends at once when `cancel`
// fires or the sink takes no more.
asio::awaitable<Status> generate_stream(const OllamaClient& client, OllamaRequest request,
                                        const PieceSink& sink, Cancellation* cancel) {
    if (Status up = co_await start_if_down(client, cancel); !up.ok()) co_return up.error();
    request.Stream = true;
    JsonPieces text = to_json_pieces(request);
    HttpExchange exchange(client.httpClient, "POST", client.BaseURL + "/api/generate",
                          HttpBody{std::move(text.head), text.image, std::move(text.tail)}, cancel);

    if (Status sent = co_await exchange.start(); !sent.ok())
        co_return prefixed("failed to send request to Ollama: ", sent.error());
    if (exchange.status() != 200) {
        BodyRead read = co_await exchange.read_body();
        if (!read.status.ok()) co_return prefixed("failed to read response: ", read.status.error());
        co_return Error{"Ollama API error (status " + std::to_string(exchange.status()) + "): " + read.body};
    }
    // What has come is handed on whole, in one call of the sink, before more is read: a client
    // that reads slowly slows the reads from the service, and memory stays bounded.
    std::string pending;
    std::vector<std::string> pieces;
    auto hand_on = [&]() -> asio::awaitable<bool> {
        if (pieces.empty()) co_return true;
        const bool taken = co_await sink(std::move(pieces));
        pieces.clear();
        co_return taken;
    };
    for (bool more = true; more;) {
        auto got = co_await exchange.read_some(client.httpClient.timeout);
        if (!got.ok()) {
            co_await hand_on();
            co_return prefixed("failed to read response: ", got.error());
        }
        pending.append(got.value());
        const bool at_end = exchange.done();
        std::size_t start = 0;
        for (std::size_t end; more && start < pending.size(); start = end + 1) {
            end = pending.find('\n', start);
            if (end == std::string::npos) {
                if (!at_end) break;
                end = pending.size();  // the last line may lack its line feed
            }
            const std::string_view line = std::string_view(pending).substr(start, end - start);
            if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
            Result<bool> next = take_line(line, pieces);
            if (!next.ok()) {
                exchange.abort();
                co_await hand_on();
                co_return next.error();
            }
            more = next.value();
        }
        pending.erase(0, std::min(start, pending.size()));
        if (!co_await hand_on()) {
            exchange.abort();
            co_return Error{"the client has gone"};
        }
        if (pending.size() > longest_line) {
            exchange.abort();
            co_return Error{"failed to read response: a line of more than 1 MiB"};
        }
        if (at_end) break;
    }
    co_return Status{};
}

OllamaRequest generation_request(const OllamaClient& client, std::string prompt, double temperature) {
    OllamaRequest request;
    request.Model = client.Model;
    request.Prompt = std::move(prompt);
    request.Stream = false;
    request.Options = {{"num_ctx", std::int64_t{4096}},
                       {"num_predict", std::int64_t{2048}},
                       {"temperature", temperature},
                       {"top_p", 0.9}};
    return request;
}

// The generation request about one image, and about a text the prompt is asked of.
OllamaRequest image_request(const OllamaClient& client, std::string prompt, std::string imageBase64) {
    OllamaRequest request = generation_request(client, std::move(prompt), 0.7);
    request.Images.push_back(std::move(imageBase64));
    return request;
}

OllamaRequest text_request(const OllamaClient& client, std::string prompt, std::string_view extractedText) {
    prompt.append("\n\nText to analyze:\n").append(extractedText);
    return generation_request(client, std::move(prompt), 0.3);
}

}  // namespace

OllamaClient OllamaService::NewOllamaClient(std::string model) {
    return OllamaClient{BaseURL, std::move(model), HttpClient{120s}, this};
}

asio::awaitable<bool> OllamaClient::IsOllamaRunning(Cancellation* cancel) const {
    HttpExchange exchange(httpClient, "GET", BaseURL + "/api/tags", std::string(), cancel);
    if (Status sent = co_await exchange.start(); !sent.ok()) co_return false;
    co_return exchange.status() == 200;
}

asio::awaitable<Result<std::optional<std::vector<std::string>>>> OllamaClient::GetAvailableModels() const {
    HttpExchange exchange(httpClient, "GET", BaseURL + "/api/tags");
    if (Status sent = co_await exchange.start(); !sent.ok())
        co_return prefixed("failed to connect to Ollama: ", sent.error());

    // Only the first JSON value counts, so a body cut short after it still reads.
    BodyRead read = co_await exchange.read_body();
    OllamaTagsResponse tags;
    if (Status decoded = decode(read.body, tags); !decoded.ok()) {
        const Error& why = read.status.ok() ? decoded.error() : read.status.error();
        co_return prefixed("failed to decode response: ", why);
    }
    if (tags.Models.empty()) co_return std::optional<std::vector<std::string>>{};
    std::vector<std::string> names;
    names.reserve(tags.Models.size());
    for (auto& entry : tags.Models) names.push_back(std::move(entry.Name));
    co_return std::optional<std::vector<std::string>>{std::move(names)};
}

asio::awaitable<Status> OllamaClient::StartOllama() const {
    const auto executor = co_await asio::this_coro::executor;
    // Nothing below suspends: queries that find the service down together launch it once.
    const auto now = RecentLaunch::Clock::now();
    if (service != nullptr && !service->launches.launch_due(now)) co_return Status{};
    const std::string path = findOllamaPath();
    if (path.empty()) co_return Error{"ollama not found - install from " + std::string(download_page)};
    std::vector<std::string> args{"serve"};
    if (service == nullptr) co_return platform::start_detached(executor, path, args);
    RecentLaunch& launches = service->launches;
    const std::uint64_t launch = launches.launched(now);
    Status started =
        platform::start_detached(executor, path, args, [&launches, launch] { launches.ended(launch); });
    if (!started.ok()) launches.ended(launch);
    co_return started;
}

asio::awaitable<Result<std::string>> OllamaClient::ProcessWithImage(std::string prompt,
                                                                    std::string imageBase64,
                                                                    Cancellation* cancel) const {
    co_return co_await generate(*this, image_request(*this, std::move(prompt), std::move(imageBase64)),
                                cancel);
}

asio::awaitable<Result<std::string>> OllamaClient::ProcessTextOnly(std::string prompt,
                                                                   std::string extractedText,
                                                                   Cancellation* cancel) const {
    co_return co_await generate(*this, text_request(*this, std::move(prompt), extractedText), cancel);
}

asio::awaitable<Status> OllamaClient::KeepModelAlive(std::string model) const {
    OllamaRequest request;
    request.Model = std::move(model);
    request.Prompt = "Hi";
    request.Stream = false;
    request.KeepAlive = "1h";
    HttpClient keep_alive_client{300s};
    HttpExchange exchange(keep_alive_client, "POST", BaseURL + "/api/generate", to_json(request));
    if (Status sent = co_await exchange.start(); !sent.ok())
        co_return prefixed("failed to send keep-alive request: ", sent.error());
    co_return Status{};
}

asio::awaitable<Status> OllamaClient::StreamWithImage(std::string prompt, std::string imageBase64,
                                                      PieceSink sink, Cancellation* cancel) const {
    co_return co_await generate_stream(*this, image_request(*this, std::move(prompt), std::move(imageBase64)),
                                       sink, cancel);
}

asio::awaitable<Status> OllamaClient::StreamTextOnly(std::string prompt, std::string extractedText,
                                                     PieceSink sink, Cancellation* cancel) const {
    co_return co_await generate_stream(*this, text_request(*this, std::move(prompt), extractedText), sink,
                                       cancel);
}

}  // namespace llm
