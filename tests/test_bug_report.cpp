// Bug reports against the fake platform over real TLS.
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <cctype>

#include "platform/bug_report.hpp"
#include "shell/commands.hpp"
#include "shell/dispatcher.hpp"
#include "default_routes.hpp"
#include "os/env.hpp"
#include "platform/exchange_log.hpp"
#include "fake_platform.hpp"
#include "platform_test_client.hpp"
#include "test_support.hpp"

using namespace orvel;
namespace peers = orvel::test_peers;
using testing_support::TempDir;

namespace {

// Runs the report_bug command against a fake platform and checks both ends: the JSON body the
// platform received and the text the caller gets back. Each test builds its own ReportFixture,
// which starts the platform, gives POST /bug-reports a default answer and puts a client and a
// login in the shared state. open_project changes that state, report runs the command on it, and
// last_body reads back what was sent. Tests check f.platform before anything else, because a
// failed start leaves it null and later calls dereference it.
struct ReportFixture {
    TempDir dir;
    std::unique_ptr<peers::FakePlatform> platform;
    std::shared_ptr<AppState> state = testing_support::bare_state(dir / "config");
    testing_support::NullEvents events;
    Runtime runtime;
    // Members are initialised in declaration order, so this has to come after the state, events
    // and runtime it is built from.
    CommandEnv env{*state, events, runtime};

    ReportFixture() {
        auto started = peers::FakePlatform::start();
        // ASSERT_* cannot be used in a constructor, so a failed start is recorded here and the
        // early return leaves platform null for the test to catch.
        EXPECT_TRUE(started) << started.error();
        if (!started) return;
        platform = std::move(*started);
        platform->on("POST", "/bug-reports", peers::json(201, Json{{"id", 42}}));
        state->platform.set(std::make_shared<const PlatformClient>(testing_support::platform_client_for(*platform)));
        state->login.set(LoginResult{peers::DEFAULT_TOKEN, peers::DEFAULT_USER, 4e9});
    }
    // Sets the conversation along with the project, so passing nullopt clears one left by an
    // earlier case. Storage is the only project field that varies, since it decides whether a
    // message number is sent.
    void open_project(const std::string& storage, std::optional<std::string> conversation) {
        SessionInfo project;
        project.id = "p-7";
        project.name = "Projet";
        project.kind = "read_only";
        project.model = "modele-raisonnement";
        project.storage = storage;
        state->current_session.set(project);
        state->current_conversation.set(std::move(conversation));
    }
    Result<Json> report(const Json& args) { return run_command(env, *find_command("report_bug"), args); }
    // The body the platform received for the last report.
    Json last_body() const {
        auto last = platform->last();
        if (!last) return nullptr;
        auto body = last->json();
        // No request and a body that does not parse both come back as JSON null, which makes a
        // comparison fail instead of dereferencing nothing.
        return body ? *body : Json(nullptr);
    }
};

// Folds success and failure into one string so a table can hold either. A numeric reply prints as
// 42 while JSON text would keep its quotes, so comparing with "42" also checks the type.
std::string reply_text(const Result<Json>& r) { return r.ok() ? dump_json(*r) : "ERR " + r.error(); }

// What uname says about this machine, as the report writes it.
std::pair<std::string, std::string> this_system() {
    utsname names{};
    EXPECT_EQ(::uname(&names), 0);
    std::string os = names.sysname;
    // The cast to unsigned char matters: tolower is undefined for a negative char. "Linux" becomes
    // "linux"; the machine name is returned unchanged.
    for (char& c : os) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return {os, names.machine};
}

}  // namespace

