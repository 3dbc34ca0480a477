// The request target: splitting and percent-decoding it, cleaning its path, and escaping a
// cleaned path for a redirect's Location.
//
// Properties, for every target:
// - a clean path starts with "/", holds no empty, "." or ".." segment, and ends with "/" exactly
//   when the path did (or is "/");
// - cleaning is idempotent, so a redirect never leads to another redirect;
// - the Location of a redirect reads back, through the same target parser, as the clean path
//   with the query kept.

#include "api/path.hpp"
#include "fuzz_check.hpp"

using fuzz::check;

using namespace api;

namespace {

bool canonical_form(std::string_view clean) {
    if (clean.empty() || clean.front() != '/') return false;
    std::size_t start = 1;
    while (start < clean.size()) {
        std::size_t end = clean.find('/', start);
        if (end == std::string_view::npos) end = clean.size();
        auto segment = clean.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view raw = fuzz::as_text(data, size);

    // Cleaning alone, on any bytes.
    std::string clean = clean_path(raw);
    check(canonical_form(clean), "a clean path is canonical");
    check(clean_path(clean) == clean, "cleaning is idempotent");
    bool trailing = !raw.empty() && raw.back() == '/';
    check(clean == "/" || clean.ends_with('/') == trailing, "a trailing slash stays, and only then");

    // The whole road of a request target.
    auto target = parse_target(raw);
    if (!target) return 0;
    check(raw.find('?') != std::string_view::npos || target->raw_query.empty(), "a query only after '?'");
    std::string cleaned = clean_path(target->path);
    std::string location = escape_path(cleaned);
    if (!target->raw_query.empty()) location.append("?").append(target->raw_query);
    auto back = parse_target(location);
    check(back.has_value(), "a Location parses");
    check(back->path == cleaned, "a Location names the clean path");
    check(back->raw_query == target->raw_query, "a Location keeps the query");
    check(clean_path(back->path) == back->path, "a redirect never leads to another");
    return 0;
}
