#pragma once
// A handler's one way back to its connection while it runs: to learn that the client has gone,
// and to send the pieces of a streamed reply. The connection makes one for each request; a
// handler that uses neither costs nothing.

#include <functional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "api/reply.hpp"
#include "cancellation.hpp"

namespace api {

class ClientLink {
public:
    // Starts watching for the client to leave (once), and gives the signal that fires when it has.
    using Watch = std::function<Cancellation&()>;
    // Sends one piece of a streamed reply: the head of the reply given with the first piece.
    using Send = std::function<boost::asio::awaitable<bool>(const Reply&, std::string_view)>;

    ClientLink(Watch watch, Send send) : watch_(std::move(watch)), send_(std::move(send)) {}

    // The signal that the client has gone. Watching starts with the first call and lasts until
    // the handler returns; the signal stays fired once it fired, so work that starts later (a
    // probe, a launch wait, a run) sees it too. Handlers that stop their work for a client that
    // left call it; the others are not watched at all.
    Cancellation& gone() { return watch_(); }

    // Sends `bytes` to the client now, as one piece of a reply whose length is not known ahead
    // (chunked; HTTP/1.0 gets the bytes as they are and the connection closes at the end). The
    // first piece sends the head of `head` (its status and headers). Waits until the piece has
    // gone, so a slow client slows the handler down; false when the client has gone or the write
    // made no progress for the connection's idle time. A handler that streams returns a reply
    // marked `streamed`, whose status and headers are those of `head`.
    boost::asio::awaitable<bool> send_piece(const Reply& head, std::string_view bytes) {
        return send_(head, bytes);
    }

private:
    Watch watch_;
    Send send_;
};

}  // namespace api
