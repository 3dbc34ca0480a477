// The health probe and the catch-all.

#include "api/records.hpp"
#include "api/server.hpp"

namespace api {

boost::asio::awaitable<void> APIServer::handleHealth(ReplyWriter& w, const Request&) {
    setCORSHeaders(w);
    write_json(w, health_reply_json());
    co_return;
}

boost::asio::awaitable<void> APIServer::corsMiddleware(ReplyWriter& w, const Request& r) {
    setCORSHeaders(w);
    if (r.method == "OPTIONS") {
        w.set_status(200);
        co_return;
    }
    write_error(w, 404, "404 page not found");
    co_return;
}

}  // namespace api
