#pragma once
// The HTTP parser used for requests to the server and for the model service's replies.

#include <stdexcept>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

namespace http_wire {

// Beast 1.81 throws std::length_error from inside the parser for a single header field longer
// than 65,533 bytes; this parser reports it as a header-limit error instead.
template <bool isRequest, class Body>
class FieldLimitedParser : public boost::beast::http::parser<isRequest, Body> {
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                       boost::beast::string_view value, boost::beast::error_code& ec) override {
        try {
            this->get().insert(name, name_string, value);
            ec = {};
        } catch (const std::length_error&) {
            ec = boost::beast::http::error::header_limit;
        }
    }
};

}  // namespace http_wire
