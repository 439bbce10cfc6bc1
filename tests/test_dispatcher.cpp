/*
 * Exercises the path of a command from its name to its reply: lookup in the table, argument
 * checks, guards in their declared order, then the body. Fixture::call follows that path directly
 * and returns the result, while the last two tests go through dispatch_command, where the Runtime
 * decides which thread runs the command and the reply comes by callback. The guards read the
 * shared AppState, so the tests bring out one refusal after another by filling in its login,
 * platform, vault, project and running turn.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <set>

#include "shell/config.hpp"
#include "shell/dispatcher.hpp"
#include "os/credentials.hpp"
#include "test_support.hpp"

using namespace orvel;
using orvel::testing_support::NullEvents;
using orvel::testing_support::TempDir;

namespace {

// The order of the members matters: env holds references to the state, events and runtime, so it
// comes after them. Destruction runs backwards, so the runtime goes before the events and the
// state its tasks may use, and the folder goes last.
struct Fixture {
    TempDir dir;
    std::shared_ptr<AppState> state = testing_support::bare_state(dir.path());
    NullEvents events;
    Runtime runtime;
    CommandEnv env{*state, events, runtime};

    // Ignores the command's run mode and hands the result straight back. An unknown name gives the
    // same text as the bridge would show, so a mistyped command in a test appears as an ordinary
    // error.
    Result<Json> call(const std::string& name, const Json& args = Json::object()) {
        const CommandSpec* spec = find_command(name);
        if (!spec) return fail(unknown_command_text(name));
        return run_command(env, *spec, args);
    }
    // Writes the login into the state without any request; the account name "alice" is what the
    // device key commands would look up.
    void sign_in() { state->login.set(LoginResult{"tok", "alice", 1893456000}); }
    // The second member of the client is null. That is enough for a guard which asks whether a
    // client is set, but not for a command that would send a request.
    void enrol() { state->platform.set(std::make_shared<const PlatformClient>(PlatformClient{"https://p", nullptr})); }
};

// A success becomes "<ok>", so a comparison with an expected error fails with a readable value and
// error() is not called on a successful result.
std::string error_of(const Result<Json>& r) { return r.ok() ? "<ok>" : r.error(); }

}  // namespace

TEST(Dispatcher, TableHasTheSixtyFiveCommandsWithUniqueNames) {
    const auto& table = command_table();
    EXPECT_EQ(table.size(), 65u);
    std::set<std::string_view> names;
    size_t async_count = 0;
    for (const auto& spec : table) {
        // The set drops duplicates, so its size reaches 65 only if no two commands share a name. A
        // new command means changing both counts, and the async count too if it runs in that mode.
        names.insert(spec.name);
        EXPECT_GE(spec.name.size(), 5u);
        EXPECT_LE(spec.name.size(), 25u);
        // No name may have 7, 8 or 9 characters: "logout" (6) and "get_status" (10) lie just
        // outside the gap, and "set_project_file_excluded" reaches the upper limit of 25.
        EXPECT_TRUE(spec.name.size() < 7 || spec.name.size() > 9) << spec.name;
        if (spec.mode == RunMode::Async) ++async_count;
    }
    EXPECT_EQ(names.size(), 65u);
    EXPECT_EQ(async_count, 20u);
}

TEST(Dispatcher, UnknownNamesAreMatchedExactly) {
    Fixture f;
    // Near misses of real names: other case, a space before or after, a trailing newline, and the
    // empty name. The lookup neither trims nor folds case.
    for (std::string name : {"Login", "login ", " login", "", "LOGOUT", "get_status\n"}) {
        EXPECT_EQ(find_command(name), nullptr) << name;
        bool handled = dispatch_command(f.env, name, Json::object(), [](Result<Json>) {});
        EXPECT_FALSE(handled) << name;
    }
    EXPECT_EQ(unknown_command_text("Login"), "Command Login not found");
}

TEST(Dispatcher, ArgumentErrorsUseTheBridgeTexts) {
    Fixture f;
    struct Case {
        std::string command;
        Json args;
        std::string expected_start;  // empty: the arguments are accepted
    };
    // A required argument that is absent gives "missing required key", while a null one gives
    // "invalid args"; an optional one may be either. Numbers are checked for type and then for
    // range: messageId takes 9223372036854775807, the largest signed 64-bit value, but not one
    // more, and tuto takes 0 to 255. An array passed in place of an object is accepted only by a
    // command without required arguments.
    const std::vector<Case> cases = {
        {"set_auto_approve_writes", {{"enabled", "true"}},
         "invalid args `enabled` for command `set_auto_approve_writes`: invalid type: string \"true\", expected a boolean"},
        {"set_auto_approve_writes", Json::object(), "command set_auto_approve_writes missing required key enabled"},
        {"set_auto_approve_writes", {{"enabled", nullptr}}, "invalid args `enabled` for command `set_auto_approve_writes`"},
        {"report_bug", {{"error", "e"}, {"source", "chat"}}, ""},
        {"report_bug", {{"error", "e"}, {"source", "chat"}, {"messageId", nullptr}}, ""},
        {"report_bug", {{"error", "e"}, {"source", "chat"}, {"messageId", 3.5}},
         "invalid args `messageId` for command `report_bug`: invalid type: floating point"},
        {"report_bug", {{"error", "e"}, {"source", "chat"}, {"messageId", 9223372036854775807LL}}, ""},
        {"report_bug", {{"error", "e"}, {"source", "chat"}, {"messageId", 9223372036854775808ULL}},
         "invalid args `messageId` for command `report_bug`: invalid value"},
        {"report_bug", {{"error", "e"}, {"source", "chat"}, {"details", Json::array()}},
         "invalid args `details` for command `report_bug`"},
        {"rate_message", {{"sessionId", "s"}, {"messageId", "12"}},
         "invalid args `messageId` for command `rate_message`: invalid type: string \"12\", expected i64"},
        // two wrong arguments: only the first in table order is reported
        {"login", {{"username", 5}, {"password", false}}, "invalid args `username` for command `login`"},
        {"login", {{"password", false}}, "command login missing required key username"},
        {"open_tutorials", {{"tuto", 255}}, ""},
        {"open_tutorials", {{"tuto", 256}}, "invalid args `tuto` for command `open_tutorials`: invalid value"},
        {"open_tutorials", {{"tuto", -1}}, "invalid args `tuto` for command `open_tutorials`: invalid value"},
        {"send_message", {{"content", "x"}, {"images", {"data:image/png;base64,AA", 5}}},
         "invalid args `images` for command `send_message`"},
        {"send_message", {{"content", "x"}, {"images", nullptr}}, ""},
        {"switch_work_session", {{"sessionId", "abc"}}, ""},
        {"get_status", Json::array(), ""},
        {"login", Json::array({1}), "command login expected a value for key username but the IPC call used a bytes payload"},
    };
    for (const auto& c : cases) {
        // The lookup is dereferenced at once, so each case must name a command that is in the
        // table.
        auto r = extract_args(*find_command(c.command), c.args);
        if (c.expected_start.empty())
            EXPECT_TRUE(r.ok()) << c.command << " " << c.args.dump() << ": " << (r.ok() ? "" : r.error());
        else {
            ASSERT_FALSE(r.ok()) << c.command << " " << c.args.dump();
            // rfind with position 0 succeeds only at the start of the text, so a case may give
            // just the beginning of the message.
            EXPECT_EQ(r.error().rfind(c.expected_start, 0), 0u) << r.error();
        }
    }
}

TEST(Dispatcher, ArgumentsAreCheckedBeforeGuardsAndGuardsRunInOrder) {
    Fixture f;
    // bad arguments win over a failing guard
    EXPECT_EQ(error_of(f.call("switch_work_session", Json::object())),
              "command switch_work_session missing required key sessionId");
    // I T P K: signed out -> token first
    EXPECT_EQ(error_of(f.call("switch_work_session", {{"sessionId", "x"}})), "non authentifié");
    // Each step from here satisfies one more guard, so the same call moves on to the next refusal:
    // token, then platform, then vault.
    f.sign_in();
    EXPECT_EQ(error_of(f.call("switch_work_session", {{"sessionId", "x"}})),
              "Ce poste n'est pas enrôlé (variables AUTH_PROXY_* manquantes).");
    f.enrol();
    EXPECT_EQ(error_of(f.call("switch_work_session", {{"sessionId", "x"}})), "conversations verrouillées");
    // a running turn stops I and B first
    auto turn = std::make_shared<TurnCancel>();
    f.state->running_turn.set(turn);
    auto busy = error_of(f.call("logout"));
    EXPECT_EQ(busy, REQUIRE_IDLE_TEXT);
    // size() counts bytes, so an accented letter counts for two in UTF-8.
    EXPECT_EQ(busy.size(), 174u);
    // The same running turn is refused with another text here, since send_message has its own
    // guard for it.
    EXPECT_EQ(error_of(f.call("send_message", {{"content", "x"}})), "Un traitement est déjà en cours.");
    // The state holds this same object, so setting the flag is seen at once by the guards; the
    // turn stays registered.
    turn->cancelled = true;  // a cancelled turn still finishing counts as finished
    // Only the idle refusal is ruled out, because logout may still end with some other result
    // here.
    EXPECT_NE(error_of(f.call("logout")), REQUIRE_IDLE_TEXT);
}

TEST(Dispatcher, ProjectGuardsTellTheirCasesApart) {
    Fixture f;
    EXPECT_EQ(error_of(f.call("project_index_status")), "Choisis d'abord une session de travail.");
    EXPECT_EQ(error_of(f.call("set_project_file_excluded", {{"path", "a"}, {"excluded", true}})),
              "Choisis d'abord une session de travail.");
    // With no project open, this command already reports the missing folder, and new_conversation
    // below has a third text. The wording depends on the guards each command declares.
    EXPECT_EQ(error_of(f.call("open_project_folder")), "Ce projet n'a pas de dossier associé.");
    EXPECT_EQ(error_of(f.call("new_conversation")), "Aucun projet ouvert.");
    SessionInfo project = testing_support::project_record("p1", "Projet", "", "discussion", 1.0);
    f.state->current_session.set(project);
    // With a project open but no folder, the same call goes from "choose a session" to "no
    // folder".
    EXPECT_EQ(error_of(f.call("set_project_file_excluded", {{"path", "a"}, {"excluded", true}})),
              "Ce projet n'a pas de dossier associé.");
    EXPECT_EQ(error_of(f.call("open_project_file", {{"path", "a"}})), "Ce projet n'a pas de dossier associé.");
    f.sign_in();
    f.enrol();
    // An empty vault is enough for the guard, which leaves the missing conversation as the first
    // thing to refuse.
    f.state->vault.set(std::make_shared<Vault>());
    EXPECT_EQ(error_of(f.call("stop_workflow", {{"title", "w"}})), "Aucune conversation ouverte.");
}

TEST(Dispatcher, BodiesNotInThisBuildSayItAfterTheirGuards) {
    Fixture f;
    // The null last field is the body. Without guards or arguments the call gets as far as the
    // body and reports that it is not available.
    const CommandSpec unguarded{"later_command", RunMode::UI, {}, {}, nullptr};
    EXPECT_EQ(error_of(run_command(f.env, unguarded, Json::object())), "fonction pas encore disponible : later_command");
    // With a required argument and a guard, both are checked before the missing body is noticed:
    // first the argument, then the token.
    const CommandSpec guarded{"later_command", RunMode::UI, {{"x", ArgKind::String}}, {Guard::Token}, nullptr};
    EXPECT_EQ(error_of(run_command(f.env, guarded, Json::object())), "command later_command missing required key x");
    EXPECT_EQ(error_of(run_command(f.env, guarded, {{"x", "1"}})), "non authentifié");
}

TEST(Dispatcher, StatusReportsEnrolmentVersionAndFolder) {
    Fixture f;
    auto status = f.call("get_status");
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->at("enrolled"), false);
    EXPECT_EQ(status->at("version"), "0.0.62");
    EXPECT_EQ(status->at("port"), 8765);
    // The key is present with a null value when no folder is set, and at() would throw if it were
    // absent.
    EXPECT_TRUE(status->at("working_dir").is_null());
    // keys in ascending byte order
    std::vector<std::string> keys;
    for (auto& [k, v] : status->items()) keys.push_back(k);
    // Compared as a list, so the order counts as well as the names: a new status field has to be
    // inserted at its sorted place.
    EXPECT_EQ(keys, (std::vector<std::string>{"auth_proxy_url", "enrolled", "port", "version", "working_dir"}));
    f.enrol();
    f.state->working_dir->set(std::filesystem::path("/tmp/projet"));
    status = f.call("get_status");
    EXPECT_EQ(status->at("enrolled"), true);
    EXPECT_EQ(status->at("working_dir"), "/tmp/projet");
}

TEST(Dispatcher, LastUsernameComesFromConfig) {
    Fixture f;
    EXPECT_TRUE(f.call("get_last_username")->is_null());
    // Writes to the folder the fixture's state was built with, which is where the command looks
    // the name up.
    ASSERT_TRUE(remember_last_username(f.dir.path(), "alice").ok());
    EXPECT_EQ(*f.call("get_last_username"), "alice");
}

TEST(Dispatcher, DeviceKeyCommandsUseTheKnownAccount) {
    Fixture f;
    os::set_credentials(os::make_memory_credential_store());
    // nobody known: false, and the store is not touched
    EXPECT_EQ(*f.call("device_key_remembered"), false);
    EXPECT_EQ(*f.call("forget_device_key"), false);
    ASSERT_TRUE(remember_last_username(f.dir.path(), "alice").ok());
    EXPECT_EQ(*f.call("device_key_remembered"), false);
    // The text is not a real key; being present under the account's name is what makes the next
    // answer true.
    ASSERT_TRUE(os::credentials().write(DEVICE_KEY_SERVICE, "alice", "secret").ok());
    EXPECT_EQ(*f.call("device_key_remembered"), true);
    // the signed-in user wins over config.json
    f.state->login.set(LoginResult{"t", "bob", 0});
    // Alice's key is still stored, but the question is now about bob, who has none.
    EXPECT_EQ(*f.call("device_key_remembered"), false);
    f.state->login.set(std::nullopt);
    // After signing out, the account comes from config.json again, so it is alice's key that is
    // removed. False is kept for the case above where no account is known.
    EXPECT_EQ(*f.call("forget_device_key"), true);
    EXPECT_EQ(*f.call("device_key_remembered"), false);
    EXPECT_EQ(*f.call("forget_device_key"), true);  // nothing left to delete: still true
}

TEST(Dispatcher, SynchronousCommandsRunOneAtATimeInArrivalOrder) {
    Fixture f;
    std::mutex m;
    std::vector<int> order;
    std::promise<void> all_done;
    std::atomic<int> replies{0};
    const int n = 50;
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(dispatch_command(f.env, "set_auto_approve_writes", {{"enabled", true}}, [&, i](Result<Json>) {
            {
                // The number is stored before the counter goes up, so once the promise is set all
                // 50 entries are in the list and can be read without the mutex.
                std::lock_guard lock(m);
                order.push_back(i);
            }
            // The increment is atomic, so exactly one reply sees 50. A second set_value would
            // throw.
            if (++replies == n) all_done.set_value();
        }));
    }
    ASSERT_EQ(all_done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    for (int i = 0; i < n; ++i) EXPECT_EQ(order[i], i);
}

TEST(Dispatcher, AsyncCommandsDoNotWaitForTheCommandThread) {
    Fixture f;
    // block the command thread, then check that an async command still answers
    std::promise<void> release;
    // Shared, so that the task handed to the runtime can keep its own copy of the future.
    auto released = release.get_future().share();
    f.runtime.run_serial([released] { released.wait(); });
    std::promise<std::string> reply;
    ASSERT_TRUE(dispatch_command(f.env, "vault_status", Json::object(),
                                 [&](Result<Json> r) { reply.set_value(r.ok() ? "ok" : r.error()); }));
    auto answer = reply.get_future();
    // The reply must arrive while the command thread is still blocked. Sent to that thread, the
    // command would wait behind the first task until the 10 seconds ran out. A guard's refusal is
    // enough to show that it ran.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(answer.get(), "non authentifié");
    // Lets the blocked task end before the fixture and its runtime are destroyed.
    release.set_value();
}
