/*
 * Runs an HTTPS server on loopback inside the test process and answers from a route table the test
 * can change while it runs. Each request reaches Impl::handle, which picks an answer, records the
 * request, runs the handler, waits if the answer asks for it, and writes the reply. Routes, log
 * and held answers each have their own mutex; no code here takes two of them together, and
 * handlers run with none held, so a handler may itself call the platform. Start builds
 * certificates, TLS context, port and listening thread in that order, and the Impl destructor
 * undoes them.
 */
#include "fake_platform.hpp"
#include "base/pem.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace orvel::test_peers {
namespace {

constexpr const char* LOOPBACK = "127.0.0.1";
constexpr auto START_WAIT = std::chrono::seconds(5);
// Pseudo-headers that httplib adds to every request it receives.
constexpr std::string_view SERVER_PSEUDO_HEADERS[] = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};

// One entry of the route table. A pair (method, pattern) appears once, because route_for() reuses
// the entry it finds.
struct Route {
    std::string method;
    std::string pattern;
    Handler handler;             // may be empty: the route then answers from its queue only
    std::deque<Handler> queue;
};

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
    // Sizes are compared first, so strncasecmp never reads past the shorter view, which need not
    // end with a null byte.
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool method_matches(const std::string& wanted, const std::string& method) {
    return wanted == "*" || same_text_ignoring_case(wanted, method);
}

// Cuts at every slash and keeps empty pieces: "/sessions/42" gives "", "sessions", "42", and
// "/sessions/" gives "", "sessions", "". A trailing slash therefore counts in matching. The views
// point into `path`, which must outlive them.
std::vector<std::string_view> split_segments(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            segments.push_back(path.substr(start));
            return segments;
        }
        segments.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
}

std::string make_temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvel-fake-platform-XXXXXX").string();
    // mkdtemp replaces the X's in place, hence the writable string. Failure comes back as an empty
    // string, which start() turns into an error.
    char* made = ::mkdtemp(pattern.data());
    return made ? std::string(made) : std::string();
}

std::string openssl_errors() { return orvel::openssl_errors("erreur OpenSSL inconnue"); }

// What configure_tls() needs, borrowed from start(): `pki` is not owned and must stay alive during
// the call.
struct TlsSettings {
    const TestPki* pki;
    bool require_client_cert;
    bool tls12_only;
};

