#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "default_routes.hpp"
#include "os/env.hpp"
#include "fake_platform.hpp"
#include "platform/platform_readers.hpp"
#include "platform/platform_requests.hpp"
#include "platform_test_client.hpp"
#include "test_pki.hpp"
#include "test_support.hpp"

using namespace orvel;
using namespace std::chrono_literals;
namespace peers = orvel::test_peers;
using testing_support::TempDir;

namespace {

const std::string NO_FILE = "No such file or directory (os error 2)";

std::string file_text(const std::filesystem::path& path) { return read_whole_file(path).value_or(""); }

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The three certificate variables, unset when absent; restored to an empty store afterwards.
struct CertVariables {
    explicit CertVariables(std::map<std::string, std::string> values) { env::reset_for_tests(values); }
    ~CertVariables() { env::reset_for_tests({}); }
};

std::map<std::string, std::string> mtls_variables(const std::filesystem::path& cert, const std::filesystem::path& key,
                                                  const std::filesystem::path& ca) {
    return {{"AUTH_PROXY_CERT", cert.string()}, {"AUTH_PROXY_KEY", key.string()}, {"AUTH_PROXY_CA", ca.string()}};
}

// Builds the workstation client from the variables and reports its error text or "<mtls>"/"<plain>".
std::string build_outcome() {
    auto client = build_mtls_client(testing_support::short_timeouts());
    if (!client) return client.error();
    return (*client)->mutual_tls ? "<mtls>" : "<plain>";
}

struct PkiFixture {
    TempDir dir;
    peers::TestPki pki;
    PkiFixture() {
        peers::TestPkiOptions options;
        options.with_rsa_client = true;
        auto made = peers::make_test_pki(dir.path() / "pki", options);
        EXPECT_TRUE(made) << made.error();
        if (made) pki = *made;
    }
    std::filesystem::path file(const std::string& name, const std::string& text) const {
        auto path = dir.path() / name;
        write_text(path, text);
        return path;
    }
};

}  // namespace

TEST(PlatformClient, BuildReadsTheFilesInOrderAndStopsAtTheFirstFailure) {
    PkiFixture f;
    const auto& pki = f.pki;
    auto missing = f.dir.path() / "absent.pem";
    std::string cert = file_text(pki.client.cert);
    std::string key = file_text(pki.client.key);
    struct Case {
        const char* name;
        std::map<std::string, std::string> variables;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no variable", {}, "<plain>"},
        {"all three", mtls_variables(pki.client.cert, pki.client.key, pki.ca_cert), "<mtls>"},
        {"SEC1 key", mtls_variables(pki.client.cert, pki.client.key_traditional, pki.ca_cert), "<mtls>"},
        {"PKCS#1 key", mtls_variables(pki.rsa_client->cert, pki.rsa_client->key_traditional, pki.ca_cert), "<mtls>"},
        {"empty certificate path", mtls_variables("", pki.client.key, pki.ca_cert),
         "lecture du certificat du poste : " + NO_FILE},
        {"certificate and key missing", mtls_variables(missing, missing, missing),
         "lecture du certificat du poste : " + NO_FILE},
        {"key missing", mtls_variables(pki.client.cert, missing, missing), "lecture de la clé du poste : " + NO_FILE},
        // the key file holds only a certificate: refused before the (missing) CA is read
        {"key file with a certificate", mtls_variables(pki.client.cert, pki.client.cert, missing),
         "identité mTLS invalide : aucune clé privée trouvée"},
        {"key without certificate", mtls_variables(pki.client.key, pki.client.key, missing),
         "identité mTLS invalide : aucun certificat trouvé"},
        {"section of another kind",
         mtls_variables(pki.client.cert, f.file("pub.pem", key + "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"),
                        missing),
         "identité mTLS invalide : section PEM inattendue : PUBLIC KEY"},
        {"broken PEM", mtls_variables(pki.client.cert, f.file("broken.key", "-----BEGIN PRIVATE KEY-----\n!!!!\n"), missing),
         "identité mTLS invalide : PEM mal formé"},
        {"CA missing", mtls_variables(pki.client.cert, pki.client.key, missing), "lecture de la CA : " + NO_FILE},
        {"CA not PEM", mtls_variables(pki.client.cert, pki.client.key, f.file("ca.txt", "bonjour")),
         "client HTTP mTLS : aucun certificat de CA trouvé"},
        // a certificate file without a final line break is joined to its key with one
        {"certificate without final newline",
         mtls_variables(f.file("cert-nonl.pem", cert.substr(0, cert.find_last_not_of('\n') + 1)), pki.client.key, pki.ca_cert),
         "<mtls>"},
    };
    for (const auto& c : cases) {
        CertVariables variables(c.variables);
        EXPECT_EQ(build_outcome(), c.expected) << c.name;
    }
}

