// Enrolment, account and model commands against the fake platform over real TLS.
#include <gtest/gtest.h>

#include <fstream>

#include "shell/account_commands.hpp"
#include "shell/commands.hpp"
#include "shell/dispatcher.hpp"
#include "shell/config.hpp"
#include "default_routes.hpp"
#include "os/env.hpp"
#include "platform/exchange_log.hpp"
#include "fake_platform.hpp"
#include "platform/platform_readers.hpp"
#include "platform_test_client.hpp"
#include "test_support.hpp"

using namespace orvel;
namespace peers = orvel::test_peers;
using testing_support::TempDir;

namespace {

// A file that cannot be read becomes "<absent>", so one string comparison covers both the content
// of a file and its absence.
std::string file_text(const std::filesystem::path& path) { return read_whole_file(path).value_or("<absent>"); }

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Gives the paths of the client certificate, its key and the CA as the environment variables that
// enrolment reads. Each fake platform has its own set, so switching platforms means resetting
// these too.
std::map<std::string, std::string> mtls_variables(const peers::FakePlatform& platform) {
    return {{"AUTH_PROXY_CERT", platform.client_cert_path().string()},
            {"AUTH_PROXY_KEY", platform.client_key_path().string()},
            {"AUTH_PROXY_CA", platform.ca_pem_path().string()}};
}

// A signed-in, enrolled workstation in front of a fake platform with the default routes.
struct AccountFixture {
    TempDir dir;
    std::unique_ptr<peers::FakePlatform> platform;
    std::shared_ptr<AppState> state = testing_support::bare_state(dir / "config");
    testing_support::NullEvents events;
    Runtime runtime;
    // Holds references to state, events and runtime, so it has to stay declared after them.
    // Likewise dir comes first, which makes it the last member destroyed, after the state whose
    // configuration folder lies inside it.
    CommandEnv env{*state, events, runtime};

    AccountFixture() {
        // Starts from an environment without overrides, so that variables set by an earlier test
        // cannot change the outcome. The destructor does the same for the next test.
        env::reset_for_tests({});
        auto started = peers::FakePlatform::start();
        // ASSERT cannot be used in a constructor, so a failed start records a failure and leaves
        // platform null. Tests that talk to the platform therefore begin with
        // ASSERT_TRUE(f.platform).
        EXPECT_TRUE(started) << started.error();
        if (!started) return;
        platform = std::move(*started);
        peers::install_default_routes(*platform);
        state->platform.set(std::make_shared<const PlatformClient>(testing_support::platform_client_for(*platform)));
        sign_in();
    }
    ~AccountFixture() { env::reset_for_tests({}); }

    // Separate from the constructor because some tests sign out and need to sign in again halfway
    // through.
    void sign_in() { state->login.set(LoginResult{peers::DEFAULT_TOKEN, peers::DEFAULT_USER, 4e9}); }
    Result<Json> call(const std::string& name, const Json& args = Json::object()) {
        // The result of find_command is dereferenced at once, so the name must be that of a
        // registered command.
        return run_command(env, *find_command(name), args);
    }
    std::string config_file() const { return file_text(config_file_path(state->config_dir)); }
};

// Folds success and failure into one string: a reply becomes its JSON text, such as "null" or
// "[]", and an error becomes "ERR " plus its text. Expected results can then sit in plain tables.
std::string reply_text(const Result<Json>& r) { return r.ok() ? dump_json(*r) : "ERR " + r.error(); }

// Each account command: its arguments, the request it sends, and where the reply comes from.
struct RouteCase {
    std::string command;
    Json args;
    std::string method, path;
    std::optional<Json> body;  // the exact body sent, or no body
    bool lenient;              // read with check_response (status-less error text, empty body = {})
};

// Shared by the tests that run every route. Argument names are translated (currentPassword becomes
// current_password) but values are not touched: " 0042 " keeps its spaces and an empty current
// password is still sent, since checking them is left to the platform.
const std::vector<RouteCase>& route_cases() {
    static const std::vector<RouteCase> cases = {
        {"get_account", Json::object(), "GET", "/account", std::nullopt, false},
        {"start_email_verification", {{"email", "  Alice@Exemple.FR "}}, "POST", "/account/email",
         Json{{"email", "  Alice@Exemple.FR "}}, true},
        {"verify_email", {{"code", " 0042 "}}, "POST", "/account/email/verify", Json{{"code", " 0042 "}}, true},
        {"change_password", {{"currentPassword", ""}, {"newPassword", "n0uveau mot"}}, "POST", "/account/password",
         Json{{"current_password", ""}, {"new_password", "n0uveau mot"}}, false},
        {"set_default_storage", {{"storage", "n'importe quoi"}}, "PATCH", "/account/settings",
         Json{{"default_storage", "n'importe quoi"}}, true},
        {"list_models", Json::object(), "GET", "/models", std::nullopt, false},
    };
    return cases;
}

}  // namespace

