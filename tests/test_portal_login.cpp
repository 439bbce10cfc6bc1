/*
 * Runs the portal sign-in from end to end: the command opens an address, a fake browser takes the
 * port, state and challenge from it and calls the loopback listener, and the program then
 * exchanges the code at a fake platform. The command blocks until a callback is accepted, a cancel
 * arrives or the deadline passes, so the browser, and in some tests the command too, runs on its
 * own thread. The fixture installs the opener and the timings for the whole process, and TearDown
 * clears the timing and random hooks. The last tests check address building, query reading, state
 * comparison and encodings alone.
 */
#include <gtest/gtest.h>

#include <strings.h>

#include <future>
#include <mutex>
#include <thread>

#include "shell/auth_commands.hpp"
#include "shell/commands.hpp"
#include "shell/dispatcher.hpp"
#include "shell/config.hpp"
#include "default_routes.hpp"
#include "platform/exchange_log.hpp"
#include "os/fakes/recording_opener.hpp"
#include "platform_test_client.hpp"
#include "platform/portal_login.hpp"
#include "test_support.hpp"

using namespace orvel;
using namespace std::chrono_literals;
namespace peers = orvel::test_peers;
using testing_support::TempDir;

namespace {

// The success page, written out in full.
const std::string SUCCESS_PAGE =
    "<!doctype html><meta charset=\"utf-8\"><title>Connexion réussie</title><style>"
    "body{font:16px system-ui;background:#f5f7fb;color:#172033;display:grid;place-items:center;min-height:100vh;"
    "margin:0}main{background:#fff;border-radius:14px;box-shadow:0 2px 12px #0002;padding:28px 32px;"
    "max-width:440px}h1{font-size:20px;margin:0 0 12px}</style><main><h1>Connexion réussie</h1><p>Tu peux fermer "
    "cet onglet et revenir dans l'application orvel-desktopapp.</p></main>";

// What the program put in the browser address.
struct StartParams {
    // Kept whole so that a test can also compare the order of the parameters.
    std::string address;
    int port = 0;
    std::string state, challenge, client;
};

// Values are taken without percent-decoding, which is enough for a number and for base64url text.
// A missing parameter leaves its default, so the port stays 0.
StartParams read_start_address(const std::string& address) {
    StartParams params;
    params.address = address;
    // Without a question mark, find returns npos and adding 1 wraps to 0, so the whole address is
    // read as the query.
    std::string query = address.substr(address.find('?') + 1);
    size_t start = 0;
    for (;;) {
        size_t end = query.find('&', start);
        std::string piece = query.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t eq = piece.find('=');
        // A piece without = becomes a key with an empty value, because substr up to npos takes all
        // of it.
        std::string key = piece.substr(0, eq), value = eq == std::string::npos ? "" : piece.substr(eq + 1);
        if (key == "port") params.port = std::stoi(value);
        if (key == "state") params.state = value;
        if (key == "code_challenge") params.challenge = value;
        if (key == "client") params.client = value;
        // The test for the end comes after the piece is handled, so the last parameter, which has
        // no & behind it, is not lost.
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return params;
}

// Encodes every byte, even those that need no encoding: A (0x41) becomes %41. A state written this
// way matches only if the listener decodes it before comparing.
std::string percent_encode_all(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned is needed: a byte above 127 held in a signed char would give a negative index into
    // the digits.
    for (unsigned char c : text) {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

struct Visit {
    std::string target;
    std::optional<HttpResponse> answer;  // nothing: the request failed
};

struct BrowserRequest {
    std::string method;
    std::string target;
};

// Stands in for the system browser and the portal: when the program opens the start page, it
// requests each target of its script, in order, from the loopback listener, on a thread of its
// own (the program only starts waiting once the browser is open).
class FakeBrowser {
public:
    using Script = std::function<std::vector<BrowserRequest>(const StartParams&)>;

    explicit FakeBrowser(Script script) : script_(std::move(script)) {
        HttpClientOptions options;
        options.timeouts = testing_support::short_timeouts(5000ms);
        client_ = HttpClient::create(options).value_or(nullptr);
    }
    // Destroying a std::thread that is still joinable ends the program, and this thread also uses
    // the members.
    ~FakeBrowser() { join(); }

    // Runs inside the opener's hook, while the command is still opening the browser, so it must
    // return without waiting for answers. The requests go to a thread, which gets copies of the
    // script's result and of the port and so does not read params_ without the lock.
    void open(const std::string& address) {
        std::lock_guard lock(mutex_);
        params_ = read_start_address(address);
        auto requests = script_(*params_);
        thread_ = std::thread([this, requests, port = params_->port] {
            for (const auto& request : requests) {
                // The request is made without holding the lock, so params() and visits() can be
                // called while an answer is pending.
                auto outcome = get(port, request);
                std::lock_guard lock(mutex_);
                // One thread sends the requests one after another, so visits keep the script's
                // order. A failed request is recorded too and does not stop the script.
                visits_.push_back({request.target, outcome.ok() ? std::optional(outcome.value()) : std::nullopt});
            }
        });
        // Signalled after the parameters and the thread are in place, so a waiter finds both. A
        // promise can be set once only, so one FakeBrowser serves a single opening.
        opened_promise_.set_value();
    }

    // Also called directly by tests once the script is over, to find out whether the listener
    // still answers on its port.
    HttpOutcome get(int port, const BrowserRequest& request) const {
        return client_->send({request.method, "http://127.0.0.1:" + std::to_string(port) + request.target, {}, {}});
    }

    // Repeated calls do nothing, which lets a test, TearDown and the destructor all call it. When
    // the command runs on another thread, wait_until_opened must come first: before open() there
    // is no thread to join.
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    bool wait_until_opened(std::chrono::milliseconds timeout) {
        return opened_.wait_for(timeout) == std::future_status::ready;
    }
    std::optional<StartParams> params() const {
        std::lock_guard lock(mutex_);
        return params_;
    }
    std::vector<Visit> visits() const {
        std::lock_guard lock(mutex_);
        return visits_;
    }

private:
    Script script_;
    std::shared_ptr<const HttpClient> client_;
    // Guards params_ and visits_, which are written while the browser opens or visits and read
    // from other threads. It is mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::optional<StartParams> params_;
    std::vector<Visit> visits_;
    std::thread thread_;
    std::promise<void> opened_promise_;
    // Must stay below the promise: members are initialised in the order they are declared, and
    // this one takes its future from it.
    std::shared_future<void> opened_ = opened_promise_.get_future().share();
};

// Builds one step of a script and sends nothing, unlike the member of the same name.
BrowserRequest get(std::string target) { return {"GET", std::move(target)}; }

class PortalLogin : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = peers::FakePlatform::start();
        ASSERT_TRUE(started) << started.error();
        platform = std::move(*started);
        peers::install_default_routes(*platform, {.portal = true});
        // The exchange accepts the code only with the verifier of the challenge the browser saw.
        platform->on("POST", "/auth/oidc/exchange", [this](const peers::RecordedRequest& request) {
            // The handler looks up the browser when the exchange arrives, because each test
            // installs its own after SetUp. The conditions are ordered: the verifier's type is
            // checked before get<std::string>(), which throws on another type. A verifier is
            // accepted if its challenge equals the one in the start address.
            auto body = request.json();
            auto params = browser ? browser->params() : std::nullopt;
            if (!body || !params || (*body)["code"] != peers::PORTAL_CODE ||
                !(*body)["code_verifier"].is_string() ||
                pkce_challenge((*body)["code_verifier"].get<std::string>()) != params->challenge)
                return peers::error_json(401, "code du portail invalide");
            return peers::json(200, Json{{"token", "jeton-portail"}, {"username", "alice"}, {"expires_at", 1.9e9}});
        });
        auto client = testing_support::client_for(*platform);
        ASSERT_TRUE(client);
        state->platform.set(std::make_shared<const PlatformClient>(PlatformClient{platform->base_url(), client}));
        auto recording = std::make_unique<os::RecordingOpener>();
        // Ownership moves to set_opener on the next line. This plain pointer is kept for the tests
        // and is valid only while that opener is installed.
        opener = recording.get();
        os::set_opener(std::move(recording));
        // The first value is the deadline for an accepted callback, long enough that the other
        // endings come well before it.
        set_portal_timings_for_tests(PortalTimings{10s, 20ms});
        clear_exchanges();
    }
    void TearDown() override {
        // The browser thread must finish before the things it talks to are taken apart.
        if (browser) browser->join();
        // Closing the client's kept-alive connections first lets the platform stop at once.
        state->platform.set(nullptr);
        platform.reset();
        // These hooks outlive the fixture, so they are cleared even if a test stopped before its
        // own clean-up.
        set_portal_timings_for_tests(std::nullopt);
        set_portal_random_for_tests(nullptr);
    }

    // The browser is started by the opener, not here, so this must be called before the command.
    // Calling it again replaces the browser, whose destructor joins its thread.
    void use_browser(FakeBrowser::Script script) {
        browser = std::make_unique<FakeBrowser>(std::move(script));
        opener->set_on_open_url([this](const std::string& url) { browser->open(url); });
    }

    // Runs the command on the calling thread and returns when it has ended. The name must be
    // registered, as the result of the lookup is dereferenced.
    Result<Json> call(const std::string& name) { return run_command(env, *find_command(name), Json::object()); }
    // The async policy is required: a deferred task would start only at get(), and wait_for would
    // report neither ready nor timeout. The future's destructor waits for the task, so a test has
    // to bring the login to an end or sit out the deadline.
    std::future<Result<Json>> start_portal_login() {
        return std::async(std::launch::async, [this] { return call("portal_login"); });
    }
    // Gives the latest address handed to the opener, or nothing. An address is recorded even when
    // opening it fails, which the test without a browser relies on.
    std::optional<std::string> opened_address() const {
        auto opened = opener->opened();
        if (opened.empty()) return std::nullopt;
        return opened.back().target;
    }

    TempDir dir;
    std::filesystem::path config_dir = dir / "config";
    std::shared_ptr<AppState> state = testing_support::bare_state(config_dir);
    testing_support::NullEvents events;
    Runtime runtime;
    // Holds references to the three objects declared above it, so it must stay below them.
    CommandEnv env{*state, events, runtime};
    std::unique_ptr<peers::FakePlatform> platform;
    os::RecordingOpener* opener = nullptr;
    std::unique_ptr<FakeBrowser> browser;
};

std::string header_value(const HttpResponse& response, const std::string& name) {
    return response.header(name).value_or("<absent>");
}
// Names are compared without case, as HTTP requires. Counting shows a repeated header, which
// reading a single value would hide.
size_t header_count(const HttpResponse& response, const std::string& name) {
    size_t n = 0;
    for (const auto& [key, value] : response.headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0) ++n;
    return n;
}

}  // namespace

// ---- the whole sign-in ----------------------------------------------------------------------

TEST_F(PortalLogin, BrowserComesBackAfterStrayRequestsAndTheUserIsSignedIn) {
    use_browser([](const StartParams& p) {
        std::string wrong = p.state;
        // Changes one character and keeps the length, so the refusal comes from the content.
        // Switching between A and B guarantees a real difference.
        wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
        return std::vector<BrowserRequest>{
            get("/favicon.ico"),
            get("/callback/?state=" + p.state + "&code=code-portail"),
            get("/callback"),
            get("/callback?code=code-portail"),
            get("/callback?state=" + wrong + "&code=code-portail"),
            get("/callback?state=" + p.state.substr(1) + "&code=code-portail"),
            get("/callback?state=" + p.state + "&code="),
            get("/callback?state=" + p.state + "&error=access_denied&error_description=refus"),
            // accepted: any method, the last state counts, and a percent-encoded state is decoded
            {"POST", "/callback?state=faux&code=code-portail&state=" + percent_encode_all(p.state)},
        };
    });
    ::testing::internal::CaptureStderr();
    // Returns only when the ninth request is accepted, so the eight before it were answered
    // without ending the wait.
    auto reply = call("portal_login");
    std::string lines = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reply) << reply.error();
    // The command can return before the browser has recorded its last answer, so the thread is
    // joined before the visits are read.
    browser->join();