// Fills the context httplib has just created. On false the reason is in `error`, and start()
// reports it once it sees that the server is not valid.
bool configure_tls(SSL_CTX& ctx, const TlsSettings& settings, std::string& error) {
    const TestPki& pki = *settings.pki;
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    // In TLS 1.3 a client can finish its handshake before the server has checked its certificate,
    // so a refusal only shows on a later read. With 1.2 as the maximum the handshake itself fails.
    if (settings.tls12_only) SSL_CTX_set_max_proto_version(&ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
    if (SSL_CTX_use_certificate_chain_file(&ctx, pki.server_cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(&ctx, pki.server_key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(&ctx) != 1) {
        error = "certificat du serveur : " + openssl_errors();
        return false;
    }
    if (!settings.require_client_cert) return true;
    // These names are only the hint sent to clients about which CA is accepted; the verification
    // itself relies on the locations loaded on the next line.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(pki.ca_cert.c_str());
    if (!names || SSL_CTX_load_verify_locations(&ctx, pki.ca_cert.c_str(), nullptr) != 1) {
        // Until SSL_CTX_set_client_CA_list takes ownership of the list, it has to be freed here.
        if (names) sk_X509_NAME_pop_free(names, X509_NAME_free);
        error = "CA des clients : " + openssl_errors();
        return false;
    }
    SSL_CTX_set_client_CA_list(&ctx, names);
    // SSL_VERIFY_PEER alone would let in a client that presents no certificate; the second flag
    // turns that into a refusal.
    SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // Without a session id context OpenSSL refuses to resume sessions of verified clients.
    static const unsigned char context_id[] = "orvel-fake-platform";
    SSL_CTX_set_session_id_context(&ctx, context_id, sizeof context_id - 1);
    return true;
}

RecordedRequest to_record(const httplib::Request& req) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.target = req.target;
    rec.path = req.path;
    // Taken from the raw target, so the text stays percent-encoded: "/sessions?kinds=all" gives
    // "kinds=all". The decoded form is in `params`.
    std::size_t mark = req.target.find('?');
    if (mark != std::string::npos) rec.query = req.target.substr(mark + 1);
    rec.params.insert(req.params.begin(), req.params.end());
    for (const auto& [name, value] : req.headers) {
        bool pseudo = std::find(std::begin(SERVER_PSEUDO_HEADERS), std::end(SERVER_PSEUDO_HEADERS), name) !=
                      std::end(SERVER_PSEUDO_HEADERS);
        if (!pseudo) rec.headers.emplace_back(name, value);
    }
    rec.body = req.body;
    return rec;
}

// Turns an exception thrown by a test's handler into a 500 carrying its message, so that the
// client still gets an answer and the cause can be read in it.
Response run_handler(const Handler& handler, const RecordedRequest& rec) {
    try {
        return handler(rec);
    } catch (const std::exception& e) {
        return error_json(500, std::string("exception dans le pair de test : ") + e.what());
    } catch (...) {
        return error_json(500, "exception dans le pair de test");
    }
}

void write_answer(const Response& answer, httplib::Response& res) {
    res.status = answer.status;
    // Header names may repeat: emplace adds an entry and does not replace one of the same name.
    for (const auto& [name, value] : answer.headers) res.headers.emplace(name, value);
    if (answer.cut_after) {
        // httplib calls the provider after this function has returned and `answer` is gone, so the
        // lambda shares ownership of a copy of the body.
        auto body = std::make_shared<std::string>(answer.body);
        // With a body of 100 bytes and cut_after 10, Content-Length says 100; the first call sends
        // 10 bytes, the next starts at offset 10 and returns false. A cut beyond the body is
        // lowered to its size, and everything is sent.
        std::size_t cut = std::min(*answer.cut_after, body->size());
        res.set_content_provider(body->size(), answer.content_type,
                                 [body, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     if (offset >= cut) return false;  // closes the connection mid-body
                                     sink.write(body->data() + offset, std::min(length, cut - offset));
                                     return true;
                                 });
        return;
    }
    if (!answer.body.empty()) res.set_content(answer.body, answer.content_type);
}

}  // namespace

// ---- RecordedRequest ---------------------------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (same_text_ignoring_case(key, name)) return value;
    return std::nullopt;
}

std::optional<std::string> RecordedRequest::param(const std::string& name) const {
    auto found = params.find(name);
    if (found == params.end()) return std::nullopt;
    return found->second;
}

std::string RecordedRequest::capture(const std::string& name) const {
    auto found = captures.find(name);
    return found == captures.end() ? std::string() : found->second;
}

Result<Json> RecordedRequest::json() const { return parse_json_strict(body); }

// ---- answers -----------------------------------------------------------------------------------

Response Response::with_header(std::string name, std::string value) const {
    // Works on a copy, so one canned answer can serve as the base of several variants. The header
    // is appended, even if the name is already there.
    Response copy = *this;
    copy.headers.emplace_back(std::move(name), std::move(value));
    return copy;
}

Response Response::delayed(std::chrono::milliseconds wait) const {
    Response copy = *this;
    copy.delay = wait;
    return copy;
}

Response json(int status, const Json& body) {
    Response r;
    r.status = status;
    r.body = dump_json(body);
    return r;
}

Response text(int status, std::string body, std::string content_type) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

Response error_json(int status, const std::string& message) { return json(status, Json{{"error", message}}); }

Response unauthorized() { return error_json(401, "jeton invalide ou expiré"); }

Response error_without_detail(int status) {
    return text(status, "<html><body><h1>" + std::to_string(status) + "</h1></body></html>", "text/html");
}

Response empty(int status) {
    Response r;
    r.status = status;
    return r;
}

