/*
 * Dials the gateway, answers its text messages one at a time, and dials again after a wait
 * whenever the connection ends. An attempt is one chain of coroutines: gateway_reconnect_loop
 * awaits connect_and_serve, which loads the PEM files, builds the TLS context, resolves, connects,
 * shakes hands and ends up in serve_requests. Failures travel back up that chain as values and
 * become one log line in the loop. A stop reaches the chain through the Loop object, whose flag
 * ends the loop and whose callback breaks off the pending step. run_gateway_client runs the loop
 * on the caller's thread, GatewayClient on a thread it owns and joins.
 */
#include "files/gateway_client.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cctype>
#include <cstdio>
#include <memory>

#include "os/atomic_file.hpp"
#include "files/gateway_protocol.hpp"
#include "base/pem.hpp"

namespace orvel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;

// The runtime of one gateway thread. `stopping` and `abort_current` are touched only on that thread.
struct GatewayClient::Loop {
    // The hint 1 tells Asio that a single thread runs this context. Handlers therefore never
    // overlap, and the two fields below need no lock; another thread gets at them by posting a
    // handler.
    asio::io_context io{1};
    bool stopping = false;
    // Empty when no step is pending, so it must be tested before it is called.
    std::function<void()> abort_current;  // ends the step in progress (resolution, connection, wait)
};

namespace {

using Loop = GatewayClient::Loop;

// Lets a stop reach the step in progress for as long as this object lives.
class AbortHook {
public:
    // There is one slot, not a stack: a second hook made while another lives would replace it and
    // then clear the slot. The hook in resolve() is gone before the connection makes its own.
    AbortHook(Loop& loop, std::function<void()> abort) : loop_(loop) { loop_.abort_current = std::move(abort); }
    // Clearing the slot keeps a later stop from calling into a stream, resolver or timer that no
    // longer exists. For the same reason a hook is declared after the object its callback refers
    // to, so that it is destroyed first.
    ~AbortHook() { loop_.abort_current = nullptr; }
    AbortHook(const AbortHook&) = delete;
    AbortHook& operator=(const AbortHook&) = delete;

private:
    Loop& loop_;
};

// The callback holds a reference to the stream, plain or TLS, and closes the TCP socket
// underneath. The pending operation then completes with an error, which its coroutine returns as
// an ordinary failure.
template <class Stream>
std::function<void()> socket_closer(Stream& stream) {
    return [&stream] {
        error_code ignored;
        beast::get_lowest_layer(stream).socket().close(ignored);
    };
}

constexpr const char* kPrefix = "[gateway_client] ";

void write_line(const GatewayOptions& options, const std::string& text) {
    std::string line = kPrefix + text;
    // A log callback replaces standard error entirely, and it runs on the thread that runs the
    // loop.
    if (options.log) {
        options.log(line);
        return;
    }
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

// ---- credentials --------------------------------------------------------------------------------

// Every PEM section of a file, in order; text between sections is ignored.
Result<std::vector<PemSection>> read_pem_sections(const std::string& path) {
    // The same function reads the ca, cert and key files, so both errors name the path.
    auto bytes = read_whole_file(path);
    if (!bytes) return fail("lecture de " + path + " : " + bytes.error());
    auto sections = pem_sections(*bytes);
    if (!sections) return fail("fichier PEM illisible " + path + " : " + sections.error());
    return sections;
}

Result<X509Ptr> decode_certificate(const std::string& der, const std::string& path) {
    // The orvel:: prefix is needed: an unqualified call would find only this two-argument
    // function, which hides the outer one.
    auto cert = orvel::decode_certificate(der);
    if (!cert) return fail("certificat illisible dans " + path + " : " + cert.error());
    return cert;
}

Result<std::vector<std::string>> read_certificates(const std::string& path) {
    auto sections = TRY(read_pem_sections(path));
    std::vector<std::string> certificates;
    for (auto& section : sections) {
        // Other sections are skipped, so a file that also holds a key is accepted. A file without
        // certificates gives an empty list, not an error.
        if (section.name != "CERTIFICATE") continue;
        // Decoded only as a check, so that a damaged certificate is reported with its file name;
        // what is kept is the DER text.
        TRY(decode_certificate(section.der, path));
        certificates.push_back(std::move(section.der));
    }
    return certificates;
}

// The TLS client configuration: only the given anchors are trusted, the chain and key are offered
// whenever the server asks for a client certificate.
Result<std::unique_ptr<asio::ssl::context>> make_tls_context(const GatewayCredentials& credentials,
                                                             const GatewaySettings& settings) {
    std::unique_ptr<asio::ssl::context> context;
    // Asio reports a failed context by throwing; it is turned into a returned error like the other
    // failures here.
    try {
        context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    } catch (const std::exception& e) {
        return fail(std::string("configuration TLS : ") + e.what());
    }
    SSL_CTX* ctx = context->native_handle();
    // OpenSSL keeps its errors in a queue for each thread. Emptying it first means that what is
    // read below comes from these calls and not from earlier work on the thread.
    ERR_clear_error();
    // The store belongs to the context and is not freed here. The system's default anchors are not
    // loaded into it, so with an empty anchor list no server certificate can be verified.
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const auto& der : credentials.trust_anchors) {
        auto cert = TRY(decode_certificate(der, settings.ca));
        if (X509_STORE_add_cert(store, cert.get()) != 1) {
            unsigned long last = ERR_peek_last_error();
            // Some OpenSSL releases report a certificate that is already in the store as a
            // failure. An anchor listed twice is accepted: that one reason is passed over and its
            // entry removed from the queue.
            if (ERR_GET_REASON(last) != X509_R_CERT_ALREADY_IN_HASH_TABLE)
                return fail("configuration TLS : " + openssl_errors("autorité refusée"));
            ERR_clear_error();
        }
    }
    if (credentials.chain.empty())
        return fail("configuration TLS : aucun certificat client dans " + settings.cert);
    for (std::size_t i = 0; i < credentials.chain.size(); ++i) {
        auto cert = TRY(decode_certificate(credentials.chain[i], settings.cert));
        // File order matters: with three certificates, the first is the client's own and the other
        // two are sent along as its chain. Both calls take a reference of their own, so cert may
        // be released at the end of each turn.
        int added = i == 0 ? SSL_CTX_use_certificate(ctx, cert.get()) : SSL_CTX_add1_chain_cert(ctx, cert.get());
        if (added != 1) return fail("configuration TLS : " + openssl_errors("certificat client refusé"));
    }
    // d2i_AutoPrivateKey moves the pointer it is given past what it has read, hence a separate
    // variable. It works out the key type from the data.
    const auto* p = reinterpret_cast<const unsigned char*>(credentials.key.data());
    PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(credentials.key.size())));
    if (!key) return fail("configuration TLS : " + openssl_errors("clé privée illisible"));
    // The certificate has to be set before this point, because the key is compared with it.
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
        return fail("configuration TLS : " + openssl_errors("la clé ne correspond pas au certificat"));
    // Makes the handshake fail when the server's chain does not lead to an anchor. The setting is
    // copied into each SSL object when that is created, so it must be made before the stream is
    // built. The name is checked separately, through bind_tls_host.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return context;
}

