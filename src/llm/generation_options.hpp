#pragma once
// The generation options a client may set, each of the JSON type the model service expects.
// They are laid over the fixed options of each request (the client's value wins).

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "error.hpp"

namespace llm {

// An option's value: an integer, a number, or a list of strings (stop).
using OptionValue = std::variant<std::int64_t, double, std::vector<std::string>>;
// Options by name; written in byte order of the names.
using GenerationOptions = std::map<std::string, OptionValue>;

// The options of `raw` (each name with the JSON text of its value, as the client sent it), read
// by their names: temperature, top_p, min_p, repeat_penalty, presence_penalty and
// frequency_penalty take any finite number; top_k, seed, num_ctx and num_predict an integer
// written without fraction or exponent, within 64 bits; stop an array of strings. A null value
// sets nothing. Any other name, or a value of another type: "option not supported: NAME".
Result<GenerationOptions> client_options(const std::map<std::string, std::string>& raw);

}  // namespace llm