Response not_json(int status) {
    return text(status, "<html><body>ceci n'est pas du JSON</body></html>", "text/html");
}

Response cut_off(int status, std::string full_body, std::size_t sent) {
    Response r;
    r.status = status;
    r.body = std::move(full_body);
    r.cut_after = sent;
    return r;
}

Response never_answers(Response then) {
    then.hold = true;
    return then;
}

Handler answer(Response response) {
    // The handler owns the response and returns a copy each time, so it can serve any number of
    // requests.
    return [response = std::move(response)](const RecordedRequest&) { return response; };
}

// Compares segment by segment. "/sessions/:id" takes "/sessions/42" with id = "42", but refuses
// "/sessions/" because a capture may not be empty, and "/sessions/42/x" because the counts differ.
// `captures` is written only on success, so a failed attempt leaves it as it was.
bool path_matches(std::string_view pattern, std::string_view path, std::map<std::string, std::string>* captures) {
    std::vector<std::string_view> wanted = split_segments(pattern);
    std::vector<std::string_view> got = split_segments(path);
    std::map<std::string, std::string> found;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (wanted[i] == "*" && i + 1 == wanted.size()) {
            std::string rest;
            for (std::size_t j = i; j < got.size(); ++j) rest += (j > i ? "/" : "") + std::string(got[j]);
            found["*"] = rest;
            if (captures) *captures = std::move(found);
            return true;
        }
        if (i >= got.size()) return false;
        if (!wanted[i].empty() && wanted[i][0] == ':') {
            if (got[i].empty()) return false;
            found[std::string(wanted[i].substr(1))] = std::string(got[i]);
        } else if (wanted[i] != got[i]) {
            return false;
        }
    }
    if (wanted.size() != got.size()) return false;
    if (captures) *captures = std::move(found);
    return true;
}

// ---- the server --------------------------------------------------------------------------------

struct FakePlatform::Impl {
    TestPki pki;
    // Set only for a folder start() made itself; a `pki_dir` given by the caller is left in place.
    std::optional<std::filesystem::path> owned_dir;
    bool require_client_cert = true;
    int port = 0;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;

    // Guards `routes`, including the queues inside it.
    mutable std::mutex routes_mutex;
    std::vector<Route> routes;

    // Guards `log` and `next_seq`; `log_changed` is signalled after each record.
    mutable std::mutex log_mutex;
    mutable std::condition_variable log_changed;
    std::vector<RecordedRequest> log;
    std::uint64_t next_seq = 1;

    // Guards `release_generation` and `stopping`, the two things a waiting answer looks at.
    std::mutex hold_mutex;
    std::condition_variable hold_changed;
    // A counter and not a flag: each release frees the answers that started waiting under an older
    // value, and nobody has to reset it for later ones to hold again.
    std::uint64_t release_generation = 0;
    bool stopping = false;

    ~Impl() {
        // The threads must be finished before the members they use are destroyed, and a
        // std::thread still joinable at its destruction would end the process.
        stop();
        if (owned_dir) {
            std::error_code ec;
            // The error code version is used so that a folder that cannot be removed does not
            // throw from a destructor.
            std::filesystem::remove_all(*owned_dir, ec);
        }
    }

    void stop() {
        {
            std::lock_guard lock(hold_mutex);
            // Set and announced before the server is stopped: the join below waits for the
            // workers, and one still held or sleeping would never finish. `server` may be null and
            // the thread not started when start() failed early.
            stopping = true;
        }
        hold_changed.notify_all();
        if (server) server->stop();
        if (thread.joinable()) thread.join();
    }

    std::uint64_t generation() {
        std::lock_guard lock(hold_mutex);
        return release_generation;
    }

    // Waits until released after `seen`, or until the platform stops.
    void hold(std::uint64_t seen) {
        std::unique_lock lock(hold_mutex);
        hold_changed.wait(lock, [&] { return stopping || release_generation != seen; });
    }

