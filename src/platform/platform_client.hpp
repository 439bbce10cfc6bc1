#pragma once
// The one handle through which every platform request goes: a base address paired with an HTTP
// client configured from the workstation's certificate settings.
//
// The HTTP client sits on libcurl. Each request runs on a curl easy handle taken from a small
// pool owned by the client (a handle keeps its kept-alive connections between requests), so one
// client serves several threads at once without any lock of the caller's.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace orvel {

// ---- requests and answers -------------------------------------------------------------------

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;  // GET, POST, PUT, PATCH, DELETE
    std::string url;     // the whole address, query included
    HttpHeaders headers;  // besides the client's default header
    std::string body;     // sent as is; empty: no body
    // When set, the transfer is given up within a few tens of milliseconds of the flag turning
    // true (a chat turn stopped by the user), with an Other failure "requête annulée". The flag
    // must outlive the send.
    const std::atomic<bool>* abort = nullptr;
    // This request's own time limit, in place of the client's (a long import or draft); the
    // connect limit stays the client's.
    std::optional<std::chrono::milliseconds> time_limit = {};
};

struct HttpResponse {
    uint16_t status = 0;
    std::string version;  // "HTTP/1.1", "HTTP/2"
    HttpHeaders headers;  // in the order received (the final answer's head only)
    std::string body;     // the whole body, as bytes

    // The first header of that name (case-insensitive), or nothing.
    std::optional<std::string> header(std::string_view name) const;
};

// ---- failures -------------------------------------------------------------------------------

// What one cause of a failure says about it.
enum class CauseKind {
    Other,
    Connect,        // the connection could not be made (name resolution, TCP, connect time-out, TLS handshake)
    ClientTimeout,  // the client's own whole-request time-out
    ConnectionReset,
    ConnectionAborted,
    NotConnected,
    BrokenPipe,
    TimedOut,       // the operating system's time-out on a socket
    UnexpectedEof,  // the answer stopped half-way
};

struct HttpErrorCause {
    std::string description;  // one line
    CauseKind kind = CauseKind::Other;
};

// Summary of a failure, read from its causes.
enum class HttpErrorKind {
    Build,    // the request could not be built (bad address, forbidden header value): never sent
    Connect,  // no connection could be made
    Cut,      // an established exchange broke off
    Timeout,  // no complete answer within the client's time-out
    Other,
};

// A transport failure: no answer was received, or the request could not be built.
struct HttpError {
    HttpErrorKind kind = HttpErrorKind::Other;
    std::string description;             // one line, names the request's address
    std::vector<HttpErrorCause> causes;  // outermost first
};

// An answer (whatever its status) or a transport failure.
using HttpOutcome = Result<HttpResponse, HttpError>;

// ---- the client -----------------------------------------------------------------------------

struct HttpTimeouts {
    // Whole request: bounds the wait for the answer's head, then the reading of the body again.
    std::chrono::milliseconds request{600'000};
    // Name resolution, TCP connection and TLS handshake together.
    std::chrono::milliseconds connect{10'000};
    std::chrono::seconds idle_connection{30};  // kept-alive connections unused this long are closed
    std::chrono::seconds tcp_keepalive{15};    // probes after this much silence
};

struct HttpClientOptions {
    HttpTimeouts timeouts;
    // Client identity: certificate chain then private key, PEM. Empty: no client certificate.
    std::string identity_pem;
    // Certificates trusted in addition to the system's roots, PEM. Empty: the system's alone.
    std::string extra_roots_pem;
};

class HttpClient {
public:
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Builds a client. The error is the cause alone ("aucune clé privée trouvée", "PEM mal
    // formé", an OpenSSL text...): callers put their own prefix in front.
    static Result<std::shared_ptr<const HttpClient>> create(HttpClientOptions options);

    // Checks what the client refuses to send (an address that does not parse, a header name or
    // value with forbidden characters). Nothing is sent.
    std::optional<HttpError> check(const HttpRequest& request) const;

    // Sends one request and reads the whole answer; adds `X-Client-Crypto: 1`. A request that
    // `check` refuses gives its Build failure without being sent.
    HttpOutcome send(const HttpRequest& request) const;

    const HttpTimeouts& timeouts() const { return timeouts_; }

    // True when requests present a client certificate and trust the extra roots.
    const bool mutual_tls;

    struct Impl;

private:
    HttpClient(std::unique_ptr<Impl> impl, bool mutual_tls, HttpTimeouts timeouts);
    std::unique_ptr<Impl> impl_;
    HttpTimeouts timeouts_;
};

// Checks that a PEM text is a usable client identity: certificate sections (the chain, in
// order) and at least one private key (PKCS#1 RSA, PKCS#8 or SEC1 EC; the last one is used),
// nothing else. The error is the cause.
Status check_identity_pem(std::string_view pem);

// ---- the platform handle --------------------------------------------------------------------

struct PlatformClient {
    std::string base_url;  // as the caller gave it (never trimmed here; request URLs trim it)
    std::shared_ptr<const HttpClient> client;
};

// The answer of both sign-in routes.
struct LoginResult {
    std::string token;
    std::string username;
    double expires_at = 0;  // as the platform states it (integer or decimal)
};

inline constexpr const char* UNAUTHENTICATED = "non authentifié";
inline constexpr const char* NOT_ENROLLED_TEXT =
    "Ce poste n'est pas enrôlé (variables AUTH_PROXY_* manquantes).";
// The cause of a transfer given up because its abort flag was set.
inline constexpr const char* REQUEST_ABORTED = "requête annulée";

// Reads AUTH_PROXY_CERT, AUTH_PROXY_KEY and AUTH_PROXY_CA: mutual TLS when all three are set,
// plain HTTPS otherwise (with one line on standard error when only some of them are set).
// Errors: "lecture du certificat du poste : ", "lecture de la clé du poste : ",
// "identité mTLS invalide : ", "lecture de la CA : ", "client HTTP mTLS : ", "client HTTPS : "
// followed by the cause.
Result<std::shared_ptr<const HttpClient>> build_mtls_client();
// The same with other time-outs (tests).
Result<std::shared_ptr<const HttpClient>> build_mtls_client(const HttpTimeouts& timeouts);

// The line written when only some of the three certificate variables are set.
inline constexpr const char* PARTIAL_MTLS_LINE =
    "[orvel-deskapp] AUTH_PROXY_CERT/AUTH_PROXY_KEY/AUTH_PROXY_CA incomplets — TLS mutuel désactivé.";

}  // namespace orvel
