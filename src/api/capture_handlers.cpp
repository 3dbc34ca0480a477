// The capture and text-extraction endpoints.

#include "api/handlers.hpp"
#include "api/query_string.hpp"
#include "api/records.hpp"
#include "api/request_steps.hpp"
#include "api/service.hpp"
#include "ascii.hpp"
#include "client_text.hpp"
#include "ocr/tesseract_command.hpp"
#include "ocr/text_extractor.hpp"
#include "screenshot/capture.hpp"

namespace api {

boost::asio::awaitable<Reply> handleCaptureArea(Service&, Request& r, ClientLink&) {
    if (auto refused = refuse_unless_post(r)) co_return std::move(*refused);
    CaptureResponse response;
    auto capture = screenshot::CaptureArea();
    if (!capture.ok()) {
        response.Error = prefixed("Capture failed: ", capture.error()).message;
    } else {
        const screenshot::CaptureResult& c = capture.value();
        response.Success = c.Success;
        response.Data = c.Data;
        response.Path = c.Path;
        response.Timestamp = c.Timestamp;
        response.Error = c.Error;
    }
    co_return json_reply(to_json(response));
}

boost::asio::awaitable<Reply> handleCaptureAndOCR(Service&, Request& r, ClientLink&) {
    if (auto refused = refuse_unless_post(r)) co_return std::move(*refused);
    CaptureResponse response;
    response.Error = "Velk backend integration in progress";
    co_return json_reply(to_json(response));
}

namespace {

// The media types of the images a client may send as the body itself.
constexpr std::string_view image_media_types[] = {"image/png",
                                                  "image/jpeg",
                                                  "image/tiff",
                                                  "image/bmp",
                                                  "image/gif",
                                                  "image/webp",
                                                  "image/x-portable-anymap"};

// Whether a Content-Type names one of them (in any letter case, parameters aside).
bool is_image_body(std::string_view content_type) {
    content_type = content_type.substr(0, content_type.find(';'));
    while (!content_type.empty() && (content_type.back() == ' ' || content_type.back() == '\t'))
        content_type.remove_suffix(1);
    for (std::string_view type : image_media_types)
        if (ascii::iequals(content_type, type)) return true;
    return false;
}

// What a request whose body is the image asks for, from its query: "lang", "psm", "output",
// "pages" and "enhance". Nothing for a query that cannot be read.
std::optional<ExtractTextRequest> request_of_query(std::string_view query) {
    std::optional<QueryParameters> parameters = read_query(query);
    if (!parameters) return std::nullopt;
    ExtractTextRequest request;
    request.Lang = find_parameter(*parameters, "lang").value_or("");
    request.Psm = find_parameter(*parameters, "psm").value_or("");
    request.Output = find_parameter(*parameters, "output").value_or("");
    request.Pages = find_parameter(*parameters, "pages").value_or("");
    request.Enhance = find_parameter(*parameters, "enhance").value_or("");
    return request;
}

// A yes-or-no option as a request gives it: "true" or "1", "false" or "0", or empty (absent: no).
// Error: "invalid NAME: X" (only a query string can send other values: a JSON body with them does
// not decode).
Result<bool> yes_or_no(std::string_view name, const std::string& value) {
    if (value == "true" || value == "1") return true;
    if (value.empty() || value == "false" || value == "0") return false;
    return Error{"invalid " + std::string(name) + ": " + quotable(value)};
}

// What a request asks for besides the text: "output" "words" (or "text", as when absent),
// "pages" and "enhance" (yes_or_no()). Error: "invalid output: X", "invalid pages: X", "invalid
// enhance: X".
Result<ocr::ReadOptions> read_options(const ExtractTextRequest& request) {
    ocr::ReadOptions options;
    if (request.Output == "words")
        options.words = true;
    else if (!request.Output.empty() && request.Output != "text")
        return Error{"invalid output: " + quotable(request.Output)};
    Result<bool> pages = yes_or_no("pages", request.Pages);
    if (!pages.ok()) return pages.error();
    options.pages = pages.value();
    Result<bool> enhance = yes_or_no("enhance", request.Enhance);
    if (!enhance.ok()) return enhance.error();
    options.enhance = enhance.value();
    return options;
}

// The extraction a request asks for: of the file at "imagePath", or of the image in "imageData"
// (one of them, not both), or of `image` when the body was the image itself; in the languages
// of "lang", with the page segmentation mode of "psm".
boost::asio::awaitable<Result<ocr::ExtractedText>> extract(ocr::OcrRunner& ocr, ExtractTextRequest request,
                                                           std::optional<std::string> image,
                                                           Cancellation& client_gone) {
    const ocr::TextExtractor extractor{ocr};
    if (!request.ImageData.empty() && !request.ImagePath.empty())
        co_return Error{"give imagePath or imageData, not both"};
    if (!request.ImageData.empty()) {
        Result<std::string> decoded = image_bytes(std::move(request.ImageData));
        if (!decoded.ok()) co_return decoded.error();
        image = std::move(decoded.value());
    }
    int psm = ocr::default_psm;
    if (!request.Psm.empty()) {
        Result<int> mode = ocr::read_psm(request.Psm);
        if (!mode.ok()) co_return mode.error();
        psm = mode.value();
    }
    Result<ocr::ReadOptions> options = read_options(request);
    if (!options.ok()) co_return options.error();
    if (!image)
        co_return co_await extractor.ExtractFromFile(std::move(request.ImagePath), &client_gone,
                                                     std::move(request.Lang), psm, options.value());
    co_return co_await extractor.ExtractFromBytes(std::move(*image), &client_gone, std::move(request.Lang),
                                                  psm, options.value());
}

}  // namespace

boost::asio::awaitable<Reply> handleExtractText(Service& service, Request& r, ClientLink& client) {
    ExtractTextRequest request;
    std::optional<std::string> image;
    if (r.method == "POST" && is_image_body(r.content_type)) {
        // The body is the image: no JSON, and no decoded copy of it.
        std::optional<ExtractTextRequest> asked = request_of_query(r.query);
        if (!asked) co_return error_reply(400, "Invalid query string");
        request = std::move(*asked);
        image = std::move(r.body);
    } else if (auto refused = refuse_unless_post_of(r, request)) {
        co_return std::move(*refused);
    }
    CaptureResponse response;
    auto extracted = co_await extract(service.ocr, std::move(request), std::move(image), client.gone());
    if (!extracted.ok()) {
        response.Error = prefixed("OCR failed: ", extracted.error()).message;
    } else {
        response.Success = true;
        response.Text = std::move(extracted.value().Text);
        if (extracted.value().Words) {
            response.Words.emplace();
            for (ocr::Word& word : *extracted.value().Words)
                response.Words->push_back(WordEntry{std::move(word.text), word.left, word.top, word.width,
                                                    word.height, std::move(word.confidence), word.block,
                                                    word.line});
        }
        response.Pages = std::move(extracted.value().Pages);
    }
    co_return json_reply(to_json(response));
}

}  // namespace api
