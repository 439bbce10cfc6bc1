// Work sessions (projects) against the fake platform over real TLS, with an unlocked vault and a
// history.db in a temporary folder.
#include <gtest/gtest.h>

#include <algorithm>

#include "history/local_history.hpp"
#include "os/fakes/scripted_dialogs.hpp"
#include "project_fixture.hpp"
#include "shell/work_sessions.hpp"

using namespace orvel;
namespace peers = orvel::test_peers;
using testing_support::ProjectFixture;
using testing_support::reply_text;

namespace {

// Both ids have the shape the create test requires of a generated one: 32 characters of lowercase
// hex. Two are kept so that a test can leave one project open while it acts on the other.
const std::string ALPHA = "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1";
const std::string BETA = "b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2";

// A sealed value of `id`'s project opened as a device that holds only the master key would.
std::string open_as_other_device(const SecretKey& master, const std::string& id, const std::string& wrapped_key,
                                 const std::string& value) {
    // This vault starts from the master key alone, so the wrapped key that went to the platform
    // has to be enough to open the value. The last argument is a marker no test expects, so a
    // value that fails to open cannot pass for the right text.
    Vault fresh(key_id(master), master);
    return open_project_text(fresh, id, wrapped_key, value, "<illisible>");
}

// Gives a null Json when the recorded body does not parse, so a caller does not dereference an
// empty result.
Json body_of(const peers::RecordedRequest& request) {
    auto body = request.json();
    return body ? *body : Json();
}

// An empty text passes too, because find_first_not_of then finds nothing. The create test
// therefore checks the length of 32 separately.
bool is_lower_hex(const std::string& text) {
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

// ---- list -----------------------------------------------------------------------------------

TEST(WorkSessions, ListOpensEveryRecordInThePlatformsOrderAndChangesNoState) {
    ProjectFixture f;
    // ASSERT leaves the test at once, which matters because the lines below dereference the
    // platform.
    ASSERT_TRUE(f.platform);
    // The fake lists records in the order they were added, so this one is index 0 of the reply,
    // the foreign one index 1 and "ancien" index 2.
    f.add_sealed_project(ALPHA, "Rapport annuel", "/srv/rapport", "local");
    // Sealed under a key this account cannot unwrap: unreadable name, no folder.
    Vault stranger(std::string(32, '0'), SecretKey::random());
    ProjectKeyMaterial foreign = new_project_key(stranger, BETA);
    // The id, the wrapped key and both sealed texts agree with one another. The account's master
    // key is the only thing that does not fit, so the placeholder name seen below comes from the
    // failed unwrapping and not from a damaged record.
    f.sessions.add(peers::session_record(BETA, *seal_project_text(stranger, BETA, foreign.wrapped_key, "Secret"),
                                         *seal_project_text(stranger, BETA, foreign.wrapped_key, "/srv/secret"),
                                         "code", "server", foreign.wrapped_key));
    // A project without a key keeps plain texts; "orve1:" alone is no sealed value.
    f.sessions.add(peers::session_record("ancien", "orve1:", "/srv/ancien", "code", "plain", std::nullopt));
    // The fake leaves this kind out of the plain listing. The record of this kind shows that the
    // command passes on what the platform lists and asks for nothing more.
    f.sessions.unlisted_kinds.insert("brouillon");
    f.sessions.add(peers::session_record("cache", "Caché", "", "brouillon", "plain", std::nullopt));

    auto reply = f.call("list_work_sessions");
    ASSERT_TRUE(reply) << reply.error();
    // Four records were added and one is of the unlisted kind, so three remain. The unreadable
    // project is one of them: a key that does not open costs a record its name and folder, but not
    // its place in the list.
    ASSERT_EQ(reply->size(), 3u);
    EXPECT_EQ((*reply)[0]["id"], ALPHA);
    EXPECT_EQ((*reply)[0]["name"], "Rapport annuel");
    EXPECT_EQ((*reply)[0]["working_dir"], "/srv/rapport");
    EXPECT_EQ((*reply)[1]["name"], "🔒 Projet illisible");
    EXPECT_EQ((*reply)[1]["working_dir"], "");
    // The text begins like a sealed value but holds nothing after the prefix, so it must come
    // through unchanged and not be replaced by the placeholder.
    EXPECT_EQ((*reply)[2]["name"], "orve1:");
    EXPECT_EQ((*reply)[2]["working_dir"], "/srv/ancien");
    // The record keeps its nine keys in their declared order.
    std::vector<std::string> keys;
    // The expected order is not alphabetical, so this also fails if the reply is ever built with a
    // Json type that sorts its keys.
    for (const auto& [key, value] : (*reply)[0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "working_dir", "kind", "created_at", "estimated_cost_eur",
                                              "model", "storage", "wrapped_key"}));

    auto request = f.platform->last();
    ASSERT_TRUE(request);
    // The target has no query here. The re-read after a model change, tested further down, asks
    // for "/sessions?kinds=all" instead.
    EXPECT_EQ(request->method + " " + request->target, "GET /sessions");
    EXPECT_EQ(request->header("Authorization"), std::string("Bearer ") + peers::DEFAULT_TOKEN);
    EXPECT_FALSE(f.state->current_session.get());

    // With nothing on the platform the reply has to be an empty array, not null and not an error.
    f.sessions.sessions.clear();
    EXPECT_EQ(reply_text(f.call("list_work_sessions")), "[]");
}

// Three rounds run on one fixture, and each starts from the state the one before it left. Moving a
// round changes which guard is reached first.
TEST(WorkSessions, GuardsComeInTheirOrderAndSendNothing) {
    ProjectFixture f;
    ASSERT_TRUE(f.platform);
    struct Case {
        std::string command;
        Json args;
    };
    // The arguments are complete, so a refusal can only come from a guard. Create uses the kind
    // "discussion" because that kind needs no folder; with "code" the folder rule could answer in
    // place of the guard under test.
    const std::vector<Case> cases = {
        {"list_work_sessions", Json::object()},
        {"switch_work_session", {{"sessionId", ALPHA}}},
        {"create_work_session", {{"kind", "discussion"}, {"name", "x"}, {"model", "m"}}},
        {"rename_work_session", {{"sessionId", ALPHA}, {"name", "x"}}},
        {"delete_work_session", {{"sessionId", ALPHA}}},
        {"set_session_model", {{"sessionId", ALPHA}, {"model", "m"}}},
    };
    // Signed out and locked: the sign-in text first.
    f.state->login.set(std::nullopt);
    // A null vault is the locked state. Both conditions are missing at once, so the text that
    // comes back tells which one is checked first.
    f.state->vault.set(nullptr);
    for (const auto& c : cases) EXPECT_EQ(reply_text(f.call(c.command, c.args)), "ERR non authentifié") << c.command;

    // Signed in, locked and not enrolled: the vault text where the vault is needed before the
    // platform, the enrolment text otherwise.
    f.state->login.set(LoginResult{peers::DEFAULT_TOKEN, peers::DEFAULT_USER, 4e9});
    f.state->platform.set(nullptr);
    // Switch and delete get as far as the enrolment check with a locked vault. The other four stop
    // at the vault, before the missing platform is noticed.
    const std::map<std::string, std::string> expected = {
        {"list_work_sessions", "ERR conversations verrouillées"},
        {"switch_work_session", "ERR " + std::string(NOT_ENROLLED_TEXT)},
        {"create_work_session", "ERR conversations verrouillées"},
        {"rename_work_session", "ERR conversations verrouillées"},
        {"delete_work_session", "ERR " + std::string(NOT_ENROLLED_TEXT)},
        {"set_session_model", "ERR conversations verrouillées"},
    };
    // A command added to the cases needs an entry in the map as well, since at() throws on an
    // absent key.
    for (const auto& c : cases) EXPECT_EQ(reply_text(f.call(c.command, c.args)), expected.at(c.command)) << c.command;

    // A running turn stops the commands that change the open project.
    f.state->vault.set(f.vault);
    // The vault is open again but the platform is still null from the round above. Getting the
    // idle text here therefore also shows that a running turn is refused before the enrolment is
    // checked.
    f.start_turn();
    for (const std::string command : {"switch_work_session", "create_work_session", "delete_work_session",
                                      "pick_project_folder"}) {
        Json args = command == "pick_project_folder" ? Json::object()
                    : command == "create_work_session"
                        ? Json{{"kind", "discussion"}, {"name", "x"}, {"model", "m"}}
                        : Json{{"sessionId", ALPHA}};
        EXPECT_EQ(reply_text(f.call(command, args)), "ERR " + std::string(REQUIRE_IDLE_TEXT)) << command;
    }
    // The count covers all three rounds, so a guard that answers correctly but only after a
    // request has gone out still fails the test.
    EXPECT_EQ(f.platform->count(), 0u);
}

// ---- switch ---------------------------------------------------------------------------------

TEST(WorkSessions, SwitchOpensTheProjectItsChosenConversationAndDropsTheAgentContext) {
    ProjectFixture f;
    ASSERT_TRUE(f.platform);
    f.add_sealed_project(ALPHA, "Rapport", "/srv/rapport", "local");
    // The two conversations differ in length, one message against two, so the size of the returned
    // messages is enough to tell which one was read.
    const std::string older = f.add_conversation(ALPHA, {"première question"});
    const std::string newer = f.add_conversation(ALPHA, {"deuxième question", "suite"});
    // The context belongs to another project. It has to be there before the switch, or the check
    // at the end would hold without anything being dropped.
    f.state->agent_context.set(orvel::testing_support::agent_context_for("ancien"));

    struct Case {
        // A Json and not a string, so that a case can send null for "none asked".
        Json conversation_id;
        std::string chosen;
    };
    const std::vector<Case> cases = {
        {nullptr, newer},                 // none asked: the first listed (most recent)
        {older, older},                   // a listed one
        {"inconnue", newer},              // not listed: the first
    };
    // The cases share one state, so from the second one on the switch goes to a project that is
    // already open. It must still choose the conversation afresh and not keep the current one: the
    // third case returns from the older to the newer.
    for (const auto& c : cases) {
        auto reply = f.call("switch_work_session", {{"sessionId", ALPHA}, {"conversationId", c.conversation_id}});
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ((*reply)["conversation_id"], c.chosen);
        ASSERT_EQ((*reply)["conversations"].size(), 2u);
        EXPECT_EQ((*reply)["conversations"][0]["id"], newer);
        EXPECT_EQ((*reply)["conversations"][1]["id"], older);
        const Json& messages = (*reply)["messages"];
        ASSERT_EQ(messages.size(), c.chosen == newer ? 2u : 1u);
        EXPECT_EQ(messages[0]["content"], c.chosen == newer ? "deuxième question" : "première question");
        // The chosen id is both returned and stored. If the two differed, the window would show
        // one conversation while later commands acted on another.
        EXPECT_EQ(f.state->current_conversation.get(), c.chosen);
    }
    auto current = f.state->current_session.get();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->name, "Rapport");
    EXPECT_EQ(current->working_dir, "/srv/rapport");
    EXPECT_EQ(f.state->working_dir->get(), std::filesystem::path("/srv/rapport"));
    EXPECT_FALSE(f.state->agent_context.get());
}