    // The exchange sends the expiry as 1.9e9, a floating-point number, hence the .0. The token is
    // left out of the reply and is found only in the state.
    EXPECT_EQ(dump_json(*reply), R"({"username":"alice","expires_at":1900000000.0})");
    EXPECT_EQ(lines, "[login] portail : succès pour alice\n");
    ASSERT_TRUE(state->login.get());
    EXPECT_EQ(state->login.get()->token, "jeton-portail");
    EXPECT_EQ(load_config(config_dir).last_username, "alice");

    // the start page: the platform's address, then the desktop parameters
    auto params = browser->params();
    ASSERT_TRUE(params);
    EXPECT_EQ(params->address, platform->base_url() + "/auth/desktop/start?client=desktop&port=" +
                                   std::to_string(params->port) + "&state=" + params->state +
                                   "&code_challenge=" + params->challenge);
    // 24 random bytes make 32 base64url characters. The 32-byte SHA-256 behind the challenge makes
    // 43 without padding.
    EXPECT_EQ(params->state.size(), 32u);
    EXPECT_EQ(params->challenge.size(), 43u);
    EXPECT_EQ(params->state.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);

    auto visits = browser->visits();
    ASSERT_EQ(visits.size(), 9u);
    for (size_t i = 0; i < visits.size(); ++i) ASSERT_TRUE(visits[i].answer) << visits[i].target;
    // These two miss the exact path: /callback/ with its final slash gets a 404 although its state
    // and code are right.
    for (size_t i : {0u, 1u}) {
        const auto& answer = *visits[i].answer;
        EXPECT_EQ(answer.status, 404) << visits[i].target;
        EXPECT_EQ(header_value(answer, "Content-Type"), "text/plain; charset=UTF-8");
        EXPECT_EQ(answer.body, "");
    }
    // The next six reach the right path but lack a matching state or a non-empty code. They get a
    // page with status 200, not an HTTP error.
    for (size_t i = 2; i < 8; ++i) {
        const auto& answer = *visits[i].answer;
        EXPECT_EQ(answer.status, 200) << visits[i].target;
        EXPECT_EQ(answer.body, callback_page(CALLBACK_REFUSED_TITLE, CALLBACK_REFUSED_MESSAGE)) << visits[i].target;
    }
    const auto& accepted = *visits[8].answer;
    EXPECT_EQ(accepted.status, 200);
    EXPECT_EQ(accepted.body, SUCCESS_PAGE);
    // A second Content-Type added beside the page's own would not be noticed by reading the value
    // alone.
    EXPECT_EQ(header_count(accepted, "Content-Type"), 1u);
    EXPECT_EQ(header_value(accepted, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(header_value(accepted, "Cache-Control"), "no-store");

    // both platform requests went out without a token and show in the log with their secrets masked
    auto config_request = platform->requests_to("GET", "/auth/config");
    ASSERT_EQ(config_request.size(), 1u);
    EXPECT_FALSE(config_request[0].header("Authorization"));
    auto exchange = platform->requests_to("POST", "/auth/oidc/exchange");
    ASSERT_EQ(exchange.size(), 1u);
    EXPECT_FALSE(exchange[0].header("Authorization"));
    // Without this flag the loop would pass when the exchange is missing from the log.
    bool logged = false;
    for (const auto& entry : snapshot_exchanges())
        if (entry.path == "/auth/oidc/exchange") {
            logged = true;
            EXPECT_EQ(entry.request->body, R"j({"code":"•••••• (masqué)","code_verifier":"•••••• (masqué)"})j");
        }
    EXPECT_TRUE(logged);

    // the listener closed with the attempt
    EXPECT_FALSE(browser->get(params->port, get("/callback")).ok());
}

TEST_F(PortalLogin, SigningInAsAnotherUserForgetsThePreviousUsersProject) {
    // Everything set here belongs to bob. After alice signs in, the login must be hers and the
    // vault, the project and the working directory must be empty.
    state->login.set(LoginResult{"jeton-bob", "bob", 1});
    state->vault.set(std::make_shared<Vault>());
    SessionInfo project;
    project.id = "p1";
    project.working_dir = "/tmp/p";
    state->current_session.set(project);
    state->working_dir->set(std::filesystem::path("/tmp/p"));
    use_browser([](const StartParams& p) {
        return std::vector<BrowserRequest>{get("/callback?state=" + p.state + "&code=code-portail")};
    });
    auto reply = call("portal_login");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(state->login.get()->username, "alice");
    EXPECT_FALSE(state->vault.get());
    EXPECT_FALSE(state->current_session.get());
    EXPECT_FALSE(state->working_dir->get());
}

TEST_F(PortalLogin, ARefusedCodeIsReportedAlthoughTheBrowserShowsSuccess) {
    use_browser([](const StartParams& p) {
        // The state is right, so the listener accepts the callback and shows success. The code
        // itself is judged only by the platform, after the browser has been answered.
        return std::vector<BrowserRequest>{get("/callback?state=" + p.state + "&code=code-inconnu")};
    });
    ::testing::internal::CaptureStderr();
    auto reply = call("portal_login");
    std::string lines = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(reply);
    // The platform answers 401, for which the fixed text replaces the "code du portail invalide"
    // of its body.
    EXPECT_EQ(reply.error(), "non authentifié");
    EXPECT_EQ(lines, "[login] portail : non authentifié\n");
    browser->join();
    ASSERT_EQ(browser->visits().size(), 1u);
    EXPECT_EQ(browser->visits()[0].answer->body, SUCCESS_PAGE);
    EXPECT_FALSE(state->login.get());
    // A failed sign-in must not write the user name to disk.
    EXPECT_FALSE(std::filesystem::exists(config_file_path(config_dir)));
}

// ---- ends of the wait -----------------------------------------------------------------------

TEST_F(PortalLogin, CancelDuringTheWaitEndsItAndClosesTheListener) {
    use_browser([](const StartParams& p) {
        // the portal reports an error: refused, and the wait goes on
        return std::vector<BrowserRequest>{get("/callback?error=access_denied&state=" + p.state)};
    });
    auto pending = start_portal_login();
    // Needed before the join: the browser thread exists only once the address has been opened.
    ASSERT_TRUE(browser->wait_until_opened(5s));
    browser->join();
    ASSERT_EQ(browser->visits().size(), 1u);
    EXPECT_EQ(browser->visits()[0].answer->body, callback_page(CALLBACK_REFUSED_TITLE, CALLBACK_REFUSED_MESSAGE));
    // Still pending after the error callback, which shows that a refusal by the portal does not
    // end the attempt.
    EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);

    // The command that cancels succeeds itself, and the pending login is the one that fails. It
    // has 2 seconds to end, far less than the 10-second deadline, so a time-out cannot be what
    // ended it.
    ASSERT_TRUE(call("cancel_portal_login"));
    ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
    auto reply = pending.get();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), PORTAL_CANCELLED_TEXT);
    EXPECT_FALSE(browser->get(browser->params()->port, get("/callback")).ok());
    EXPECT_FALSE(state->login.get());
    // A cancelled attempt has no code, so nothing may be sent to the exchange.
    EXPECT_EQ(platform->count("POST", "/auth/oidc/exchange"), 0u);
}