TEST(AccountCommands, EachCommandSendsItsRequestOnceAndPassesTheAnswerOn) {
    AccountFixture f;
    ASSERT_TRUE(f.platform);
    // The keys "z" and "a" are deliberately out of alphabetical order. The expected reply keeps
    // them as they came, which shows that the answer is passed on without being sorted.
    const Json account_answer = Json{{"username", "alice"}, {"email", "a@b.fr"}, {"encryption", {{"z", 1}, {"a", 2}}}};
    f.platform->on("GET", "/account", peers::json(200, account_answer));
    f.platform->on("POST", "/account/email", peers::json(200, Json{{"sent", true}, {"to", "a@b.fr"}}));
    f.platform->on("POST", "/account/email/verify", peers::json(200, Json{{"verified", true}}));
    f.platform->on("POST", "/account/password", peers::json(200, Json{{"ok", true}}));
    f.platform->on("PATCH", "/account/settings", peers::json(200, Json{{"default_storage", "local"}}));

    // Two replies differ from the platform's body: change_password gives null although the
    // platform says {"ok":true}, and list_models gives the bare list, with the answer taken from
    // the default routes.
    const std::map<std::string, std::string> expected_replies = {
        {"get_account", R"({"username":"alice","email":"a@b.fr","encryption":{"z":1,"a":2}})"},
        {"start_email_verification", R"({"sent":true,"to":"a@b.fr"})"},
        {"verify_email", R"({"verified":true})"},
        {"change_password", "null"},
        {"set_default_storage", R"({"default_storage":"local"})"},
        {"list_models",
         R"([{"id":"deepseek-v4.1-flash","owned_by":"plateforme","label":"Modèle rapide"},)"
         R"({"id":"modele-raisonnement","owned_by":"plateforme","label":"Modèle de raisonnement"},)"
         R"({"id":"modele-local","owned_by":"organisation","label":"Modèle de l’organisation"}])"},
    };
    for (const auto& c : route_cases()) {
        // Forgets the requests recorded so far but keeps the routes, so the count of 1 below
        // belongs to this command alone.
        f.platform->clear();
        EXPECT_EQ(reply_text(f.call(c.command, c.args)), expected_replies.at(c.command)) << c.command;
        auto requests = f.platform->requests();
        // Has to be an ASSERT, because the next line indexes the first request.
        ASSERT_EQ(requests.size(), 1u) << c.command;
        const auto& r = requests[0];
        EXPECT_EQ(r.method, c.method) << c.command;
        EXPECT_EQ(r.target, c.path) << c.command;
        EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + peers::DEFAULT_TOKEN) << c.command;
        if (c.body) {
            EXPECT_EQ(r.header("Content-Type"), "application/json") << c.command;
            // The body is compared as text, so key order counts: requests go out with sorted keys,
            // unlike replies, which keep the platform's order.
            EXPECT_EQ(r.body, dump_json(SortedJson(*c.body))) << c.command;
        } else {
            EXPECT_EQ(r.body, "") << c.command;
        }
    }
}