// ---- one connection -----------------------------------------------------------------------------

// The server name and the name the server certificate must carry.
Status bind_tls_host(SSL* ssl, const GatewayUrl& url) {
    // These settings belong to one SSL object and count only if made before its handshake.
    ERR_clear_error();
    if (url.host_is_ip) {
        // The address is matched against the IP addresses in the certificate. No server name is
        // sent, as that TLS extension carries host names only.
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str()) != 1)
            return fail("configuration TLS : " + openssl_errors("adresse IP refusée"));
        return {};
    }
    // Two separate settings: the first tells the server which name is wanted, the second makes
    // verification fail when the certificate carries another one.
    if (SSL_set_tlsext_host_name(ssl, url.host.c_str()) != 1 || SSL_set1_host(ssl, url.host.c_str()) != 1)
        return fail("configuration TLS : " + openssl_errors("nom d'hôte refusé"));
    return {};
}

template <class Ws>
awaitable<Status> serve_requests(Ws& ws, const WorkingDirCell& working_dir) {
    for (;;) {
        // async_read appends to its buffer, so a new one for each message keeps the previous text
        // out of the next request.
        beast::flat_buffer buffer;
        error_code ec;
        co_await ws.async_read(buffer, asio::redirect_error(use_awaitable, ec));
        // A close by the gateway is the one way to end with success.
        if (ec == websocket::error::closed) co_return Status{};
        if (ec) co_return fail(ec.message());
        // Binary messages are dropped without a reply.
        if (!ws.got_text()) continue;
        // The request is handled right here on the loop's thread, and the next read starts only
        // after its reply is written. Replies therefore leave in the order of the requests, and a
        // stop has to wait for file work in progress.
        std::string reply =
            serialize_gateway_reply(handle_gateway_request(beast::buffers_to_string(buffer.data()), working_dir));
        ws.text(true);
        // The buffer only refers to reply, which stays alive in the coroutine frame until the
        // write is done.
        co_await ws.async_write(asio::buffer(reply), asio::redirect_error(use_awaitable, ec));
        if (ec) co_return fail(ec.message());
    }
}

