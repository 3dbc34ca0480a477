#pragma once
// The parameters of a request's query string ("lang=eng%2Bdeu&psm=6").

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace api {

using QueryParameters = std::vector<std::pair<std::string, std::string>>;

// The query's parameters in order, names and values percent-decoded ("+" stays "+": it is not a
// space here, as Tesseract's "eng+deu" needs). A parameter without "=" has an empty value.
// Nothing for a query with a bad escape.
std::optional<QueryParameters> read_query(std::string_view query);

// The value of the last parameter called `name`, if any.
std::optional<std::string> find_parameter(const QueryParameters& parameters, std::string_view name);

}  // namespace api