TEST(AccountCommands, RefusedAndUnreadableAnswersGiveTheReadersTexts) {
    AccountFixture f;
    ASSERT_TRUE(f.platform);
    struct Answer {
        std::string name;
        peers::Response response;
        std::string strict, lenient;  // expected reply text of each reading
    };
    // A strict reading puts the status before the message and a lenient one gives the message
    // alone: a 404 reads "404 Not Found : compte introuvable" or just "compte introuvable". A 401
    // gives the same text in both. An unreadable 200 is an error when strict and {} when lenient.
    const std::vector<Answer> answers = {
        {"401", peers::unauthorized(), "ERR non authentifié", "ERR non authentifié"},
        {"404 with error", peers::error_json(404, "compte introuvable"), "ERR 404 Not Found : compte introuvable",
         "ERR compte introuvable"},
        {"503 without error", peers::error_without_detail(503), "ERR 503 Service Unavailable : erreur inconnue",
         "ERR erreur inconnue"},
        {"422 error not a text", peers::json(422, Json{{"error", {{"code", 7}}}}),
         "ERR 422 Unprocessable Entity : erreur inconnue", "ERR erreur inconnue"},
        {"empty 200", peers::empty(200), "ERR réponse de la gateway illisible : ", "{}"},
        {"200 not JSON", peers::not_json(200), "ERR réponse de la gateway illisible : ", "{}"},
    };
    for (const auto& c : route_cases()) {
        for (const auto& a : answers) {
            // Replaces the answer set by the previous round. This makes every command meet every
            // answer, including those that the platform would not normally give on that route.
            f.platform->on(c.method, c.path, a.response);
            f.platform->clear();
            std::string got = reply_text(f.call(c.command, c.args));
            std::string expected = c.lenient ? a.lenient : a.strict;
            // a password change that the platform confirmed with an empty body did happen
            if (c.command == "change_password" && a.name == "empty 200") expected = "null";
            // This exact text, ending in a space, marks the cases where only the start is fixed.
            // What follows comes from the JSON reader, so the test only requires that some detail
            // is there.
            if (expected == "ERR réponse de la gateway illisible : ")
                EXPECT_TRUE(starts_with(got, expected) && got.size() > expected.size()) << c.command << " " << a.name << ": " << got;
            else
                EXPECT_EQ(got, expected) << c.command << " " << a.name;
            // One request even after a 401 or 503: a refused command is not retried.
            EXPECT_EQ(f.platform->count(), 1u) << c.command << " " << a.name;
        }
    }
}

TEST(AccountCommands, GuardsAndTransportFailuresSendNothingFurther) {
    AccountFixture f;
    ASSERT_TRUE(f.platform);
    for (const auto& c : route_cases()) {
        f.platform->clear();
        // The client is still in place here, so this round shows that a missing sign-in is refused
        // by itself, without help from the enrolment check.
        f.state->login.set(std::nullopt);
        EXPECT_EQ(reply_text(f.call(c.command, c.args)), "ERR non authentifié") << c.command;
        // signed in on a workstation that is not enrolled
        f.sign_in();
        // take() empties the slot and hands the client over. It is kept because its TLS client is
        // reused with the closed address below and the whole is put back at the end of the round.
        auto enrolled = f.state->platform.take();
        EXPECT_EQ(reply_text(f.call(c.command, c.args)), std::string("ERR ") + NOT_ENROLLED_TEXT) << c.command;
        // Covers both refusals above, as nothing was cleared between them: neither may reach the
        // platform.
        EXPECT_EQ(f.platform->count(), 0u) << c.command;
        // the platform cannot be reached: the gateway subject, one attempt
        f.state->platform.set(std::make_shared<const PlatformClient>(
            PlatformClient{peers::FakePlatform::closed_url(), enrolled->client}));
        // Failed attempts are logged as well, so the growth of the log counts the attempts where
        // the fake platform can see none.
        auto before = snapshot_exchanges().size();
        std::string got = reply_text(f.call(c.command, c.args));
        EXPECT_TRUE(starts_with(got, "ERR connexion à la gateway : ")) << c.command << ": " << got;
        // The log stops growing at MAX_EXCHANGES, hence the min: from 5 entries it must reach 6,
        // but a full log keeps its size. A silent second attempt would give 7 in the first case.
        EXPECT_EQ(snapshot_exchanges().size(), std::min(before + 1, MAX_EXCHANGES)) << c.command;
        // Without this, the next command would take the client with the closed address and the
        // fixture would stay unreachable.
        f.state->platform.set(enrolled);
    }
}

