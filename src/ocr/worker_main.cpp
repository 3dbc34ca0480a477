// velk-ocr-worker: Tesseract kept warm. Loads one language set once, then reads image after image
// from its standard input and answers each with the text that Tesseract's command line would
// write for it (see worker_protocol.hpp for the frames).
//
//   velk-ocr-worker LANGUAGES MAX_IMAGE_BYTES
//
// Whoever starts it sets OMP_THREAD_LIMIT=1 (the OpenMP runtime reads it before main) and any
// memory cap, and reads its standard error as diagnostics. Each image bounds the worker by its
// time (see worker_protocol.hpp), so that a worker whose service has gone without killing it ends
// soon by itself.

#include <allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ocr/enhance.hpp"
#include "ocr/tesseract_command.hpp"
#include "ocr/word_table.hpp"
#include "ocr/worker_protocol.hpp"
#include "platform/worker_process.hpp"

namespace {

namespace protocol = ocr::worker_protocol;

constexpr int bad_input_status = 2;
constexpr std::chrono::milliseconds idle_before_trim{200};
// How long past an image's time the worker goes on by itself: the service kills it at that time,
// and must be the one to end it there (its reply then says "timed out"); the worker's own bounds
// are for when nobody does.
constexpr std::chrono::seconds own_bound_after{1};

using Clock = std::chrono::steady_clock;

// When recognition is to give up: a deadline (none when unset), or input that has been closed
// (the service has gone).
struct Watch {
    std::optional<Clock::time_point> deadline;
};

// Tesseract's cancel callback, asked after each word it recognises.
bool should_cancel(void* watch, int /*words*/) {
    const auto& bounds = *static_cast<const Watch*>(watch);
    if (bounds.deadline && Clock::now() > *bounds.deadline) return true;
    return platform::input_closed();
}

protocol::Memory memory_now() {
    const platform::MemoryUse use = platform::memory_use();
    return {use.peak_bytes, use.resident_bytes};
}

// Whether `lang` is a language set as the service sends it: names of ASCII letters, digits and
// "_" joined by "+" (nothing that could lead the data look-up elsewhere).
bool valid_languages(std::string_view lang) {
    if (lang.empty() || lang.size() > 255 || lang.front() == '+' || lang.back() == '+') return false;
    for (std::size_t i = 0; i < lang.size(); ++i) {
        const char c = lang[i];
        const bool name =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!name && !(c == '+' && lang[i - 1] != '+')) return false;
    }
    return true;
}

// The Leptonica formats that its multi-page TIFF reader takes, as the command line tells them.
bool is_tiff(int format) {
    return format == IFF_TIFF || format == IFF_TIFF_PACKBITS || format == IFF_TIFF_RLE ||
           format == IFF_TIFF_G3 || format == IFF_TIFF_G4 || format == IFF_TIFF_LZW ||
           format == IFF_TIFF_ZIP || format == IFF_TIFF_JPEG;
}

using ocr::PixPointer;

// What the command line writes for one image: its text, and its word table when asked for.
struct Output {
    std::string text;
    std::optional<std::string> table;
};

// One page through the engine, as the command line's ProcessPage, and what its renderers write for
// it, in their order: the word table's rows for page `page` (0 the first) when `output.table` is
// set, then the text. With `enhance`, the page is enhanced first (enhance.hpp), and that is what is
// read. Fails when recognition fails or is cancelled by `watch`. (The command line's own time-out
// goes the same way: a monitor changes nothing else in the recognition.)
Status read_page(tesseract::TessBaseAPI& api, Pix* image, int page, bool enhance, Watch& watch,
                 Output& output, std::string& text) {
    PixPointer enhanced;
    if (enhance) {
        Result<PixPointer> made = ocr::enhanced(image);
        if (!made.ok()) return made.error();
        enhanced = std::move(made.value());
        image = enhanced.get();
    }
    api.SetInputName("stdin");
    api.SetImage(image);
    tesseract::ETEXT_DESC monitor;
    monitor.cancel = should_cancel;
    monitor.cancel_this = &watch;
    if (api.Recognize(&monitor) < 0) return Error{"recognition failed"};
    if (output.table) {
        const std::unique_ptr<char[]> rows(api.GetTSVText(page));
        if (!rows) return Error{"recognition gave no word table"};
        *output.table += rows.get();
    }
    const std::unique_ptr<char[]> utf8(api.GetUTF8Text());
    if (!utf8) return Error{"recognition gave no text"};
    text = utf8.get();
    return Status{};
}

