#include "llm/generation_options.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

#include "json/reader.hpp"

namespace llm {

namespace {

enum class Kind { integer, number, strings };

struct Known {
    std::string_view name;
    Kind kind;
};

constexpr Known known_options[] = {
    {"temperature", Kind::number},
    {"top_p", Kind::number},
    {"top_k", Kind::integer},
    {"min_p", Kind::number},
    {"seed", Kind::integer},
    {"num_ctx", Kind::integer},
    {"num_predict", Kind::integer},
    {"stop", Kind::strings},
    {"repeat_penalty", Kind::number},
    {"presence_penalty", Kind::number},
    {"frequency_penalty", Kind::number},
};

bool is_number_text(std::string_view text) {
    return !text.empty() && (text.front() == '-' || (text.front() >= '0' && text.front() <= '9'));
}

// The value of `text` (well-formed JSON, as the request's reader left it) as `kind`; nothing when
// it is of another type.
std::optional<OptionValue> read_value(Kind kind, std::string_view text) {
    const char* end = text.data() + text.size();
    switch (kind) {
        case Kind::integer: {
            if (!is_number_text(text) || text.find_first_of(".eE") != std::string_view::npos)
                return std::nullopt;
            std::int64_t value = 0;
            const auto [at, ec] = std::from_chars(text.data(), end, value);
            if (ec != std::errc{} || at != end) return std::nullopt;  // beyond 64 bits
            return value;
        }
        case Kind::number: {
            if (!is_number_text(text)) return std::nullopt;
            double value = 0;
            const auto [at, ec] = std::from_chars(text.data(), end, value);
            if (ec != std::errc{} || at != end || !std::isfinite(value)) return std::nullopt;
            return value;
        }
        case Kind::strings: {
            std::vector<std::string> values;
            const Status read = json::decode(text, json::Extent::whole_text, [&values](json::Reader& r) {
                if (r.peek() != '[') return Status{Error{"not an array"}};
                return json::read_array(r, [&values](json::Reader& element) -> Status {
                    if (element.peek() != '"') return Error{"not a string"};
                    return element.string(values.emplace_back());
                });
            });
            if (!read.ok()) return std::nullopt;
            return values;
        }
    }
    return std::nullopt;
}

}  // namespace

Result<GenerationOptions> client_options(const std::map<std::string, std::string>& raw) {
    GenerationOptions options;
    for (const auto& [name, text] : raw) {
        const Known* known = nullptr;
        for (const Known& k : known_options)
            if (k.name == name) known = &k;
        const Error unsupported{"option not supported: " + name};
        if (known == nullptr) return unsupported;
        if (text == "null") continue;
        std::optional<OptionValue> value = read_value(known->kind, text);
        if (!value) return unsupported;
        options.emplace(name, std::move(*value));
    }
    return options;
}

}  // namespace llm