TEST(WorkSessions, SwitchWithoutConversationsAndToAnUnknownProject) {
    ProjectFixture f;
    ASSERT_TRUE(f.platform);
    f.add_sealed_project(ALPHA, "Vide", "", "none", "discussion");
    f.add_sealed_project(BETA, "Autre", "/srv/autre", "local");
    // An open project with a conversation gives the refused switch below something it could
    // wrongly overwrite.
    f.open_project(BETA, "conv-b");

    EXPECT_EQ(reply_text(f.call("switch_work_session", {{"sessionId", "absent"}})), "ERR Projet introuvable.");
    EXPECT_EQ(f.state->current_session.get()->id, BETA);
    EXPECT_EQ(f.state->current_conversation.get(), "conv-b");

    // The project has no conversations, so the id asked for is neither reported as an error nor
    // kept. The reply carries null and the stored conversation, "conv-b" until now, is cleared.
    EXPECT_EQ(reply_text(f.call("switch_work_session", {{"sessionId", ALPHA}, {"conversationId", "x"}})),
              R"({"conversations":[],"conversation_id":null,"messages":[]})");
    EXPECT_EQ(f.state->current_session.get()->id, ALPHA);
    EXPECT_FALSE(f.state->current_conversation.get());
    // The record's empty folder text has to become "no folder" in the state, not an empty path.
    EXPECT_FALSE(f.state->working_dir->get());
}