TEST(PlatformClient, PartialCertificateSettingsGivePlainHttpsAndOneLine) {
    testing::internal::CaptureStderr();
    {
        CertVariables variables({{"AUTH_PROXY_CERT", "/c.pem"}, {"AUTH_PROXY_CA", ""}});
        EXPECT_EQ(build_outcome(), "<plain>");
    }
    {
        CertVariables none({});
        EXPECT_EQ(build_outcome(), "<plain>");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[orvel-deskapp] AUTH_PROXY_CERT/AUTH_PROXY_KEY/AUTH_PROXY_CA incomplets — TLS mutuel désactivé.\n");
}

TEST(PlatformClientWire, MutualTlsIsAcceptedAndEveryRequestCarriesTheClientHeader) {
    auto started = peers::FakePlatform::start();
    ASSERT_TRUE(started) << started.error();
    peers::FakePlatform& platform = **started;
    peers::install_default_routes(platform);
    CertVariables variables(mtls_variables(platform.client_cert_path(), platform.client_key_path(), platform.ca_pem_path()));
    auto client = build_mtls_client(testing_support::short_timeouts());
    ASSERT_TRUE(client.ok()) << client.error();
    PlatformClient p{platform.base_url(), *client};

    SortedJson credentials{{"username", peers::DEFAULT_USER}, {"password", peers::DEFAULT_PASSWORD}};
    auto answer = send_platform(p, {"POST", "/auth/login", std::nullopt, credentials});
    ASSERT_TRUE(answer.ok()) << answer.error();
    auto login = read_login_result(*answer);
    ASSERT_TRUE(login.ok()) << login.error();
    EXPECT_EQ(login->token, peers::DEFAULT_TOKEN);
    EXPECT_EQ(login->username, peers::DEFAULT_USER);

    // a wrong password is a 401: "non authentifié" whatever the body says
    SortedJson wrong{{"username", peers::DEFAULT_USER}, {"password", "faux"}};
    auto refused = send_platform(p, {"POST", "/auth/login", std::nullopt, wrong});
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(read_login_result(*refused).error(), "non authentifié");
    EXPECT_EQ(check_response(*refused).error(), "non authentifié");

    ASSERT_TRUE(send_platform(p, {"GET", "/models", login->token, std::nullopt}).ok());
    ASSERT_TRUE(send_platform(p, {"DELETE", "/nulle-part", login->token, std::nullopt}).ok());
    auto seen = platform.requests();
    ASSERT_EQ(seen.size(), 4u);
    for (const auto& r : seen) EXPECT_EQ(r.header("X-Client-Crypto"), "1") << r.method << " " << r.target;
    EXPECT_FALSE(seen[0].header("Authorization").has_value());
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[2].header("Authorization"), std::string("Bearer ") + peers::DEFAULT_TOKEN);
}

TEST(PlatformClientWire, PlainClientCarriesTheHeaderToo) {
    peers::FakePlatformOptions options;
    options.require_client_cert = false;
    auto started = peers::FakePlatform::start(options);
    ASSERT_TRUE(started) << started.error();
    peers::FakePlatform& platform = **started;
    platform.on("*", "/*", peers::empty(204));
    auto client = testing_support::client_for(platform, /*with_identity=*/false);
    ASSERT_TRUE(client);
    EXPECT_FALSE(client->mutual_tls);
    for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
        auto outcome = client->send({method, platform.base_url() + "/x", {}, {}});
        ASSERT_TRUE(outcome.ok()) << method << ": " << outcome.error().description;
        EXPECT_EQ(outcome.value().status, 204);
        EXPECT_EQ(platform.last()->method, method);
        EXPECT_EQ(platform.last()->header("X-Client-Crypto"), "1");
    }
}

