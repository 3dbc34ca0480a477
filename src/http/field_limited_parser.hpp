#pragma once
// Beast's HTTP parser with its one fault contained: used for the requests to the server and for
// the model service's replies.

#include <stdexcept>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>

namespace http_wire {

inline bool keep_every_field(boost::beast::http::field) {
    return true;
}

// Beast 1.81 throws std::length_error from inside the parser for a single stored header field
// longer than 65,533 bytes; this parser reports it as a header-limit error instead. Only the fields
// `Keep` chooses are stored; the others are passed over unstored, whatever their length (the
// header limit still counts them).
template <bool isRequest, class Body, bool (*Keep)(boost::beast::http::field) = keep_every_field>
class FieldLimitedParser : public boost::beast::http::parser<isRequest, Body> {
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                       boost::beast::string_view value, boost::beast::error_code& ec) override {
        ec = {};
        if (!Keep(name)) return;
        try {
            this->get().insert(name, name_string, value);
        } catch (const std::length_error&) {
            ec = boost::beast::http::error::header_limit;
        }
    }
};

}  // namespace http_wire
