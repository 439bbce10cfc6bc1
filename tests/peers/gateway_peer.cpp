/*
 * Plays the server end of a WebSocket connection over TLS without a background thread: Asio
 * operations are started and then run to completion on the calling thread, so their handlers run
 * only inside a blocking call. start opens the listening socket, accept_client builds the
 * connection layer by layer (TCP, TLS, HTTP upgrade, WebSocket), and the send, receive and close
 * calls then use that stream. Each of these waits goes through Impl::drive, which enforces the
 * time limit. Messages need an earlier successful accept_client, and calling it again discards the
 * previous connection.
 */
#include "gateway_peer.hpp"

#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <functional>

namespace orvel::test_peers {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using WsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct GatewayPeer::Impl {
    // Declared first so that it is destroyed last: the acceptor and the stream hold sockets tied
    // to this context. The hint 1 tells Asio that a single thread runs it.
    asio::io_context io{1};
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::unique_ptr<WsStream> ws;
    http::request<http::string_body> upgrade;

    // Makes a pending operation finish with an error. The acceptor is only cancelled, so it still
    // listens and a later accept_client can succeed. The connection's socket is closed, but ws
    // stays set until someone resets it.
    void abandon() {
        error_code ignored;
        acceptor.cancel(ignored);
        if (ws) beast::get_lowest_layer(*ws).socket().close(ignored);
    }

