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

#include "base/text.hpp"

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

bool is_blank_line(std::string_view line) { return line == "\n" || line == "\r\n"; }

// Follows the request line and headers, line by line, and says when they go past their caps.
class HeaderMeter {
public:
    explicit HeaderMeter(const HttpLimits& limits) : limits_(limits) {}

    // False once a cap is passed by this line (its line feed included; the blank line that ends
    // the headers counts in bytes only).
    bool take(std::string_view line) {
        bytes_ += line.size();
        if (!is_blank_line(line)) ++lines_;
        return bytes_ <= limits_.max_header_bytes && lines_ <= limits_.max_header_lines;
    }

private:
    const HttpLimits& limits_;
    std::size_t bytes_ = 0;
    std::size_t lines_ = 0;
};

// A header named Range, in any ASCII case (the library takes the name as written up to the colon).
bool is_range_header(std::string_view line) { return starts_with_ignoring_ascii_case(line, "range:"); }

// The connection as the library sees it, with the deadlines and caps applied to every read and
// write. The request line and headers are handed over one whole line at a time, without the lines
// of a Range header; the body as it comes.
class DeadlineStream : public httplib::Stream {
public:
    DeadlineStream(int sock, const HttpLimits& limits)
        : sock_(sock), limits_(limits), request_deadline_(Clock::now() + limits.request_deadline), meter_(limits) {}

    bool is_readable() const override {
        return line_at_ < line_.size() || start_ < end_ || wait_ready(sock_, POLLIN, request_deadline_);
    }
    // Each write may wait for the client up to the idle limit: a client that keeps taking the reply
    // keeps it going, one that stops is cut.
    bool is_writable() const override { return wait_ready(sock_, POLLOUT, Clock::now() + limits_.reply_idle_limit); }

    ssize_t read(char* ptr, size_t size) override {
        if (in_head_) {
            if (line_at_ == line_.size()) {
                if (ssize_t got = next_head_line(); got <= 0) return got;
            }
            std::size_t count = std::min(size, line_.size() - line_at_);
            std::copy(line_.data() + line_at_, line_.data() + line_at_ + count, ptr);
            line_at_ += count;
            if (line_at_ == line_.size() && is_blank_line(line_)) in_head_ = false;
            return static_cast<ssize_t>(count);
        }
        if (start_ == end_) {
            if (ssize_t got = receive(); got <= 0) return got;
        }
        std::size_t count = std::min(size, end_ - start_);
        std::copy(buffer_ + start_, buffer_ + start_ + count, ptr);
        start_ += count;
        return static_cast<ssize_t>(count);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t n;
        do n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, false, ip, port); }
    int socket() const override { return sock_; }

private:
    // More bytes from the client into the buffer, within the request's deadline.
    ssize_t receive() {
        if (!wait_ready(sock_, POLLIN, request_deadline_)) return -1;
        ssize_t n;
        do n = ::recv(sock_, buffer_, sizeof buffer_, 0);
        while (n < 0 && errno == EINTR);
        if (n <= 0) return n;
        start_ = 0;
        end_ = static_cast<std::size_t>(n);
        return n;
    }

    // The next line of the head to hand over (a Range header is skipped); what came before the end
    // of the connection when it ends within a line.
    ssize_t next_head_line() {
        for (;;) {
            line_.clear();
            line_at_ = 0;
            for (;;) {
                if (start_ == end_) {
                    ssize_t got = receive();
                    if (got < 0) return got;
                    if (got == 0) return static_cast<ssize_t>(line_.size());
                }
                const char* from = buffer_ + start_;
                const char* last = buffer_ + end_;
                const char* feed = std::find(from, last, '\n');
                const bool whole = feed != last;
                const std::size_t count = static_cast<std::size_t>(feed - from) + (whole ? 1 : 0);
                line_.append(from, count);
                start_ += count;
                if (line_.size() > limits_.max_header_bytes) return -1;
                if (whole) break;
            }
            if (!meter_.take(line_)) return -1;
            const bool request_line = lines_handed_ == 0;
            if (!request_line && is_range_header(line_)) continue;
            ++lines_handed_;
            return static_cast<ssize_t>(line_.size());
        }
    }

    int sock_;
    const HttpLimits& limits_;
    Clock::time_point request_deadline_;
    HeaderMeter meter_;
    char buffer_[4096];
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool in_head_ = true;
    std::string line_;            // the line of the head being handed over
    std::size_t line_at_ = 0;     // how much of it is handed over
    std::size_t lines_handed_ = 0;
};

// One of `max` places, or none when all are taken.
class Place {
public:
    Place(std::atomic<std::size_t>& active, std::size_t max) : active_(active) {
        std::size_t now = active_.load();
        while (now < max && !active_.compare_exchange_weak(now, now + 1)) {}
        taken_ = now < max;
    }
    ~Place() {
        if (taken_) active_.fetch_sub(1);
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    bool taken() const { return taken_; }

private:
    std::atomic<std::size_t>& active_;
    bool taken_ = false;
};

// The long-reply place of the connection this thread serves, when it has taken one.
thread_local std::optional<Place>* long_reply_place = nullptr;

// Makes `place` the long-reply place of this thread while the connection is served.
class LongReplyScope {
public:
    LongReplyScope() { long_reply_place = &place_; }
    ~LongReplyScope() { long_reply_place = nullptr; }
    LongReplyScope(const LongReplyScope&) = delete;
    LongReplyScope& operator=(const LongReplyScope&) = delete;

private:
    std::optional<Place> place_;
};

void close_connection(int sock) {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
}

}  // namespace

BoundedHttpServer::BoundedHttpServer(HttpLimits limits) : limits_(limits) {
    // Long replies always leave a place to the other requests.
    limits_.max_long_replies = std::min(limits_.max_long_replies, std::max<std::size_t>(limits_.max_connections, 1) - 1);
    // A few threads beyond the places, so that turning a connection away never waits for one.
    const std::size_t threads = limits_.max_connections + 4;
    new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    set_keep_alive_max_count(1);
}

bool BoundedHttpServer::take_long_reply_place() {
    if (long_reply_place == nullptr) return false;
    if (!*long_reply_place) long_reply_place->emplace(long_replies_, limits_.max_long_replies);
    if ((*long_reply_place)->taken()) return true;
    long_reply_place->reset();
    return false;
}

bool BoundedHttpServer::process_and_close_socket(int sock) {
    Place slot(active_, limits_.max_connections);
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
    LongReplyScope long_reply;
    bool closed = false;
    bool handled = process_request(stream, true, closed, nullptr);
    close_connection(sock);
    return handled;
}

}  // namespace orvel
