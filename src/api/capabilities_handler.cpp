// The capabilities endpoint: what this service can do on this machine now, and its limits.

#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "api/handlers.hpp"
#include "api/records.hpp"
#include "api/service.hpp"
#include "llm/ollama.hpp"
#include "net.hpp"
#include "ocr/tesseract_location.hpp"

namespace api {

namespace {

asio::awaitable<TesseractCapabilities> tesseract_capabilities(ocr::TesseractInfoCache& cache) {
    TesseractCapabilities tesseract;
    tesseract.Path = ocr::findTesseractPath();
    tesseract.Found = !tesseract.Path.empty();
    if (tesseract.Found) {
        Result<ocr::TesseractInfo> info = co_await cache.get(tesseract.Path);
        if (info.ok()) {
            tesseract.Version = std::move(info.value().Version);
            tesseract.Languages = std::move(info.value().Languages);
        }
    }
    co_return tesseract;
}

// The probe of /api/ollama-status: it never starts the service.
asio::awaitable<bool> model_service_running(llm::OllamaService& ollama) {
    const llm::OllamaClient client = ollama.NewOllamaClient("llava:latest");
    co_return co_await client.IsOllamaRunning();
}

}  // namespace

asio::awaitable<Reply> handleCapabilities(Service& service, Request&, ClientLink&) {
    using namespace asio::experimental::awaitable_operators;
    CapabilitiesResponse response;
    // Side by side: the reply takes as long as the slower of the two.
    std::tie(response.Tesseract, response.Ollama.Running) = co_await (
        tesseract_capabilities(service.ocr.tesseract_info) && model_service_running(service.ollama));
    response.Ollama.Path = llm::findOllamaPath();
    response.Ollama.Found = !response.Ollama.Path.empty();
    response.Ollama.Url = service.ollama.BaseURL;
    const OcrSettings& ocr = service.ocr.settings;
    response.Limits = {service.settings.server.max_body, ocr.jobs, ocr.queue,
                       static_cast<std::uint64_t>(ocr.timeout.count()), ocr.max_image_bytes};
    co_return json_reply(to_json(response));
}

}  // namespace api