// The text of the image file `image` (and its word table when `words`), as `tesseract stdin
// stdout` reads it (with "-c tessedit_create_tsv=1" for the table), each page enhanced first when
// `enhance`; `holder` holds its bytes and is emptied once a single page is decoded.
Result<Output> read_image(tesseract::TessBaseAPI& api, std::string& holder, std::string_view image, int psm,
                          bool words, bool enhance, Watch& watch) {
    // However it ends, the engine keeps nothing of this image, and the page number a TIFF set is
    // back at its default.
    struct Cleared {
        tesseract::TessBaseAPI& api;
        ~Cleared() {
            api.SetVariable("applybox_page", "0");
            api.Clear();
        }
    } cleared{api};
    if (Status valid = ocr::check_psm(psm); !valid.ok()) return valid.error();
    api.SetPageSegMode(static_cast<tesseract::PageSegMode>(psm));
    // Legacy-engine languages learn from each image; every image starts from the trained state.
    api.ClearAdaptiveClassifier();

    const auto* data = reinterpret_cast<const l_uint8*>(image.data());
    // Leptonica's format check reads 12 bytes. The command line reads a file of no known format
    // as a list of image paths to open: never here.
    int format = IFF_UNKNOWN;
    if (image.size() < 12 || findFileFormatBuffer(data, &format) != 0 || format == IFF_UNKNOWN)
        return Error{"image format not recognised"};

    // The table renderer writes its heading as the document begins.
    Output output;
    if (words) output.table = std::string(ocr::word_table_heading) + "\n";
    std::string page_text;
    if (!is_tiff(format)) {
        PixPointer pix(pixReadMem(data, image.size()));
        if (!pix) return Error{"cannot read the image"};
        std::string().swap(holder);  // the page is decoded: the file's bytes are no longer needed
        if (Status read = read_page(api, pix.get(), 0, enhance, watch, output, output.text); !read.ok())
            return read.error();
        return output;
    }

    // A TIFF page after page, as the command line reads it: each page's number in applybox_page,
    // and the page separator (a form feed unless set otherwise) ahead of every page but the first.
    // A TIFF whose first page cannot be read gives no text, as there.
    std::size_t offset = 0;
    for (int page = 0;; ++page) {
        PixPointer pix(pixReadMemFromMultipageTiff(data, image.size(), &offset));
        if (!pix) break;
        api.SetVariable("applybox_page", std::to_string(page).c_str());
        if (Status read = read_page(api, pix.get(), page, enhance, watch, output, page_text); !read.ok())
            return read.error();
        const char* separator = api.GetStringVariable("page_separator");
        if (page > 0 && separator != nullptr) output.text += separator;
        output.text += page_text;
        if (offset == 0) break;
    }
    return output;
}

// A frame's payload from standard input: nothing at a clean end of input (between frames),
// else the payload, said to be taken as soon as its head has arrived; an error ends the worker.
Result<std::optional<std::string>> read_frame(std::uint32_t max_payload) {
    char head[protocol::head_size];
    Result<std::size_t> got = platform::read_input(head, sizeof head);
    if (!got.ok()) return got.error();
    if (got.value() == 0) return std::optional<std::string>{};
    if (got.value() < sizeof head) return Error{"input ended inside a frame head"};
    Result<std::uint32_t> length = protocol::payload_length(std::string_view(head, sizeof head), max_payload);
    if (!length.ok()) return length.error();
    if (Status said = platform::write_reply(protocol::taken_frame()); !said.ok()) return said.error();
    // Filled a piece at a time: input that ends early never costs the whole announced length.
    std::string payload;
    while (payload.size() < length.value()) {
        const std::size_t start = payload.size();
        const std::size_t piece =
            std::min<std::size_t>(length.value() - start, std::max<std::size_t>(start, 1u << 20));
        payload.resize(start + piece);
        got = platform::read_input(payload.data() + start, piece);
        if (!got.ok()) return got.error();
        if (got.value() < piece) return Error{"input ended inside a frame"};
    }
    return std::optional<std::string>{std::move(payload)};
}