// The WebSocket opening handshake on a connected (and, for wss, secured) stream, then the requests.
template <class Ws>
awaitable<Status> handshake_and_serve(Ws& ws, const GatewaySettings& settings, const GatewayUrl& url,
                                      const WorkingDirCell& working_dir, const GatewayOptions& options) {
    // The deadline set for the previous step would otherwise still be running and cut off the open
    // connection. From here the WebSocket layer keeps its own time limits.
    beast::get_lowest_layer(ws).expires_never();
    // During the handshake only its own limit applies, without idle limit or pings; those are set
    // once the connection is open.
    ws.set_option(websocket::stream_base::timeout{options.handshake_timeout, websocket::stream_base::none(), false});
    // Only the standard upgrade headers: the client certificate is our one identity.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.erase(http::field::user_agent); }));
    websocket::response_type response;
    error_code ec;
    co_await ws.async_handshake(response, url.authority, url.target, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return fail("poignée de main WebSocket : " + ec.message());
    // No subprotocol was asked for, and a WebSocket client must refuse a server that selects one
    // anyway.
    if (response.count(http::field::sec_websocket_protocol))
        co_return fail("poignée de main WebSocket : sous-protocole non demandé");
    // A connection that stops answering (a network change, a peer gone without closing) is
    // noticed: pings go out when half the idle time has passed in silence, and the read fails
    // when nothing at all came back, so the reconnection loop makes a new one.
    ws.set_option(websocket::stream_base::timeout{options.handshake_timeout, options.idle_timeout, true});
    write_line(options, "connecté à " + settings.url);
    co_return co_await serve_requests(ws, working_dir);
}

awaitable<Result<asio::ip::tcp::resolver::results_type>> resolve(const GatewayUrl& url, Loop& loop) {
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    // Cancelling makes the pending resolution complete with an error.
    AbortHook hook(loop, [&resolver] { resolver.cancel(); });
    error_code ec;
    auto results = co_await resolver.async_resolve(url.host, std::to_string(url.port),
                                                   asio::redirect_error(use_awaitable, ec));
    if (ec) co_return fail("résolution de " + url.host + " : " + ec.message());
    if (results.empty()) co_return fail("résolution de " + url.host + " : aucune adresse");
    co_return results;
}

awaitable<Status> connect_and_serve_inner(const GatewaySettings& settings, const WorkingDirCell& working_dir,
                                          const GatewayOptions& options, Loop& loop) {
    // Read again at each attempt, so replaced files take effect at the next reconnection. This
    // comes before the choice between ws and wss: even a ws address fails here when a file cannot
    // be read.
    auto credentials = load_gateway_credentials(settings);
    if (!credentials) co_return fail(credentials.error());
    auto context = make_tls_context(*credentials, settings);
    if (!context) co_return fail(context.error());
    auto url = parse_gateway_url(settings.url);
    if (!url) co_return fail(url.error());
    auto endpoints = co_await resolve(*url, loop);
    if (!endpoints) co_return fail(endpoints.error());
    // A cancel that comes when the resolution has already completed has no effect, and the
    // addresses arrive as a success. Without this test a stopped client would still go on to
    // connect.
    if (loop.stopping) co_return fail("arrêt demandé");

    auto executor = co_await asio::this_coro::executor;
    error_code ec;
    if (!url->secure) {
        websocket::stream<beast::tcp_stream> ws(executor);
        // Stays in place through connection, handshake and serving, so a stop can close the socket
        // at any of these.
        AbortHook hook(loop, socket_closer(ws));
        // One deadline covers the attempts on the whole list of addresses.
        beast::get_lowest_layer(ws).expires_after(options.handshake_timeout);
        co_await beast::get_lowest_layer(ws).async_connect(*endpoints, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return fail("connexion : " + ec.message());
        co_return co_await handshake_and_serve(ws, settings, *url, working_dir, options);
    }
    // The stream is built from the context, which is declared earlier in this coroutine and so
    // outlives it.
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(executor, **context);
    AbortHook hook(loop, socket_closer(ws));
    auto& tcp = beast::get_lowest_layer(ws);
    tcp.expires_after(options.handshake_timeout);
    co_await tcp.async_connect(*endpoints, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return fail("connexion : " + ec.message());
    if (auto bound = bind_tls_host(ws.next_layer().native_handle(), *url); !bound) co_return bound;
    // TLS gets a full limit of its own: with 30 s, a connection that took 29 s still leaves 30 s
    // for this handshake.
    tcp.expires_after(options.handshake_timeout);
    co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return fail("poignée de main TLS : " + ec.message());
    co_return co_await handshake_and_serve(ws, settings, *url, working_dir, options);
}

// One whole connection: credentials, connection, handshakes, then the requests until the gateway
// closes the stream (success) or something fails (the error).
awaitable<Status> connect_and_serve(const GatewaySettings& settings, WorkingDirCell working_dir,
                                    const GatewayOptions& options, Loop& loop) {
    // An exception becomes an ordinary error here, so the loop logs it and tries again. If it left
    // the loop's coroutine, asio::detached would drop it and that coroutine would be over.
    try {
        co_return co_await connect_and_serve_inner(settings, working_dir, options, loop);
    } catch (const std::exception& e) {
        co_return fail(e.what());
    }
}

// Connects, serves, waits, again, until a stop (which only GatewayClient asks for).
awaitable<void> gateway_reconnect_loop(GatewaySettings settings, WorkingDirCell working_dir,
                                       GatewayOptions options, Loop& loop) {
    // All arguments but loop are copies held in the coroutine frame, since GatewayClient::start
    // returns while the coroutine is still going. loop is a reference, so its owner must keep it
    // until the run has ended.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!loop.stopping) {
        Status outcome = co_await connect_and_serve(settings, working_dir, options, loop);
        // A stop makes the attempt fail, so this comes before the logging: a wanted end is not
        // reported as a connection error.
        if (loop.stopping) break;
        if (outcome) write_line(options, "connexion fermée par la gateway");
        else write_line(options, "erreur de connexion : " + outcome.error());
        // The wait is the same after a normal close and after an error; it does not grow with
        // repeated failures.
        timer.expires_after(options.retry_delay);
        error_code ec;
        {
            // The inner braces end the hook with the wait. The wait's error code is not looked at,
            // because the flag tells a stop from a normal expiry.
            AbortHook hook(loop, [&timer] { timer.cancel(); });
            co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
        }
        if (loop.stopping) break;
        write_line(options, "nouvelle tentative de connexion…");
    }
}

// Keeps out what std::stoul would accept, such as "+80" or " 80". The cast is needed because
// std::isdigit is undefined for negative char values.
bool is_ascii_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

Error url_error(std::string_view url, const std::string& why) {
    return fail("adresse de la gateway invalide (" + std::string(url) + ") : " + why);
}

}  // namespace

Result<GatewayUrl> parse_gateway_url(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return url_error(url, "schéma manquant");
    std::string scheme = lower_ascii(url.substr(0, scheme_end));
    if (scheme != "ws" && scheme != "wss") return url_error(url, "schéma " + scheme + " non pris en charge");
    GatewayUrl out;
    out.secure = scheme == "wss";
    std::string_view rest = url.substr(scheme_end + 3);
    std::size_t authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    // The test for npos is needed because substr throws when it starts past the end.
    std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    // The last @ ends the user information, so an earlier one counts as part of it.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    out.authority = std::string(authority);

    std::string_view host = authority, port;
    // The brackets are handled first because the colons inside an IPv6 address do not introduce a
    // port. After the closing bracket only nothing or ":port" may follow.
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return url_error(url, "adresse IPv6 mal fermée");
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return url_error(url, "port invalide");
            port = after.substr(1);
        }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return url_error(url, "hôte manquant");
    out.host = std::string(host);
    // Covers "host" as well as "host:", which both get the default port of the scheme.
    if (port.empty()) {
        out.port = out.secure ? 443 : 80;
    } else {
        // The length is tested before the conversion, so std::stoul cannot overflow: "65535"
        // passes, "65536" fails on its value and "000080" on its length.
        if (!is_ascii_digits(port) || port.size() > 5 || std::stoul(std::string(port)) > 65535)
            return url_error(url, "port invalide");
        out.port = static_cast<std::uint16_t>(std::stoul(std::string(port)));
    }
    error_code ec;
    // Only parses the text, without any lookup. The result decides how bind_tls_host checks the
    // certificate.
    asio::ip::make_address(out.host, ec);
    out.host_is_ip = !ec;

    std::string_view without_fragment = tail.substr(0, tail.find('#'));
    out.target = std::string(without_fragment);
    // An empty tail becomes "/" and "?x=1" becomes "/?x=1", as a request target has to start with
    // a slash.
    if (out.target.empty() || out.target.front() != '/') out.target = "/" + out.target;
    return out;
}

