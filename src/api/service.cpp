#include "api/service.hpp"

#include <thread>

#include "platform/log.hpp"
#include "platform/network.hpp"

namespace api {

namespace {

// The settings with every "as many as cores" made a number.
Settings resolved(Settings settings) {
    if (settings.ocr.jobs == 0) settings.ocr.jobs = std::max(1u, std::thread::hardware_concurrency());
    return settings;
}

}  // namespace

Service::Service(Settings s, llm::ResolvedOllamaAddress ollama_address)
    : settings(resolved(std::move(s))),
      tasks([](const std::string& line) { platform::log_line(line); }),
      access{platform::host_name(), settings.server.allowed_hosts, settings.server.allowed_origins},
      memory(settings.server.max_memory),
      ocr(settings.ocr, memory, tasks),
      ollama(tasks, memory, std::move(ollama_address), settings.model.timeout, settings.model.start_timeout),
      preloads(settings.preload) {}

}  // namespace api
