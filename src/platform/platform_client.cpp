#include "platform/platform_client.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "os/atomic_file.hpp"
#include "base/pem.hpp"
#include "os/env.hpp"

namespace orvel {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key.size() != name.size()) continue;
        bool same = true;
        for (size_t i = 0; i < key.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(key[i])) == std::tolower(static_cast<unsigned char>(name[i]));
        if (same) return value;
    }
    return std::nullopt;
}

namespace {

// ---- PEM ------------------------------------------------------------------------------------

std::string openssl_error_text() { return openssl_errors("erreur OpenSSL inconnue"); }

// Every PEM section of a text (text outside sections is ignored), or why it is not PEM.
Result<std::vector<PemSection>> identity_sections(std::string_view text) {
    auto sections = pem_sections(text);
    if (!sections) return fail("PEM mal formé");
    return sections;
}

Result<X509Ptr> certificate_of(const PemSection& section) {
    auto cert = decode_certificate(section.der);
    if (!cert) return fail("certificat illisible : " + cert.error());
    return cert;
}

struct Identity {
    std::vector<X509Ptr> chain;  // leaf first
    PkeyPtr key;
};

bool is_key_section(const std::string& name) {
    return name == "PRIVATE KEY" || name == "RSA PRIVATE KEY" || name == "EC PRIVATE KEY";
}

Result<Identity> parse_identity(std::string_view pem) {
    auto sections = TRY(identity_sections(pem));
    Identity identity;
    for (const auto& s : sections) {
        if (s.name == "CERTIFICATE") {
            identity.chain.push_back(TRY(certificate_of(s)));
        } else if (is_key_section(s.name)) {
            if (!s.header.empty()) return fail("clé privée chiffrée non prise en charge");
            const unsigned char* p = reinterpret_cast<const unsigned char*>(s.der.data());
            PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(s.der.size())));
            if (!key) return fail("clé privée illisible : " + openssl_error_text());
            identity.key = std::move(key);  // the last key wins
        } else {
            return fail("section PEM inattendue : " + s.name);
        }
    }
    if (identity.chain.empty()) return fail("aucun certificat trouvé");
    if (!identity.key) return fail("aucune clé privée trouvée");
    return identity;
}

Result<std::vector<X509Ptr>> parse_roots(std::string_view pem) {
    auto sections = TRY(identity_sections(pem));
    std::vector<X509Ptr> roots;
    for (const auto& s : sections) {
        if (s.name != "CERTIFICATE") return fail("section PEM inattendue : " + s.name);
        roots.push_back(TRY(certificate_of(s)));
    }
    if (roots.empty()) return fail("aucun certificat de CA trouvé");
    return roots;
}

// ---- failures -------------------------------------------------------------------------------

CauseKind errno_kind(long err) {
    switch (err) {
        case ECONNRESET: return CauseKind::ConnectionReset;
        case ECONNABORTED: return CauseKind::ConnectionAborted;
        case ENOTCONN: return CauseKind::NotConnected;
        case EPIPE: return CauseKind::BrokenPipe;
        case ETIMEDOUT: return CauseKind::TimedOut;
        default: return CauseKind::Other;
    }
}

bool is_connect_code(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
            return true;
        default:
            return false;
    }
}

std::string duration_text(std::chrono::milliseconds ms) {
    if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
    return std::to_string(ms.count()) + " ms";
}

std::string request_description(const HttpRequest& request) {
    return "échec de la requête " + request.method + " vers " + request.url;
}

HttpError build_error(const HttpRequest& request, const std::string& why) {
    return HttpError{HttpErrorKind::Build,
                     "requête impossible à construire pour " + request.url + " : " + why, {}};
}

bool is_token_char(unsigned char c) {
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// ---- curl glue ------------------------------------------------------------------------------

struct Transfer {
    std::chrono::milliseconds limit{};
    std::chrono::steady_clock::time_point deadline;
    // Whether the connection of the last attempt was made. One send may take several attempts
    // (libcurl opens a fresh connection when a kept-alive one turns out dead), and the failure is
    // read from the last one: a fresh connection that never came up is a connect failure, not a
    // wait for the answer.
    bool connected = false;
    int head_status = 0;
    bool head_done = false;
    bool timed_out = false;
    const std::atomic<bool>* abort = nullptr;
    bool aborted = false;
    HttpResponse response;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
        // a new head (after an interim 1xx answer): keep only the final one
        t->response.headers.clear();
        auto space = line.find(' ');
        t->head_status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
        return n;
    }
    if (line.empty()) {
        if (t->head_status >= 200 && !t->head_done) {
            // the head is in: the reading of the body has a bound of its own
            t->head_done = true;
            t->deadline = std::chrono::steady_clock::now() + t->limit;
        }
        return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->response.body.append(data, size * count);
    return size * count;
}

int on_prereq(void* user, char*, char*, int, int) {
    static_cast<Transfer*>(user)->connected = true;
    return CURL_PREREQFUNC_OK;
}

// A new socket: a new connection attempt begins, not made until on_prereq says so.
int on_new_socket(void* user, curl_socket_t, curlsocktype) {
    static_cast<Transfer*>(user)->connected = false;
    return CURL_SOCKOPT_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->abort && t->abort->load()) {
        t->aborted = true;
        return 1;
    }
    if (std::chrono::steady_clock::now() >= t->deadline) {
        t->timed_out = true;
        return 1;
    }
    return 0;
}

