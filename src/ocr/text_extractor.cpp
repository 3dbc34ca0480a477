#include "ocr/text_extractor.hpp"

#include <vector>

#include "client_text.hpp"
#include "ocr/client_path.hpp"
#include "ocr/enhance_geometry.hpp"
#include "ocr/image_size.hpp"
#include "ocr/tesseract_info.hpp"
#include "ocr/tesseract_location.hpp"
#include "platform/image_file.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "utf8.hpp"

namespace ocr {

namespace {

constexpr std::string_view install_page = "https://tesseract-ocr.github.io/tessdoc/Installation.html";

// How many different reasons for reading with the command line instead of a worker are logged.
constexpr std::size_t most_fallbacks_logged = 64;

}  // namespace

std::string_view image_format(std::string_view bytes) {
    const auto starts = [bytes](std::string_view signature) { return bytes.starts_with(signature); };
    // Leptonica needs 12 bytes to tell; no image is smaller.
    if (bytes.size() < 12) return {};
    if (starts("\x89PNG\r\n\x1a\n")) return "PNG";
    if (starts("\xff\xd8")) return "JPEG";
    if (starts("II") || starts("MM")) return "TIFF";
    if (starts("BM")) return "BMP";
    if (bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '7') return "PNM";
    if (starts("GIF87a") || starts("GIF89a")) return "GIF";
    if (starts("RIFF") && bytes.substr(8, 4) == "WEBP") return "WebP";
    if (starts("\xff\x4f\xff\x51") || starts(std::string_view("\0\0\0\x0cjP  \r\n\x87\n", 12)))
        return "JPEG 2000";
    return {};
}

namespace {

// The refusals of a client's image path by its text alone, before any file-system call.
Status check_path_text(const std::string& path, const OcrSettings& limits) {
    // A NUL byte would end the path early for the system: "x.png\0.txt" would name x.png.
    if (path.find('\0') != std::string::npos) return Error{"invalid image path"};
    // A device or another host's file (Windows) is refused before any file-system call reaches it.
    if (!is_acceptable_client_path(path, limits.allow_network_paths))
        return Error{"not a regular file: " + quotable(path)};
    return Status{};
}

// The checks of an image's bytes once they are held: what the header declares. `path` names the
// file they were read from, if any.
Result<std::string> checked_read(std::string bytes, const std::string* path, const OcrSettings& limits) {
    if (image_format(bytes).empty()) {
        if (path) return Error{"image format not recognised: " + quotable(*path)};
        return Error{"image format not recognised (PNG, JPEG, TIFF, BMP, PNM, GIF, WebP or JPEG 2000)"};
    }
    // The decoders allocate what the header declares, however small the file.
    if (Status size = check_image_pixels(bytes, limits.max_image_pixels); !size.ok()) return size.error();
    return bytes;
}

}  // namespace

Result<std::string> checked_image_bytes(ImageInput image, const OcrSettings& limits) {
    if (image.bytes) {
        if (image.bytes->size() > limits.max_image_bytes)
            return Error{"image too large: " + std::to_string(image.bytes->size()) + " bytes (the limit is " +
                         std::to_string(limits.max_image_bytes) + ")"};
        // Tesseract reads what is no image as a list of image paths to open.
        return checked_read(std::move(*image.bytes), nullptr, limits);
    }
    const std::string& path = image.path;
    if (Status text = check_path_text(path, limits); !text.ok()) return text.error();
    // Opened once, here: what is checked is what is read, and nothing can be swapped in for a
    // second reader. A device, FIFO or directory is refused before it is opened.
    Result<std::string> read = platform::read_image_file(path, limits.max_image_bytes);
    if (!read.ok()) return read.error();
    return checked_read(std::move(read.value()), &path, limits);
}

boost::asio::awaitable<Result<ExtractedText>> TextExtractor::ExtractFromFile(std::string imagePath,
                                                                             Cancellation* cancel,
                                                                             std::string language, int psm,
                                                                             ReadOptions options) const {
    // (g++ 12 mishandles a braced list as an argument inside a co_await expression: name it.)
    ImageInput image{std::move(imagePath), std::nullopt};
    co_return co_await extract_with(runner, findTesseractPath(), std::move(image), std::move(language),
                                    cancel, psm, options);
}

boost::asio::awaitable<Result<ExtractedText>> TextExtractor::ExtractFromBytes(std::string image,
                                                                              Cancellation* cancel,
                                                                              std::string language, int psm,
                                                                              ReadOptions options) const {
    ImageInput input{{}, std::move(image)};
    co_return co_await extract_with(runner, findTesseractPath(), std::move(input), std::move(language),
                                    cancel, psm, options);
}

namespace {

// Why Tesseract cannot read `language` (a request that is not empty), if it cannot, by what it
// lists (`info`, or the error of asking it).
Status check_language(const Result<TesseractInfo>& info, const std::string& tesseract,
                      const std::string& language) {
    if (!info.ok())
        return prefixed("cannot list the installed languages (using " + tesseract + "): ", info.error());
    const std::vector<std::string>& installed = info.value().Languages;
    const std::vector<std::string> missing = missing_languages(language, installed);
    if (missing.empty()) return Status{};
    std::string text = "language not installed: ";
    for (std::size_t i = 0; i < missing.size(); ++i) text.append(i == 0 ? "" : ", ").append(missing[i]);
    text += " (installed: ";
    for (std::size_t i = 0; i < installed.size(); ++i) text.append(i == 0 ? "" : ", ").append(installed[i]);
    if (installed.empty()) text += "none";
    return Error{text + ")"};
}

Result<ExtractedText> trimmed(std::string output, std::string language) {
    const std::string_view text = utf8::trim_white_space(output);
    if (text.empty()) return Error{"no text found in image"};
    // Trimmed where it lies: megabytes of text are not copied.
    const auto start = static_cast<std::size_t>(text.data() - output.data());
    output.resize(start + text.size());
    output.erase(0, start);
    return ExtractedText{std::move(output), 85.0, std::move(language)};
}

// Why a reading whose kill signal fired ended: its client left, or the service stops.
Error ended_by(const OcrRunner& runner) {
    return Error{runner.stop.stopping.cancelled() ? "the service is stopping" : "the client has gone"};
}

Error timed_out(const OcrSettings& limits, const std::string& tesseract) {
    return Error{"tesseract timed out after " + std::to_string(limits.timeout.count()) + " s (using " +
                 tesseract + ")"};
}

// The checked bytes of the image file a client names (checked_image_bytes()), every file-system
// call on its path made away from the I/O thread (platform::ImageFileReader) within the time-out
// of a run. `leave` fires when the client leaves or the service stops.
boost::asio::awaitable<Result<std::string>> read_client_file(OcrRunner& runner, const std::string& path,
                                                             Cancellation* leave) {
    const OcrSettings& limits = runner.settings;
    if (Status text = check_path_text(path, limits); !text.ok()) co_return text.error();
    platform::ImageFileReader::Outcome read = co_await runner.files.read(
        path, limits.max_image_bytes, std::chrono::duration_cast<std::chrono::milliseconds>(limits.timeout),
        leave);
    switch (read.end) {
        case platform::ImageFileReader::End::read:
            break;
        case platform::ImageFileReader::End::timed_out:
            co_return Error{"cannot read image file: " + quotable(path) + ": timed out after " +
                            std::to_string(limits.timeout.count()) + " s"};
        case platform::ImageFileReader::End::cancelled:
            co_return ended_by(runner);
    }
    if (!read.bytes.ok()) co_return read.bytes.error();
    co_return checked_read(std::move(read.bytes.value()), &path, limits);
}

// Logs once why the command line reads instead of a worker.
void note_fallback(OcrRunner& runner, const std::string& why) {
    if (runner.fallbacks_logged.size() >= most_fallbacks_logged) return;
    if (runner.fallbacks_logged.insert(why).second)
        platform::log_line("OCR: the tesseract command line reads instead of a worker: " + why);
}

// How one reading of an image went, by a worker or by the command line: the text Tesseract wrote
// to its standard output (and its word table, when asked for), or the error its client is given;
// or, from a worker only, that no worker can read it (`unusable`, the error saying why): then the
// command line may.
struct Reading {
    Result<std::string> output = Error{};
    bool unusable = false;
    std::string table{};
};

// What one extraction reads: the image's checked bytes with Tesseract's words for them.
struct ReadJob {
    const std::string& tesseract;
    const std::string& language;
    int psm;
    Cancellation* cancel;  // fires when the client leaves or the service stops
    ReadOptions options;
};

// The box of the image sent that a word box of its enhanced image covers (`sent`: the size of the
// image sent, of its largest page).
void map_back(Word& word, ImageSize sent) {
    const PixelBox box = source_box(
        {word.left, word.top, std::int64_t{word.left} + word.width, std::int64_t{word.top} + word.height},
        sent);
    word.left = static_cast<decltype(word.left)>(box.left);
    word.top = static_cast<decltype(word.top)>(box.top);
    word.width = static_cast<decltype(word.width)>(box.right - box.left);
    word.height = static_cast<decltype(word.height)>(box.bottom - box.top);
}

// The text of a reading, trimmed, with the words and pages asked for; or its error. `enhanced_from`:
// the size of the image sent when what was read is its enhanced image (the words' boxes are mapped
// back to it).
Result<ExtractedText> text_of(Reading read, std::string language, ReadOptions options,
                              std::optional<ImageSize> enhanced_from = std::nullopt) {
    if (!read.output.ok()) return read.output.error();
    if (!options.word_table()) return trimmed(std::move(read.output.value()), std::move(language));
    // The pages are cut from the text as Tesseract wrote it: the trimmed text is a copy here.
    Result<ExtractedText> text = trimmed(read.output.value(), std::move(language));
    if (!text.ok()) return text;
    Result<WordTable> table = read_word_table(read.table);
    if (!table.ok()) return table.error();
    if (options.words) text.value().Words = std::move(table.value().words);
    if (options.words && enhanced_from)
        for (Word& word : *text.value().Words) map_back(word, *enhanced_from);
    if (options.pages) text.value().Pages = page_texts(read.output.value(), table.value().pages);
    return text;
}

// A warm worker reads. Its outcomes read as the command line's would for the same image: an error
// reply is where the command line exits with status 1, and a worker that dies dies as the command
// line would have.
boost::asio::awaitable<Reading> read_with_worker(OcrRunner& runner, const ReadJob& job,
                                                 const TesseractInfo& info, std::string_view image) {
    const OcrSettings& limits = runner.settings;
    const WorkerJob worker_job{job.tesseract,
                               info.Version,
                               info.DataFolder,
                               job.language,
                               image,
                               job.psm,
                               std::chrono::steady_clock::now() + limits.timeout,
                               job.cancel,
                               job.options.word_table(),
                               job.options.enhance};
    WorkerOutcome read = co_await runner.workers.read(worker_job);
    const std::string failed = "tesseract failed (using " + job.tesseract + "): ";
    switch (read.end) {
        case WorkerEnd::replied:
            if (!read.reply.ok) co_return Reading{Error{failed + "exit status 1"}};
            if (job.options.word_table() && !read.reply.table)
                co_return Reading{Error{failed + "a reply without the word table"}};
            co_return Reading{std::move(read.reply.text), false, std::move(read.reply.table).value_or("")};
        case WorkerEnd::timed_out:
            co_return Reading{timed_out(limits, job.tesseract)};
        case WorkerEnd::cancelled:
            co_return Reading{ended_by(runner)};
        case WorkerEnd::failed:
            co_return Reading{Error{failed + read.error}};
        case WorkerEnd::unusable:
            break;
    }
    co_return Reading{Error{std::move(read.error)}, true};
}

// The tesseract program reads, the image given on its standard input.
boost::asio::awaitable<Reading> read_with_command_line(OcrRunner& runner, const ReadJob& job,
                                                       std::string image) {
    const OcrSettings& limits = runner.settings;
    // Tesseract reads the image from its standard input when its name is "stdin".
    std::vector<std::string> args =
        tesseract_arguments("stdin", job.language, job.psm, job.options.word_table());
    // Tesseract's OpenMP threads oversubscribe the cores when several extractions run at once.
    std::vector<std::string> env{"OMP_THREAD_LIMIT=1"};
    const platform::RunLimits run_limits{limits.timeout, limits.memory_bytes, job.cancel,
                                         cpu_time_for(limits.timeout)};
    const RunStop::Count counted(&runner.stop);
    platform::RunOutcome run = co_await platform::run_and_collect(
        job.tesseract, std::move(args), std::move(env), run_limits, std::move(image));
    if (run.end == platform::RunEnd::cancelled && runner.stop.stopping.cancelled())
        co_return Reading{Error{"the service is stopping"}};
    if (run.end == platform::RunEnd::timed_out) co_return Reading{timed_out(limits, job.tesseract)};
    if (!run.output.ok())
        co_return Reading{prefixed("tesseract failed (using " + job.tesseract + "): ", run.output.error())};
    if (!job.options.word_table()) co_return Reading{std::move(run.output.value())};
    // The text and the word table, from one run.
    Result<TextAndTable> both = split_text_and_table(run.output.value());
    if (!both.ok())
        co_return Reading{prefixed("tesseract failed (using " + job.tesseract + "): ", both.error())};
    co_return Reading{std::move(both.value().text), false, std::move(both.value().table)};
}

}  // namespace

boost::asio::awaitable<Result<ExtractedText>> extract_with(OcrRunner& runner, std::string tesseract,
                                                           ImageInput image, std::string language,
                                                           Cancellation* cancel, int psm,
                                                           ReadOptions options) {
    const OcrSettings& limits = runner.settings;
    if (tesseract.empty()) co_return Error{"tesseract not found - install from " + std::string(install_page)};
    // Only a worker enhances: the command line reads an image as it is.
    const bool worker_wanted = limits.engine != OcrEngine::command_line && !runner.workers.program().empty();
    if (options.enhance && !worker_wanted) co_return Error{"enhance needs the OCR worker"};
    const bool from_file = !image.bytes;
    // The reading ends when its client leaves or the service stops, whichever comes first.
    RunCancel run_cancel(cancel, &runner.stop);
    const Error stopping{"the service is stopping"};
    Result<std::string> bytes = Error{};
    if (from_file)
        bytes = co_await read_client_file(runner, image.path, run_cancel.get());
    else
        bytes = checked_image_bytes(std::move(image), limits);
    if (!bytes.ok()) co_return bytes.error();
    // The pixel limit holds for what is read: the enlarged image when it is enhanced.
    std::optional<ImageSize> enhanced_from;
    if (options.enhance) {
        Result<DeclaredSize> declared = read_declared_size(bytes.value());
        if (!declared.ok()) co_return declared.error();
        const EnlargedSize enlarged = enhanced_size(declared.value().largest);
        if (enlarged.pixels() > limits.max_image_pixels)
            co_return Error{"image too large to enhance: " + std::to_string(enlarged.width) + "x" +
                            std::to_string(enlarged.height) + " pixels"};
        enhanced_from = declared.value().largest;
    }
    // A file's bytes are held until the reading ends, within the memory budget (an image sent in
    // a request is held as its body already).
    MemoryBudget::Reservation held = runner.memory.reserve();
    if (from_file && !held.resize(bytes.value().size())) co_return Error{"Server busy"};
    if (!language.empty() && !valid_language(language))
        co_return Error{"invalid language: " + quotable(language)};

    // What this Tesseract offers: its languages for a request that names some, its version and
    // data folder for the choice of a worker.
    // (Where no worker program is, as on Windows, the automatic choice is the command line.)
    if (limits.engine == OcrEngine::worker && runner.workers.program().empty())
        co_return Error{"no OCR worker program (velk-ocr-worker) here"};
    std::optional<Result<TesseractInfo>> info;
    if (!language.empty() || worker_wanted) info = co_await runner.tesseract_info.get(tesseract);
    if (!language.empty()) {
        if (Status checked = check_language(*info, tesseract, language); !checked.ok())
            co_return checked.error();
    } else {
        language = "eng";
    }
    if ((limits.engine == OcrEngine::worker || options.enhance) && !info->ok())
        co_return prefixed("cannot tell the Tesseract version (using " + tesseract + "): ", info->error());

    Slots::Lease place = co_await runner.runs.take(run_cancel.get());
    if (!place) {
        if (cancel && cancel->cancelled()) co_return Error{"the client has gone"};
        if (runner.stop.stopping.cancelled()) co_return stopping;
        co_return Error{"too many extractions waiting"};
    }

    const ReadJob job{tesseract, language, psm, run_cancel.get(), options};
    if (worker_wanted && info->ok()) {
        Reading read = co_await read_with_worker(runner, job, info->value(), bytes.value());
        if (!read.unusable) co_return text_of(std::move(read), std::move(language), options, enhanced_from);
        if (limits.engine == OcrEngine::worker) co_return read.output.error();
        if (options.enhance) {
            note_fallback(runner, read.output.error().message);
            co_return Error{"enhance needs the OCR worker"};
        }
        note_fallback(runner, read.output.error().message);
    }
    Reading read = co_await read_with_command_line(runner, job, std::move(bytes.value()));
    co_return text_of(std::move(read), std::move(language), options);
}

}  // namespace ocr