TEST_F(PortalLogin, CancelPressedBeforeTheWaitBeginsIsNotLost) {
    // while the browser opens
    opener->set_on_open_url([this](const std::string&) { ASSERT_TRUE(call("cancel_portal_login")); });
    // No browser calls back here: the cancel arrives from inside the opener, before the wait
    // starts. Clearing the flag at the start of the wait would lose it, and the login would run on
    // to its deadline.
    auto reply = call("portal_login");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), PORTAL_CANCELLED_TEXT);

    // while the configuration is read: the browser is not even opened
    opener->set_on_open_url(nullptr);
    // The first half has already opened one address, so the later check compares with this count
    // and not with zero.
    auto opened_before = opener->opened().size();
    platform->on("GET", "/auth/config",
                 peers::json(200, Json{{"oidc", true}, {"desktop_start_url", "https://portail.test/start"}})
                     .delayed(400ms));
    auto pending = start_portal_login();
    // The second request is the one to wait for, as the first half made one already. Its answer is
    // held back for 400 ms, so the login is still reading the configuration when the cancel is
    // sent.
    ASSERT_TRUE(platform->wait_for("GET", "/auth/config", 2, 5s));
    ASSERT_TRUE(call("cancel_portal_login"));
    auto cancelled = pending.get();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), PORTAL_CANCELLED_TEXT);
    EXPECT_EQ(opener->opened().size(), opened_before);
}