TEST(WorkSessions, AFolderThatCannotBeTrustedOpensTheProjectWithoutFolder) {
    ProjectFixture f;
    ASSERT_TRUE(f.platform);
    // A folder sent in clear for a project that has a key: the platform chose it, not this computer.
    Json record = f.add_sealed_project(ALPHA, "Rapport", "/srv/rapport", "none");
    // back() is the record that was just added, so this change has to come before the next project
    // is added.
    f.sessions.sessions.back()["working_dir"] = "/home/alice";
    // A sealed folder that does not open (sealed under another project's label).
    Json other = f.add_sealed_project(BETA, "Autre", "/srv/autre", "none");
    Vault fresh(key_id(f.master), f.master);
    // Unwraps ALPHA's own project key, which is then used to seal a folder into BETA's record. The
    // result looks like any sealed value, but neither its key nor its label matches the project
    // that carries it.
    auto key = load_project_key(fresh, ALPHA, record["wrapped_key"].get<std::string>());
    ASSERT_TRUE(key);
    f.sessions.sessions.back()["working_dir"] = seal_value(*key, "/srv/ailleurs", label::project_text(ALPHA));

    testing::internal::CaptureStderr();
    auto reply = f.call("switch_work_session", {{"sessionId", ALPHA}});
    // The capture ends before the ASSERT below. That one may return early and would otherwise
    // leave stderr redirected for the tests that follow.
    std::string lines = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_FALSE(f.state->working_dir->get());
    EXPECT_EQ(f.state->current_session.get()->working_dir, "");
    // Only the folder is dropped. The name still opens, so the project stays usable.
    EXPECT_EQ(f.state->current_session.get()->name, "Rapport");
    // Counting line ends pins the log to exactly one line for the ignored folder. The next check
    // uses rfind with position 0, which is true only if the text starts with that prefix, so the
    // line has to name the project.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    EXPECT_EQ(lines.rfind("[orvel-deskapp] projet " + ALPHA, 0), 0u) << lines;
    EXPECT_NE(lines.find("ignoré"), std::string::npos) << lines;

    // The listing shows no such folder either.
    auto listed = f.call("list_work_sessions");
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)[0]["working_dir"], "");

    // Puts a folder in place first, so that the next check proves the switch clears it and does
    // not merely leave an empty field empty.
    f.state->working_dir->set(std::filesystem::path("/avant"));
    ASSERT_TRUE(f.call("switch_work_session", {{"sessionId", BETA}}));
    EXPECT_FALSE(f.state->working_dir->get());
    EXPECT_EQ(f.state->current_session.get()->name, "Autre");

    // Without a project key a plain folder is the project's folder.
    f.sessions.add(peers::session_record("ancien", "Ancien", "/srv/ancien", "code", "none", std::nullopt));
    // The same kind of plain folder was ignored for ALPHA. The difference is the wrapped key: a
    // record without one has no sealed form to expect, so its text is taken as it is.
    ASSERT_TRUE(f.call("switch_work_session", {{"sessionId", "ancien"}}));
    EXPECT_EQ(f.state->working_dir->get(), std::filesystem::path("/srv/ancien"));
}

// A switch must have its conversations in hand before it changes any field. If it stored the
// project first, the failure below would leave BETA open with ALPHA's conversation and folder.
TEST(WorkSessions, AFailedSwitchLeavesTheOpenProject) {
    ProjectFixture f;
    ASSERT_TRUE(f.platform);
    f.add_sealed_project(ALPHA, "Rapport", "/srv/rapport", "local");
    // The storage mode matters here. With "server" the conversations are read from the platform,
    // so the 503 set below reaches the switch; with "local" they would come from history.db and
    // the switch would not meet it.
    f.add_sealed_project(BETA, "Autre", "/srv/autre", "server");
    f.open_project(ALPHA, "conv-a");
    f.state->agent_context.set(orvel::testing_support::agent_context_for(ALPHA));
    f.platform->on("GET", "/sessions/:sid/conversations", peers::error_json(503, "maintenance"));

    // A platform error reaches the caller as status code, reason phrase and the platform's own
    // message, here 503, "Service Unavailable" and "maintenance".
    EXPECT_EQ(reply_text(f.call("switch_work_session", {{"sessionId", BETA}})), "ERR 503 Service Unavailable : maintenance");
    EXPECT_EQ(f.state->current_session.get()->id, ALPHA);
    EXPECT_EQ(f.state->current_conversation.get(), "conv-a");
    EXPECT_EQ(f.state->working_dir->get(), std::filesystem::path("/srv/rapport"));
    EXPECT_TRUE(f.state->agent_context.get());
}

// ---- create ---------------------------------------------------------------------------------

