#include "llm/ollama.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <list>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "llm/ollama_records.hpp"
#include "net.hpp"
#include "platform/file_system.hpp"
#include "platform/log.hpp"
#include "platform/log_file.hpp"
#include "platform/process.hpp"
#include "task.hpp"
#include "utf8.hpp"

namespace llm {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view download_page = "https://ollama.com/download";

enum class Kind { image, text_only };

const Error client_gone{"the client has gone"};

}  // namespace

// The wait after one launch: one task probes the service until it answers, the launched program
// ends, or the start time-out passes; queries that find the service down meanwhile wait for its
// end, each with its own cancellation.
struct ServiceStart {
    explicit ServiceStart(const asio::any_io_executor& executor) : pause(executor) {}
    bool over = false;
    bool answered = false;                     // once over: the service answered
    bool stopped = false;                      // once over: the service's stop ended the wait
    std::string log_path;                      // where the program's output goes; empty: nowhere
    Cancellation program_ended;                // fires when the launched program ends
    asio::steady_timer pause;                  // between two probes
    std::list<asio::steady_timer*> waiters{};  // each query's wake-up, cancelled at the end
};

namespace {

using Clock = std::chrono::steady_clock;

// The time between two probes of a starting service, and the most one probe may take.
constexpr auto probe_interval = 200ms;
constexpr auto probe_timeout = 1000ms;

// The task of the wait after a launch.
asio::awaitable<void> watch_start(OllamaService& service, std::shared_ptr<ServiceStart> start) {
    const auto deadline = Clock::now() + service.start_timeout;
    OllamaClient probe = service.NewOllamaClient("");
    probe.service = nullptr;  // its answer is judged here
    auto stop_pause = start->program_ended.on_cancel([&start] { start->pause.cancel(); });
    // The service's stop ends the wait as the end of the launched program does.
    auto stop_wait = service.tasks.closing().on_cancel([&start] { start->program_ended.cancel(); });
    bool answered = false;
    while (!start->program_ended.cancelled()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        probe.httpClient.timeout = std::min<std::chrono::milliseconds>(probe_timeout, left);
        if (co_await probe.IsOllamaRunning(&start->program_ended)) {
            answered = true;
            break;
        }
        start->pause.expires_at(std::min<Clock::time_point>(Clock::now() + probe_interval, deadline));
        if (!start->program_ended.cancelled()) co_await start->pause.async_wait(use_tuple);
    }
    stop_pause.reset();
    stop_wait.reset();
    start->over = true;
    start->answered = answered;
    start->stopped = service.tasks.closing().cancelled();
    if (answered)
        service.launches.answered();
    else
        service.launches.unanswered();
    if (service.starting == start) service.starting.reset();
    for (asio::steady_timer* waiter : start->waiters) waiter->cancel();
}

// Waits for the end of the wait after the last launch, if one lasts, or until `cancel` fires; gives
// that wait (none when there was none).
asio::awaitable<std::shared_ptr<ServiceStart>> await_start(OllamaService& service, Cancellation* cancel) {
    std::shared_ptr<ServiceStart> start = service.starting;
    if (!start || is_cancelled(cancel)) co_return start;
    asio::steady_timer wake(co_await asio::this_coro::executor, Clock::time_point::max());
    const auto entry = start->waiters.insert(start->waiters.end(), &wake);
    struct Leave {
        ServiceStart& start;
        std::list<asio::steady_timer*>::iterator entry;
        ~Leave() { start.waiters.erase(entry); }
    } leave{*start, entry};
    auto gone = when_cancelled(cancel, [&wake] { wake.cancel(); });
    while (!start->over && !is_cancelled(cancel)) co_await wake.async_wait(use_tuple);
    co_return start;
}

// A span of time as the error of a start that never answered gives it: "30 s", "0.5 s".
std::string seconds_text(std::chrono::milliseconds span) {
    std::string text = std::to_string(span.count() / 1000);
    if (const auto rest = span.count() % 1000; rest != 0) {
        std::string fraction = std::to_string(1000 + rest).substr(1);  // three digits
        fraction.erase(fraction.find_last_not_of('0') + 1);
        text += "." + fraction;
    }
    return text + " s";
}

// The error of a query whose wait after a launch ended without an answer.
Error unanswered_start(const OllamaService& service, const ServiceStart& start) {
    std::string text =
        "ollama serve was started but did not answer within " + seconds_text(service.start_timeout);
    if (!start.log_path.empty()) text += " (see " + start.log_path + ")";
    return Error{std::move(text)};
}

// Probes the service; when it is down, launches it (StartOllama) and waits until it answers, the
// launched program ends, the start time-out passes, or the client leaves. Queries that find it
// down while a launch is waited for wait for that launch. When that wait ends without an answer
// (and not by the service's stop), the service is probed once more, as another program may have
// brought it up meanwhile (the launched one then ends, finding its port taken): still down, the
// query fails with the start's error.
asio::awaitable<Status> start_if_down(const OllamaClient& client, Cancellation* cancel) {
    if (!co_await client.IsOllamaRunning(cancel)) {
        if (is_cancelled(cancel)) co_return client_gone;
        if (client.service == nullptr || !client.service->starting) {
            if (Status started = co_await client.StartOllama(); !started.ok())
                co_return prefixed("failed to start Ollama: ", started.error());
        }
        if (client.service != nullptr) {
            const auto start = co_await await_start(*client.service, cancel);
            if (is_cancelled(cancel)) co_return client_gone;
            if (start && start->over && !start->answered && !start->stopped &&
                !co_await client.IsOllamaRunning(cancel)) {
                if (is_cancelled(cancel)) co_return client_gone;
                co_return unanswered_start(*client.service, *start);
            }
        }
    }
    if (is_cancelled(cancel)) co_return client_gone;
    co_return Status{};
}

// Text of the model service quoted in an error: its first KiB, not cut inside a character, then
// "..." when it was cut.
std::string quoted(std::string_view text) {
    constexpr std::size_t limit = 1024;
    std::string out(utf8::prefix(text, limit));
    if (out.size() < text.size()) out += "...";
    return out;
}

// Where each request is posted.
std::string_view path_of(const OllamaRequest&) {
    return "/api/generate";
}
std::string_view path_of(const OllamaChatRequest&) {
    return "/api/chat";
}

// Probes and launches the service when needed, posts one generation (or conversation) request and
// reads its answer.
template <class Request>
asio::awaitable<Result<Answer>> generate(const OllamaClient& client, Request request, Cancellation* cancel) {
    if (Status up = co_await start_if_down(client, cancel); !up.ok()) co_return up.error();
    // The images, if any, are sent from `request` itself, which outlives the exchange.
    HttpExchange exchange(client.httpClient, "POST", client.BaseURL + std::string(path_of(request)),
                          to_json_pieces(request), cancel);
    if (Status sent = co_await exchange.start(); !sent.ok())
        co_return prefixed("failed to send request to Ollama: ", sent.error());

    // The reply is read within the memory budget: its declared length before it is read, what came
    // of an undeclared one after. It is held until its answer is taken from it.
    MemoryBudget::Reservation held;
    if (client.service) held = client.service->memory.reserve();
    if (!held.resize(exchange.declared_length().value_or(0)))
        co_return Error{"failed to read response: Server busy"};
    BodyRead read = co_await exchange.read_body();
    if (!read.status.ok()) co_return prefixed("failed to read response: ", read.status.error());
    if (!held.resize(std::max<std::uint64_t>(held.bytes(), read.body.size())))
        co_return Error{"failed to read response: Server busy"};
    if (exchange.status() != 200)
        co_return Error{"Ollama API error (status " + std::to_string(exchange.status()) +
                        "): " + quoted(read.body)};

    OllamaResponse response;
    if (Status decoded = decode(read.body, response); !decoded.ok())
        co_return Error{"failed to unmarshal response: " + decoded.error().message +
                        " (body: " + quoted(read.body) + ")"};
    co_return Answer{std::move(response.Response), std::move(response.Details)};
}

// The longest line of a streamed answer kept while it is incomplete.
constexpr std::size_t longest_line = 1u << 20;

// Reads one line of a streamed answer: its piece (if any) goes to `pieces`, how it ended to
// `details`; false when the answer ends with it.
Result<bool> take_line(std::string_view line, std::vector<std::string>& pieces, StopDetails& details) {
    OllamaStreamPiece piece;
    if (Status decoded = decode(line, piece); !decoded.ok())
        return Error{"failed to unmarshal response: " + decoded.error().message + " (body: " + quoted(line) +
                     ")"};
    if (!piece.Error.empty()) return Error{"Ollama API error: " + quoted(piece.Error)};
    if (!piece.Response.empty()) pieces.push_back(std::move(piece.Response));
    if (piece.Done) details = std::move(piece.Details);
    return !piece.Done;
}

// As generate(), but the service streams its answer, and each piece goes to `sink` as it comes.
// The service is given at most `silence` between pieces; the exchange ends at once when `cancel`
// fires or the sink takes no more.
template <class Request>
asio::awaitable<Result<StopDetails>> generate_stream(const OllamaClient& client, Request request,
                                                     const PieceSink& sink, Cancellation* cancel) {
    if (Status up = co_await start_if_down(client, cancel); !up.ok()) co_return up.error();
    request.Stream = true;
    HttpExchange exchange(client.httpClient, "POST", client.BaseURL + std::string(path_of(request)),
                          to_json_pieces(request), cancel);

    if (Status sent = co_await exchange.start(); !sent.ok())
        co_return prefixed("failed to send request to Ollama: ", sent.error());
    if (exchange.status() != 200) {
        BodyRead read = co_await exchange.read_body();
        if (!read.status.ok()) co_return prefixed("failed to read response: ", read.status.error());
        co_return Error{"Ollama API error (status " + std::to_string(exchange.status()) +
                        "): " + quoted(read.body)};
    }
    // What has come is handed on whole, in one call of the sink, before more is read: a client
    // that reads slowly slows the reads from the service, and memory stays bounded.
    std::string pending;
    std::vector<std::string> pieces;
    StopDetails details;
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
            Result<bool> next = take_line(line, pieces, details);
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
            co_return Error{"failed to read response: a line of more than " +
                            std::to_string(longest_line >> 20) + " MiB"};
        }
        if (at_end) break;
    }
    co_return details;
}

