// The fake platform answers over real TLS on 127.0.0.1: these tests drive it with libcurl to
// prove that its mutual TLS, recorder, answer queues and failure modes behave as the client
// tests that rely on it expect.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "peers/default_routes.hpp"
#include "peers/fake_platform.hpp"

namespace orvel::test_peers {
namespace {

using namespace std::chrono_literals;

// Drives a local TLS server with real libcurl requests and compares what the client saw with what
// the server recorded. A test usually starts a platform, registers or queues answers, fills a Call
// through workstation_call, and hands it to perform, which blocks until it can return a Reply.
// Transport outcome and HTTP status stay apart in that Reply, because a refused, cut or late
// answer shows in the libcurl code and not in the status. A route must be set before the request
// that needs it, and the URL can only be built once the platform runs, since the port comes from
// it.
struct Call {
    std::string url;
    std::string method = "GET";
    std::vector<std::string> headers;
    std::optional<std::string> body;
    std::optional<ClientIdentity> identity;  // key taken from `key`
    // Kept apart from `identity` because perform reads only the certificate from there. One
    // certificate can thus be tried with several encodings of its key.
    std::filesystem::path key;
    // When empty, perform leaves CURLOPT_CAINFO alone and libcurl falls back to its default trust
    // store.
    std::filesystem::path ca;
    // Limit for the whole transfer in milliseconds, not just for the wait on an answer.
    long timeout_ms = 5000;
};

// `status` stays 0 when no HTTP response arrived. A failed `code` can still come with a status of
// 200, when the connection breaks after the headers, so a test has to look at both.
struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::string headers;
    std::string error;
};

// Matches libcurl's callback signature for both body and header data. It may run several times in
// one transfer, so it appends. Returning anything but the number of bytes received would make
// libcurl abort the transfer.
size_t append(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Makes a new easy handle for each call, so no connection or TLS session is carried over from an
// earlier call, and every call presents its own certificate in its own handshake.
Reply perform(const Call& call) {
    Reply reply;
    CURL* curl = curl_easy_init();
    // Zeroed so that `reply.error` is an empty string when libcurl writes no message. The array
    // must outlive the transfer, since libcurl keeps only its address.
    char error[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    // curl_slist_append copies the text and returns the head of the list. The list itself is not
    // copied by the handle, so it is freed only after the transfer.
    for (const auto& header : call.headers) headers = curl_slist_append(headers, header.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
    // Replaces only the method word of the request. A POST with no body therefore goes out like a
    // GET that carries another name, which is enough for the queue test.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps this pointer and takes the length with strlen. `call` must stay alive until
    // the transfer ends, and a body holding a NUL byte would be cut there.
    if (call.body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body->c_str());
    if (!call.ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, call.ca.c_str());
    if (call.identity) {
        curl_easy_setopt(curl, CURLOPT_SSLCERT, call.identity->cert.c_str());
        curl_easy_setopt(curl, CURLOPT_SSLKEY, call.key.c_str());
    }
    // Stops libcurl from using signals for time-outs, which matters because perform also runs on
    // std::async threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, call.timeout_ms);
    // Bounds the connection phase on its own: a call allowed 30 s in total still gives up after 5
    // s if it cannot connect, while a call allowed 100 ms stops at 100 ms.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    reply.code = curl_easy_perform(curl);
    // Must be read before the handle is cleaned up.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.error = error;
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

// Reports a failed start as a test failure and returns null, because gtest's ASSERT macros cannot
// be used in a function that returns a value. Callers must follow with ASSERT_TRUE on the pointer
// before they use it.
std::unique_ptr<FakePlatform> start_platform(FakePlatformOptions options = {}) {
    auto started = FakePlatform::start(std::move(options));
    EXPECT_TRUE(started) << started.error();
    return started ? std::move(*started) : nullptr;
}

// A call to `path` made as the enrolled workstation.
Call workstation_call(const FakePlatform& platform, const std::string& path) {
    Call call;
    // `path` has to begin with a slash, as nothing is inserted between it and the base URL.
    call.url = platform.base_url() + path;
    call.ca = platform.ca_pem_path();
    call.identity = platform.pki().client;
    call.key = platform.client_key_path();
    return call;
}

// Each case starts from a valid workstation call and changes only the certificate and key, so a
// difference in outcome can come from nothing else.
TEST(FakePlatform, MutualTlsAcceptsOnlyTheWorkstationSignedByItsCa) {
    FakePlatformOptions options;
    // Must be set before the start, since the cases below dereference `pki.rsa_client`.
    options.pki_options.with_rsa_client = true;
    auto platform = start_platform(options);
    ASSERT_TRUE(platform);
    platform->on("GET", "/ping", json(200, Json{{"ok", true}}));
    const TestPki& pki = platform->pki();

    struct Case {
        const char* name;
        std::optional<ClientIdentity> identity;
        std::filesystem::path key;
        bool accepted;
    };
    const Case cases[] = {
        {"EC key in PKCS#8", pki.client, pki.client.key, true},
        {"EC key in SEC1", pki.client, pki.client.key_traditional, true},
        {"RSA key in PKCS#1", pki.rsa_client, pki.rsa_client->key_traditional, true},
        {"RSA key in PKCS#8", pki.rsa_client, pki.rsa_client->key, true},
        {"no certificate", std::nullopt, {}, false},
        {"certificate of a foreign CA", pki.foreign_client, pki.foreign_client.key, false},
    };
    for (const auto& c : cases) {
        Call call = workstation_call(*platform, "/ping");
        // For the case without a certificate this is nullopt, and perform then sets neither
        // certificate nor key, so the empty key path is not used.
        call.identity = c.identity;
        call.key = c.key;
        Reply reply = perform(call);
        if (c.accepted) {
            EXPECT_EQ(reply.code, CURLE_OK) << c.name << ": " << reply.error;
            EXPECT_EQ(reply.status, 200) << c.name;
        } else {
            // Under TLS 1.3 the refusal arrives with the first read, not during the handshake.
            EXPECT_NE(reply.code, CURLE_OK) << c.name;
            // A status of 0 shows that the refusal happened in TLS; an HTTP answer such as 403
            // would give a number here.
            EXPECT_EQ(reply.status, 0) << c.name;
        }
    }
    // Six connections are tried and four are accepted with one request each, hence 4.
    EXPECT_EQ(platform->count("GET", "/ping"), 4u) << "refused connections never reach a route";
}

// No route is registered on either platform, so a 404 is the proof that TLS succeeded and the
// request reached the HTTP layer.
TEST(FakePlatform, ServerCertificateAndOptionalClientCertificate) {
    FakePlatformOptions tls12;
    tls12.tls12_only = true;
    auto strict = start_platform(tls12);
    ASSERT_TRUE(strict);
    Call foreign = workstation_call(*strict, "/");
    foreign.identity = strict->pki().foreign_client;
    foreign.key = strict->pki().foreign_client.key;
    EXPECT_NE(perform(foreign).code, CURLE_OK) << "TLS 1.2 refuses at the handshake";

    FakePlatformOptions open;
    open.require_client_cert = false;
    auto platform = start_platform(open);
    ASSERT_TRUE(platform);
    // Built by hand, because workstation_call would add the client certificate that this part must
    // do without.
    Call plain;
    plain.url = platform->base_url() + "/x";
    plain.ca = platform->ca_pem_path();
    EXPECT_EQ(perform(plain).status, 404) << "no client certificate needed";

    // Only the host name changes, so libcurl now checks the server certificate against "localhost"
    // and no longer against the host in base_url.
    plain.url = "https://localhost:" + std::to_string(platform->port()) + "/x";
    EXPECT_EQ(perform(plain).status, 404) << "the server certificate names localhost too";

    // Here the client is the one that refuses: it trusts a CA that did not sign the server's
    // certificate, so the result is a libcurl code of its own.
    plain.ca = platform->pki().foreign_ca_cert;
    EXPECT_EQ(perform(plain).code, CURLE_PEER_FAILED_VERIFICATION);
}

TEST(FakePlatform, RecordsEveryRequestAndAnswersUnknownRoutesWith404) {
    auto platform = start_platform();
    ASSERT_TRUE(platform);
    // The answer is built from the captured `:id`, so the body {"session":"s-42"} also proves that
    // the capture was filled in before the handler ran.
    platform->on("POST", "/sessions/:id/messages", [](const RecordedRequest& request) {
        return json(201, Json{{"session", request.capture("id")}}).with_header("X-Data-Trace", R"({"stored":[]})");
    });

    // The plus sign in the query tells raw from decoded text: `query` must keep "un+mot" while
    // param("q") must give "un mot".
    Call call = workstation_call(*platform, "/sessions/s-42/messages?kinds=all&q=un+mot");
    call.method = "POST";
    call.headers = {"X-Client-Crypto: 1", "Authorization: Bearer jeton", "Content-Type: application/json"};
    call.body = R"({"content":"bonjour"})";
    Reply reply = perform(call);
    ASSERT_EQ(reply.code, CURLE_OK) << reply.error;
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body, R"({"session":"s-42"})");
    // `headers` is the raw block, status line included, so a single header is looked for as text.
    EXPECT_NE(reply.headers.find("X-Data-Trace: {\"stored\":[]}"), std::string::npos) << reply.headers;

    ASSERT_TRUE(platform->wait_for_requests(1, 2s));
    auto recorded = platform->last();
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->seq, 1u);
    EXPECT_EQ(recorded->method, "POST");
    EXPECT_EQ(recorded->target, "/sessions/s-42/messages?kinds=all&q=un+mot");
    EXPECT_EQ(recorded->path, "/sessions/s-42/messages");
    EXPECT_EQ(recorded->query, "kinds=all&q=un+mot");
    EXPECT_EQ(recorded->param("q"), "un mot");
    EXPECT_EQ(recorded->capture("id"), "s-42");
    // Sent as "X-Client-Crypto" and asked for in lower case, so the lookup must ignore case.
    EXPECT_EQ(recorded->header("x-client-crypto"), "1");
    EXPECT_EQ(recorded->header("Authorization"), "Bearer jeton");
    EXPECT_FALSE(recorded->header("REMOTE_ADDR")) << "server bookkeeping is not a request header";
    auto body = recorded->json();
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ((*body)["content"], "bonjour");

    // An unknown route is recorded too, which is why the total below is 2.
    Reply unknown = perform(workstation_call(*platform, "/nulle/part"));
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, R"({"error":"route inconnue"})");
    EXPECT_EQ(platform->count(), 2u);
    EXPECT_EQ(platform->count("POST", "/sessions/:id/messages"), 1u);
    EXPECT_EQ(platform->count("*", "/nulle/*"), 1u);
    // The path pattern fits the first request, but that one was a POST, so the method must count
    // in the match as well.
    EXPECT_EQ(platform->count("GET", "/sessions/*"), 0u);

    platform->clear();
    EXPECT_EQ(platform->count(), 0u);
    EXPECT_FALSE(platform->last());
    // Earlier requests no longer count after the clear, so the wait runs to its 20 ms limit and
    // returns false.
    EXPECT_FALSE(platform->wait_for_requests(1, 20ms));
}

// Four calls meet three queued answers: 503, an empty 200 and "third" come out in the order they
// were queued, and only the fourth call gets the handler registered with `on`.
TEST(FakePlatform, QueuedAnswersComeFirstThenTheRouteHandler) {
    auto platform = start_platform();
    ASSERT_TRUE(platform);
    platform->on("POST", "/v1/embeddings", json(200, Json{{"call", "handler"}}));
    platform->enqueue("POST", "/v1/embeddings",
                      {error_json(503, "occupé"), empty(200), json(200, Json{{"call", "third"}})});
    // Nothing is registered with `on` for this path, so the queue alone makes the route exist.
    platform->enqueue("GET", "/once", text(200, "une fois"));
    EXPECT_EQ(platform->queued("POST", "/v1/embeddings"), 3u);

    std::vector<std::pair<long, std::string>> seen;
    for (int i = 0; i < 4; ++i) {
        Call call = workstation_call(*platform, "/v1/embeddings");
        call.method = "POST";
        Reply reply = perform(call);
        seen.emplace_back(reply.status, reply.body);
    }
    // The whole sequence is compared at once, so a failure shows the full order and not only the
    // first mismatch.
    const std::vector<std::pair<long, std::string>> expected = {
        {503, R"({"error":"occupé"})"}, {200, ""}, {200, R"({"call":"third"})"}, {200, R"({"call":"handler"})"}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(platform->queued("POST", "/v1/embeddings"), 0u);

    EXPECT_EQ(perform(workstation_call(*platform, "/once")).body, "une fois");
    // The path gives 500 and not the 404 of an unknown route: the platform still knows it after
    // its only answer has been used.
    Reply exhausted = perform(workstation_call(*platform, "/once"));
    EXPECT_EQ(exhausted.status, 500) << "a queue-only route that ran dry says so";
}

// Sends each ready-made answer through the server and compares status and body exactly, so
// changing a canned text means changing its row here.
TEST(FakePlatform, CannedAnswers) {
    auto platform = start_platform();
    ASSERT_TRUE(platform);
    struct Case {
        const char* path;
        Response response;
        long status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/unauthorized", unauthorized(), 401, R"({"error":"jeton invalide ou expiré"})"},
        {"/error", error_json(404, "projet introuvable"), 404, R"({"error":"projet introuvable"})"},
        {"/bare-error", error_without_detail(500), 500, "<html><body><h1>500</h1></body></html>"},
        {"/empty", empty(200), 200, ""},
        {"/no-content", empty(204), 204, ""},
        {"/not-json", not_json(), 200, "<html><body>ceci n'est pas du JSON</body></html>"},
    };
    for (const auto& c : cases) platform->on("GET", c.path, c.response);
    for (const auto& c : cases) {
        Reply reply = perform(workstation_call(*platform, c.path));
        // Holds for the empty 200 and the 204 as well: an answer without a body must still end as
        // a complete transfer.
        EXPECT_EQ(reply.code, CURLE_OK) << c.path << ": " << reply.error;
        EXPECT_EQ(reply.status, c.status) << c.path;
        EXPECT_EQ(reply.body, c.body) << c.path;
    }
}

TEST(FakePlatform, CutConnectionIsSeenAsATruncatedAnswer) {
    auto platform = start_platform();
    ASSERT_TRUE(platform);
    // Announces 1000 bytes, sends 100 and closes. The 900 missing bytes are what make libcurl
    // report a partial file.
    platform->on("GET", "/cut-midway", cut_off(200, std::string(1000, 'x'), 100));
    // With 0 bytes sent the headers still go out, so the client sees a truncated answer and not a
    // failed connection.
    platform->on("GET", "/cut-at-once", cut_off(200, R"({"answer":"jamais"})", 0));
    platform->on("GET", "/fine", text(200, "ok"));

    Reply midway = perform(workstation_call(*platform, "/cut-midway"));
    EXPECT_EQ(midway.code, CURLE_PARTIAL_FILE) << midway.error;
    // The status line arrived before the cut, so the status alone would make this answer look
    // good.
    EXPECT_EQ(midway.status, 200);
    EXPECT_EQ(midway.body, std::string(100, 'x'));
    EXPECT_NE(midway.headers.find("Content-Length: 1000"), std::string::npos) << midway.headers;

    Reply at_once = perform(workstation_call(*platform, "/cut-at-once"));
    EXPECT_EQ(at_once.code, CURLE_PARTIAL_FILE) << at_once.error;
    EXPECT_EQ(at_once.body, "");

    EXPECT_EQ(perform(workstation_call(*platform, "/fine")).body, "ok") << "the platform serves on";
}

TEST(FakePlatform, HeldAnswersWaitForReleaseOrStop) {
    auto platform = start_platform();
    ASSERT_TRUE(platform);
    // The wrapped answer is held until release_held lets it go, and the client then receives
    // "enfin".
    platform->on("GET", "/silent", never_answers(text(200, "enfin")));
    platform->on("GET", "/slow", text(200, "lent").delayed(2s));

    Call slow = workstation_call(*platform, "/slow");
    slow.timeout_ms = 100;
    EXPECT_EQ(perform(slow).code, CURLE_OPERATION_TIMEDOUT) << "a client time-out shows against a delay";

    Call silent = workstation_call(*platform, "/silent");
    // Far longer than the 5 s waits below, so the client's own time-out cannot be what ends a held
    // request.
    silent.timeout_ms = 30000;
    // std::async copies `silent`, so the same Call can be used again for the second held request.
    auto released = std::async(std::launch::async, perform, silent);
    // Needed before the 50 ms check: without it the check could pass merely because the request
    // had not arrived yet, and the release could come before there was anything to release.
    ASSERT_TRUE(platform->wait_for("GET", "/silent", 1, 5s));
    EXPECT_EQ(released.wait_for(50ms), std::future_status::timeout) << "no answer before the release";
    platform->release_held();
    ASSERT_EQ(released.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(released.get().body, "enfin");

    auto pending = std::async(std::launch::async, perform, silent);
    // Asks for 2 because the first request to this path is still on record.
    ASSERT_TRUE(platform->wait_for("GET", "/silent", 2, 5s));
    platform->stop();  // must not wait for the client's 30 s
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    // Only the end of the call matters here, so its Reply is not examined.
    pending.get();
    platform->stop();  // a second stop does nothing
}

// The refusal comes at the TCP level, before any TLS, so the call needs neither a CA nor a
// certificate, and no platform is started.
TEST(FakePlatform, ClosedPortRefusesConnections) {
    Call call;
    call.url = FakePlatform::closed_url() + "/auth/config";
    Reply reply = perform(call);
    EXPECT_EQ(reply.code, CURLE_COULDNT_CONNECT) << reply.error;
}

TEST(FakePlatform, DefaultRoutesSignAliceIn) {
    auto platform = start_platform();
    ASSERT_TRUE(platform);
    install_default_routes(*platform);
    auto post_login = [&](const std::string& body) {
        Call call = workstation_call(*platform, "/auth/login");
        call.method = "POST";
        call.headers = {"Content-Type: application/json"};
        call.body = body;
        return perform(call);
    };

    Reply refused = post_login(R"({"username":"alice","password":"faux"})");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, R"({"error":"identifiants invalides"})");

    Reply login = post_login(R"({"username":"alice","password":"secret"})");
    ASSERT_EQ(login.status, 200);
    auto answer = parse_json_strict(login.body);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["username"], "alice");
    // Only the type is checked, not the value.
    EXPECT_TRUE((*answer)["expires_at"].is_number());
    // Taken from the login answer and sent back below, so the test depends on no fixed token.
    const std::string token = (*answer)["token"].get<std::string>();

    Call models = workstation_call(*platform, "/models");
    // The client certificate is present in this call, so the 401 shows that it does not replace
    // the bearer token.
    EXPECT_EQ(perform(models).status, 401) << "no token";
    models.headers = {"Authorization: Bearer " + token};
    Reply listed = perform(models);
    EXPECT_EQ(listed.status, 200);
    // If the body does not parse, a null value is compared instead, and the test fails on the
    // comparison without throwing.
    EXPECT_EQ(parse_json_strict(listed.body).value_or(Json())["models"], default_models());

    // Sent without an Authorization header, so this route must answer before anyone has signed in.
    Reply config = perform(workstation_call(*platform, "/auth/config"));
    EXPECT_EQ(config.body, R"({"oidc":false,"legacy_password":true})");
}

}  // namespace
}  // namespace orvel::test_peers