TEST(WorkSessions, CreateSealsNameAndFolderWithANewProjectKeyAndOpensTheProject) {
    ProjectFixture f;
    ASSERT_TRUE(f.platform);
    // Leftovers of an earlier project. A new project has no conversation yet, so creating one must
    // clear both this id and the agent context.
    f.state->current_conversation.set("ancienne");
    f.state->agent_context.set(orvel::testing_support::agent_context_for("ancien"));

    auto reply = f.call("create_work_session", {{"kind", "code"},
                                                {"name", "  Mon projet "},
                                                {"workingDir", "/srv/mon projet"},
                                                {"model", "modele-x"},
                                                {"storage", "local"}});
    ASSERT_TRUE(reply) << reply.error();
    auto requests = f.platform->requests_to("POST", "/sessions");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + peers::DEFAULT_TOKEN);
    Json body = body_of(requests[0]);
    std::vector<std::string> keys;
    // These keys come in alphabetical order, unlike those of the listed record. The exact list
    // also guards against an extra field being sent to the platform unnoticed.
    for (const auto& [key, value] : body.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "key_check", "kind", "model", "name", "storage", "working_dir",
                                              "wrapped_key"}));
    const std::string id = body["id"];
    EXPECT_EQ(id.size(), 32u);
    EXPECT_TRUE(is_lower_hex(id)) << id;
    const std::string wrapped = body["wrapped_key"];
    EXPECT_EQ(body["kind"], "code");
    EXPECT_EQ(body["model"], "modele-x");
    EXPECT_EQ(body["storage"], "local");
    // Another device with the same account key opens what was sent: the name exactly as typed.
    EXPECT_TRUE(is_sealed_value(body["name"].get<std::string>()));
    // The spaces around the name survive creation. Renaming is different and trims them, as the
    // rename test shows.
    EXPECT_EQ(open_as_other_device(f.master, id, wrapped, body["name"]), "  Mon projet ");
    EXPECT_EQ(open_as_other_device(f.master, id, wrapped, body["working_dir"]), "/srv/mon projet");
    Vault fresh(key_id(f.master), f.master);
    auto key = load_project_key(fresh, id, wrapped);
    ASSERT_TRUE(key) << key.error();
    // The check value is computed again from the key that was unwrapped, so it matches only if
    // wrapped_key and key_check were made from the same project key.
    EXPECT_EQ(body["key_check"], key_check(label::PROJECT_KEY_CHECK, *key));

    EXPECT_EQ((*reply)["id"], id);
    // The platform only received sealed texts, yet the caller gets plain ones: the record is
    // opened before it is returned and stored.
    EXPECT_EQ((*reply)["name"], "  Mon projet ");
    EXPECT_EQ((*reply)["working_dir"], "/srv/mon projet");
    EXPECT_EQ((*reply)["storage"], "local");
    auto current = f.state->current_session.get();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->id, id);
    EXPECT_EQ(current->name, "  Mon projet ");
    EXPECT_EQ(f.state->working_dir->get(), std::filesystem::path("/srv/mon projet"));
    EXPECT_FALSE(f.state->current_conversation.get());
    EXPECT_FALSE(f.state->agent_context.get());
}

TEST(WorkSessions, CreateFolderRuleAndStorageKey) {
    ProjectFixture f;
    ASSERT_TRUE(f.platform);
    struct Case {
        std::string kind;
        // Json lets a case send null as well as an empty text. Both mean "no folder" here, and for
        // the storage both mean "leave the key out of the request".
        Json working_dir;
        Json storage;
        std::string expected;  // "ok: <folder or ->, storage key present?>" or the error
    };
    // Only the exact kind "discussion" may go without a folder: "Discussion" with a capital is
    // refused, and an unknown kind such as "n'importe" is accepted once it has one. A folder that
    // is given must be absolute for every kind, so "./notes" fails even for a discussion.
    const std::vector<Case> cases = {
        {"discussion", nullptr, nullptr, "ok - nostorage"},
        {"discussion", "", "", "ok - nostorage"},
        {"discussion", "/srv/notes", "none", "ok /srv/notes none"},
        {"code", "/srv/code", "server", "ok /srv/code server"},
        {"n'importe", "/srv/x", nullptr, "ok /srv/x nostorage"},
        {"code", nullptr, "local", "ERR Ce type de projet nécessite un dossier."},
        {"code", "", nullptr, "ERR Ce type de projet nécessite un dossier."},
        {"Discussion", nullptr, nullptr, "ERR Ce type de projet nécessite un dossier."},
        {"code", "relatif/dossier", nullptr, "ERR Le dossier du projet doit être un chemin absolu."},
        {"discussion", "./notes", nullptr, "ERR Le dossier du projet doit être un chemin absolu."},
    };
    for (const auto& c : cases) {
        // Forgets the requests of the previous case, so that count() and last() below speak of
        // this one alone.
        f.platform->clear();
        // A known earlier folder makes both outcomes visible: a refused creation has to leave
        // "/avant" in place, while a creation without a folder has to remove it.
        f.state->working_dir->set(std::filesystem::path("/avant"));
        auto reply = f.call("create_work_session", {{"kind", c.kind},
                                                    {"name", "P"},
                                                    {"workingDir", c.working_dir},
                                                    {"model", "m"},
                                                    {"storage", c.storage}});
        std::string got;
        if (!reply) {
            got = "ERR " + reply.error();
            EXPECT_EQ(f.platform->count(), 0u) << c.kind;
            EXPECT_EQ(f.state->working_dir->get(), std::filesystem::path("/avant"));
        } else {
            Json body = body_of(*f.platform->last());
            auto folder = f.state->working_dir->get();
            // Folds the outcome into one text to compare with the table. For "discussion" with an
            // empty folder and an empty storage, the state holds no folder, which gives "-", and
            // the body has no storage key, which gives "ok - nostorage".
            got = "ok " + (folder ? folder->string() : std::string("-")) + " " +
                  (body.contains("storage") ? body["storage"].get<std::string>() : std::string("nostorage"));
            if (!folder) {
                // A missing folder is still sent, as an unsealed empty text, and the key is not
                // left out.
                EXPECT_EQ(body["working_dir"], "");
            }
        }
        EXPECT_EQ(got, c.expected) << c.kind << " " << c.working_dir;
    }

    // The folder rule comes before the enrolment check.
    f.state->platform.set(nullptr);
    // Here the folder and storage arguments are absent altogether, and an absent folder gets the
    // same refusal as a null one in the table above.
    EXPECT_EQ(reply_text(f.call("create_work_session", {{"kind", "code"}, {"name", "P"}, {"model", "m"}})),
              "ERR Ce type de projet nécessite un dossier.");
    // This kind passes the folder rule without a folder, so the command gets as far as the missing
    // platform.
    EXPECT_EQ(reply_text(f.call("create_work_session", {{"kind", "discussion"}, {"name", "P"}, {"model", "m"}})),
              "ERR " + std::string(NOT_ENROLLED_TEXT));
}