// The options every answer is asked with, the client's laid over them.
GenerationOptions fixed_options(const OllamaClient& client, double temperature) {
    GenerationOptions options{{"num_ctx", std::int64_t{4096}},
                              {"num_predict", std::int64_t{2048}},
                              {"temperature", temperature},
                              {"top_p", 0.9}};
    for (const auto& [name, value] : client.Options) options.insert_or_assign(name, value);
    return options;
}

OllamaRequest generation_request(const OllamaClient& client, std::string prompt, double temperature) {
    OllamaRequest request;
    request.Model = client.Model;
    request.Prompt = std::move(prompt);
    request.System = client.System;
    request.Stream = false;
    request.Options = fixed_options(client, temperature);
    request.Format = client.Format;
    request.KeepAlive = client.KeepAlive;
    return request;
}

// The generation request about images, and about a text the prompt is asked of.
OllamaRequest image_request(const OllamaClient& client, std::string prompt, std::vector<std::string> images) {
    OllamaRequest request = generation_request(client, std::move(prompt), 0.7);
    request.Images = std::move(images);
    return request;
}

// A conversation's request, with the options of a prompt about images when any message has one
// and of a prompt about text otherwise.
OllamaChatRequest chat_request(const OllamaClient& client, std::vector<ChatMessage> messages) {
    OllamaChatRequest request;
    request.Model = client.Model;
    if (!client.System.empty()) request.Messages.push_back(ChatMessage{"system", client.System});
    const bool images =
        std::any_of(messages.begin(), messages.end(), [](const ChatMessage& m) { return !m.Images.empty(); });
    if (request.Messages.empty())
        request.Messages = std::move(messages);
    else
        std::move(messages.begin(), messages.end(), std::back_inserter(request.Messages));
    request.Options = fixed_options(client, images ? 0.7 : 0.3);
    request.Format = client.Format;
    request.KeepAlive = client.KeepAlive;
    return request;
}

