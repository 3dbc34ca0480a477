#pragma once
// The parser of one request to the server: Beast's, with the limits this server sets, keeping
// only the header fields the server reads and a body only when its route reads it. Included by
// the connection loop alone (it brings in Beast).

#include <algorithm>
#include <cstdint>
#include <string>

#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/field_limited_parser.hpp"

namespace api {

// A request body that is either kept in memory or consumed and dropped, as dispatch decides once
// the header has been read.
struct RequestBody {
    struct value_type {
        std::string data;
        bool keep = false;
    };

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        // Memory is taken as the body arrives, never for a declared length up front: at most twice
        // what has come, and never beyond the declared length (so that a large body ends in one
        // block of its own size, which the allocator reuses for the next one).
        void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
            declared_ = length.value_or(0);
            ec = {};
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
            const std::size_t coming = boost::beast::buffer_bytes(buffers);
            std::string& data = body_.data;
            if (body_.keep && data.size() + coming > data.capacity()) {
                std::uint64_t want = std::max<std::uint64_t>(2 * data.size(), data.size() + coming);
                if (declared_ >= data.size() + coming) want = std::min(want, declared_);
                grow(data, static_cast<std::size_t>(want));
            }
            std::size_t n = 0;
            for (auto b : boost::beast::buffers_range_ref(buffers)) {
                if (body_.keep) body_.data.append(static_cast<const char*>(b.data()), b.size());
                n += b.size();
            }
            ec = {};
            return n;
        }

        void finish(boost::beast::error_code& ec) { ec = {}; }

    private:
        // Moves `data` into a block of exactly `capacity` bytes. Not std::string::reserve: it
        // rounds any request below twice the current capacity up to twice it, which took a 20 MB
        // body to a 36 MB block: beyond glibc's largest mmap threshold, so every such body was
        // mapped afresh and its pages faulted in again (about 5,000 faults, 100 ms here).
        static void grow(std::string& data, std::size_t capacity) {
            std::string grown;
            grown.reserve(capacity);  // exact from an empty string, for any capacity above 30
            grown.append(data);
            data.swap(grown);
        }

        value_type& body_;
        std::uint64_t declared_ = 0;
    };
};

// The fields dispatch, framing and the handlers read.
inline bool is_read_by_server(boost::beast::http::field name) {
    using boost::beast::http::field;
    return name == field::host || name == field::content_length || name == field::transfer_encoding ||
           name == field::expect || name == field::connection || name == field::origin ||
           name == field::sec_fetch_site || name == field::access_control_request_method ||
           name == field::content_type;
}

class RequestParser : public http_wire::FieldLimitedParser<true, RequestBody, is_read_by_server> {
public:
    // Request headers may take up to 1 MiB (plus slack for the request line); bodies are not
    // limited here.
    static constexpr std::uint32_t header_limit_bytes = (1u << 20) + 4096;

    RequestParser() {
        header_limit(header_limit_bytes);
        body_limit(boost::none);
    }
};

}  // namespace api