TEST(WorkSessions, AFailedCreationChangesNoState) {
    ProjectFixture f;
    ASSERT_TRUE(f.platform);
    f.add_sealed_project(ALPHA, "Rapport", "/srv/rapport", "local");
    f.open_project(ALPHA, "conv-a");
    f.platform->on("POST", "/sessions", peers::error_json(409, "quota atteint"));
    EXPECT_EQ(reply_text(f.call("create_work_session",
                                {{"kind", "code"}, {"name", "P"}, {"workingDir", "/srv/p"}, {"model", "m"}})),
              "ERR 409 Conflict : quota atteint");
    // Takes the place of the 409 set above for the same route. The second failure is of another
    // sort: the platform answers, but with a body that cannot be read as JSON.
    f.platform->on("POST", "/sessions", peers::not_json());
    auto unreadable = f.call("create_work_session", {{"kind", "discussion"}, {"name", "P"}, {"model", "m"}});
    ASSERT_FALSE(unreadable);
    // Only the start of the text is compared, since the rest is the detail of the parse failure.
    EXPECT_EQ(unreadable.error().rfind("réponse de la gateway illisible : ", 0), 0u) << unreadable.error();
    // Checked once after both failures, so neither the refusal nor the unreadable answer may have
    // touched the open project.
    EXPECT_EQ(f.state->current_session.get()->id, ALPHA);
    EXPECT_EQ(f.state->current_conversation.get(), "conv-a");
    EXPECT_EQ(f.state->working_dir->get(), std::filesystem::path("/srv/rapport"));
}

// ---- rename ---------------------------------------------------------------------------------

TEST(WorkSessions, RenameTrimsSealsWithTheProjectKeyAndReplacesTheOpenRecord) {
    ProjectFixture f;
    ASSERT_TRUE(f.platform);
    Json alpha = f.add_sealed_project(ALPHA, "Ancien nom", "/srv/rapport", "local");
    f.add_sealed_project(BETA, "Autre", "/srv/autre", "none");
    f.open_project(ALPHA, "conv-a");
    auto context = orvel::testing_support::agent_context_for(ALPHA);
    f.state->agent_context.set(context);

    // The first name ends with U+3000, the ideographic space, so trimming has to know more than
    // ASCII blanks. The second consists of blanks only and becomes an empty name, which is
    // accepted and sealed like any other.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  Nouveau nom \u3000", "Nouveau nom"},
        {"   ", ""},
    };
    for (const auto& [typed, kept] : cases) {
        f.platform->clear();
        auto reply = f.call("rename_work_session", {{"sessionId", ALPHA}, {"name", typed}});
        ASSERT_TRUE(reply) << reply.error();
        auto patch = f.platform->requests_to("PATCH", "/sessions/:id");
        ASSERT_EQ(patch.size(), 1u);
        EXPECT_EQ(patch[0].target, "/sessions/" + ALPHA);
        Json body = body_of(patch[0]);
        // The request must carry the name alone, without a new wrapped key that would leave the
        // stored folder unreadable.
        ASSERT_EQ(body.size(), 1u);
        // Opened with the wrapped key from before the rename, which shows that the project's
        // existing key was used again.
        EXPECT_EQ(open_as_other_device(f.master, ALPHA, alpha["wrapped_key"], body["name"]), kept);
        EXPECT_EQ((*reply)["name"], kept);
        EXPECT_EQ((*reply)["working_dir"], "/srv/rapport");
        EXPECT_EQ(f.state->current_session.get()->name, kept);
    }
    // A new name does not concern the agent, so its context has to be the very same one as before.
    // A change of model does drop it.
    EXPECT_EQ(f.state->agent_context.get(), context);
    EXPECT_EQ(f.state->working_dir->get(), std::filesystem::path("/srv/rapport"));

    // Another project: the open record stays.
    auto other = f.call("rename_work_session", {{"sessionId", BETA}, {"name", "B2"}});
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ((*other)["name"], "B2");
    EXPECT_EQ(f.state->current_session.get()->id, ALPHA);

    // This text is the application's own, so the project is looked up among the platform's records
    // before anything is patched. Setting a model for an unknown id shows the platform's 404
    // instead.
    EXPECT_EQ(reply_text(f.call("rename_work_session", {{"sessionId", "absent"}, {"name", "x"}})),
              "ERR Projet introuvable.");
    f.sessions.add(peers::session_record("ancien", "Ancien", "", "code", "plain", std::nullopt));
    // Without a project key there is nothing to seal the name with, and the command refuses
    // instead of sending it in clear.
    EXPECT_EQ(reply_text(f.call("rename_work_session", {{"sessionId", "ancien"}, {"name", "x"}})),
              "ERR projet non chiffré");
}

