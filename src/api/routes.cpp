#include <functional>

#include "api/handlers.hpp"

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
        {"/api/preload-model", true, bound(&handlePreloadModel)},
        {"/api/health", false, bound(&handleHealth)},
        {"/api/capabilities", false, bound(&handleCapabilities)},
        {"/", false, bound(&corsMiddleware)},
    };
}

}  // namespace api