TEST_F(PortalLogin, ACancelLeftByAnEarlierAttemptIsForgotten) {
    // The flag is shared by all attempts. A new one must clear it at its start, or this login
    // would end as cancelled before doing anything.
    PORTAL_CANCEL.store(true);
    use_browser([](const StartParams& p) {
        return std::vector<BrowserRequest>{get("/callback?state=" + p.state + "&code=code-portail")};
    });
    auto reply = call("portal_login");
    ASSERT_TRUE(reply) << reply.error();
}

TEST_F(PortalLogin, NoAcceptedCallbackBeforeTheDeadline) {
    // Replaces the fixture's 10 seconds so that the deadline falls within the test.
    set_portal_timings_for_tests(PortalTimings{300ms, 20ms});
    // The state is wrong, so this callback is refused, and a refused callback must not keep the
    // login from timing out.
    use_browser([](const StartParams&) { return std::vector<BrowserRequest>{get("/callback?state=x&code=y")}; });
    auto reply = call("portal_login");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), PORTAL_TIMEOUT_TEXT);
}

// ---- refusals before the browser --------------------------------------------------------------

TEST_F(PortalLogin, ConfigurationWithoutAPortalIsRefusedBeforeAnythingOpens) {
    struct Case {
        std::string name;
        peers::Response config;
        std::string auth_config_reply;
        std::string portal_error;
    };
    // What auth_config replies when the configuration cannot be used, so it is a normal reply and
    // not an error.
    const std::string defaults = R"({"legacy_password":true,"oidc":false})";
    const std::string disabled = PORTAL_DISABLED_TEXT;
    // A configuration that cannot be read falls back to the defaults as a whole: with oidc given
    // twice, even its true is dropped. A readable one keeps its own values, and a missing
    // legacy_password counts as true. Then a missing, null or empty start address means the portal
    // is disabled, while a file address gets a refusal text of its own.
    const std::vector<Case> cases = {
        {"404", peers::error_json(404, "absent"), defaults, disabled},
        {"500", peers::error_json(500, "panne"), defaults, disabled},
        {"not JSON", peers::not_json(200), defaults, disabled},
        {"key twice", peers::text(200, R"({"oidc":true,"oidc":true,"desktop_start_url":"https://p/s"})",
                                  "application/json"),
         defaults, disabled},
        {"wrong type", peers::json(200, Json{{"oidc", "true"}, {"desktop_start_url", "https://p/s"}}), defaults,
         disabled},
        {"text after", peers::text(200, R"({"oidc":true,"desktop_start_url":"https://p/s"} x)", "application/json"),
         defaults, disabled},
        {"oidc off", peers::json(200, Json{{"oidc", false}, {"desktop_start_url", "https://p/s"}}), defaults, disabled},
        {"no start", peers::json(200, Json{{"oidc", true}, {"legacy_password", false}}),
         R"({"legacy_password":false,"oidc":true})", disabled},
        {"null start", peers::json(200, Json{{"oidc", true}, {"desktop_start_url", nullptr}}),
         R"({"legacy_password":true,"oidc":true})", disabled},
        {"empty start", peers::json(200, Json{{"oidc", true}, {"desktop_start_url", ""}}),
         R"({"legacy_password":true,"oidc":true})", disabled},
        {"file start", peers::json(200, Json{{"oidc", true}, {"desktop_start_url", "file:///etc/passwd"}}),
         R"({"legacy_password":true,"oidc":true})", PORTAL_ADDRESS_REFUSED_TEXT},
    };
    for (const auto& c : cases) {
        // The route is replaced on each turn, and both commands must read it afresh for the
        // replies to follow the table.
        platform->on("GET", "/auth/config", c.config);
        auto config = call("auth_config");
        ASSERT_TRUE(config) << c.name;
        EXPECT_EQ(dump_json(*config), c.auth_config_reply) << c.name;
        auto reply = call("portal_login");
        ASSERT_FALSE(reply) << c.name;
        EXPECT_EQ(reply.error(), c.portal_error) << c.name;
    }
    // Checked once after the loop, so it covers every case: none may reach the browser.
    EXPECT_TRUE(opener->opened().empty());

    // the platform cannot be reached
    state->platform.set(std::make_shared<const PlatformClient>(
        PlatformClient{peers::FakePlatform::closed_url(), testing_support::client_for(*platform)}));
    // An unreachable platform is treated like an unreadable configuration: auth_config still
    // succeeds, and the login reports a disabled portal, not a network error.
    EXPECT_EQ(dump_json(*call("auth_config")), defaults);
    EXPECT_EQ(call("portal_login").error(), disabled);

    // not enrolled
    state->platform.set(nullptr);
    // Having no platform at all is different: here auth_config fails too and does not fall back to
    // the defaults.
    EXPECT_EQ(call("auth_config").error(), NOT_ENROLLED_TEXT);
    EXPECT_EQ(call("portal_login").error(), NOT_ENROLLED_TEXT);
}

TEST_F(PortalLogin, NoRandomBytesOrNoBrowserEndTheAttempt) {
    // The source fails without filling the buffer. The attempt must stop there, with the cause
    // after the prefix, and not go on with unset bytes.
    set_portal_random_for_tests([](void*, size_t) -> Status { return fail("plus d'entropie"); });
    EXPECT_EQ(call("portal_login").error(), "générateur aléatoire indisponible : plus d'entropie");
    EXPECT_TRUE(opener->opened().empty());
    set_portal_random_for_tests(nullptr);

    opener->set_failure("aucun navigateur");
    ::testing::internal::CaptureStderr();
    auto reply = call("portal_login");
    std::string lines = ::testing::internal::GetCapturedStderr();
    // The opener's cause is kept after the prefix, and the same text goes to stderr behind the
    // login tag.
    EXPECT_EQ(reply.error(), "ouverture du navigateur impossible : aucun navigateur");
    EXPECT_EQ(lines, "[login] portail : ouverture du navigateur impossible : aucun navigateur\n");
    // the listener was closed with the attempt
    auto address = opened_address();
    // The recorded address is the only place to learn which port the attempt listened on.
    ASSERT_TRUE(address);
    HttpClientOptions options;
    options.timeouts = testing_support::short_timeouts(2000ms);
    auto client = HttpClient::create(options);
    ASSERT_TRUE(client);
    auto probe = (*client)->send(
        {"GET", "http://127.0.0.1:" + std::to_string(read_start_address(*address).port) + "/callback", {}, {}});
    EXPECT_FALSE(probe.ok());
}

// ---- the pieces -------------------------------------------------------------------------------

TEST(PortalPieces, StartAddressKeepsAnExistingQuery) {
    struct Case {
        std::string start, expected;
    };
    // The separator is & as soon as the address contains a question mark, even a bare one at the
    // end, which gives "?&client=desktop". Without one, the parameters start with ?.
    const std::vector<Case> cases = {
        {"https://p.test/start", "https://p.test/start?client=desktop&port=5123&state=S&code_challenge=C"},
        {"https://p.test/start?tenant=a", "https://p.test/start?tenant=a&client=desktop&port=5123&state=S&code_challenge=C"},
        {"http://127.0.0.1:9/s?", "http://127.0.0.1:9/s?&client=desktop&port=5123&state=S&code_challenge=C"},
    };
    for (const auto& c : cases) EXPECT_EQ(portal_browser_address(c.start, 5123, "S", "C"), c.expected);
}

TEST(PortalPieces, CallbackQueryIsReadAsSent) {
    struct Case {
        std::string query;
        std::optional<std::string> state, code;
    };
    // This is not form decoding: a + stays a +. %41 becomes A, while the malformed %zz and the
    // cut-off %4 are kept as written. Bytes that are not UTF-8 give an empty value. An absent key
    // gives nothing, but "state" without = gives an empty string. Names are matched exactly and
    // are not decoded, and the last value of a repeated key wins.
    const std::vector<Case> cases = {
        {"", std::nullopt, std::nullopt},
        {"state=a+b&code=c%20d", "a+b", "c d"},
        {"state=%41%zz%4&code=%", "A%zz%4", "%"},
        {"state=%ff&code=%C3%A9", "", "é"},
        {"state&code=", "", ""},
        {"&&state=x&", "x", std::nullopt},
        {"STATE=x&Code=y", std::nullopt, std::nullopt},
        {"state=a=b&code=1&code=2&state=z", "z", "2"},
        {"%73tate=x", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto read = read_callback_query(c.query);
        EXPECT_EQ(read.state, c.state) << c.query;
        EXPECT_EQ(read.code, c.code) << c.query;
    }
}

TEST(PortalPieces, StateComparisonAndEncodings) {
    EXPECT_TRUE(same_state("abc", "abc"));
    EXPECT_FALSE(same_state("abd", "abc"));
    // A correct beginning is not enough: a shorter text must differ, and so must an empty one.
    EXPECT_FALSE(same_state("ab", "abc"));
    EXPECT_FALSE(same_state("", "abc"));

    // RFC 7636, appendix B
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // These bytes split into the six-bit values 62, 63, 63 and 62, the two places where this
    // alphabet has - and _ instead of + and /. The next two lines show that no = padding is added.
    EXPECT_EQ(base64url(std::string("\xfb\xff\xfe", 3)), "-__-");
    EXPECT_EQ(base64url("f"), "Zg");
    EXPECT_EQ(base64url("fo"), "Zm8");
    // 24 bytes are 192 bits, exactly 32 characters of six bits. 32 bytes are 256 bits, which need
    // 43.
    EXPECT_EQ(random_token_b64url(24).value().size(), 32u);
    EXPECT_EQ(random_token_b64url(32).value().size(), 43u);
    // Two draws of 192 random bits practically never match, so equal tokens would mean a source
    // that repeats itself.
    EXPECT_NE(random_token_b64url(24).value(), random_token_b64url(24).value());
}