TEST(PlatformClientWire, RefusedIdentitiesAndUntrustedServers) {
    peers::FakePlatformOptions tls12;
    tls12.tls12_only = true;  // a refused client certificate then fails the handshake itself
    for (bool handshake_only : {false, true}) {
        auto started = handshake_only ? peers::FakePlatform::start(tls12) : peers::FakePlatform::start();
        ASSERT_TRUE(started) << started.error();
        peers::FakePlatform& platform = **started;
        platform.on("GET", "/x", peers::json(200, Json::object()));
        const auto& pki = platform.pki();
        std::string ca = file_text(pki.ca_cert);

        auto without_identity = testing_support::client_for(platform, false);
        auto foreign = HttpClient::create({testing_support::short_timeouts(),
                                           file_text(pki.foreign_client.cert) + file_text(pki.foreign_client.key), ca});
        ASSERT_TRUE(foreign.ok()) << foreign.error();
        for (const auto& client : {without_identity, *foreign}) {
            auto outcome = client->send({"GET", platform.base_url() + "/x", {}, {}});
            ASSERT_FALSE(outcome.ok()) << "tls12=" << handshake_only;
            if (handshake_only) {
                EXPECT_TRUE(is_connect_failure(outcome.error()));
            }
        }
        // our own identity, but the server's CA is not trusted: the handshake fails
        auto untrusted = HttpClient::create({testing_support::short_timeouts(),
                                             file_text(pki.client.cert) + file_text(pki.client.key), ""});
        ASSERT_TRUE(untrusted.ok());
        auto outcome = (*untrusted)->send({"GET", platform.base_url() + "/x", {}, {}});
        ASSERT_FALSE(outcome.ok());
        EXPECT_TRUE(is_connect_failure(outcome.error()));
        EXPECT_EQ(platform.count(), 0u);
    }
}

TEST(PlatformClientWire, TheLastKeyOfTheIdentityIsUsed) {
    auto started = peers::FakePlatform::start();
    ASSERT_TRUE(started) << started.error();
    peers::FakePlatform& platform = **started;
    platform.on("GET", "/x", peers::json(200, Json::object()));
    const auto& pki = platform.pki();
    std::string identity = file_text(pki.client.cert) + file_text(pki.foreign_client.key) + file_text(pki.client.key);
    auto client = HttpClient::create({testing_support::short_timeouts(), identity, file_text(pki.ca_cert)});
    ASSERT_TRUE(client.ok()) << client.error();
    auto outcome = (*client)->send({"GET", platform.base_url() + "/x", {}, {}});
    EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : describe_platform_error("x", outcome.error()));
}

TEST(PlatformClientWire, TimeOutAndCutConnectionAreToldApart) {
    auto started = peers::FakePlatform::start();
    ASSERT_TRUE(started) << started.error();
    peers::FakePlatform& platform = **started;
    platform.on("GET", "/silence", peers::never_answers());
    platform.on("GET", "/cut", peers::cut_off(200, std::string(10000, 'z'), 10));
    platform.on("GET", "/hangup", peers::cut_off(200, std::string(10000, 'z'), 0));
    auto client = testing_support::client_for(platform, true, testing_support::short_timeouts(300ms));
    ASSERT_TRUE(client);

    auto began = std::chrono::steady_clock::now();
    auto silence = client->send({"GET", platform.base_url() + "/silence", {}, {}});
    auto waited = std::chrono::steady_clock::now() - began;
    platform.release_held();
    ASSERT_FALSE(silence.ok());
    EXPECT_EQ(silence.error().kind, HttpErrorKind::Timeout);
    EXPECT_GE(waited, 300ms);
    std::string late = describe_platform_error("appel au modèle", silence.error());
    EXPECT_TRUE(ends_with(late, " — la plateforme n'a pas répondu à temps ; réessaie dans un instant")) << late;
    EXPECT_NE(late.find(platform.base_url() + "/silence"), std::string::npos);

    // A cut must be told apart however slow the machine is: these get a limit they never reach.
    auto patient = testing_support::client_for(platform, true, testing_support::short_timeouts(20s));
    ASSERT_TRUE(patient);
    for (const char* path : {"/cut", "/hangup"}) {
        auto cut = patient->send({"GET", platform.base_url() + path, {}, {}});
        ASSERT_FALSE(cut.ok()) << path;
        EXPECT_EQ(cut.error().kind, HttpErrorKind::Cut) << path;
        std::string text = describe_platform_error("appel au modèle", cut.error());
        EXPECT_TRUE(ends_with(text, " — la connexion à la plateforme a été coupée en cours de route (réseau instable : "
                                    "Wi-Fi, VPN, mise en veille ?) ; vérifie ta connexion puis réessaie"))
            << text;
    }

    auto closed = client->send({"GET", peers::FakePlatform::closed_url() + "/x", {}, {}});
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().kind, HttpErrorKind::Connect);
    EXPECT_FALSE(is_connection_cut(closed.error()));
}