    void sleep(std::chrono::milliseconds wait) {
        std::unique_lock lock(hold_mutex);
        // Only a stop ends the wait early. A release_held() also wakes this thread, but the
        // condition is still false and it goes back to waiting.
        hold_changed.wait_for(lock, wait, [&] { return stopping; });
    }

    // Finds an entry by its exact text, without matching: "GET" and "*" on the same pattern are
    // two routes. The caller holds routes_mutex, and the pointer is good only until the table
    // changes.
    Route* find_route(const std::string& method, const std::string& pattern) {
        for (auto it = routes.rbegin(); it != routes.rend(); ++it)
            if (it->method == method && it->pattern == pattern) return &*it;
        return nullptr;
    }

    // An entry found keeps its place in the table, so registering an old route again does not put
    // it ahead of those added after it. The caller holds routes_mutex, since push_back may move
    // all the entries.
    Route& route_for(const std::string& method, const std::string& pattern) {
        if (Route* found = find_route(method, pattern)) return *found;
        routes.push_back(Route{method, pattern, nullptr, {}});
        return routes.back();
    }

    // The answer of the matching route added last, with its captures put into `rec`.
    Handler pick(RecordedRequest& rec) {
        // Held while an answer leaves the queue, so two simultaneous requests cannot get the same
        // one.
        std::lock_guard lock(routes_mutex);
        for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
            if (!method_matches(it->method, rec.method) || !path_matches(it->pattern, rec.path, &rec.captures))
                continue;
            // With two answers queued and a handler set, the first two requests take the queue and
            // the third reaches the handler.
            if (!it->queue.empty()) {
                Handler next = std::move(it->queue.front());
                it->queue.pop_front();
                return next;
            }
            // Returned as a copy that runs after the lock is released, so the handler may change
            // the routes, even its own.
            if (it->handler) return it->handler;
            // The search ends here: an older route that also matches is not tried once the newest
            // one has run out of answers.
            return answer(error_json(500, "plus de réponse prévue pour " + it->method + " " + it->pattern));
        }
        return answer(error_json(404, "route inconnue"));
    }

    void record(RecordedRequest rec) {
        {
            std::lock_guard lock(log_mutex);
            // Numbered under the same lock as the append, so the log is always in increasing seq
            // order.
            rec.seq = next_seq++;
            log.push_back(std::move(rec));
        }
        log_changed.notify_all();
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        std::uint64_t seen = generation();  // before recording: a release after the record counts
        RecordedRequest rec = to_record(req);
        // Picked before recording so that the log entry contains the captures of the route.
        Handler handler = pick(rec);
        // Recorded before the handler runs and before any wait, so a test can see that a request
        // has arrived while its answer is still held.
        record(rec);
        Response reply = run_handler(handler, rec);
        if (reply.delay.count() > 0) sleep(reply.delay);
        // `seen` dates from the start of the request: if it was 3 and a release has made it 4
        // meanwhile, the answer goes out at once.
        if (reply.hold) hold(seen);
        write_answer(reply, res);
    }
};