// ---- delete ---------------------------------------------------------------------------------

TEST(WorkSessions, DeleteRemovesTheProjectItsLocalAndMemoryConversationsAndClosesIt) {
    ProjectFixture f;
    ASSERT_TRUE(f.platform);
    f.add_sealed_project(ALPHA, "Local", "/srv/local", "local");
    f.add_sealed_project(BETA, "Mémoire", "", "none", "discussion");
    const std::string local_conv = f.add_conversation(ALPHA, {"bonjour"});
    const std::string memory_conv = f.add_conversation(BETA, {"salut"});
    // This id has no record on the platform, and its conversation lives in memory. It is there to
    // show that a delete removes one entry of the map and does not empty it.
    const std::string kept_conv = f.add_conversation("gamma", {"reste"});  // a memory project of nobody
    f.open_project(ALPHA, local_conv);
    f.state->agent_context.set(orvel::testing_support::agent_context_for(ALPHA));

    // Deleting another project changes no current-project field.
    EXPECT_EQ(reply_text(f.call("delete_work_session", {{"sessionId", BETA}})), "null");
    EXPECT_EQ(f.platform->last()->method + " " + f.platform->last()->target, "DELETE /sessions/" + BETA);
    EXPECT_FALSE(f.sessions.find(BETA));
    // BETA's storage is "none", so its conversations exist only in this map and have to go with
    // the project.
    EXPECT_EQ(f.state->memory_conversations.get().count(BETA), 0u);
    EXPECT_EQ(f.state->memory_conversations.get().count("gamma"), 1u);
    EXPECT_EQ(f.state->current_session.get()->id, ALPHA);
    EXPECT_TRUE(f.state->agent_context.get());

    // The open project: platform record, history.db rows, current fields.
    auto rows = list_local_conversations(*f.state->history_db, ALPHA);
    ASSERT_TRUE(rows);
    // The row is counted before the delete, so that the empty result afterwards proves a removal.
    EXPECT_EQ(rows->size(), 1u);
    EXPECT_EQ(reply_text(f.call("delete_work_session", {{"sessionId", ALPHA}})), "null");
    rows = list_local_conversations(*f.state->history_db, ALPHA);
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
    // Messages are read on their own because removing the conversation's row does not by itself
    // show that its messages went too.
    auto messages = read_local_messages(*f.state->history_db, ALPHA, local_conv);
    ASSERT_TRUE(messages);
    EXPECT_TRUE(messages->empty());
    EXPECT_FALSE(f.state->current_session.get());
    EXPECT_FALSE(f.state->current_conversation.get());
    EXPECT_FALSE(f.state->working_dir->get());
    EXPECT_FALSE(f.state->agent_context.get());
    (void)kept_conv;
}

// Two effects of a delete are separated here: the indexing is told to stop whatever happens next,
// while the local copies go only once the platform has confirmed. Removing them earlier would lose
// conversations of a project that still exists.
TEST(WorkSessions, AFailedDeleteKeepsTheLocalCopiesButStillCancelsTheIndexing) {
    ProjectFixture f;
    ASSERT_TRUE(f.platform);
    f.add_sealed_project(ALPHA, "Local", "/srv/local", "local");
    const std::string conv = f.add_conversation(ALPHA, {"bonjour"});
    f.open_project(ALPHA, conv);
    // The flag is shared between this test and the job, so the test sees it raised without going
    // through the state.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    f.state->indexing.set(IndexJob{ALPHA, cancel});
    f.platform->on("DELETE", "/sessions/:id", peers::error_json(500, "base indisponible"));

    EXPECT_EQ(reply_text(f.call("delete_work_session", {{"sessionId", ALPHA}})),
              "ERR 500 Internal Server Error : base indisponible");
    EXPECT_TRUE(cancel->load());
    EXPECT_TRUE(f.state->indexing.get());  // the job ends by itself
    auto rows = list_local_conversations(*f.state->history_db, ALPHA);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 1u);
    EXPECT_EQ(f.state->current_session.get()->id, ALPHA);
    EXPECT_EQ(f.state->current_conversation.get(), conv);

    // Signed out: the indexing of that project is still stopped first; another project's is not.
    auto other_cancel = std::make_shared<std::atomic<bool>>(false);
    // The running job now belongs to BETA while ALPHA is deleted, so its flag must stay down. The
    // second call deletes BETA and must raise it, although both end with the same sign-in error.
    f.state->indexing.set(IndexJob{BETA, other_cancel});
    f.state->login.set(std::nullopt);
    EXPECT_EQ(reply_text(f.call("delete_work_session", {{"sessionId", ALPHA}})), "ERR non authentifié");
    EXPECT_FALSE(other_cancel->load());
    f.state->indexing.set(IndexJob{BETA, other_cancel});
    EXPECT_EQ(reply_text(f.call("delete_work_session", {{"sessionId", BETA}})), "ERR non authentifié");
    EXPECT_TRUE(other_cancel->load());
}