TEST(BugReport, BodyFollowsTheOpenProjectAndConversation) {
    ReportFixture f;
    ASSERT_TRUE(f.platform);
    auto [os, arch] = this_system();
    EXPECT_EQ(os, "linux");
    const Json base_context = Json{{"app_version", "0.0.62"}, {"arch", arch}, {"os", os}};
    const Json project_context = Json{{"app_version", "0.0.62"}, {"arch", arch}, {"model", "modele-raisonnement"},
                                      {"os", os}, {"project_kind", "read_only"}};
    struct Case {
        std::string name;
        std::optional<std::string> storage;  // no project when absent
        std::optional<std::string> conversation;
        // Read by position below: [0], [1], then [2].
        Json expected_ids;  // session_id, conversation_id, message_id
    };
    // Without a project all three ids are null, even though conversation c-1 is set in the state.
    // With one, message number 17 passes only for storage "plain" or "server", matched exactly:
    // "Plain" drops it. A missing conversation does not drop it.
    const std::vector<Case> cases = {
        {"no project", std::nullopt, "c-1", Json{nullptr, nullptr, nullptr}},
        {"plain with conversation", "plain", "c-1", Json{"p-7", "c-1", 17}},
        {"server with conversation", "server", "c-1", Json{"p-7", "c-1", 17}},
        {"local", "local", "c-1", Json{"p-7", "c-1", nullptr}},
        {"none", "none", "c-1", Json{"p-7", "c-1", nullptr}},
        {"storage in capitals", "Plain", "c-1", Json{"p-7", "c-1", nullptr}},
        {"plain without conversation", "plain", std::nullopt, Json{"p-7", nullptr, 17}},
    };
    for (const auto& c : cases) {
        // The fixture is shared by all cases, so the previous project is cleared first; otherwise
        // a case without storage would inherit it.
        f.state->current_session.set(std::nullopt);
        f.state->current_conversation.set(c.conversation);
        if (c.storage) f.open_project(*c.storage, c.conversation);
        ASSERT_EQ(reply_text(f.report({{"error", "Erreur « réseau »"}, {"source", "chat"}, {"messageId", 17}})), "42")
            << c.name;
        Json body = f.last_body();
        // The call gives no comment, yet the key is expected as empty text. Comparing whole
        // objects also shows that no excerpt key was added.
        Json expected = Json{{"comment", ""},
                             {"context", c.storage ? project_context : base_context},
                             {"conversation_id", c.expected_ids[1]},
                             {"error", "Erreur « réseau »"},
                             {"message_id", c.expected_ids[2]},
                             {"session_id", c.expected_ids[0]},
                             {"source", "chat"}};
        EXPECT_EQ(body, expected) << c.name << ": " << dump_json(body);
        // JSON equality can hold between 17 and 17.0, so the type and the raw bytes are checked
        // too. The comma in the searched text rules out "17.0".
        if (body["message_id"].is_number()) {
            EXPECT_TRUE(body["message_id"].is_number_integer()) << c.name;
            EXPECT_NE(f.platform->last()->body.find(R"("message_id":17,)"), std::string::npos) << c.name;
        }
    }
}

TEST(BugReport, DetailsAddKeysWithoutReplacingAndTheExcerptIsSentWhenItHoldsSomething) {
    ReportFixture f;
    ASSERT_TRUE(f.platform);
    auto [os, arch] = this_system();
    // os clashes with a fact the report always carries, model clashes only when a project is open,
    // and raisons and n never clash.
    const Json details = Json{{"os", "windows"}, {"model", "autre"}, {"raisons", {"a.pdf illisible"}}, {"n", 3}};
    const Json excerpt = Json::array({Json{{"role", "user"}, {"content", "Bonjour"}}});

    // no project: details may bring a model, never the system's own facts
    ASSERT_TRUE(f.report({{"error", "e"}, {"comment", "Ça plante"}, {"source", "index"}, {"details", details},
                          {"excerpt", excerpt}})
                    .ok());
    Json body = f.last_body();
    EXPECT_EQ(body["context"], (Json{{"app_version", "0.0.62"}, {"arch", arch}, {"model", "autre"}, {"n", 3},
                                     {"os", os}, {"raisons", {"a.pdf illisible"}}}));
    EXPECT_EQ(body["comment"], "Ça plante");
    // the page's messages as given (the whole body is written with sorted keys)
    EXPECT_EQ(SortedJson(body["excerpt"]), SortedJson(excerpt));

    // a project open: its model stays, an empty excerpt is left out
    f.open_project("plain", "c-1");
    ASSERT_TRUE(f.report({{"error", "e"}, {"source", "index"}, {"details", details}, {"excerpt", Json::array()}}).ok());
    body = f.last_body();
    EXPECT_EQ(body["context"]["model"], "modele-raisonnement");
    EXPECT_EQ(body["context"]["os"], os);
    EXPECT_FALSE(body.contains("excerpt"));
    // Storage is "plain", which lets a message number through, so this null comes from the absent
    // messageId alone.
    EXPECT_TRUE(body["message_id"].is_null());  // none given
}