FakePlatform::FakePlatform(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakePlatform::~FakePlatform() = default;  // the Impl stops the server and removes its folder

void FakePlatform::stop() { impl_->stop(); }

// Every early return destroys `impl`, whose destructor stops what was started and removes the
// temporary folder.
Result<std::unique_ptr<FakePlatform>> FakePlatform::start(FakePlatformOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->require_client_cert = options.require_client_cert;
    if (options.pki) {
        impl->pki = *options.pki;
    } else {
        std::filesystem::path dir;
        if (options.pki_dir) {
            dir = *options.pki_dir;
        } else {
            dir = make_temp_dir();
            if (dir.empty()) return fail("pair de test : dossier temporaire impossible");
            // Noted before the PKI is made, so that the folder is also removed if that fails.
            impl->owned_dir = dir;
        }
        impl->pki = TRY(make_test_pki(dir, options.pki_options));
    }

    std::string tls_error;
    TlsSettings tls{&impl->pki, options.require_client_cert, options.tls12_only};
    // The callback refers to locals of this function, which is sound because the SSLServer
    // constructor calls it before returning.
    impl->server = std::make_unique<httplib::SSLServer>(
        [&tls, &tls_error](SSL_CTX& ctx) { return configure_tls(ctx, tls, tls_error); });
    if (!impl->server->is_valid())
        return fail("pair de test : TLS : " + (tls_error.empty() ? openssl_errors() : tls_error));

    httplib::SSLServer& server = *impl->server;
    // A held answer keeps its worker busy, so at least one more is needed to serve the other
    // requests.
    const std::size_t threads = std::max<std::size_t>(options.threads, 2);
    // httplib takes ownership of the pool it gets from here.
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server.set_keep_alive_max_count(1000);
    server.set_tcp_nodelay(true);  // headers and body go out in separate writes
    // Stays valid after `impl` is moved into the platform: the move changes the owner, not the
    // address of the Impl.
    Impl* self = impl.get();
    auto route = [self](const httplib::Request& req, httplib::Response& res) { self->handle(req, res); };
    // A request with neither Content-Length nor Transfer-Encoding has no body, but httplib would
    // read one until the connection closes: such requests are answered before it tries.
    server.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
        if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding"))
            return httplib::Server::HandlerResponse::Unhandled;
        // Returning Handled skips the routes below, so the request is handled and recorded once.
        self->handle(req, res);
        return httplib::Server::HandlerResponse::Handled;
    });
    // One catch-all for each method: the choice of an answer belongs to the table in Impl, which
    // can change while the server runs, unlike httplib's own routes.
    server.Get(".*", route).Post(".*", route).Put(".*", route).Patch(".*", route).Delete(".*", route);
    server.Options(".*", route);

    if (options.port > 0) {
        if (!server.bind_to_port(LOOPBACK, options.port))
            return fail("pair de test : port " + std::to_string(options.port) + " indisponible");
        impl->port = options.port;
    } else {
        impl->port = server.bind_to_any_port(LOOPBACK);
        if (impl->port <= 0) return fail("pair de test : aucun port libre");
    }

    // The port is already bound, so its number is known before this thread starts. `server`
    // belongs to the Impl, which joins the thread before destroying it.
    impl->thread = std::thread([&server] {
        // Writes to a peer that went away must give EPIPE, not kill the test process; the
        // workers inherit this mask from the listening thread.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        server.listen_after_bind();
    });
    auto deadline = std::chrono::steady_clock::now() + START_WAIT;
    // Listening begins in the other thread; the platform is handed out only once it has, or an
    // error is returned after START_WAIT.
    while (!server.is_running()) {
        if (std::chrono::steady_clock::now() > deadline) return fail("pair de test : le serveur ne démarre pas");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The constructor is private, which std::make_unique could not call.
    return std::unique_ptr<FakePlatform>(new FakePlatform(std::move(impl)));
}

int FakePlatform::port() const { return impl_->port; }
std::size_t FakePlatform::tls_handshakes() const {
    return static_cast<std::size_t>(SSL_CTX_sess_accept_good(impl_->server->ssl_context()));
}
std::string FakePlatform::base_url() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }
bool FakePlatform::requires_client_cert() const { return impl_->require_client_cert; }
const TestPki& FakePlatform::pki() const { return impl_->pki; }
const std::filesystem::path& FakePlatform::ca_pem_path() const { return impl_->pki.ca_cert; }
const std::filesystem::path& FakePlatform::client_cert_path() const { return impl_->pki.client.cert; }
const std::filesystem::path& FakePlatform::client_key_path() const { return impl_->pki.client.key; }

FakePlatform& FakePlatform::on(const std::string& method, const std::string& pattern, Handler handler) {
    std::lock_guard lock(impl_->routes_mutex);
    // Replaces the handler only: answers already queued on the route stay and still go first.
    impl_->route_for(method, pattern).handler = std::move(handler);
    return *this;
}

FakePlatform& FakePlatform::on(const std::string& method, const std::string& pattern, Response response) {
    return on(method, pattern, answer(std::move(response)));
}

