#pragma once
// The service: everything the handlers work with, in one record built once at start-up and
// passed down. The server runs one I/O thread, and the record is only touched from it: no lock.

#include "api/access.hpp"
#include "api/preloads.hpp"
#include "llm/ollama.hpp"
#include "memory_budget.hpp"
#include "ocr/ocr_runner.hpp"
#include "settings.hpp"
#include "task_scope.hpp"

namespace api {

struct Service {
    // `settings` as the command line left them; OCR jobs of 0 become the number of cores.
    // `ollama_address`: where the model service listens (start-up resolves it from the settings
    // and the environment).
    explicit Service(Settings settings, llm::ResolvedOllamaAddress ollama_address = {});
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    const Settings settings;
    // The work no request awaits; first in, last out: every task in it may use what follows.
    TaskScope tasks;
    AccessPolicy access;        // who may use the service
    OriginLog refused_origins;  // the web origins refused so far, for the log
    UserLog refused_users;      // the other users refused so far, for the log
    MemoryBudget memory;  // the large values held at once (bodies, images, replies), all requests together
    ocr::OcrRunner ocr;   // the OCR runs and their line
    llm::OllamaService ollama;  // the model service, and its launches by this process
    Preloads preloads;          // the preload requests under way and waiting
};

}  // namespace api