TEST(WorkSessions, EmptySuccessAnswersAndIdsInPaths) {
    ProjectFixture f;
    ASSERT_TRUE(f.platform);
    // From here on the fake confirms its successes with an empty body, so the commands have to
    // find the record to return by some other way than the answer.
    f.sessions.empty_success_answers = true;
    // "?", "#", the space and "%" would each change the meaning of a path if they were sent as
    // they are. The dots at the end need no change, because they are not a segment of their own.
    const std::string odd = "x?y#z %..";
    f.add_sealed_project(odd, "Bizarre", "/srv/bizarre", "none");
    f.add_sealed_project(ALPHA, "Alpha", "", "none", "discussion");
    f.open_project(ALPHA);

    // PATCH answered 204: the record as listed, with the new name.
    auto renamed = f.call("rename_work_session", {{"sessionId", odd}, {"name", "Renommé"}});
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ((*renamed)["name"], "Renommé");
    EXPECT_EQ((*renamed)["working_dir"], "/srv/bizarre");
    // In order, "?" becomes %3F, "#" becomes %23, the space %20 and "%" %25, while the letters and
    // dots stay, so "x?y#z %.." arrives as one segment.
    EXPECT_EQ(f.platform->last()->target, "/sessions/x%3Fy%23z%20%25..");

    // PATCH of the model answered 204: the platform's record as it now lists it.
    auto model = f.call("set_session_model", {{"sessionId", ALPHA}, {"model", "modele-y"}});
    ASSERT_TRUE(model) << model.error();
    EXPECT_EQ((*model)["model"], "modele-y");
    EXPECT_EQ((*model)["name"], "Alpha");
    EXPECT_EQ(f.state->current_session.get()->model, "modele-y");
    auto all = f.platform->requests_to("GET", "/sessions");
    // ASSERT and not EXPECT, because back() on an empty list would be undefined behaviour.
    ASSERT_FALSE(all.empty());
    // The plain listing leaves some kinds out, so a project of such a kind could not be found
    // again without "kinds=all".
    EXPECT_EQ(all.back().target, "/sessions?kinds=all");

    // DELETE answered 204.
    EXPECT_EQ(reply_text(f.call("delete_work_session", {{"sessionId", odd}})), "null");
    EXPECT_EQ(f.platform->last()->target, "/sessions/x%3Fy%23z%20%25..");
    EXPECT_FALSE(f.sessions.find(odd));

    // A "/" in an id stays inside its segment (no route of the platform takes it).
    EXPECT_EQ(reply_text(f.call("delete_work_session", {{"sessionId", "../a/b"}})),
              "ERR 404 Not Found : route inconnue");
    // Each "/" of the id is sent as %2F. Sent unchanged, "../a/b" would be spread over several
    // segments and could point at another resource.
    EXPECT_EQ(f.platform->last()->target, "/sessions/..%2Fa%2Fb");
    EXPECT_TRUE(f.sessions.find(ALPHA));

    // An empty answer with an error status stays an error.
    f.platform->on("DELETE", "/sessions/:id", peers::empty(404));
    // An empty body is a success only with a success status. With a 404 and no message to show,
    // the text falls back to "erreur inconnue".
    EXPECT_EQ(reply_text(f.call("delete_work_session", {{"sessionId", ALPHA}})), "ERR 404 Not Found : erreur inconnue");
    // The opposite case: the status is fine and the body is present, but it is not JSON. That must
    // not be taken for an empty confirmation.
    f.platform->on("PATCH", "/sessions/:id/model", peers::text(200, "ok"));
    auto unreadable = f.call("set_session_model", {{"sessionId", ALPHA}, {"model", "m"}});
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().rfind("réponse de la gateway illisible : ", 0), 0u) << unreadable.error();
}

// ---- model ----------------------------------------------------------------------------------

TEST(WorkSessions, SetModelReplacesTheOpenRecordAndDropsItsAgentContextOnly) {
    ProjectFixture f;
    ASSERT_TRUE(f.platform);
    f.add_sealed_project(ALPHA, "Alpha", "/srv/alpha", "local");
    f.add_sealed_project(BETA, "Beta", "/srv/beta", "server");
    f.open_project(ALPHA, "conv-a");
    auto context = orvel::testing_support::agent_context_for(ALPHA);
    f.state->agent_context.set(context);

    // The model's name is free text to this command, so an apostrophe, spaces and an accent have
    // to arrive unchanged.
    auto other = f.call("set_session_model", {{"sessionId", BETA}, {"model", "n'importe quel modèle"}});
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ((*other)["model"], "n'importe quel modèle");
    EXPECT_EQ((*other)["name"], "Beta");
    // The model is sent in clear and is the only key. last() is still the PATCH, which shows that
    // a record in the answer is used directly, without the further listing an empty answer needs.
    EXPECT_EQ(body_of(*f.platform->last()), Json({{"model", "n'importe quel modèle"}}));
    EXPECT_EQ(f.platform->last()->target, "/sessions/" + BETA + "/model");
    // The change concerned BETA, so the context and the record of the open project must both be as
    // they were.
    EXPECT_EQ(f.state->agent_context.get(), context);
    EXPECT_EQ(f.state->current_session.get()->model, DEFAULT_MODEL);

    auto mine = f.call("set_session_model", {{"sessionId", ALPHA}, {"model", "modele-raisonnement"}});
    ASSERT_TRUE(mine) << mine.error();
    EXPECT_EQ(f.state->current_session.get()->model, "modele-raisonnement");
    EXPECT_EQ(f.state->current_session.get()->name, "Alpha");
    // The context was made while the old model was set, so it goes when the open project's own
    // model changes. The conversation and the folder stay.
    EXPECT_FALSE(f.state->agent_context.get());
    EXPECT_EQ(f.state->current_conversation.get(), "conv-a");
    EXPECT_EQ(f.state->working_dir->get(), std::filesystem::path("/srv/alpha"));

    // The message is the platform's own, so this command sends its request without looking the
    // project up first, unlike a rename.
    EXPECT_EQ(reply_text(f.call("set_session_model", {{"sessionId", "absent"}, {"model", "m"}})),
              "ERR 404 Not Found : session introuvable");
}

// ---- folder picker ----------------------------------------------------------------------------