TEST(BugReport, ReplyIsTheReportNumber) {
    ReportFixture f;
    ASSERT_TRUE(f.platform);
    const std::string none = std::string("ERR ") + NO_REPORT_NUMBER_TEXT;
    struct Case {
        std::string name;
        peers::Response answer;
        std::string expected;
    };
    // An id must be an integer that fits in 64 signed bits: 9223372036854775807 passes and one
    // more is refused. 42.0 is refused although its value is whole. Those answers are given as raw
    // text to keep their exact digits. HTTP errors give status, reason and the platform's own
    // message, or "erreur inconnue" without one; 401 has its own wording.
    const std::vector<Case> cases = {
        {"integer", peers::json(200, Json{{"id", 7}, {"statut", "ouvert"}}), "7"},
        {"negative", peers::json(200, Json{{"id", -3}}), "-3"},
        {"largest", peers::text(200, R"({"id":9223372036854775807})", "application/json"), "9223372036854775807"},
        {"smallest", peers::text(200, R"({"id":-9223372036854775808})", "application/json"), "-9223372036854775808"},
        {"too large", peers::text(200, R"({"id":9223372036854775808})", "application/json"), none},
        {"text", peers::json(200, Json{{"id", "42"}}), none},
        {"fraction", peers::json(200, Json{{"id", 42.5}}), none},
        {"written as a decimal", peers::text(200, R"({"id":42.0})", "application/json"), none},
        {"missing", peers::json(200, Json{{"numero", 42}}), none},
        {"not an object", peers::json(200, Json::array({42})), none},
        {"401", peers::unauthorized(), "ERR non authentifié"},
        {"500 with error", peers::error_json(500, "base indisponible"), "ERR 500 Internal Server Error : base indisponible"},
        {"413 without error", peers::error_without_detail(413), "ERR 413 Payload Too Large : erreur inconnue"},
    };
    for (const auto& c : cases) {
        // Replaces the answer set for this route by the previous case.
        f.platform->on("POST", "/bug-reports", c.answer);
        EXPECT_EQ(reply_text(f.report({{"error", "e"}, {"source", "s"}})), c.expected) << c.name;
    }
    f.platform->on("POST", "/bug-reports", peers::empty(200));
    auto unreadable = f.report({{"error", "e"}, {"source", "s"}});
    ASSERT_FALSE(unreadable.ok());
    // Only the start is compared, since what follows is the detail of the parse failure.
    EXPECT_EQ(unreadable.error().rfind("réponse de la gateway illisible : ", 0), 0u) << unreadable.error();
}

TEST(BugReport, RefusedBeforeSendingAndTransportFailuresNameTheReport) {
    ReportFixture f;
    ASSERT_TRUE(f.platform);
    f.platform->clear();
    const Json args = {{"error", "e"}, {"source", "s"}};
    // The exchange log is not part of the fixture, so entries from earlier tests would upset the
    // counts below.
    clear_exchanges();

    f.state->login.set(std::nullopt);
    EXPECT_EQ(reply_text(f.report(args)), "ERR non authentifié");
    f.state->login.set(LoginResult{peers::DEFAULT_TOKEN, peers::DEFAULT_USER, 4e9});
    // Takes the client out of the state, leaving none, and keeps it to be put back later. The
    // login was restored just before, so the missing client is the only reason for refusal.
    auto enrolled = f.state->platform.take();
    EXPECT_EQ(reply_text(f.report(args)), std::string("ERR ") + NOT_ENROLLED_TEXT);
    // Neither refusal reached the platform or left a log entry, so both happened before any
    // attempt to send.
    EXPECT_EQ(f.platform->count(), 0u);
    EXPECT_TRUE(snapshot_exchanges().empty());

    // Same HTTP client with only the address changed, so the failure comes from the connection.
    f.state->platform.set(
        std::make_shared<const PlatformClient>(PlatformClient{peers::FakePlatform::closed_url(), enrolled->client}));
    std::string got = reply_text(f.report(args));
    EXPECT_EQ(got.rfind("ERR envoi du signalement : ", 0), 0u) << got;

    f.state->platform.set(enrolled);
    ASSERT_EQ(reply_text(f.report(args)), "42");
    auto sent = f.platform->last();
    EXPECT_EQ(sent->method, "POST");
    EXPECT_EQ(sent->target, "/bug-reports");
    EXPECT_EQ(sent->header("Authorization"), std::string("Bearer ") + peers::DEFAULT_TOKEN);
    EXPECT_EQ(f.platform->count(), 1u);
    // the unreachable attempt and the sent report are both in the exchange log
    auto entries = snapshot_exchanges();
    // Fatal on mismatch because entries[1] is read next. Entries are in sending order, so index 1
    // is the report that arrived.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].path, "/bug-reports");
    EXPECT_EQ(entries[1].request->body, sent->body);
}