TEST(PlatformClientWire, ARequestsOwnTimeLimitReplacesTheClients) {
    auto started = peers::FakePlatform::start();
    ASSERT_TRUE(started) << started.error();
    peers::FakePlatform& platform = **started;
    platform.on("GET", "/silence", peers::never_answers());
    auto client = testing_support::client_for(platform, true, testing_support::short_timeouts(60s));
    ASSERT_TRUE(client);
    HttpRequest request{"GET", platform.base_url() + "/silence", {}, {}};
    request.time_limit = 300ms;
    auto began = std::chrono::steady_clock::now();
    auto outcome = client->send(request);
    auto waited = std::chrono::steady_clock::now() - began;
    platform.release_held();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().kind, HttpErrorKind::Timeout);
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 30s);  // far below the client's own minute
}

TEST(PlatformClientWire, OneClientServesManyThreads) {
    auto started = peers::FakePlatform::start();
    ASSERT_TRUE(started) << started.error();
    peers::FakePlatform& platform = **started;
    platform.on("POST", "/echo", [](const peers::RecordedRequest& r) { return peers::text(200, r.body); });
    // The program's own connect limit, not the tests' short one: eight handshakes at once are
    // slow under the thread checker (OpenSSL takes its read-write locks thousands of times per
    // handshake, each through the checker's bookkeeping), and with a 2 s limit every attempt
    // timed out and retried into the same crowd. Limits are tested elsewhere; this test is about sharing.
    HttpTimeouts timeouts = testing_support::short_timeouts();
    timeouts.connect = HttpTimeouts{}.connect;
    auto client = testing_support::client_for(platform, true, timeouts);
    ASSERT_TRUE(client);
    std::atomic<int> good{0};
    std::mutex failures_lock;
    std::string first_failure;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                std::string body = "t" + std::to_string(t) + "-" + std::to_string(i);
                auto outcome = client->send({"POST", platform.base_url() + "/echo", {{"Content-Type", "text/plain"}}, body});
                if (outcome.ok() && outcome.value().body == body) {
                    ++good;
                    continue;
                }
                std::lock_guard hold(failures_lock);
                if (first_failure.empty())
                    first_failure = outcome.ok() ? "réponse : " + outcome.value().body : outcome.error().description + (outcome.error().causes.empty() ? "" : " — " + outcome.error().causes.back().description);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 80) << first_failure;
}

TEST(PlatformClient, RequestsThatCannotBeBuiltAreRefusedBeforeSending) {
    auto client = HttpClient::create({});
    ASSERT_TRUE(client.ok());
    for (HttpRequest request : {HttpRequest{"GET", "pas une adresse", {}, {}},
                                HttpRequest{"GET", "ftp://127.0.0.1/x", {}, {}},
                                HttpRequest{"GET", "https://127.0.0.1/x", {{"X-A", "a\r\nX-B: b"}}, {}},
                                HttpRequest{"GET", "https://127.0.0.1/x", {{"Bad Name", "v"}}, {}},
                                HttpRequest{"GE T", "https://127.0.0.1/x", {}, {}}}) {
        auto outcome = (*client)->send(request);
        ASSERT_FALSE(outcome.ok()) << request.url;
        EXPECT_EQ(outcome.error().kind, HttpErrorKind::Build);
        EXPECT_TRUE(outcome.error().causes.empty());
        EXPECT_FALSE(is_connect_failure(outcome.error()));
    }
}

