// The capture and text-extraction endpoints.

#include "api/records.hpp"
#include "api/request_steps.hpp"
#include "api/server.hpp"
#include "ocr/text_extractor.hpp"
#include "screenshot/capture.hpp"

namespace api {

boost::asio::awaitable<void> APIServer::handleCaptureArea(ReplyWriter& w, const Request& r) {
    setCORSHeaders(w);
    if (!require_post(w, r)) co_return;
    CaptureResponse response;
    auto capture = CaptureArea();
    if (!capture.ok()) {
        response.Error = prefixed("Capture failed: ", capture.error()).message;
    } else {
        const CaptureResult& c = capture.value();
        response.Success = c.Success;
        response.Data = c.Data;
        response.Path = c.Path;
        response.Timestamp = c.Timestamp;
        response.Error = c.Error;
    }
    write_json(w, to_json(response));
}

boost::asio::awaitable<void> APIServer::handleCaptureAndOCR(ReplyWriter& w, const Request& r) {
    setCORSHeaders(w);
    if (!require_post(w, r)) co_return;
    CaptureResponse response;
    response.Error = "Velk backend integration in progress";
    write_json(w, to_json(response));
}

namespace {

// The extraction a request asks for: of the file at "imagePath", or of the image in "imageData"
// (one of them, not both), in the languages of "lang".
boost::asio::awaitable<Result<ExtractedText>> extract(ExtractTextRequest request, Cancellation* client_gone) {
    if (request.ImageData.empty())
        co_return co_await TextExtractor{}.ExtractFromFile(std::move(request.ImagePath), client_gone,
                                                           std::move(request.Lang));
    if (!request.ImagePath.empty()) co_return Error{"give imagePath or imageData, not both"};
    Result<std::string> image = image_bytes(std::move(request.ImageData));
    if (!image.ok()) co_return image.error();
    co_return co_await TextExtractor{}.ExtractFromBytes(std::move(image.value()), client_gone,
                                                        std::move(request.Lang));
}

}  // namespace

boost::asio::awaitable<void> APIServer::handleExtractText(ReplyWriter& w, const Request& r) {
    setCORSHeaders(w);
    ExtractTextRequest request;
    if (!require_post(w, r) || !decode_body(w, r, request)) co_return;
    CaptureResponse response;
    auto extracted = co_await extract(std::move(request), r.watch_client());
    if (!extracted.ok()) {
        response.Error = prefixed("OCR failed: ", extracted.error()).message;
    } else {
        response.Success = true;
        response.Text = std::move(extracted.value().Text);
    }
    write_json(w, to_json(response));
}

}  // namespace api
