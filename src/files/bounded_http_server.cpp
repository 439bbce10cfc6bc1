#include "files/bounded_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

namespace orvel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kBusyReply =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Waits until the socket is ready for `events` or the deadline passes.
bool wait_ready(int sock, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd entry{sock, events, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

void address_of(int sock, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int got = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&address), &length)
                   : ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
    if (got != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        port = ntohs(v6->sin6_port);
    }
    ip = text;
}

// Follows the bytes handed to the library until the blank line that ends the headers, and says
// when the request line and headers go past their caps.
class HeaderMeter {
public:
    explicit HeaderMeter(const HttpLimits& limits) : limits_(limits) {}

    // False once a cap is passed.
    bool take(const char* data, std::size_t size) {
        for (std::size_t i = 0; i < size && !done_; ++i) {
            if (++bytes_ > limits_.max_header_bytes) return false;
            char c = data[i];
            if (c != '\n') {
                if (c != '\r') ++line_length_;
                continue;
            }
            if (line_length_ == 0 && lines_ > 0) done_ = true;
            else if (++lines_ > limits_.max_header_lines) return false;
            line_length_ = 0;
        }
        return true;
    }

private:
    const HttpLimits& limits_;
    std::size_t bytes_ = 0;
    std::size_t lines_ = 0;
    std::size_t line_length_ = 0;
    bool done_ = false;
};

// The connection as the library sees it, with the deadlines and caps applied to every read and write.
class DeadlineStream : public httplib::Stream {
public:
    DeadlineStream(int sock, const HttpLimits& limits)
        : sock_(sock), limits_(limits), request_deadline_(Clock::now() + limits.request_deadline), meter_(limits) {}

    bool is_readable() const override {
        return start_ < end_ || wait_ready(sock_, POLLIN, request_deadline_);
    }
    bool is_writable() const override { return wait_ready(sock_, POLLOUT, reply_deadline()); }

    ssize_t read(char* ptr, size_t size) override {
        if (start_ == end_) {
            if (!wait_ready(sock_, POLLIN, request_deadline_)) return -1;
            ssize_t n;
            do n = ::recv(sock_, buffer_, sizeof buffer_, 0);
            while (n < 0 && errno == EINTR);
            if (n <= 0) return n;
            start_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        std::size_t count = std::min(size, end_ - start_);
        if (!meter_.take(buffer_ + start_, count)) return -1;
        std::copy(buffer_ + start_, buffer_ + start_ + count, ptr);
        start_ += count;
        return static_cast<ssize_t>(count);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!wait_ready(sock_, POLLOUT, reply_deadline())) return -1;
        ssize_t n;
        do n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, false, ip, port); }
    int socket() const override { return sock_; }

private:
    Clock::time_point reply_deadline() const {
        if (!reply_deadline_) reply_deadline_ = Clock::now() + limits_.response_deadline;
        return *reply_deadline_;
    }

    int sock_;
    const HttpLimits& limits_;
    Clock::time_point request_deadline_;
    mutable std::optional<Clock::time_point> reply_deadline_;
    HeaderMeter meter_;
    char buffer_[4096];
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// One of the `max_connections` places, or none when all are taken.
class ConnectionSlot {
public:
    ConnectionSlot(std::atomic<std::size_t>& active, std::size_t max) : active_(active) {
        taken_ = active_.fetch_add(1) < max;
    }
    ~ConnectionSlot() { active_.fetch_sub(1); }
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    bool taken() const { return taken_; }

private:
    std::atomic<std::size_t>& active_;
    bool taken_ = false;
};

void close_connection(int sock) {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
}

}  // namespace

BoundedHttpServer::BoundedHttpServer(HttpLimits limits) : limits_(limits) {
    // A few threads beyond the places, so that turning a connection away never waits for one.
    const std::size_t threads = limits_.max_connections + 4;
    new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    set_keep_alive_max_count(1);
}

bool BoundedHttpServer::process_and_close_socket(int sock) {
    ConnectionSlot slot(active_, limits_.max_connections);
    if (!slot.taken()) {
        ::send(sock, kBusyReply.data(), kBusyReply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        close_connection(sock);
        return false;
    }
    // The head and the body of a reply go out in separate writes: without this the second one
    // waits for the client's delayed acknowledgement (about 40 ms).
    int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    DeadlineStream stream(sock, limits_);
    bool closed = false;
    bool handled = process_request(stream, true, closed, nullptr);
    close_connection(sock);
    return handled;
}

}  // namespace orvel