struct Share {
    CURLSH* handle = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[data].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) { static_cast<Share*>(user)->locks[data].unlock(); }

}  // namespace

// ---- the client -----------------------------------------------------------------------------

namespace {

// A pooled slot keeps its kept-alive connections and its parsed CA store between requests, so
// requests one after the other (the model calls of a turn) share one connection and one TLS
// handshake instead of paying both on every call.
//
// One easy handle with a multi handle of its own. Transfers always run through the multi handle
// (so that an abort flag is looked at every few milliseconds), and the multi handle keeps the
// connections and the parsed CA store between the transfers of its slot. A slot serves one
// transfer at a time: libcurl does not support one connection cache used by several threads.
struct TransferSlot {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
};

void close_slot(TransferSlot slot) {
    if (slot.easy) curl_easy_cleanup(slot.easy);
    if (slot.multi) curl_multi_cleanup(slot.multi);
}

}  // namespace

struct HttpClient::Impl {
    Identity identity;  // empty chain: no client certificate
    std::vector<X509Ptr> roots;
    Share share;
    std::mutex pool_mutex;
    std::vector<TransferSlot> idle;  // the slot used last at the back: its connection is the freshest
    static constexpr size_t MAX_IDLE_SLOTS = 8;

    ~Impl() {
        for (TransferSlot slot : idle) close_slot(slot);
        if (share.handle) curl_share_cleanup(share.handle);
    }

    std::optional<TransferSlot> acquire() {
        {
            std::lock_guard lock(pool_mutex);
            if (!idle.empty()) {
                TransferSlot slot = idle.back();
                idle.pop_back();
                return slot;
            }
        }
        TransferSlot slot{curl_easy_init(), curl_multi_init()};
        if (!slot.easy || !slot.multi) {
            close_slot(slot);
            return std::nullopt;
        }
        return slot;
    }

    void release(TransferSlot slot) {
        curl_easy_reset(slot.easy);
        std::lock_guard lock(pool_mutex);
        if (idle.size() < MAX_IDLE_SLOTS) {
            idle.push_back(slot);
            return;
        }
        close_slot(slot);
    }

    static CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
        auto* self = static_cast<Impl*>(user);
        auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
        if (!self->identity.chain.empty()) {
            if (SSL_CTX_use_certificate(ctx, self->identity.chain.front().get()) != 1) return CURLE_SSL_CERTPROBLEM;
            for (size_t i = 1; i < self->identity.chain.size(); ++i)
                if (SSL_CTX_add1_chain_cert(ctx, self->identity.chain[i].get()) != 1) return CURLE_SSL_CERTPROBLEM;
            if (SSL_CTX_use_PrivateKey(ctx, self->identity.key.get()) != 1) return CURLE_SSL_CERTPROBLEM;
        }
        X509_STORE* store = SSL_CTX_get_cert_store(ctx);
        for (const auto& root : self->roots)
            if (X509_STORE_add_cert(store, root.get()) != 1) ERR_clear_error();  // already present
        return CURLE_OK;
    }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl, bool mutual, HttpTimeouts timeouts)
    : mutual_tls(mutual), impl_(std::move(impl)), timeouts_(timeouts) {}

HttpClient::~HttpClient() = default;

Status check_identity_pem(std::string_view pem) {
    TRY(parse_identity(pem));
    return {};
}

Result<std::shared_ptr<const HttpClient>> HttpClient::create(HttpClientOptions options) {
    static std::once_flag curl_ready;
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    auto impl = std::make_unique<Impl>();
    if (!options.identity_pem.empty()) impl->identity = TRY(parse_identity(options.identity_pem));
    if (!options.extra_roots_pem.empty()) impl->roots = TRY(parse_roots(options.extra_roots_pem));

    impl->share.handle = curl_share_init();
    if (!impl->share.handle) return fail("initialisation de libcurl impossible");
    CURLSH* sh = impl->share.handle;
    if (curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, share_lock) != CURLSHE_OK ||
        curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, share_unlock) != CURLSHE_OK ||
        curl_share_setopt(sh, CURLSHOPT_USERDATA, &impl->share) != CURLSHE_OK ||
        curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK)
        return fail("partage libcurl impossible");

    bool mutual = !impl->identity.chain.empty();
    return std::shared_ptr<const HttpClient>(new HttpClient(std::move(impl), mutual, options.timeouts));
}

