/*
 * Asks a Tesseract executable for its version and languages, remembers the answer per executable,
 * and takes apart language requests joined by "+". A call to get() is answered from the stored
 * entry, by waiting on a reading already under way, or by running read_info itself. A success is
 * stored; a failure reaches those waiting at that moment but is not kept, so the next call asks
 * again. The request helpers hold no state, and of them only valid_language checks the syntax.
 */
#include "ocr/tesseract_info.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "net.hpp"
#include "ocr/worker_match.hpp"
#include "platform/process.hpp"
#include "utf8.hpp"

namespace ocr {

namespace {

constexpr std::chrono::seconds query_timeout{10};
constexpr std::size_t max_language_request = 255;

std::string first_line(std::string_view text) {
    return std::string(utf8::trim_white_space(text.substr(0, text.find('\n'))));
}

asio::awaitable<Result<TesseractInfo>> read_info(const std::string& tesseract, RunStop& stop) {
    // One count covers both runs below. The cancel signal has no client in it, so one client
    // leaving cannot end a reading that others wait on; the service's stop and the limits can.
    const RunStop::Count counted(&stop);
    RunCancel cancel(nullptr, &stop);
    const platform::RunLimits limits{query_timeout, 0, cancel.get(), cpu_time_for(query_timeout)};
    TesseractInfo info;
    std::vector<std::string> version_args{"--version"};
    platform::RunOutcome version = co_await platform::run_and_collect(tesseract, version_args, {}, limits);
    // A failed version query does not fail the reading: Version is just left unset, and the
    // language list alone decides the outcome.
    if (version.output.ok()) info.Version = first_line(version.output.value());
    std::vector<std::string> list_args{"--list-langs"};
    platform::RunOutcome list = co_await platform::run_and_collect(tesseract, list_args, {}, limits);
    if (list.end == platform::RunEnd::timed_out)
        co_return Error{"--list-langs timed out after " + std::to_string(query_timeout.count()) + " s"};
    if (!list.output.ok()) co_return prefixed("--list-langs: ", list.output.error());
    info.Languages = parse_language_list(list.output.value());
    info.DataFolder = language_data_folder(list.output.value());
    co_return info;
}

bool is_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// A reading of one executable's information under way; `done` is cancelled when it ends, which
// wakes whoever waits on it, and `result` is what it found.
struct TesseractInfoCache::Reading {
    // The expiry lies at the clock's maximum, so in practice a wait ends through cancel().
    explicit Reading(const asio::any_io_executor& executor)
        : done(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer done;
    std::optional<Result<TesseractInfo>> result;
};

asio::awaitable<Result<TesseractInfo>> TesseractInfoCache::get(std::string tesseract) {
    Entry& entry = entries_[tesseract];
    if (entry.info) co_return *entry.info;
    // This copy keeps the Reading alive for the waiter, which resumes after the reader has already
    // reset the entry's own pointer.
    if (std::shared_ptr<Reading> reading = entry.reading) {
        // Someone else reads it: what that reading found, a failure included, is the answer here
        // too (a failing Tesseract is not asked again by each waiter in turn).
        co_await reading->done.async_wait(use_tuple);
        co_return *reading->result;
    }
    auto reading = std::make_shared<Reading>(co_await asio::this_coro::executor);
    entry.reading = reading;
    Result<TesseractInfo> info = co_await read_info(tesseract, stop_);
    // Looked up again after the suspension, so nothing here depends on `entry` still being valid.
    Entry& after = entries_[tesseract];
    after.reading.reset();
    if (info.ok()) after.info = info.value();
    // The result must be in place before the cancel, because each waiter dereferences it on
    // waking.
    reading->result = info;
    reading->done.cancel();
    co_return info;
}

std::vector<std::string> parse_language_list(std::string_view output) {
    std::vector<std::string> names;
    bool header = true;
    while (!output.empty()) {
        const std::size_t end = std::min(output.find('\n'), output.size());
        std::string_view line = output.substr(0, end);
        // Without a final newline `end` is the whole size, and the inner min stops end + 1 from
        // running past it.
        output.remove_prefix(std::min(end + 1, output.size()));
        if (header) {
            header = false;
            if (line.starts_with("List of available languages")) continue;
        }
        line = utf8::trim_white_space(line);
        if (!line.empty()) names.emplace_back(line);
    }
    return names;
}

// Names must be non-empty on both sides of each "+": "eng+deu" passes, while "", "+eng",
// "eng++deu" and "eng+" fail, the last at the final return.
bool valid_language(std::string_view lang) {
    if (lang.size() > max_language_request) return false;
    bool name_started = false;
    for (const char c : lang) {
        if (c == '+') {
            if (!name_started) return false;
            name_started = false;
        } else if (is_name_character(c)) {
            name_started = true;
        } else {
            return false;
        }
    }
    return name_started;
}

// Keeps the first occurrence of each name in request order: "eng+deu+eng" becomes "eng+deu".
std::string distinct_languages(std::string_view lang) {
    std::vector<std::string_view> names;
    std::string distinct;
    while (!lang.empty()) {
        const std::size_t end = std::min(lang.find('+'), lang.size());
        const std::string_view name = lang.substr(0, end);
        lang.remove_prefix(std::min(end + 1, lang.size()));
        if (std::ranges::find(names, name) != names.end()) continue;
        names.push_back(name);
        distinct.append(distinct.empty() ? "" : "+").append(name);
    }
    return distinct;
}

std::vector<std::string> missing_languages(std::string_view lang, const std::vector<std::string>& installed) {
    std::vector<std::string> missing;
    while (!lang.empty()) {
        const std::size_t end = std::min(lang.find('+'), lang.size());
        const std::string name(lang.substr(0, end));
        lang.remove_prefix(std::min(end + 1, lang.size()));
        // A missing name is listed once however often it is asked for: "eng+xyz+xyz" with only eng
        // installed gives just "xyz".
        if (std::ranges::find(installed, name) == installed.end() &&
            std::ranges::find(missing, name) == missing.end())
            missing.push_back(name);
    }
    return missing;
}

}  // namespace ocr
