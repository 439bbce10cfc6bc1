#pragma once
// An HTTP/1.1 server (cpp-httplib) that a slow or idle client cannot stall. The library's own
// time-outs apply to each read, so a client sending one byte every few seconds keeps a connection
// and its thread for ever; here each connection has one deadline for its whole request (headers
// and body) and another for the reply, at most `max_connections` are served at once (the others
// are turned away at once), and the request line and headers are capped in count and size.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>

namespace orvel {

struct HttpLimits {
    std::chrono::milliseconds request_deadline{10000};   // headers and body, from the connection's start
    std::chrono::milliseconds response_deadline{30000};  // writing the reply, from its first byte
    std::size_t max_connections = 32;
    std::size_t max_header_lines = 100;                  // the request line included
    std::size_t max_header_bytes = 32 * 1024;
};

class BoundedHttpServer : public httplib::Server {
public:
    explicit BoundedHttpServer(HttpLimits limits);

private:
    // Called by the library on a pool thread for each accepted connection (one request each).
    bool process_and_close_socket(int sock) override;

    HttpLimits limits_;
    std::atomic<std::size_t> active_{0};
};

}  // namespace orvel