std::optional<HttpError> HttpClient::check(const HttpRequest& request) const {
    if (request.method.empty() ||
        !std::all_of(request.method.begin(), request.method.end(),
                     [](char c) { return is_token_char(static_cast<unsigned char>(c)); }))
        return build_error(request, "méthode invalide");
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url) return build_error(request, "mémoire insuffisante");
    if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0); rc != CURLUE_OK)
        return build_error(request, std::string("adresse invalide (") + curl_url_strerror(rc) + ")");
    char* scheme = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return build_error(request, "adresse sans schéma");
    std::string s = scheme;
    curl_free(scheme);
    if (s != "http" && s != "https") return build_error(request, "schéma non pris en charge : " + s);
    for (const auto& [name, value] : request.headers) {
        if (name.empty() || !std::all_of(name.begin(), name.end(),
                                         [](char c) { return is_token_char(static_cast<unsigned char>(c)); }))
            return build_error(request, "nom d'en-tête invalide");
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return build_error(request, "valeur d'en-tête invalide pour " + name);
    }
    return std::nullopt;
}

namespace {

HttpError transfer_failure(const HttpRequest& request, CURLcode rc, const char* errbuf, long os_errno,
                           const Transfer& t, std::chrono::milliseconds limit) {
    HttpError error{HttpErrorKind::Other, request_description(request), {}};
    std::string curl_text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    auto add = [&](std::string text, CauseKind kind) {
        if (!text.empty()) error.causes.push_back({std::move(text), kind});
    };
    std::string os_text = os_errno ? os_error_text(static_cast<int>(os_errno)) : std::string();

    if (t.aborted) {
        add(REQUEST_ABORTED, CauseKind::Other);
        return error;
    }
    if (t.timed_out || (rc == CURLE_OPERATION_TIMEDOUT && t.connected)) {
        error.kind = HttpErrorKind::Timeout;
        add("délai de la requête dépassé (" + duration_text(limit) + ")", CauseKind::ClientTimeout);
        return error;
    }
    bool before_connection = !t.connected && (rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_RECV_ERROR ||
                                              rc == CURLE_SEND_ERROR);
    if (is_connect_code(rc) || before_connection) {
        error.kind = HttpErrorKind::Connect;
        add(curl_text, CauseKind::Connect);
        add(os_text, errno_kind(os_errno));
        return error;
    }
    switch (rc) {
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
            add(curl_text, CauseKind::Other);
            add("connection closed before message completed", CauseKind::UnexpectedEof);
            break;
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR: {
            CauseKind kind = errno_kind(os_errno);
            if (kind == CauseKind::Other && curl_text.find("unexpected eof") != std::string::npos)
                kind = CauseKind::UnexpectedEof;
            add(curl_text, os_text.empty() ? kind : CauseKind::Other);
            add(os_text, kind);
            break;
        }
        default:
            add(curl_text, CauseKind::Other);
            add(os_text, errno_kind(os_errno));
    }
    for (const auto& c : error.causes)
        if (c.kind != CauseKind::Other) error.kind = HttpErrorKind::Cut;
    return error;
}

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// Runs one transfer in its slot's multi handle. curl_easy_perform would call the progress
// callback only about once a second while it waits for the answer; here the wait is cut every few
// milliseconds when the transfer has an abort flag to look at. A transfer given up half-way has
// its connection closed by libcurl; a finished one leaves it in the slot for the next request.
CURLcode perform_in_slot(TransferSlot slot, Transfer& t) {
    constexpr int ABORT_WAKE_MS = 20;
    constexpr int PLAIN_WAKE_MS = 1000;
    const int wake_ms = t.abort ? ABORT_WAKE_MS : PLAIN_WAKE_MS;
    if (curl_multi_add_handle(slot.multi, slot.easy) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode rc = CURLE_OK;
    for (bool done = false; !done;) {
        if (t.abort && t.abort->load()) {
            t.aborted = true;
            rc = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        int running = 0;
        if (curl_multi_perform(slot.multi, &running) != CURLM_OK) {
            rc = CURLE_FAILED_INIT;
            break;
        }
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(slot.multi, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == slot.easy) {
                rc = msg->data.result;
                done = true;
            }
        }
        if (!done) curl_multi_poll(slot.multi, nullptr, 0, wake_ms, nullptr);
    }
    curl_multi_remove_handle(slot.multi, slot.easy);
    return rc;
}

bool has_header(const HttpHeaders& headers, std::string_view name) {
    HttpResponse probe;
    probe.headers = headers;
    return probe.header(name).has_value();
}

}  // namespace

HttpOutcome HttpClient::send(const HttpRequest& request) const {
    if (auto refused = check(request)) return *refused;
    std::optional<TransferSlot> slot = impl_->acquire();
    if (!slot) return HttpError{HttpErrorKind::Other, request_description(request), {{"libcurl indisponible", CauseKind::Other}}};

    const std::chrono::milliseconds limit = request.time_limit.value_or(timeouts_.request);
    Transfer t;
    t.limit = limit;
    t.deadline = std::chrono::steady_clock::now() + t.limit;
    t.abort = request.abort;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* h = slot->easy;

    HeaderList headers;
    headers.add("X-Client-Crypto: 1");
    for (const auto& [name, value] : request.headers)
        headers.add(value.empty() ? name + ";" : name + ": " + value);
    headers.add("Expect:");
    if (!has_header(request.headers, "Content-Type")) headers.add("Content-Type:");

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // no TLS session resumption: a server that asks for a client certificate but keeps no session
    // context answers a resumption attempt with an internal-error alert, and kept-alive
    // connections already spare most handshakes
    curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(h, CURLOPT_SHARE, impl_->share.handle);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    if (!request.body.empty() || request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts_.connect.count()));
    // Hard stop at twice the limit (head, then body); the exact bounds are checked by on_progress.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(2 * limit.count()));
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(timeouts_.idle_connection.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(timeouts_.tcp_keepalive.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(timeouts_.tcp_keepalive.count()));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, on_new_socket);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &t);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    if (!impl_->identity.chain.empty() || !impl_->roots.empty()) {
        // The extra roots go into the store the system's roots were loaded into. That store is
        // cached in the slot's multi handle, which only this client's transfers use, so every
        // connection that shares it wants the same roots (adding one twice changes nothing).
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Impl::on_ssl_context);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, impl_.get());
    }

    CURLcode rc = perform_in_slot(*slot, t);
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    long version = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    impl_->release(*slot);

    if (rc != CURLE_OK) return transfer_failure(request, rc, errbuf, os_errno, t, limit);
    t.response.status = static_cast<uint16_t>(status);
    switch (version) {
        case CURL_HTTP_VERSION_1_0: t.response.version = "HTTP/1.0"; break;
        case CURL_HTTP_VERSION_2_0: t.response.version = "HTTP/2"; break;
        case CURL_HTTP_VERSION_3: t.response.version = "HTTP/3"; break;
        default: t.response.version = "HTTP/1.1";
    }
    return std::move(t.response);
}