Result<GatewayCredentials> load_gateway_credentials(const GatewaySettings& settings) {
    GatewayCredentials credentials;
    credentials.trust_anchors = TRY(read_certificates(settings.ca));
    credentials.chain = TRY(read_certificates(settings.cert));
    auto key_sections = TRY(read_pem_sections(settings.key));
    for (auto& section : key_sections) {
        // The name must match exactly: sections such as "RSA PRIVATE KEY" or "ENCRYPTED PRIVATE
        // KEY" are passed over, and a file with nothing else ends in the missing key error.
        if (section.name == "PRIVATE KEY") {
            credentials.key = std::move(section.der);
            return credentials;
        }
    }
    return make_missing_key_error();
}

Error make_missing_key_error() { return fail("aucune clé privée trouvée dans le fichier fourni"); }

void run_gateway_client(std::string url, std::string cert, std::string key, std::string ca,
                        WorkingDirCell working_dir) {
    GatewayOptions options;
    std::unique_ptr<Loop> loop;
    try {
        loop = std::make_unique<Loop>();
    } catch (const std::exception& e) {
        write_line(options, std::string("impossible de créer le runtime asynchrone : ") + e.what());
        return;
    }
    GatewaySettings settings{std::move(url), std::move(cert), std::move(key), std::move(ca)};
    for (;;) {
        try {
            // settings are copied and not moved, because a further round needs them again. Nothing
            // sets the stopping flag of this Loop, so the coroutine does not end by a stop.
            asio::co_spawn(loop->io, gateway_reconnect_loop(settings, working_dir, options, *loop), asio::detached);
            loop->io.run();
        } catch (const std::exception& e) {
            write_line(options, std::string("erreur de connexion : ") + e.what());
        }
        // Once run() has returned for lack of work the context counts as stopped, and without
        // restart() the next run() would return at once.
        loop->io.restart();
    }
}