TEST(AccountCommands, SecretsOfTheAccountRequestsAreMaskedInTheExchangeLog) {
    AccountFixture f;
    ASSERT_TRUE(f.platform);
    f.platform->on("POST", "/account/email/verify", peers::json(200, Json{{"verified", true}}));
    f.platform->on("POST", "/account/password", peers::json(200, Json::object()));
    // The log is shared by the whole process, so entries of earlier tests have to go before the
    // three calls below can be found at indexes 0 to 2.
    clear_exchanges();
    ASSERT_TRUE(f.call("verify_email", {{"code", "code-secret-123"}}).ok());
    ASSERT_TRUE(f.call("change_password", {{"currentPassword", "ancien-secret"}, {"newPassword", "nouveau-secret"}}).ok());
    ASSERT_TRUE(f.call("start_email_verification", {{"email", "alice@exemple.fr"}}).ok());

    auto entries = snapshot_exchanges();
    ASSERT_EQ(entries.size(), 3u);
    const std::string mask = SECRET_MASK;
    // Only the value is replaced. The key stays, so the log still shows which fields were sent.
    EXPECT_EQ(entries[0].request->body, dump_json(SortedJson{{"code", mask}}));
    EXPECT_EQ(entries[1].request->body, dump_json(SortedJson{{"current_password", mask}, {"new_password", mask}}));
    // The e-mail address is not treated as a secret and is logged as sent.
    EXPECT_EQ(entries[2].request->body, R"({"email":"alice@exemple.fr"})");
    // the platform itself received the real values
    auto sent = f.platform->requests();
    // Masking must work on the logged copy only. If it changed the request itself, the platform
    // would receive the mask as the code or password.
    EXPECT_EQ(sent[0].body, R"({"code":"code-secret-123"})");
    EXPECT_EQ(sent[1].body, R"({"current_password":"ancien-secret","new_password":"nouveau-secret"})");
}

TEST(AccountCommands, ModelCatalogueIsReadStrictly) {
    AccountFixture f;
    ASSERT_TRUE(f.platform);
    const std::string unreadable = "ERR réponse de la gateway illisible : ";
    struct Case {
        std::string name;
        peers::Response answer;
        std::string expected;
    };
    // A missing owned_by or label becomes an empty text, while an explicit null is an error, and
    // so is a missing or non-text id. Unknown keys such as "ctx" and "next" are ignored. The case
    // with a repeated key is written as raw text because a Json object cannot hold the same key
    // twice.
    const std::vector<Case> cases = {
        {"empty list", peers::json(200, Json{{"models", Json::array()}}), "[]"},
        {"missing owner and label, extra keys",
         peers::json(200, Json{{"models", {Json{{"label", "L"}, {"id", "m1"}, {"ctx", 8}}, Json{{"id", "m2"}}}},
                               {"next", nullptr}}),
         R"([{"id":"m1","owned_by":"","label":"L"},{"id":"m2","owned_by":"","label":""}])"},
        {"entry without id", peers::json(200, Json{{"models", {Json{{"owned_by", "x"}}}}}),
         unreadable + "missing field `id`"},
        {"owner null", peers::json(200, Json{{"models", {Json{{"id", "m"}, {"owned_by", nullptr}}}}}),
         unreadable + "invalid type: null, expected a string"},
        {"label null", peers::json(200, Json{{"models", {Json{{"id", "m"}, {"label", nullptr}}}}}),
         unreadable + "invalid type: null, expected a string"},
        {"id a number", peers::json(200, Json{{"models", {Json{{"id", 5}}}}}),
         unreadable + "invalid type: integer `5`, expected a string"},
        {"no models", peers::json(200, Json{{"data", Json::array()}}), unreadable + "missing field `models`"},
        {"models not a list", peers::json(200, Json{{"models", "m"}}),
         unreadable + "invalid type: string \"m\", expected a sequence"},
        {"a bare list", peers::json(200, Json::array()), unreadable + "invalid type: sequence, expected struct ModelsResponse"},
        {"key given twice", peers::text(200, R"({"models":[],"models":[]})", "application/json"), unreadable},
        {"empty body", peers::empty(200), unreadable},
    };
    for (const auto& c : cases) {
        f.platform->on("GET", "/models", c.answer);
        std::string got = reply_text(f.call("list_models"));
        // A case whose expected text is the bare prefix leaves the detail open, but some detail
        // must follow. All the others are compared in full, including the reader's message.
        if (c.expected == unreadable)
            EXPECT_TRUE(starts_with(got, unreadable) && got.size() > unreadable.size()) << c.name << ": " << got;
        else
            EXPECT_EQ(got, c.expected) << c.name;
    }
}