FakePlatform& FakePlatform::enqueue(const std::string& method, const std::string& pattern, Handler handler) {
    std::lock_guard lock(impl_->routes_mutex);
    // On a route made here there is no handler, so once the queue is empty it answers 500 until
    // on() gives it one.
    impl_->route_for(method, pattern).queue.push_back(std::move(handler));
    return *this;
}

FakePlatform& FakePlatform::enqueue(const std::string& method, const std::string& pattern, Response response) {
    return enqueue(method, pattern, answer(std::move(response)));
}

FakePlatform& FakePlatform::enqueue(const std::string& method, const std::string& pattern,
                                    std::vector<Response> responses) {
    // The lock is taken once per answer, so a request arriving during the loop may already use the
    // first ones.
    for (auto& response : responses) enqueue(method, pattern, std::move(response));
    return *this;
}

std::size_t FakePlatform::queued(const std::string& method, const std::string& pattern) const {
    std::lock_guard lock(impl_->routes_mutex);
    Route* found = impl_->find_route(method, pattern);
    return found ? found->queue.size() : 0;
}

void FakePlatform::clear_routes() {
    std::lock_guard lock(impl_->routes_mutex);
    // Drops handlers and queued answers alike; requests get 404 until routes are added. A request
    // that has already picked its handler has its own copy and is not affected.
    impl_->routes.clear();
}

std::vector<RecordedRequest> FakePlatform::requests() const {
    std::lock_guard lock(impl_->log_mutex);
    // Returns a copy, which the test can read while the server goes on appending.
    return impl_->log;
}

std::optional<RecordedRequest> FakePlatform::last() const {
    std::lock_guard lock(impl_->log_mutex);
    if (impl_->log.empty()) return std::nullopt;
    return impl_->log.back();
}

std::size_t FakePlatform::count() const {
    std::lock_guard lock(impl_->log_mutex);
    return impl_->log.size();
}

std::vector<RecordedRequest> FakePlatform::requests_to(const std::string& method, const std::string& pattern) const {
    std::vector<RecordedRequest> matching;
    std::lock_guard lock(impl_->log_mutex);
    for (const auto& rec : impl_->log)
        if (method_matches(method, rec.method) && path_matches(pattern, rec.path)) matching.push_back(rec);
    return matching;
}

std::size_t FakePlatform::count(const std::string& method, const std::string& pattern) const {
    return requests_to(method, pattern).size();
}

void FakePlatform::clear() {
    std::lock_guard lock(impl_->log_mutex);
    // `next_seq` is left alone, so numbers continue after a clear.
    impl_->log.clear();
}

bool FakePlatform::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->log_mutex);
    // Requests recorded before the call count too, so the wait ends at once if there are already
    // `n`.
    return impl_->log_changed.wait_for(lock, timeout, [&] { return impl_->log.size() >= n; });
}

bool FakePlatform::wait_for(const std::string& method, const std::string& pattern, std::size_t n,
                            std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->log_mutex);
    // The whole log is counted again at each wake-up, under the lock, which keeps the result right
    // even if clear() ran in between.
    return impl_->log_changed.wait_for(lock, timeout, [&] {
        std::size_t seen = 0;
        for (const auto& rec : impl_->log)
            if (method_matches(method, rec.method) && path_matches(pattern, rec.path)) ++seen;
        return seen >= n;
    });
}

void FakePlatform::release_held() {
    {
        std::lock_guard lock(impl_->hold_mutex);
        // Changed under the mutex, so an answer about to wait either sees the new value or is
        // already waiting when the notification comes.
        ++impl_->release_generation;
    }
    impl_->hold_changed.notify_all();
}

// Binding to port 0 makes the system choose a free port, and getsockname tells which. The socket
// never listens, so connections are refused. Gives -1 when a call fails.
int FakePlatform::closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

std::string FakePlatform::closed_url() { return "https://127.0.0.1:" + std::to_string(closed_port()); }

}  // namespace orvel::test_peers
