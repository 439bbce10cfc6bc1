/*
 * Runs the sign-in, sign-out and turn-control commands by name through run_command against a fake
 * platform started for each fixture test. A test prepares AppState, either by a real login or by
 * setting its fields directly, issues a command, and then compares four traces: the reply, the
 * state, the requests and log entries recorded, and the config file or opened addresses. The
 * fixture must start the platform before enrolling, because the client is built from it. State
 * left by a user is reduced to a row of booleans, so one comparison covers seven fields at once.
 * Two plain tests check the reply format and the address filter without a fixture.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "shell/auth_commands.hpp"
#include "platform/portal_login.hpp"
#include "shell/commands.hpp"
#include "shell/dispatcher.hpp"
#include "shell/config.hpp"
#include "default_routes.hpp"
#include "platform/exchange_log.hpp"
#include "os/fakes/recording_opener.hpp"
#include "platform/platform_requests.hpp"
#include "platform_test_client.hpp"
#include "test_support.hpp"

using namespace orvel;
namespace peers = orvel::test_peers;
using testing_support::TempDir;

namespace {

// The state of a user who is signed in with a project, a conversation and an unlocked vault open.
SessionInfo open_project() {
    SessionInfo project;
    // The same id is the argument of the agent context and the key of the memory map in the helper
    // below, so the pieces describe one project.
    project.id = "p1";
    project.name = "Projet";
    project.working_dir = "/tmp/projet";
    project.kind = "unrestricted";
    return project;
}

// Writes the fields directly instead of calling login, so the platform's request count stays
// untouched. It fills every field that Leftovers looks at; a field added there has to be filled
// here too, or EVERYTHING_LEFT no longer matches. The token is derived from the name, for example
// jeton-alice, which lets a test see whether a later login replaced it.
void sign_in_with_open_project(AppState& state, const std::string& username) {
    state.login.set(LoginResult{"jeton-" + username, username, 1.0e9});
    state.vault.set(std::make_shared<Vault>());
    state.current_session.set(open_project());
    state.current_conversation.set(std::string("c1"));
    state.agent_context.set(orvel::testing_support::agent_context_for("p1"));
    MemoryConversation draft;
    draft.record = {{"id", "m1"}};
    state.memory_conversations.set({{"p1", {draft}}});
    // This value sits behind a pointer, unlike its neighbours, so the setter is called on the
    // pointed-to object and the pointer itself stays the same.
    state.working_dir->set(std::filesystem::path("/tmp/projet"));
}

// What the signed-in user leaves behind in the state; all false once it is forgotten.
struct Leftovers {
    // The order of these fields matters: leftovers() and the two constants below fill the struct
    // by position.
    bool login, vault, session, conversation, agent_context, memory, working_dir;
    bool operator==(const Leftovers&) const = default;
};
// Presence is judged by each field's own kind: an optional holds a value, a shared pointer is not
// null, the memory map is not empty. The platform client, the running turn, the indexing job and
// the write approval are left out, so tests check those separately.
Leftovers leftovers(const AppState& state) {
    return {state.login.get().has_value(),
            state.vault.get() != nullptr,
            state.current_session.get().has_value(),
            state.current_conversation.get().has_value(),
            state.agent_context.get() != nullptr,
            !state.memory_conversations.get().empty(),
            state.working_dir->get().has_value()};
}
constexpr Leftovers NOTHING_LEFT{false, false, false, false, false, false, false};
constexpr Leftovers EVERYTHING_LEFT{true, true, true, true, true, true, true};

// Returns a copy of the first matching entry in snapshot order, so it stays valid after the log is
// emptied. When a path was called several times, later entries are not seen.
std::optional<ExchangeEntry> log_entry_for(const std::string& path) {
    for (const auto& entry : snapshot_exchanges())
        if (entry.path == path) return entry;
    return std::nullopt;
}

// Gives each test its own directory, state and platform, while the opener and the exchange log are
// reached through free functions and therefore have to be reset in SetUp.
class AuthCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // If the start fails, the assertion leaves SetUp and the test body is skipped, but
        // TearDown still runs; resetting an empty platform pointer there is harmless.
        auto started = peers::FakePlatform::start();
        ASSERT_TRUE(started) << started.error();
        platform = std::move(*started);
        peers::install_default_routes(*platform);
        enroll(platform->base_url());
        // Ownership goes to the os layer; the raw pointer is taken before the move because the
        // unique_ptr is null afterwards.
        auto recording = std::make_unique<os::RecordingOpener>();
        opener = recording.get();
        os::set_opener(std::move(recording));
        // Without this, log_entry_for could find an entry for the same path written by an earlier
        // test in the same process.
        clear_exchanges();
    }
    void TearDown() override {
        // Closing the client's kept-alive connections first lets the platform stop at once.
        state->platform.set(nullptr);
        platform.reset();
    }

    // The address is a separate argument from the client, so a test can keep a working client and
    // point it at a closed port to get a connection failure. The assertion only leaves this
    // helper, not the test that called it.
    void enroll(const std::string& base_url) {
        auto client = testing_support::client_for(*platform);
        ASSERT_TRUE(client);
        state->platform.set(std::make_shared<const PlatformClient>(PlatformClient{base_url, client}));
    }

    // The lookup result is dereferenced without a check, so the name has to be a registered
    // command.
    Result<Json> call(const std::string& name, const Json& args = Json::object()) {
        return run_command(env, *find_command(name), args);
    }
    Result<Json> login(const std::string& username, const std::string& password) {
        return call("login", {{"username", username}, {"password", password}});
    }

    // Declaration order is part of the setup: config_dir is computed from dir, state from
    // config_dir, and env from state, events and runtime. Members are initialised from top to
    // bottom, so moving one above its source would read an object that does not exist yet.
    TempDir dir;
    std::filesystem::path config_dir = dir / "config";
    std::shared_ptr<AppState> state = testing_support::bare_state(config_dir);
    testing_support::NullEvents events;
    Runtime runtime;
    CommandEnv env{*state, events, runtime};
    std::unique_ptr<peers::FakePlatform> platform;
    // Not owned; it is usable only while the opener installed in SetUp stays in place.
    os::RecordingOpener* opener = nullptr;
};

}  // namespace

// ---- login ----------------------------------------------------------------------------------

TEST_F(AuthCommands, LoginStoresTheUserSavesTheNameAndRepliesUsernameThenExpiry) {
    ::testing::internal::CaptureStderr();
    // The capture is ended right after the command and before any assertion, because a failed
    // ASSERT returns at once and would leave stderr captured.
    auto reply = login("alice", "secret");
    std::string lines = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reply) << reply.error();

    ASSERT_EQ(reply->size(), 2u);
    // The first key is checked because order is part of the reply: sorted keys would put
    // expires_at before username. With the size of two it also shows that the token is not handed
    // back.
    EXPECT_EQ(reply->begin().key(), "username");
    EXPECT_EQ((*reply)["username"], "alice");
    ASSERT_TRUE((*reply)["expires_at"].is_number());
    auto stored = state->login.get();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->token, peers::DEFAULT_TOKEN);
    EXPECT_EQ((*reply)["expires_at"].get<double>(), stored->expires_at);
    EXPECT_EQ(lines, "[login] tentative pour alice, poste enrôlé = true\n[login] succès pour alice\n");
    EXPECT_EQ(load_config(config_dir).last_username, "alice");
    // The whole text is compared, so settings that were never given must appear as null rather
    // than be left out.
    EXPECT_EQ(format_config(load_config(config_dir)),
              "{\n  \"last_username\": \"alice\",\n  \"auth_proxy_url\": null,\n  \"auth_proxy_cert\": null,\n"
              "  \"auth_proxy_key\": null,\n  \"auth_proxy_ca\": null\n}");

    // the platform received the password, the exchange log shows it masked
    auto sent = platform->last();
    ASSERT_TRUE(sent);
    // A sign-in carries no bearer token, since the token is what it asks for.
    EXPECT_FALSE(sent->header("Authorization"));
    EXPECT_EQ(sent->json().value()["password"], "secret");
    auto entry = log_entry_for("/auth/login");
    // Both levels are tested before use: the entry may not be found, and an entry may have no
    // request part.
    ASSERT_TRUE(entry && entry->request);
    EXPECT_EQ(entry->request->body, R"j({"password":"•••••• (masqué)","username":"alice"})j");

    // get_current_user answers the same record without asking the platform
    auto current = call("get_current_user");
    ASSERT_TRUE(current);
    EXPECT_EQ(dump_json(*current), dump_json(*reply));
    // One request in total, counting the login itself.
    EXPECT_EQ(platform->count(), 1u);
}

TEST_F(AuthCommands, LoginKeepsThePlatformsSpellingOfTheName) {
    // The answer differs from the typed name only by its capital, which shows where each spelling
    // ends up. The half second is exact in binary, so the expiry can be compared as text.
    platform->on("POST", "/auth/login",
                 peers::text(200, R"({"token":"t","username":"Alice","expires_at":1700000000.5})", "application/json"));
    ::testing::internal::CaptureStderr();
    auto reply = login("alice", "secret");
    std::string lines = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(dump_json(*reply), R"({"username":"Alice","expires_at":1700000000.5})");
    EXPECT_EQ(state->login.get()->username, "Alice");
    EXPECT_EQ(load_config(config_dir).last_username, "Alice");
    // Both log lines keep the typed name, even the one written after the answer arrived; only the
    // state, the reply and the saved name follow the platform.
    EXPECT_EQ(lines, "[login] tentative pour alice, poste enrôlé = true\n[login] succès pour alice\n");
    EXPECT_EQ(dump_json(*call("get_current_user")), R"({"username":"Alice","expires_at":1700000000.5})");
}

// JSON has no notation for NaN or infinity, so such an expiry becomes null and the key stays
// present for the reader of the reply.
TEST(AuthReplies, ExpiryIsANumberOnlyWhenFinite) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(dump_json(login_reply({"t", "u", 1700000000.5})), R"({"username":"u","expires_at":1700000000.5})");
    EXPECT_EQ(dump_json(login_reply({"t", "u", nan})), R"({"username":"u","expires_at":null})");
    EXPECT_EQ(dump_json(login_reply({"t", "u", -inf})), R"({"username":"u","expires_at":null})");
}

// Four kinds of failure run on the same state, and the two checks at the end cover them together:
// a single one that stored a login or wrote the config would be caught there.
TEST_F(AuthCommands, FailedLoginRepliesTheTextAndChangesNothing) {
    struct Case {
        std::string name, username, password, expected, last_line;
    };
    // Only this beginning is compared for the connection failure, leaving the rest of the message
    // free to vary.
    const std::string unreachable_prefix = std::string(GATEWAY_SUBJECT) + " : ";
    const std::vector<Case> cases = {
        {"wrong password", "alice", "faux", "non authentifié", "[login] échec : non authentifié\n"},
        {"refused account", peers::LOCKED_USER, "x", "403 Forbidden : compte verrouillé",
         "[login] échec : 403 Forbidden : compte verrouillé\n"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        auto reply = login(c.username, c.password);
        std::string lines = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(reply) << c.name;
        EXPECT_EQ(reply.error(), c.expected) << c.name;
        EXPECT_EQ(lines, "[login] tentative pour " + c.username + ", poste enrôlé = true\n" + c.last_line) << c.name;
    }

    // an answer that is not a sign-in record
    platform->on("POST", "/auth/login", peers::json(200, Json{{"username", "alice"}}));
    auto unreadable = login("alice", "secret");
    ASSERT_FALSE(unreadable);
    // rfind with position 0 can match only at the start, so a result of 0 means that the text
    // begins with the prefix.
    EXPECT_EQ(unreadable.error().rfind("réponse de la gateway illisible : ", 0), 0u) << unreadable.error();

    // a platform that cannot be reached
    enroll(peers::FakePlatform::closed_url());
    auto cut = login("alice", "secret");
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().rfind(unreachable_prefix, 0), 0u) << cut.error();

    EXPECT_FALSE(state->login.get());
    EXPECT_FALSE(std::filesystem::exists(config_file_path(config_dir)));
}

TEST_F(AuthCommands, AnAnswerNestedTooDeepFailsTheSignInAndTheNextOneWorks) {
    const std::size_t levels = 200000;
    // The answer is queued for one request, and the second login below gets the default route
    // again. Its 200000 brackets are far beyond the 256 levels named in the expected error, so it
    // has to be refused by depth before anything walks it recursively.
    platform->enqueue("POST", "/auth/login",
                      peers::answer(peers::text(200, R"({"x":)" + std::string(levels, '[') + std::string(levels, ']') + "}",
                                         "application/json")));
    auto deep = login("alice", "secret");
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), "réponse de la gateway illisible : JSON trop imbriqué (plus de 256 niveaux)");
    EXPECT_FALSE(state->login.get());
    auto entry = log_entry_for("/auth/login");
    ASSERT_TRUE(entry && entry->response);
    // The exchange is still logged, but with a fixed notice in place of the body, which is what
    // lets the entry be turned into JSON on the next line.
    EXPECT_EQ(entry->response->body, "[corps trop imbriqué : non repris dans le journal]");
    EXPECT_FALSE(dump_json(exchange_entry_json(*entry)).empty());

    auto next = login("alice", "secret");
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(state->login.get()->username, "alice");
}

TEST_F(AuthCommands, LoginOnAWorkstationThatIsNotEnrolledSendsNothing) {
    state->platform.set(nullptr);
    ::testing::internal::CaptureStderr();
    auto reply = login("alice", "secret");
    std::string lines = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), NOT_ENROLLED_TEXT);
    // Only the attempt is logged, with enrolment shown as false; this early exit writes no failure
    // line, unlike a refusal by the platform.
    EXPECT_EQ(lines, "[login] tentative pour alice, poste enrôlé = false\n");
    EXPECT_EQ(platform->count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(config_file_path(config_dir)));
}

TEST_F(AuthCommands, SigningInAsAnotherUserForgetsThePreviousUsersState) {
    sign_in_with_open_project(*state, "bob");
    ASSERT_TRUE(login("alice", "secret"));
    EXPECT_EQ(state->login.get()->username, "alice");
    Leftovers after = leftovers(*state);
    // Alice's own login is expected to be there, so it is masked before the other six fields are
    // compared with an empty state.
    after.login = false;
    EXPECT_EQ(after, NOTHING_LEFT);

    // the same user signing in again keeps the open project and the vault
    sign_in_with_open_project(*state, "alice");
    ASSERT_TRUE(login("alice", "secret"));
    EXPECT_EQ(leftovers(*state), EVERYTHING_LEFT);
    // The session is kept but the login record is not: jeton-alice has been replaced by the token
    // just received.
    EXPECT_EQ(state->login.get()->token, peers::DEFAULT_TOKEN);
}

TEST_F(AuthCommands, LoginLeavesAnUnreadableConfigFileAlone) {
    std::filesystem::create_directories(config_dir);
    // The same key appears twice, and the config reader treats that as unreadable. Sign-in must
    // still succeed, and saving the user's name must not overwrite the file, which would lose what
    // it holds.
    const std::string unreadable = R"({"auth_proxy_url": "https://a", "auth_proxy_url": "https://b"})";
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // login reads it.
    std::ofstream(config_file_path(config_dir)) << unreadable;
    ASSERT_TRUE(login("alice", "secret"));
    std::ifstream in(config_file_path(config_dir));
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, unreadable);
}

// ---- logout ---------------------------------------------------------------------------------

TEST_F(AuthCommands, LogoutForgetsTheUserAndKeepsTheWorkstationsSettings) {
    // A real login comes first so that the config file exists with a name in it; the helper then
    // fills the other fields.
    ASSERT_TRUE(login("alice", "secret"));
    const std::string saved_config = format_config(load_config(config_dir));
    sign_in_with_open_project(*state, "alice");
    // The helper stored its own token, so the one expected in the Authorization header is put
    // back.
    state->login.set(LoginResult{peers::DEFAULT_TOKEN, "alice", 1.0e9});
    // The test keeps a second owner of the flag in order to see the cancellation from outside the
    // job.
    auto indexing_cancel = std::make_shared<std::atomic<bool>>(false);
    state->indexing.set(IndexJob{"p1", indexing_cancel});
    state->auto_approve_writes.set(true);
    auto enrolled = state->platform.get();
    platform->clear();

    auto reply = call("logout");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(reply->is_null());

    auto sent = platform->requests_to("POST", "/auth/logout");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + peers::DEFAULT_TOKEN);
    EXPECT_TRUE(sent[0].body.empty());
    // the exchange log is emptied after the sign-out request, which therefore leaves no entry
    EXPECT_TRUE(snapshot_exchanges().empty());

    EXPECT_EQ(leftovers(*state), NOTHING_LEFT);
    EXPECT_TRUE(indexing_cancel->load());
    EXPECT_TRUE(state->indexing.get().has_value());  // the job ends by itself
    // What belongs to the workstation outlives the user: the same client object, the write
    // approval and the config with the last name.
    EXPECT_EQ(state->platform.get(), enrolled);
    EXPECT_TRUE(state->auto_approve_writes.get());
    EXPECT_EQ(format_config(load_config(config_dir)), saved_config);
    EXPECT_TRUE(opener->opened().empty());
    EXPECT_TRUE(call("get_current_user")->is_null());
    EXPECT_EQ(require_token(*state).error(), UNAUTHENTICATED);
}

TEST_F(AuthCommands, LogoutOpensOnlyAWebSignOutAddress) {
    struct Case {
        peers::Response answer;
        std::optional<std::string> opened;
    };
    const std::vector<Case> cases = {
        {peers::json(200, Json{{"end_session_url", "https://portail.test/fin?x=1"}}), "https://portail.test/fin?x=1"},
        {peers::json(500, Json{{"end_session_url", "HTTP://portail.test/fin"}}), "HTTP://portail.test/fin"},
        {peers::json(200, Json{{"end_session_url", "file:///etc/passwd"}}), std::nullopt},
        {peers::json(200, Json{{"end_session_url", "smb://serveur/partage"}}), std::nullopt},
        {peers::json(200, Json{{"end_session_url", "https://"}}), std::nullopt},
        {peers::json(200, Json{{"end_session_url", 42}}), std::nullopt},
        {peers::json(200, Json::object()), std::nullopt},
        {peers::not_json(200), std::nullopt},
    };
    for (const auto& c : cases) {
        platform->on("POST", "/auth/logout", c.answer);
        // Each pass signs in again because the previous logout removed the login, and without one
        // no request would be sent.
        state->login.set(LoginResult{"t", "alice", 1});
        // The opener keeps its list across cases, so each case is measured against the size before
        // it.
        auto before = opener->opened().size();
        ASSERT_TRUE(call("logout"));
        auto opened = opener->opened();
        if (c.opened) {
            ASSERT_EQ(opened.size(), before + 1) << *c.opened;
            EXPECT_EQ(opened.back(), (os::OpenRequest{"url", *c.opened}));
        } else {
            EXPECT_EQ(opened.size(), before) << c.answer.body;
        }
        EXPECT_FALSE(state->login.get());
    }

    // an address that does not open changes nothing to the sign-out
    platform->on("POST", "/auth/logout", peers::json(200, Json{{"end_session_url", "https://portail.test/fin"}}));
    opener->set_failure("aucun navigateur");
    sign_in_with_open_project(*state, "alice");
    ASSERT_TRUE(call("logout"));
    EXPECT_EQ(leftovers(*state), NOTHING_LEFT);
}

TEST_F(AuthCommands, LogoutSignsOutLocallyWhenThePlatformIsAbsentOrUnreachable) {
    // nobody signed in: no request, every field emptied anyway
    sign_in_with_open_project(*state, "alice");
    // Removes the login alone and leaves the other six fields filled, so this shows that local
    // clearing does not depend on having a token.
    state->login.set(std::nullopt);
    ASSERT_TRUE(call("logout"));
    EXPECT_EQ(platform->count(), 0u);
    EXPECT_EQ(leftovers(*state), NOTHING_LEFT);

    // the platform cannot be reached
    enroll(peers::FakePlatform::closed_url());
    sign_in_with_open_project(*state, "alice");
    auto reply = call("logout");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(reply->is_null());
    EXPECT_EQ(leftovers(*state), NOTHING_LEFT);
}

// A running turn blocks logout before it does anything: no request is sent and no field is
// emptied. Once the turn's flag is set, logout goes through even though the turn is still
// registered.
TEST_F(AuthCommands, LogoutWaitsForTheTurnUnlessItWasCancelled) {
    sign_in_with_open_project(*state, "alice");
    auto turn = std::make_shared<TurnCancel>();
    state->running_turn.set(turn);
    auto refused = call("logout");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), REQUIRE_IDLE_TEXT);
    EXPECT_EQ(leftovers(*state), EVERYTHING_LEFT);
    EXPECT_EQ(platform->count(), 0u);

    ASSERT_TRUE(call("cancel_message"));
    ASSERT_TRUE(call("logout"));
    EXPECT_EQ(leftovers(*state), NOTHING_LEFT);
}

// ---- turn control ---------------------------------------------------------------------------

TEST_F(AuthCommands, CancelMessageOnlySetsTheRunningTurnsFlag) {
    auto reply = call("cancel_message");
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->is_null());
    EXPECT_FALSE(state->running_turn.get());

    sign_in_with_open_project(*state, "alice");
    auto turn = std::make_shared<TurnCancel>();
    state->running_turn.set(turn);
    ASSERT_TRUE(call("cancel_message"));
    EXPECT_TRUE(turn->cancelled.load());
    EXPECT_EQ(state->running_turn.get(), turn);  // the turn removes its own flag when it ends
    EXPECT_EQ(leftovers(*state), EVERYTHING_LEFT);
    // Idle means that no turn is running or that the running one is cancelled, so commands guarded
    // by require_idle need not wait for the turn to finish.
    EXPECT_TRUE(require_idle(*state).ok());
}

TEST_F(AuthCommands, AutoApproveWritesIsStoredAsGiven) {
    ASSERT_TRUE(call("set_auto_approve_writes", {{"enabled", true}}));
    EXPECT_TRUE(state->auto_approve_writes.get());
    ASSERT_TRUE(call("set_auto_approve_writes", {{"enabled", false}}));
    EXPECT_FALSE(state->auto_approve_writes.get());
    // A string is refused rather than converted to a boolean.
    EXPECT_FALSE(call("set_auto_approve_writes", {{"enabled", "oui"}}));
}

TEST(AuthAddresses, OnlyWebAddressesAreOpened) {
    for (const char* yes : {"http://a", "https://a/b?c", "HTTPS://A", "hTTp://127.0.0.1:8080/"})
        EXPECT_TRUE(is_web_address(yes)) << yes;
    for (const char* no : {"", "https://", "http:/a", "file:///etc", "javascript:alert(1)", "mailto:a@b",
                           " https://a", "-https://a", "smb://s/p", "ms-settings:"})
        EXPECT_FALSE(is_web_address(no)) << no;
}
