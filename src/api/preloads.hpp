#pragma once
// Preload requests to the model service: at most a few at once, a bounded line of those that
// wait, and one at a time per model. Only touched from the one I/O thread: no lock.

#include <functional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cancellation.hpp"
#include "settings.hpp"
#include "slots.hpp"

namespace llm {
struct OllamaService;
}

namespace api {

struct Preloads {
    explicit Preloads(const PreloadSettings& settings) : slots(settings.jobs, settings.queue) {}

    Slots slots;
    std::set<std::string, std::less<>> models;  // with a preload running or waiting
};

// Sends one preload request for `model`, unless one for the same model is running or waiting
// already (then nothing is sent or logged). One log line for each request sent, or for one that
// finds the line of those waiting full. Ends at once, saying nothing, when `stopping` fires.
boost::asio::awaitable<void> preload_task(Preloads& preloads, llm::OllamaService& ollama, std::string model,
                                          Cancellation& stopping);

}  // namespace api