OllamaRequest text_request(const OllamaClient& client, std::string prompt, std::string_view extractedText) {
    prompt.append("\n\nText to analyze:\n").append(extractedText);
    return generation_request(client, std::move(prompt), 0.3);
}

}  // namespace

OllamaService::OllamaService(TaskScope& tasks_, MemoryBudget& memory_, ResolvedOllamaAddress where_,
                             milliseconds timeout_, milliseconds start_timeout_)
    : BaseURL(where_.address.BaseURL()),
      where(std::move(where_)),
      timeout(timeout_),
      start_timeout(start_timeout_),
      memory(memory_),
      tasks(tasks_) {}

OllamaClient OllamaService::NewOllamaClient(std::string model) {
    return OllamaClient{BaseURL, std::move(model), ExchangeSettings{timeout, where.ip}, this};
}

asio::awaitable<bool> OllamaClient::IsOllamaRunning(Cancellation* cancel) const {
    HttpExchange exchange(httpClient, "GET", BaseURL + "/api/tags", std::string(), cancel);
    if (Status sent = co_await exchange.start(); !sent.ok()) co_return false;
    const bool running = exchange.status() == 200;
    if (running && service != nullptr) service->launches.answered();
    co_return running;
}

asio::awaitable<Result<std::optional<std::vector<std::string>>>> OllamaClient::GetAvailableModels(
    Cancellation* cancel) const {
    HttpExchange exchange(httpClient, "GET", BaseURL + "/api/tags", std::string(), cancel);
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

namespace {

// One listing of the model service (GET `path`): its decoded body, or why there is none. Nothing
// when it did not answer with status 200.
asio::awaitable<std::optional<Result<OllamaModelList>>> model_list(const OllamaClient& client,
                                                                   std::string_view path,
                                                                   Cancellation* cancel) {
    HttpExchange exchange(client.httpClient, "GET", client.BaseURL + std::string(path), std::string(),
                          cancel);
    if (Status sent = co_await exchange.start(); !sent.ok() || exchange.status() != 200)
        co_return std::nullopt;
    BodyRead read = co_await exchange.read_body();
    OllamaModelList list;
    if (Status decoded = decode(read.body, list); !decoded.ok()) {
        const Error& why = read.status.ok() ? decoded.error() : read.status.error();
        co_return Result<OllamaModelList>(prefixed("failed to decode response: ", why));
    }
    co_return Result<OllamaModelList>(std::move(list));
}

}  // namespace

asio::awaitable<Result<std::vector<ListedModel>>> OllamaClient::ListModels(Cancellation* cancel) const {
    auto installed = co_await model_list(*this, "/api/tags", cancel);
    if (!installed) co_return Error{"Ollama is not running"};
    if (!installed->ok()) co_return installed->error();
    if (service != nullptr) service->launches.answered();
    auto loaded = co_await model_list(*this, "/api/ps", cancel);
    if (!loaded) co_return Error{"failed to list the loaded models: no reply with status 200"};
    if (!loaded->ok()) co_return prefixed("failed to list the loaded models: ", loaded->error());
    std::vector<ListedModel> out;
    out.reserve(installed->value().Models.size());
    for (OllamaModel& model : installed->value().Models) {
        const auto& now = loaded->value().Models;
        const bool in_memory =
            std::any_of(now.begin(), now.end(), [&](const OllamaModel& m) { return m.Name == model.Name; });
        out.push_back(ListedModel{std::move(model), in_memory});
    }
    co_return out;
}

namespace {

// The log of the programs the service launches, beside its own log; there, as the log of a
// program writing without end can only be bounded when it is opened, a file past the bound of the
// service's own log is set aside. None while the service logs to standard error (the program's
// output is then dropped), or when the file cannot be used (why is logged); `path` is then left
// empty.
std::shared_ptr<platform::LogFile> open_launch_log(std::string& path) {
    constexpr std::string_view name = "ollama-serve.log";
    const std::optional<std::string> folder = platform::log_folder();
    if (!folder) return nullptr;
    Result<platform::LogFile> file =
        platform::open_log_for_append(*folder, std::string(name), platform::log_size_bound);
    const std::string where = platform::join_path(*folder, std::string(name));
    if (!file.ok()) {
        platform::log_line("not logging the output of ollama serve to " + where + ": " +
                           file.error().message);
        return nullptr;
    }
    path = where;
    return std::make_shared<platform::LogFile>(std::move(file.value()));
}

}  // namespace

asio::awaitable<Status> OllamaClient::StartOllama() const {
    const auto executor = co_await asio::this_coro::executor;
    std::vector<std::string> args{"serve"};
    if (service == nullptr) co_return Error{"no service record to launch it with"};
    // Nothing below suspends: queries that find the service down together launch it once.
    OllamaService& s = *service;
    const auto now = Clock::now();
    if (!s.where.on_this_machine || s.starting || !s.launches.due(now)) co_return Status{};
    const std::string path = findOllamaPath();
    if (path.empty()) co_return Error{"ollama not found - install from " + std::string(download_page)};

    // The launched service reads where to listen from OLLAMA_HOST: it must listen where this
    // process looks for it, also when the address came from --ollama-url (or an OLLAMA_HOST that
    // could not be used).
    const std::vector<std::string> launch_env{"OLLAMA_HOST=" + s.where.address.listen_value()};
    auto start = std::make_shared<ServiceStart>(executor);
    std::shared_ptr<platform::LogFile> log = open_launch_log(start->log_path);
    if (log) log->append(platform::format_log_line("starting " + path + " serve"));
    const auto ended = [start, log](const std::string& how) {
        const std::string line = "ollama serve " + how;
        if (log)
            log->append(platform::format_log_line(line));
        else
            platform::log_line(line);
        start->program_ended.cancel();
    };
    Status started = platform::start_detached(executor, s.tasks, path, args, ended, launch_env, log.get());
    if (!started.ok()) {
        if (log) log->append(platform::format_log_line("it did not start: " + started.error().message));
        co_return started;
    }
    s.launches.launched(now);
    s.starting = start;
    s.tasks.spawn(executor, watch_start(s, std::move(start)), "ollama: start wait failed");
    co_return Status{};
}

asio::awaitable<Result<Answer>> OllamaClient::ProcessWithImage(std::string prompt,
                                                               std::vector<std::string> images,
                                                               Cancellation* cancel) const {
    co_return co_await generate(*this, image_request(*this, std::move(prompt), std::move(images)), cancel);
}

asio::awaitable<Result<Answer>> OllamaClient::ProcessTextOnly(std::string prompt, std::string extractedText,
                                                              Cancellation* cancel) const {
    co_return co_await generate(*this, text_request(*this, std::move(prompt), extractedText), cancel);
}

asio::awaitable<Result<Answer>> OllamaClient::Chat(std::vector<ChatMessage> messages,
                                                   Cancellation* cancel) const {
    co_return co_await generate(*this, chat_request(*this, std::move(messages)), cancel);
}

asio::awaitable<Status> OllamaClient::KeepModelAlive(std::string model, Cancellation* cancel) const {
    OllamaRequest request;
    request.Model = std::move(model);
    request.Prompt = "Hi";
    request.Stream = false;
    request.KeepAlive = "\"1h\"";
    ExchangeSettings keep_alive_client{300s, httpClient.address};
    HttpExchange exchange(keep_alive_client, "POST", BaseURL + "/api/generate", to_json(request), cancel);
    if (Status sent = co_await exchange.start(); !sent.ok())
        co_return prefixed("failed to send keep-alive request: ", sent.error());
    co_return Status{};
}

asio::awaitable<Result<StopDetails>> OllamaClient::StreamWithImage(std::string prompt,
                                                                   std::vector<std::string> images,
                                                                   PieceSink sink,
                                                                   Cancellation* cancel) const {
    co_return co_await generate_stream(*this, image_request(*this, std::move(prompt), std::move(images)),
                                       sink, cancel);
}

asio::awaitable<Result<StopDetails>> OllamaClient::StreamTextOnly(std::string prompt,
                                                                  std::string extractedText, PieceSink sink,
                                                                  Cancellation* cancel) const {
    co_return co_await generate_stream(*this, text_request(*this, std::move(prompt), extractedText), sink,
                                       cancel);
}

asio::awaitable<Result<StopDetails>> OllamaClient::StreamChat(std::vector<ChatMessage> messages,
                                                              PieceSink sink, Cancellation* cancel) const {
    co_return co_await generate_stream(*this, chat_request(*this, std::move(messages)), sink, cancel);
}

}  // namespace llm