    // Starts one asynchronous step and runs the loop until it completes or the time is up. On a
    // time-out the connection is dropped and the step's handler runs before this returns.
    Status drive(const std::function<void(std::function<void(error_code)>)>& step,
                 std::chrono::milliseconds timeout) {
        bool done = false;
        error_code result;
        // The handler writes to locals of this call, so drive must not return while it is pending.
        step([&](error_code ec) {
            done = true;
            result = ec;
        });
        // Clears the stopped state left when an earlier step ran out of work; otherwise
        // run_one_until would return 0 at once.
        io.restart();
        const auto deadline = Clock::now() + timeout;
        // A step such as a TLS handshake can take several handlers, hence the loop. run_one_until
        // gives 0 at the deadline or when no work is left, and only the second case leaves the
        // context stopped.
        while (!done && Clock::now() < deadline)
            if (io.run_one_until(deadline) == 0 && io.stopped()) break;
        if (!done) {
            abandon();
            io.restart();
            // Lets the cancelled operation deliver its handler while done, result and the caller's
            // buffers still exist. The answer is a time-out even if the step happens to succeed
            // here.
            while (!done && io.run_one() > 0) {
            }
            return fail("délai dépassé");
        }
        if (result) return fail(result.message());
        return {};
    }
};

GatewayPeer::GatewayPeer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GatewayPeer::~GatewayPeer() {
    if (!impl_) return;
    impl_->abandon();
    error_code ignored;
    impl_->acceptor.close(ignored);
}

Result<std::unique_ptr<GatewayPeer>> GatewayPeer::start(const GatewayPeerOptions& options) {
    auto impl = std::make_unique<Impl>();
    // The Asio calls below are the throwing forms, so an unreadable certificate or a failed bind
    // becomes an error Result.
    try {
        impl->tls.use_certificate_chain_file(options.server_cert.string());
        impl->tls.use_private_key_file(options.server_key.string(), asio::ssl::context::pem);
        impl->tls.load_verify_file(options.client_ca.string());
        // With verify_peer alone, OpenSSL would ask for a certificate but let in a client that
        // sends none.
        impl->tls.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
        // Port 0 lets the system pick a free port; port() reads it back from the bound socket.
        tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
        impl->acceptor.open(endpoint.protocol());
        impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
        impl->acceptor.bind(endpoint);
        impl->acceptor.listen();
    } catch (const std::exception& e) {
        return fail(std::string("passerelle de test : ") + e.what());
    }
    return std::unique_ptr<GatewayPeer>(new GatewayPeer(std::move(impl)));
}

std::uint16_t GatewayPeer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string GatewayPeer::url(const std::string& path) const {
    return "wss://127.0.0.1:" + std::to_string(port()) + path;
}

Status GatewayPeer::accept_client(std::chrono::milliseconds timeout) {
    Impl& s = *impl_;
    const auto deadline = Clock::now() + timeout;
    // The four steps share one time limit: with 500 ms, an accept that took 300 leaves 200 for
    // TLS. The floor of 1 ms keeps a late step from getting a zero or negative limit.
    auto left = [&] {
        return std::max(std::chrono::milliseconds(1),
                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    };
    // Done before accepting, so that a time-out in the first step finds no old stream to close.
    s.ws.reset();
    tcp::socket socket(s.io);
    if (auto accepted = s.drive([&](auto done) { s.acceptor.async_accept(socket, done); }, left()); !accepted)
        return fail("accept : " + accepted.error());
    s.ws = std::make_unique<WsStream>(std::move(socket), s.tls);
    if (auto shaken = s.drive(
            [&](auto done) { s.ws->next_layer().async_handshake(asio::ssl::stream_base::server, done); }, left());
        !shaken)
        return fail("TLS : " + shaken.error());
    beast::flat_buffer buffer;
    // Emptied so that the previous client's fields don't mix with the new request.
    s.upgrade = {};
    // The upgrade request is read here, not by the WebSocket stream, so that its target and header
    // names can be queried later. async_accept then answers from the parsed request.
    if (auto read = s.drive(
            [&](auto done) {
                http::async_read(s.ws->next_layer(), buffer, s.upgrade,
                                 [done](error_code ec, std::size_t) { done(ec); });
            },
            left());
        !read)
        return fail("requête HTTP : " + read.error());
    if (auto upgraded = s.drive([&](auto done) { s.ws->async_accept(s.upgrade, done); }, left()); !upgraded)
        return fail("WebSocket : " + upgraded.error());
    return {};
}

bool GatewayPeer::connection_pending() const {
    // A listening socket is readable once a connection is in its queue. The zero time-out makes
    // poll return at once, and the connection stays queued for accept_client.
    pollfd fd{impl_->acceptor.native_handle(), POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN);
}

std::string GatewayPeer::upgrade_target() const { return std::string(impl_->upgrade.target()); }

std::vector<std::string> GatewayPeer::upgrade_header_names() const {
    std::vector<std::string> names;
    // A header sent twice is listed twice.
    for (const auto& field : impl_->upgrade) names.emplace_back(field.name_string());
    return names;
}

namespace {

Status send_message(GatewayPeer::Impl& s, const std::string& bytes, bool text, std::chrono::milliseconds timeout) {
    if (!s.ws) return fail("aucune connexion");
    // The stream keeps this mode between writes, so it is set before each message.
    s.ws->text(text);
    return s.drive(
        [&](auto done) {
            // asio::buffer only points at the bytes; they stay valid because drive returns after
            // the handler has run.
            s.ws->async_write(asio::buffer(bytes), [done](error_code ec, std::size_t) { done(ec); });
        },
        timeout);
}

}  // namespace

Status GatewayPeer::send_text(const std::string& text, std::chrono::milliseconds timeout) {
    return send_message(*impl_, text, true, timeout);
}

Status GatewayPeer::send_binary(const std::string& bytes, std::chrono::milliseconds timeout) {
    return send_message(*impl_, bytes, false, timeout);
}

Result<std::string> GatewayPeer::receive_text(std::chrono::milliseconds timeout) {
    Impl& s = *impl_;
    if (!s.ws) return fail("aucune connexion");
    beast::flat_buffer buffer;
    auto read = s.drive(
        [&](auto done) { s.ws->async_read(buffer, [done](error_code ec, std::size_t) { done(ec); }); }, timeout);
    if (!read) return fail(read.error());
    // The type is known only after the read, so a binary message is already consumed when it is
    // refused.
    if (!s.ws->got_text()) return fail("message binaire reçu");
    return beast::buffers_to_string(buffer.data());
}

Result<std::string> GatewayPeer::request(const std::string& text, std::chrono::milliseconds timeout) {
    // The limit applies to each half separately: with 200 ms, the whole exchange may take up to
    // about 400.
    if (auto sent = send_text(text, timeout); !sent) return fail(sent.error());
    return receive_text(timeout);
}

Status GatewayPeer::close_connection(std::chrono::milliseconds timeout) {
    Impl& s = *impl_;
    if (!s.ws) return fail("aucune connexion");
    auto closed = s.drive([&](auto done) { s.ws->async_close(websocket::close_code::normal, done); }, timeout);
    // The stream goes even when the closing handshake failed, so a later send or receive reports
    // that there is no connection.
    s.ws.reset();
    return closed;
}

void GatewayPeer::drop_connection() {
    if (!impl_->ws) return;
    error_code ignored;
    // Closing the lowest layer skips both the WebSocket close frame and the TLS shutdown, so the
    // client sees an abrupt end.
    beast::get_lowest_layer(*impl_->ws).socket().close(ignored);
    impl_->ws.reset();
}

}  // namespace orvel::test_peers