TEST(WorkSessions, PickProjectFolder) {
    ProjectFixture f;
    auto scripted = std::make_unique<os::ScriptedDialogs>();
    // The raw pointer has to be taken before the move hands the object over. It is only good until
    // the dialogs are replaced at the end of the test.
    os::ScriptedDialogs* dialogs = scripted.get();
    os::set_dialogs(std::move(scripted));
    // One answer is used per call, in this order: a normal folder, a dialog that was closed, a
    // root that has no last name, and a path with a byte that is not valid UTF-8.
    dialogs->push_answers({"/home/alice/Mes projets", "closed", "/", std::string("/tmp/caf\xe9")});

    EXPECT_EQ(reply_text(f.call("pick_project_folder")),
              R"({"path":"/home/alice/Mes projets","suggested_name":"Mes projets"})");
    EXPECT_EQ(reply_text(f.call("pick_project_folder")), "null");
    EXPECT_EQ(reply_text(f.call("pick_project_folder")), R"({"path":"/","suggested_name":"Nouveau projet"})");
    // The byte E9 stands alone and is no valid UTF-8, so the path shows U+FFFD in its place,
    // written here as EF BF BD. No name is suggested from such a path; the default one is used.
    EXPECT_EQ(reply_text(f.call("pick_project_folder")),
              "{\"path\":\"/tmp/caf\xef\xbf\xbd\",\"suggested_name\":\"Nouveau projet\"}");
    auto shown = dialogs->shown();
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0], (os::ShownDialog{"folder", "", "", {}}));
    // Picking only answers with a path and a name. A project is opened by the commands that create
    // or switch.
    EXPECT_FALSE(f.state->current_session.get());

    // A trailing "/" or "/." is passed over, so "projet" is still found. A path that ends in "..",
    // is empty or has only slashes yields no usable name and gets the default.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"/srv/projet/", "projet"}, {"/srv/projet/.", "projet"}, {"/srv/..", "Nouveau projet"},
        {"relatif", "relatif"},     {"", "Nouveau projet"},      {"//", "Nouveau projet"},
    };
    for (const auto& [path, name] : names) EXPECT_EQ(suggested_project_name(path), name) << path;
    // The dialogs are shared by the whole process, so a fresh set without these answers is left
    // for later tests. The pointer above must not be used after this.
    os::set_dialogs(std::make_unique<os::ScriptedDialogs>());
}

// ---- a whole journey ----------------------------------------------------------------------------

TEST(WorkSessions, JourneyThroughEachStorageMode) {
    ProjectFixture f;
    ASSERT_TRUE(f.platform);
    struct Mode {
        // What is asked for and what is expected are separate fields because the last mode asks
        // for null and the platform fills in "server".
        Json storage;
        std::string expected_storage;
        std::string kind;
        Json folder;
    };
    const std::vector<Mode> modes = {
        {"local", "local", "code", "/srv/local"},
        {"none", "none", "discussion", nullptr},
        {"server", "server", "redaction", "/srv/serveur"},
        {nullptr, "server", "discussion", "/srv/defaut"},  // the account's default storage
    };
    std::vector<std::string> ids;
    for (const auto& mode : modes) {
        auto created = f.call("create_work_session", {{"kind", mode.kind},
                                                      {"name", "Projet " + mode.expected_storage},
                                                      {"workingDir", mode.folder},
                                                      {"model", "m1"},
                                                      {"storage", mode.storage}});
        ASSERT_TRUE(created) << created.error();
        EXPECT_EQ((*created)["storage"], mode.expected_storage);
        // The ids are generated by the command, so the second loop can only find the projects
        // through the replies collected here.
        ids.push_back((*created)["id"]);
    }
    auto listed = f.call("list_work_sessions");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), modes.size());

    for (size_t i = 0; i < modes.size(); ++i) {
        const std::string& id = ids[i];
        SCOPED_TRACE(modes[i].expected_storage);
        // A conversation kept where the mode says, seen by the switch.
        const std::string conv = f.add_conversation(id, {"question"});
        auto switched = f.call("switch_work_session", {{"sessionId", id}});
        ASSERT_TRUE(switched) << switched.error();
        EXPECT_EQ((*switched)["conversation_id"], conv);
        ASSERT_EQ((*switched)["messages"].size(), 1u);
        EXPECT_EQ((*switched)["messages"][0]["content"], "question");
        EXPECT_EQ(f.state->current_session.get()->id, id);
        auto folder = f.state->working_dir->get();
        // An absent folder is turned into a Json null, so that the discussion without a folder
        // compares equal to the null in its table row.
        EXPECT_EQ(folder ? Json(folder->string()) : Json(nullptr), modes[i].folder);

        auto renamed = f.call("rename_work_session", {{"sessionId", id}, {"name", " Renommé "}});
        ASSERT_TRUE(renamed) << renamed.error();
        EXPECT_EQ(f.state->current_session.get()->name, "Renommé");
        auto model = f.call("set_session_model", {{"sessionId", id}, {"model", "m2"}});
        ASSERT_TRUE(model) << model.error();
        EXPECT_EQ(f.state->current_session.get()->model, "m2");

        // What the next list shows: the new name opened, the new model.
        auto again = f.call("list_work_sessions");
        ASSERT_TRUE(again);
        // Index 0 is right in each round because the projects of the earlier rounds were deleted
        // and the rest keep their order of creation.
        EXPECT_EQ((*again)[0]["id"], id);
        EXPECT_EQ((*again)[0]["name"], "Renommé");
        EXPECT_EQ((*again)[0]["model"], "m2");

        EXPECT_EQ(reply_text(f.call("delete_work_session", {{"sessionId", id}})), "null");
        EXPECT_FALSE(f.state->current_session.get());
        EXPECT_FALSE(f.state->working_dir->get());
        EXPECT_FALSE(f.sessions.find(id));
    }
    // All four projects went through their own delete, so nothing may remain on the platform, nor
    // any entry in memory from the "none" round.
    EXPECT_EQ(reply_text(f.call("list_work_sessions")), "[]");
    EXPECT_TRUE(f.state->memory_conversations.get().empty());
}
