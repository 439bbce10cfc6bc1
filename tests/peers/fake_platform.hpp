#pragma once
// A fake platform server for tests: HTTPS on 127.0.0.1, optionally requiring a client
// certificate signed by the test CA, with a route table that each test fills, canned answers for
// the failure modes the client must survive, and a recorder of every request received.
//
//   auto started = FakePlatform::start();               // PKI made in a temporary folder
//   ASSERT_TRUE(started) << started.error();
//   FakePlatform& platform = **started;
//   platform.on("GET", "/sessions/:id", [](const RecordedRequest& r) {
//       return json(200, {{"id", r.capture("id")}});
//   });
//   platform.enqueue("POST", "/v1/chat/completions", error_json(503, "occupé"));
//   platform.enqueue("POST", "/v1/chat/completions", json(200, answer));
//   ... point the client at platform.base_url() with platform.pki() ...
//   EXPECT_EQ(platform.count("POST", "/v1/chat/completions"), 2u);
//
// Route sets with state of their own are installed by free functions taking the platform
// (`install_default_routes(platform)`, later `install_xxx_routes(platform, state)`); their
// handlers capture the state, which must outlive the platform or be held by shared_ptr.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "test_pki.hpp"

namespace orvel::test_peers {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the platform received it.
struct RecordedRequest {
    std::uint64_t seq = 0;    // 1 for the first request since start, never reused (not by clear())
    std::string method;       // GET, POST...
    std::string target;       // path with query, as sent ("/sessions?kinds=all")
    std::string path;         // path without query, percent-decoded
    std::string query;        // raw text after "?", empty without one
    std::multimap<std::string, std::string> params;  // decoded query parameters
    HeaderList headers;       // names as sent; order among equal names kept
    std::string body;
    std::map<std::string, std::string> captures;  // ":name" segments of the route that answered

    // First header of that name (case-insensitive), or nothing.
    std::optional<std::string> header(std::string_view name) const;
    // First query parameter of that name, decoded, or nothing.
    std::optional<std::string> param(const std::string& name) const;
    // Value of a ":name" capture, empty when the route had none.
    std::string capture(const std::string& name) const;
    // The body read as JSON (strictly).
    Result<Json> json() const;
};

// An answer. `cut_after` announces the whole body in Content-Length but sends only that many
// bytes before closing the connection. `hold` waits, without answering, until the test calls
// release_held() or the platform stops, then sends the rest of the answer. `delay` waits that
// long first (cut short when the platform stops).
struct Response {
    int status = 200;
    HeaderList headers;
    std::string body;
    std::string content_type = "application/json";
    std::optional<std::size_t> cut_after;
    bool hold = false;
    std::chrono::milliseconds delay{0};

    Response with_header(std::string name, std::string value) const;
    Response delayed(std::chrono::milliseconds wait) const;
};

using Handler = std::function<Response(const RecordedRequest&)>;

// ---- canned answers --------------------------------------------------------------------------
Response json(int status, const Json& body);
Response text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
// {"error": message}
Response error_json(int status, const std::string& message);
// 401 with an {"error"} body, which the client must not read.
Response unauthorized();
// An error status whose body holds no "error" text: an HTML page.
Response error_without_detail(int status);
// A success with no body at all (Content-Length 0; 204 sends no length).
Response empty(int status = 200);
// A success whose body is not JSON.
Response not_json(int status = 200);
// Headers announcing `full_body`, then only its first `sent` bytes, then the connection closes.
Response cut_off(int status, std::string full_body, std::size_t sent);
// Never answers until released (release_held()) or the platform stops; then `then` is sent.
Response never_answers(Response then = error_json(503, "pair de test arrêté"));
// A handler that always gives the same answer.
Handler answer(Response response);

struct FakePlatformOptions {
    // Certificates to serve with; when absent a PKI is made in `pki_dir`, or in a temporary
    // folder removed when the platform is destroyed.
    std::optional<TestPki> pki;
    std::optional<std::filesystem::path> pki_dir;
    TestPkiOptions pki_options;
    bool require_client_cert = true;  // verified against pki.ca_cert
    bool tls12_only = false;          // a refused client certificate then fails the handshake
    int port = 0;                     // 0: an ephemeral port
    std::size_t threads = 16;         // held answers each keep one
};

class FakePlatform {
public:
    static Result<std::unique_ptr<FakePlatform>> start(FakePlatformOptions options = {});
    ~FakePlatform();  // stop()
    FakePlatform(const FakePlatform&) = delete;
    FakePlatform& operator=(const FakePlatform&) = delete;

    // Releases held answers, stops listening and joins the server; later calls do nothing.
    void stop();

    int port() const;
    std::string base_url() const;  // "https://127.0.0.1:<port>"
    bool requires_client_cert() const;
    const TestPki& pki() const;
    const std::filesystem::path& ca_pem_path() const;
    const std::filesystem::path& client_cert_path() const;
    const std::filesystem::path& client_key_path() const;

    // ---- routes ----
    // `method` is GET, POST, PUT, PATCH, DELETE, OPTIONS or "*" (any). `pattern` is a path
    // without query: literal segments, ":name" segments (captured), and a final "*" that matches
    // the rest (also nothing). The route added last that matches answers: its queued answers
    // first, one per request, then its handler; with neither it answers 500. A request no route
    // matches gets 404 {"error": "route inconnue"}.
    FakePlatform& on(const std::string& method, const std::string& pattern, Handler handler);
    FakePlatform& on(const std::string& method, const std::string& pattern, Response response);
    // Appends to the queue of the route (method, pattern), made when missing.
    FakePlatform& enqueue(const std::string& method, const std::string& pattern, Handler handler);
    FakePlatform& enqueue(const std::string& method, const std::string& pattern, Response response);
    FakePlatform& enqueue(const std::string& method, const std::string& pattern, std::vector<Response> responses);
    // Answers still queued on (method, pattern).
    std::size_t queued(const std::string& method, const std::string& pattern) const;
    void clear_routes();

    // ---- recorder ----
    std::vector<RecordedRequest> requests() const;
    std::optional<RecordedRequest> last() const;
    std::size_t count() const;
    // Requests whose method (or "*") and path match.
    std::size_t count(const std::string& method, const std::string& pattern) const;
    std::vector<RecordedRequest> requests_to(const std::string& method, const std::string& pattern) const;
    void clear();
    // True once at least `n` requests are recorded (since the last clear()), false after `timeout`.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
    bool wait_for(const std::string& method, const std::string& pattern, std::size_t n,
                  std::chrono::milliseconds timeout) const;

    // TLS handshakes completed since start: one per connection the client opened (session
    // resumption included), so requests on a kept-alive connection do not raise it.
    std::size_t tls_handshakes() const;

    // Lets every answer currently held (never_answers) go out; later ones hold again.
    void release_held();

    // A loopback port with nothing listening on it (bound, then closed).
    static int closed_port();
    static std::string closed_url();  // "https://127.0.0.1:<closed port>"

    struct Impl;

private:
    explicit FakePlatform(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Whether `path` matches a route pattern; fills `captures` when given.
bool path_matches(std::string_view pattern, std::string_view path,
                  std::map<std::string, std::string>* captures = nullptr);

}  // namespace orvel::test_peers