int fail(std::string_view message, int status) {
    std::fprintf(stderr, "velk-ocr-worker: %.*s\n", static_cast<int>(message.size()), message.data());
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || !valid_languages(argv[1]))
        return fail("usage: velk-ocr-worker LANGUAGES MAX_IMAGE_BYTES", bad_input_status);
    const std::string languages = argv[1];
    char* end = nullptr;
    const unsigned long long max_image_bytes = std::strtoull(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || argv[2][0] == '-')
        return fail("usage: velk-ocr-worker LANGUAGES MAX_IMAGE_BYTES", bad_input_status);
    const std::uint32_t max_payload = protocol::max_image_payload(max_image_bytes);

    // As Tesseract's command line starts.
    platform::trap_floating_point_errors();
    setMsgSeverity(std::getenv("LEPT_MSG_SEVERITY") ? L_SEVERITY_EXTERNAL : L_SEVERITY_ERROR);
    if (Status kept = platform::keep_standard_output_for_replies(); !kept.ok())
        return fail(kept.error().message, 1);

    tesseract::TessBaseAPI api;
    // No data path: the library finds its data as the command line does (TESSDATA_PREFIX, else
    // its built-in folder).
    if (api.Init(nullptr, languages.c_str(), tesseract::OEM_DEFAULT) != 0) {
        (void)platform::write_reply(
            protocol::start_error_frame("cannot load the languages " + languages, memory_now()));
        return 1;
    }
    // The command line's -c variables (they switch off outputs the worker never makes anyway).
    api.SetVariable("tessedit_create_hocr", "0");
    api.SetVariable("tessedit_create_tsv", "0");
    api.SetVariable("tessedit_create_pdf", "0");

    const protocol::Hello hello{tesseract::TessBaseAPI::Version(), api.GetDatapath(),
                                api.GetInitLanguagesAsString(), memory_now()};
    if (Status sent = platform::write_reply(protocol::hello_frame(hello)); !sent.ok())
        return fail(sent.error().message, 1);

    for (;;) {
        Result<std::optional<std::string>> payload = read_frame(max_payload);
        if (!payload.ok()) return fail(payload.error().message, bad_input_status);
        if (!payload.value()) break;
        Result<protocol::Image> image = protocol::read_image(*payload.value());
        if (!image.ok()) return fail(image.error().message, bad_input_status);

        platform::reset_peak_memory();
        Watch watch;
        std::chrono::seconds cpu_time{0};
        if (image.value().time_ms > 0) {
            const std::chrono::milliseconds time{image.value().time_ms};
            watch.deadline = Clock::now() + time + own_bound_after;
            cpu_time = std::chrono::ceil<std::chrono::seconds>(time) + own_bound_after;
        }
        // Also where the monitor does not reach (decoding, the page layout).
        platform::cap_cpu_time_from_now(cpu_time);
        protocol::Reply reply;
        try {
            const bool words = (image.value().flags & protocol::flag_words) != 0;
            const bool enhance = (image.value().flags & protocol::flag_enhance) != 0;
            Result<Output> read = read_image(api, *payload.value(), image.value().bytes, image.value().psm,
                                             words, enhance, watch);
            payload.value().reset();
            reply.ok = read.ok();
            if (read.ok()) {
                reply.text = std::move(read.value().text);
                reply.table = std::move(read.value().table);
            } else {
                reply.text = read.error().message;
            }
        } catch (const std::bad_alloc&) {
            reply = {false, "out of memory", {}};
        } catch (const std::exception& e) {
            reply = {false, std::string("the engine failed: ") + e.what(), {}};
        }
        reply.memory = memory_now();
        if (Status sent = platform::write_reply(protocol::reply_frame(reply)); !sent.ok())
            return fail(sent.error().message, 1);
        // Memory the allocator holds free goes back to the system once the worker is idle, so
        // that an idle worker's resident size falls back after a large image; not between two
        // images that follow at once, where it costs 3 ms a snippet, 20 a paragraph.
        if (!platform::input_within(idle_before_trim)) platform::release_free_memory();
    }
    api.End();
    return 0;
}
