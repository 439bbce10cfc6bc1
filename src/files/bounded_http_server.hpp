#pragma once
// An HTTP/1.1 server (cpp-httplib) that a slow or idle client cannot stall. The library's own
// time-outs apply to each read, so a client sending one byte every few seconds keeps a connection
// and its thread for ever; here each connection has one deadline for its whole request (headers
// and body), the reply is cut once the client has taken none of it for a while, at most
// `max_connections` are served at once (the others are turned away at once), and the request line
// and headers are capped in count and size.
//
// A reply may be long (a large file streamed to a client that reads at its own pace): such replies
// take one of `max_long_replies` places, fewer than the connections, so that they never hold every
// connection and short requests are still answered beside them.
//
// Replies are always whole: a Range header is dropped before the library sees it, since the library
// answers ranges of a streamed reply with a wrong status and lengths it does not send.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>

namespace orvel {

struct HttpLimits {
    std::chrono::milliseconds request_deadline{10000};  // headers and body, from the connection's start
    std::chrono::milliseconds reply_idle_limit{30000};  // the longest the client may leave the reply untaken
    std::size_t max_connections = 32;
    std::size_t max_long_replies = 8;                   // below max_connections
    std::size_t max_header_lines = 100;                 // the request line included
    std::size_t max_header_bytes = 32 * 1024;
};

class BoundedHttpServer : public httplib::Server {
public:
    explicit BoundedHttpServer(HttpLimits limits);

    // Called by a handler, on the thread of the connection it answers, before it starts a long
    // reply: takes a place for it until the connection ends. False when every place is taken.
    bool take_long_reply_place();

private:
    // Called by the library on a pool thread for each accepted connection (one request each).
    bool process_and_close_socket(int sock) override;

    HttpLimits limits_;
    std::atomic<std::size_t> active_{0};
    std::atomic<std::size_t> long_replies_{0};
};

}  // namespace orvel
