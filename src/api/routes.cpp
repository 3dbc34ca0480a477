#include <functional>

#include "api/dispatch.hpp"
#include "api/handlers.hpp"
#include "api/service.hpp"

namespace api {

RouteTable routes(Service& service) {
    auto bound = [&service](auto handler) -> Handler { return std::bind_front(handler, std::ref(service)); };
    return {
        // pattern, reads the body, handler
        {"/api/capture-area", false, bound(&handleCaptureArea)},
        {"/api/capture-and-ocr", false, bound(&handleCaptureAndOCR)},
        {"/api/extract-text", true, bound(&handleExtractText)},
        {"/api/query-llm", true, bound(&handleQueryLLM)},
        {"/api/ollama-status", false, bound(&handleOllamaStatus)},
        {"/api/models", false, bound(&handleModels)},
        {"/api/preload-model", true, bound(&handlePreloadModel)},
        {"/api/health", false, bound(&handleHealth)},
        {"/api/capabilities", false, bound(&handleCapabilities)},
        {"/", false, bound(&corsMiddleware)},
    };
}

Router::Router(Service& service)
    : routes(api::routes(service)),
      access(service.access),
      max_body(service.settings.server.max_body),
      check_users(!service.settings.server.allow_other_users),
      refused_origins(service.refused_origins),
      refused_users(service.refused_users),
      memory(service.memory),
      stopping(service.tasks.closing()),
      log_requests(service.settings.server.log_requests) {}

}  // namespace api
