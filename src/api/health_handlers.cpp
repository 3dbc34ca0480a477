// The health probe and the catch-all.

#include "api/handlers.hpp"
#include "api/records.hpp"

namespace api {

boost::asio::awaitable<Reply> handleHealth(Service&, Request&, ClientLink&) {
    co_return json_reply(health_reply_json());
}

boost::asio::awaitable<Reply> corsMiddleware(Service&, Request& r, ClientLink&) {
    if (r.method == "OPTIONS") co_return cors_reply(200);
    co_return error_reply(404, "404 page not found");
}

}  // namespace api
