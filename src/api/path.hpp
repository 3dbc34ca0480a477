#pragma once
// Request targets and path cleaning.

#include <optional>
#include <string>
#include <string_view>

namespace api {

struct Target {
    std::string path;       // percent-decoded
    std::string raw_query;  // after "?", as sent (empty when none)
};

// Splits an origin-form ("/a/b?q") or absolute-form ("http://host/a?q") request target and
// decodes the path's percent escapes. Nothing for a target that is neither, or a bad escape.
std::optional<Target> parse_target(std::string_view target);

// The canonical form of a path: empty becomes "/", a leading "/" is added, runs of "/" become
// one, "." segments go, ".." removes itself and the segment before it, a trailing "/" stays.
std::string clean_path(std::string_view path);

// The path percent-encoded for a Location header (only characters a path cannot hold).
std::string escape_path(std::string_view path);

}  // namespace api