std::unique_ptr<GatewayClient> GatewayClient::start(GatewaySettings settings, WorkingDirCell working_dir,
                                                    GatewayOptions options) {
    std::unique_ptr<GatewayClient> client(new GatewayClient());
    // Shared, because the thread and the handler posted by stop() each hold the Loop for as long
    // as they need it.
    client->loop_ = std::make_shared<Loop>();
    // Spawned before the thread starts: run() returns immediately when it finds no work.
    asio::co_spawn(client->loop_->io,
                   gateway_reconnect_loop(std::move(settings), std::move(working_dir), std::move(options),
                                          *client->loop_),
                   asio::detached);
    client->thread_ = std::thread([loop = client->loop_] { loop->io.run(); });
    return client;
}

void GatewayClient::stop() {
    // Makes a second call, or the destructor after an explicit stop, do nothing.
    if (!thread_.joinable()) return;
    // The loop sees the flag at its next step; the step in progress is cut short.
    asio::post(loop_->io, [loop = loop_] {
        loop->stopping = true;
        if (loop->abort_current) loop->abort_current();
    });
    // Must not be reached from the loop's own thread, for example out of the log callback, since a
    // thread cannot join itself.
    thread_.join();
}

// Destroying a std::thread that is still joinable would terminate the process.
GatewayClient::~GatewayClient() { stop(); }

}  // namespace orvel