// ---- enrolment -----------------------------------------------------------------------------

TEST(Enrolment, AddressRules) {
    AccountFixture f;
    // Undoes the fixture's sign-in and enrolment, so the addresses are tried as on a new
    // workstation and no sign-out on a changed address comes into play.
    f.state->platform.set(nullptr);
    f.state->login.set(std::nullopt);
    const std::string scheme = std::string("ERR ") + ADDRESS_SCHEME_TEXT;
    const std::string remote = std::string("ERR ") + REMOTE_HTTP_TEXT;
    struct Case {
        std::string typed, expected;  // expected: the stored address, or "ERR " + the reply
    };
    const std::vector<Case> cases = {
        {" \t https://plateforme.exemple.fr:8446/ \u00a0\n", "https://plateforme.exemple.fr:8446/"},
        {"https://", "https://"},
        {"https://[2001:db8::1]:8446", "https://[2001:db8::1]:8446"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://127.20.3.4/", "http://127.20.3.4/"},
        {"http://LocalHost:3000/api", "http://LocalHost:3000/api"},
        {"http://localhost", "http://localhost"},
        {"http://[::1]:8446", "http://[::1]:8446"},
        {"", std::string("ERR ") + EMPTY_ADDRESS_TEXT},
        {" \u2003\u00a0 ", std::string("ERR ") + EMPTY_ADDRESS_TEXT},
        {"HTTPS://plateforme.exemple.fr", scheme},
        {"Http://localhost", scheme},
        {"ftp://plateforme.exemple.fr", scheme},
        {"plateforme.exemple.fr", scheme},
        {std::string("https://a\0b", 11), std::string("ERR ") + ADDRESS_NUL_TEXT},
        {"http://plateforme.exemple.fr", remote},
        {"http://", remote},
        {"http://10.0.0.5:8446", remote},
        {"http://127.0.0.1.exemple.fr", remote},
        {"http://localhost.exemple.fr/", remote},
        {"http://127.0.0.1@exemple.fr/", remote},
        {"http://localhost:80@exemple.fr", remote},
        {"http://exemple.fr\\@127.0.0.1/", remote},
        {"http://exemple.fr#@127.0.0.1", remote},
        {"http://0x7f.0.0.1", remote},
        {"http://127.0.0.01", remote},
        {"http://127.1", remote},
        {"http://127.0.0.256", remote},
        {"http://[::2]", remote},
        {"http://[::1", remote},
        {"http://127.0.0.1:80x", remote},
    };
    for (const auto& c : cases) {
        // Wipes the three places where an accepted address ends up (file, variable and client), so
        // that a refused case cannot be judged by what the previous one left.
        std::filesystem::remove_all(f.state->config_dir);
        env::reset_for_tests({});
        f.state->platform.set(nullptr);
        auto r = f.call("enroll", {{"authProxyUrl", c.typed}});
        // A refusal must come before any effect: no file, no variable and no client may exist
        // afterwards.
        if (starts_with(c.expected, "ERR ")) {
            EXPECT_EQ(reply_text(r), c.expected) << c.typed;
            EXPECT_EQ(f.config_file(), "<absent>") << c.typed;
            EXPECT_FALSE(env::exists("AUTH_PROXY_URL")) << c.typed;
            EXPECT_EQ(f.state->platform.get(), nullptr) << c.typed;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.typed << ": " << r.error();
        EXPECT_TRUE(r->is_null());
        // An accepted address has to be the same in the file, the environment and the client. The
        // file counts after a restart, while the other two are what the running process holds.
        EXPECT_EQ(load_config(f.state->config_dir).auth_proxy_url, c.expected) << c.typed;
        EXPECT_EQ(env::get("AUTH_PROXY_URL"), c.expected) << c.typed;
        auto platform = f.state->platform.get();
        ASSERT_TRUE(platform) << c.typed;
        EXPECT_EQ(platform->base_url, c.expected) << c.typed;
    }
}

TEST(Enrolment, NewWorkstationIsEnrolledWithItsCertificateAndReachesThePlatform) {
    AccountFixture f;
    ASSERT_TRUE(f.platform);
    f.state->platform.set(nullptr);
    f.state->login.set(std::nullopt);
    // Must come before enroll, which takes the paths of the workstation's certificate from these
    // variables.
    env::reset_for_tests(mtls_variables(*f.platform));
    ASSERT_EQ(reply_text(f.call("get_status")),
              R"({"auth_proxy_url":null,"enrolled":false,"port":8765,"version":"0.0.62","working_dir":null})");

    // The final "/" is there on purpose: it has to survive in the file and in the status, and it
    // leads to the double slash checked at the end.
    std::string address = f.platform->base_url() + "/";
    ASSERT_EQ(reply_text(f.call("enroll", {{"authProxyUrl", "  " + address + " "}})), "null");

    // Compared with the complete formatted file, so a field other than the address being filled in
    // would also fail. The spaces typed around the address must be gone.
    EXPECT_EQ(f.config_file(), format_config(AppConfig{std::nullopt, address, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(reply_text(f.call("get_status")), R"({"auth_proxy_url":")" + address +
                                                    R"(","enrolled":true,"port":8765,"version":"0.0.62","working_dir":null})");
    auto platform = f.state->platform.get();
    ASSERT_TRUE(platform);
    // Shows that the certificate named by the variables went into the new client, and that enroll
    // did not fall back to one without it.
    EXPECT_TRUE(platform->client->mutual_tls);
    // once signed in, requests go through the new client, with "//" after an address ending in "/"
    f.sign_in();
    // The route is "*" because the request arrives as "//models", which the exact route "/models"
    // is not meant to match.
    f.platform->on("GET", "*", peers::json(200, Json{{"models", Json::array()}}));
    EXPECT_EQ(reply_text(f.call("list_models")), "[]");
    EXPECT_EQ(f.platform->last()->target, "//models");
}

TEST(Enrolment, FailuresLeaveConfigEnvironmentAndClientAsTheyWere) {
    AccountFixture f;
    ASSERT_TRUE(f.platform);
    // Kept to compare pointers later: after a failure the very same client must still be in place,
    // not an equal one built again.
    auto before = f.state->platform.get();
    auto config_path = config_file_path(f.state->config_dir);
    std::filesystem::create_directories(f.state->config_dir);
    const std::string previous_config = format_config(AppConfig{"alice", "https://ancienne.exemple.fr", std::nullopt, std::nullopt, std::nullopt});

    struct Case {
        std::string name;
        std::optional<std::string> config_text;  // written before the call
        std::map<std::string, std::string> variables;
        std::string expected;
    };
    auto missing = f.dir / "absent.pem";
    // The first case fails on reading the certificate, the other two on updating config.json. A
    // file that cannot be parsed, or that holds a key twice, is refused and not replaced, since
    // rewriting it would lose what the user had in it.
    const std::vector<Case> cases = {
        {"certificate missing",
         previous_config,
         {{"AUTH_PROXY_CERT", missing.string()}, {"AUTH_PROXY_KEY", f.platform->client_key_path().string()},
          {"AUTH_PROXY_CA", f.platform->ca_pem_path().string()}},
         "ERR lecture du certificat du poste : No such file or directory (os error 2)"},
        {"config.json unreadable", std::string("{\"auth_proxy_url\": \"https://ancienne.exemple.fr\", "), {},
         std::string("ERR ") + CONFIG_WRITE_PREFIX + CONFIG_UNREADABLE_TEXT},
        {"config.json with a key twice",
         std::string(R"({"auth_proxy_url": "https://a.fr", "auth_proxy_url": "https://b.fr"})"), {},
         std::string("ERR ") + CONFIG_WRITE_PREFIX + CONFIG_UNREADABLE_TEXT},
    };
    for (const auto& c : cases) {
        // The stream is a temporary that closes at the end of this statement, so the text is on
        // disk before enroll reads the file.
        std::ofstream(config_path, std::ios::binary | std::ios::trunc) << *c.config_text;
        auto variables = c.variables;
        // Set to the old address so that the check below can tell an untouched variable from one
        // that was changed or removed.
        variables["AUTH_PROXY_URL"] = "https://ancienne.exemple.fr";
        env::reset_for_tests(variables);
        EXPECT_EQ(reply_text(f.call("enroll", {{"authProxyUrl", "https://nouvelle.exemple.fr"}})), c.expected) << c.name;
        // Compared byte for byte, so even a harmless-looking reformatting of the file counts as a
        // change.
        EXPECT_EQ(f.config_file(), *c.config_text) << c.name;
        EXPECT_EQ(env::get("AUTH_PROXY_URL"), "https://ancienne.exemple.fr") << c.name;
        EXPECT_EQ(f.state->platform.get(), before) << c.name;
        EXPECT_TRUE(f.state->login.get()) << c.name;
    }

    // a configuration folder that cannot be made: the system's text after the prefix
    env::reset_for_tests({});
    // "fichier" is an ordinary file, so no folder can be created below it. This makes the write
    // fail whatever rights the test runs with.
    std::ofstream(f.dir / "fichier") << "x";
    f.state->config_dir = f.dir / "fichier" / "config";
    auto r = f.call("enroll", {{"authProxyUrl", "https://nouvelle.exemple.fr"}});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(starts_with(r.error(), CONFIG_WRITE_PREFIX)) << r.error();
    EXPECT_GT(r.error().size(), std::string(CONFIG_WRITE_PREFIX).size());
    EXPECT_EQ(f.state->platform.get(), before);
    // Here the variable was unset before the call, so it has to stay unset; the loop above covers
    // the case where it already had a value.
    EXPECT_FALSE(env::exists("AUTH_PROXY_URL"));
}

TEST(Enrolment, ChangingTheAddressOfASignedInWorkstationSignsOut) {
    AccountFixture f;
    ASSERT_TRUE(f.platform);
    auto second = peers::FakePlatform::start();
    ASSERT_TRUE(second) << second.error();
    peers::FakePlatform& other = **second;
    peers::install_default_routes(other);
    // The fixture installed its client directly, but enroll builds a new one and needs the
    // certificate paths even for an unchanged address.
    env::reset_for_tests(mtls_variables(*f.platform));

    // the same address again (spaces aside) keeps the sign-in and the open project
    SessionInfo project;
    project.id = "p1";
    project.kind = "read_only";
    // Project, conversation and vault are all filled in first, so that the later checks for empty
    // slots prove that something was cleared.
    f.state->current_session.set(project);
    f.state->current_conversation.set("c1");
    f.state->vault.set(std::make_shared<Vault>());
    ASSERT_EQ(reply_text(f.call("enroll", {{"authProxyUrl", " " + f.platform->base_url() + " "}})), "null");
    EXPECT_TRUE(f.state->login.get());
    EXPECT_TRUE(f.state->current_session.get());
    EXPECT_TRUE(f.state->vault.get());

    // another address: the old token must never reach the new server
    env::reset_for_tests(mtls_variables(other));
    ASSERT_EQ(reply_text(f.call("enroll", {{"authProxyUrl", other.base_url()}})), "null");
    EXPECT_FALSE(f.state->login.get());
    EXPECT_FALSE(f.state->current_session.get());
    EXPECT_FALSE(f.state->current_conversation.get());
    EXPECT_FALSE(f.state->vault.get());
    // Refused for lack of a sign-in although a client is in place. Together with the count of 0
    // below, this shows that the old token was not sent to the new address, neither by enroll nor
    // by the next command.
    EXPECT_EQ(reply_text(f.call("list_models")), "ERR non authentifié");
    EXPECT_EQ(other.count(), 0u);
    EXPECT_EQ(f.state->platform.get()->base_url, other.base_url());

    // signed out, a change of address has nothing to clear and changes nothing else
    f.state->current_conversation.set("c2");
    // No server was started for this address and enroll still succeeds: it stores the address and
    // builds the client without contacting the platform.
    ASSERT_EQ(reply_text(f.call("enroll", {{"authProxyUrl", "https://troisieme.exemple.fr"}})), "null");
    // The conversation survives because the clearing depends on a sign-in being present, not on
    // the change of address alone.
    EXPECT_EQ(f.state->current_conversation.get(), "c2");
}
