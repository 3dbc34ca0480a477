// The health probe and the catch-all.

#include "api/records.hpp"
#include "api/server.hpp"

boost::asio::awaitable<void> APIServer::handleHealth(ReplyWriter& w, const Request&) {
    setCORSHeaders(w);
    write_json(w, health_reply_json());
    co_return;
}

boost::asio::awaitable<void> APIServer::corsMiddleware(ReplyWriter& w, const Request& r) {
    set_cors_headers(w);
    if (r.method == "OPTIONS") {
        w.write_header(200);
        co_return;
    }
    write_error(w, 404, "404 page not found");
    co_return;
}
