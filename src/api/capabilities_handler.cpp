// The capabilities endpoint: what this service can do on this machine now, and its limits.

#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "api/records.hpp"
#include "api/server.hpp"
#include "llm/ollama.hpp"
#include "net.hpp"
#include "ocr/tesseract_info.hpp"
#include "ocr/text_extractor.hpp"

namespace api {

namespace {

asio::awaitable<TesseractCapabilities> tesseract_capabilities() {
    TesseractCapabilities tesseract;
    tesseract.Path = findTesseractPath();
    tesseract.Found = !tesseract.Path.empty();
    if (tesseract.Found) {
        Result<TesseractInfo> info = co_await tesseract_info(tesseract.Path);
        if (info.ok()) {
            tesseract.Version = std::move(info.value().Version);
            tesseract.Languages = std::move(info.value().Languages);
        }
    }
    co_return tesseract;
}

// The probe of /api/ollama-status: it never starts the service.
asio::awaitable<bool> model_service_running() {
    const llm::OllamaClient client = llm::NewOllamaClient("llava:latest");
    co_return co_await client.IsOllamaRunning();
}

}  // namespace

asio::awaitable<void> APIServer::handleCapabilities(ReplyWriter& w, const Request&) {
    setCORSHeaders(w);
    using namespace asio::experimental::awaitable_operators;
    CapabilitiesResponse response;
    // Side by side: the reply takes as long as the slower of the two.
    std::tie(response.Tesseract, response.Ollama.Running) =
        co_await (tesseract_capabilities() && model_service_running());
    response.Ollama.Path = llm::findOllamaPath();
    response.Ollama.Found = !response.Ollama.Path.empty();
    const ExtractionLimits& ocr = extraction_limits();
    response.Limits = {limits.max_body, ocr.jobs, ocr.queue, static_cast<std::uint64_t>(ocr.timeout.count()),
                       ocr.max_image_bytes};
    write_json(w, to_json(response));
}

}  // namespace api