namespace {

// A one-shot plain HTTP peer on 127.0.0.1 that answers with a scripted rhythm: it waits before
// the head, sends the head and the first half of the body, waits again, then sends the rest.
class SlowPeer {
public:
    SlowPeer(std::chrono::milliseconds before_head, std::chrono::milliseconds inside_body) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 1);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, before_head, inside_body] {
            int peer = ::accept(listener_, nullptr, nullptr);
            if (peer < 0) return;
            char buffer[4096];
            (void)::recv(peer, buffer, sizeof buffer, 0);
            std::this_thread::sleep_for(before_head);
            std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Type: text/plain\r\n\r\n12345";
            (void)::send(peer, head.data(), head.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(inside_body);
            (void)::send(peer, "67890", 5, MSG_NOSIGNAL);
            ::close(peer);
        });
    }
    ~SlowPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/lent"; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace

TEST(PlatformClientWire, HeadAndBodyEachHaveTheWholeRequestBound) {
    auto client = HttpClient::create({testing_support::short_timeouts(500ms), {}, {}});
    ASSERT_TRUE(client.ok());
    {
        // 300 ms for the head, then 300 ms inside the body: more than the bound in total, less
        // than it for each part
        SlowPeer peer(300ms, 300ms);
        auto outcome = (*client)->send({"GET", peer.url(), {}, {}});
        ASSERT_TRUE(outcome.ok()) << describe_platform_error("x", outcome.error());
        EXPECT_EQ(outcome.value().body, "1234567890");
    }
    {
        SlowPeer peer(0ms, 1200ms);
        auto outcome = (*client)->send({"GET", peer.url(), {}, {}});
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error().kind, HttpErrorKind::Timeout);
        EXPECT_FALSE(is_connection_cut(outcome.error()));
    }
}

namespace {

// A plain HTTP peer on 127.0.0.1 that answers the first request of its one connection, keeps the
// connection, then drops it when the second request comes, without a byte of answer. Its listen
// queue holds one connection that nobody takes (`fill_queue`), so the fresh connection libcurl
// then opens is never taken either: the kept-alive connection died and the platform went silent.
class DroppingPeer {
public:
    DroppingPeer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 0);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        address_ = address;
        thread_ = std::thread([this] {
            int peer = ::accept(listener_, nullptr, nullptr);
            if (peer < 0) return;
            read_head(peer);
            std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok";
            (void)::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
            read_head(peer);
            ::close(peer);
        });
    }
    ~DroppingPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        if (filler_ >= 0) ::close(filler_);
        ::close(listener_);
    }
    // One connection waiting in the listen queue, never accepted: the queue is full after it.
    void fill_queue() {
        filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
        (void)::connect(filler_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(ntohs(address_.sin_port)) + "/messages"; }

private:
    static void read_head(int peer) {
        std::string seen;
        char buffer[4096];
        while (seen.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            seen.append(buffer, static_cast<size_t>(n));
        }
    }

    int listener_ = -1;
    int filler_ = -1;
    sockaddr_in address_{};
    std::thread thread_;
};

}  // namespace

// The second request goes out on the kept-alive connection, which dies; libcurl opens a fresh one,
// which never comes up. That is the connect limit firing, not the whole-request one.
TEST(PlatformClientWire, AReconnectionsConnectTimeOutIsAConnectFailure) {
    HttpTimeouts timeouts = testing_support::short_timeouts(60s);
    timeouts.connect = 1s;
    auto client = HttpClient::create({timeouts, {}, {}});
    ASSERT_TRUE(client.ok());
    DroppingPeer peer;
    auto first = (*client)->send({"GET", peer.url(), {}, {}});
    ASSERT_TRUE(first.ok()) << describe_platform_error("x", first.error());
    peer.fill_queue();

    auto began = std::chrono::steady_clock::now();
    auto second = (*client)->send({"GET", peer.url(), {}, {}});
    auto waited = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(second.ok());
    const std::string text = describe_platform_error("chargement de l'historique", second.error());
    EXPECT_EQ(second.error().kind, HttpErrorKind::Connect) << text;
    EXPECT_TRUE(is_connect_failure(second.error())) << text;
    EXPECT_EQ(text.find("délai de la requête dépassé"), std::string::npos) << text;
    EXPECT_LT(waited, 50s);  // the connect limit, far below the request's minute
}
