#include "api/query_string.hpp"

#include <boost/url/parse_query.hpp>

namespace api {

std::optional<QueryParameters> read_query(std::string_view query) {
    QueryParameters out;
    if (query.empty()) return out;
    auto parsed = boost::urls::parse_query(query);
    if (!parsed) return std::nullopt;
    for (const auto& parameter : *parsed) {
        // encoding_opts{} keeps "+" as it is.
        out.emplace_back(parameter.key.decode(),
                         parameter.has_value ? parameter.value.decode() : std::string());
    }
    return out;
}

std::optional<std::string> find_parameter(const QueryParameters& parameters, std::string_view name) {
    std::optional<std::string> found;
    for (const auto& [key, value] : parameters)
        if (key == name) found = value;
    return found;
}

}  // namespace api
