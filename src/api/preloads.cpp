#include "api/preloads.hpp"

#include <exception>

#include "client_text.hpp"
#include "llm/ollama.hpp"
#include "platform/log.hpp"

namespace api {

namespace {

// The outcomes of preloads: a kind of line of their own (a client chooses how many there are and
// the model names in them), whose burst lets a batch of preloads through whole.
constexpr LogKind preload_lines{"preload", 64};

}  // namespace

boost::asio::awaitable<void> preload_task(Preloads& preloads, llm::OllamaService& ollama, std::string model,
                                          Cancellation& stopping) {
    if (!preloads.models.insert(model).second) co_return;
    struct Forget {  // the model, once this preload has ended however it ends
        Preloads& preloads;
        const std::string& model;
        ~Forget() { preloads.models.erase(model); }
    } forget{preloads, model};

    const std::string shown = loggable(model);
    try {
        Slots::Lease slot = co_await preloads.slots.take(&stopping);
        if (stopping.cancelled()) co_return;
        if (!slot) {
            platform::log_line(preload_lines,
                               "Error preloading model " + shown + ": too many preloads waiting");
            co_return;
        }
        llm::OllamaClient client = ollama.NewOllamaClient(model);
        const Status kept = co_await client.KeepModelAlive(model, &stopping);
        if (stopping.cancelled()) co_return;
        if (!kept.ok())
            platform::log_line(preload_lines,
                               "Error preloading model " + shown + ": " + loggable(kept.error().message));
        else
            platform::log_line(preload_lines, "Successfully sent preload request for model " + shown);
    } catch (const std::exception& e) {
        platform::log_line(preload_lines, "Error preloading model " + shown + ": " + loggable(e.what()));
    }
}

}  // namespace api