// ---- the workstation's client ----------------------------------------------------------------

Result<std::shared_ptr<const HttpClient>> build_mtls_client() { return build_mtls_client(HttpTimeouts{}); }

Result<std::shared_ptr<const HttpClient>> build_mtls_client(const HttpTimeouts& timeouts) {
    auto cert_path = env::get("AUTH_PROXY_CERT");
    auto key_path = env::get("AUTH_PROXY_KEY");
    auto ca_path = env::get("AUTH_PROXY_CA");
    int set = int(cert_path.has_value()) + int(key_path.has_value()) + int(ca_path.has_value());
    if (set < 3) {
        // a forgotten variable would otherwise look like an unreachable platform later on
        if (set > 0) std::fprintf(stderr, "%s\n", PARTIAL_MTLS_LINE);
        auto client = HttpClient::create({timeouts, {}, {}});
        if (!client) return fail("client HTTPS : " + client.error());
        return client;
    }

    auto cert = read_whole_file(*cert_path);
    if (!cert) return fail("lecture du certificat du poste : " + cert.error());
    auto key = read_whole_file(*key_path);
    if (!key) return fail("lecture de la clé du poste : " + key.error());
    // a certificate file without a final line break would glue its END line to the key's BEGIN
    std::string identity = *cert;
    if (!identity.empty() && identity.back() != '\n') identity += '\n';
    identity += *key;
    if (auto s = check_identity_pem(identity); !s) return fail("identité mTLS invalide : " + s.error());
    auto ca = read_whole_file(*ca_path);
    if (!ca) return fail("lecture de la CA : " + ca.error());

    auto client = HttpClient::create({timeouts, std::move(identity), std::move(*ca)});
    if (!client) return fail("client HTTP mTLS : " + client.error());
    return client;
}

}  // namespace orvel
