// Conversation commands, message rating and the workflow stop, against the fake platform over
// real TLS, with an unlocked vault and a history.db in a temporary folder.
#include <gtest/gtest.h>

#include "shell/conversation_commands.hpp"
#include "history/local_history.hpp"
#include "project_fixture.hpp"

using namespace orvel;
namespace peers = orvel::test_peers;
using testing_support::ProjectFixture;
using testing_support::reply_text;

namespace {

// The ids of three projects, one per storage mode. Most tests loop over them to demand the same
// replies from each storage, so a rule that holds for one only shows up under its SCOPED_TRACE.
const std::string LOCAL = "10c410c410c410c410c410c410c410c4";
const std::string MEMORY = "3e3e3e3e3e3e3e3e3e3e3e3e3e3e3e3e";
const std::string SERVER = "5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e";
// reply_text puts "ERR " before the error of a failed call and gives the JSON text of a successful
// one, so a single string comparison covers both outcomes.
const std::string ERR_NOT_IN_PROJECT = "ERR " + std::string(CONVERSATION_NOT_IN_PROJECT);

// A project of each storage mode on the platform.
void add_projects(ProjectFixture& f) {
    // The fourth argument is the storage mode. The two projects with a folder leave out the last
    // argument, while the one with an empty path passes "discussion".
    f.add_sealed_project(LOCAL, "Local", "/srv/local", "local");
    f.add_sealed_project(MEMORY, "Mémoire", "", "none", "discussion");
    f.add_sealed_project(SERVER, "Serveur", "/srv/serveur", "server");
}

// A row as it stands in history.db. The -1 differs from the 0 that the rename test expects, so an
// unfilled row cannot pass for a renamed one.
struct TitleRow {
    std::string title;
    int64_t auto_title = -1;
};

// Reads the row straight from history.db, past the commands, so the title comes back as stored and
// still sealed. The database mutex is held until return because the state shares this connection.
// A failed prepare, a failed step and an id without a row all give nullopt.
std::optional<TitleRow> local_title(ProjectFixture& f, const std::string& conversation_id) {
    std::lock_guard lock(f.state->history_db->mutex);
    auto statement = f.state->history_db->db.prepare("SELECT title, auto_title FROM conversations WHERE id = ?1");
    if (!statement) return std::nullopt;
    statement->bind(1, conversation_id);
    auto step = statement->step();
    if (!step || *step != sql::Step::Row) return std::nullopt;
    // Columns count from 0 in the order of the SELECT, unlike the bound parameter above, which
    // counts from 1.
    return TitleRow{statement->text(0), statement->integer(1)};
}

// Unseals a title with the project's wrapped key and the fixture's own vault pointer. The last
// argument is a placeholder that equals no title expected here, so a title that cannot be opened
// fails the comparison.
std::string open_title(ProjectFixture& f, const std::string& project_id, const std::string& sealed) {
    return open_project_text(*f.vault, project_id, f.project_ref(project_id).wrapped_key, sealed, "<illisible>");
}

// Looks in the memory store without going through a command. `store` is a copy, so the [] on a
// project without conversations adds an empty list to the copy and leaves the state as it was.
// nullopt means no such id, which differs from a conversation with an empty title.
std::optional<std::string> memory_title(ProjectFixture& f, const std::string& project_id, const std::string& id) {
    auto store = f.state->memory_conversations.get();
    for (const auto& conversation : store[project_id])
        if (conversation.record.value("id", "") == id) return conversation.record.value("title", "");
    return std::nullopt;
}

}  // namespace

// ---- list -----------------------------------------------------------------------------------

TEST(ConversationCommands, ListGivesTheOpenProjectsConversationsWithOpenedTitles) {
    ProjectFixture f;
    // Without a running fake platform no later step means anything, so the test ends here.
    ASSERT_TRUE(f.platform);
    add_projects(f);
    // Other projects' conversations in each place.
    const std::string other_local = "0123456789abcdef0123456789abcdef";
    f.add_sealed_project(other_local, "Autre", "/srv/autre", "local");
    f.add_sealed_project("autre-serveur", "Autre", "", "server", "discussion");
    // One foreign conversation per storage. If a list were not limited to the open project,
    // "ailleurs" would show up in the empty list checked below.
    for (const std::string& project : {other_local, std::string("autre-memoire"), std::string("autre-serveur")})
        f.add_conversation(project, {"ailleurs"});
    for (const std::string& project : {LOCAL, MEMORY, SERVER}) {
        SCOPED_TRACE(project);
        f.open_project(project);
        // Checked before the project has conversations of its own: the foreign ones are already
        // stored, and the reply must still be an empty array, not null or an error.
        EXPECT_EQ(reply_text(f.call("list_conversations")), "[]");
        const std::string older = f.add_conversation(project, {"Première question"});
        const std::string newer = f.add_conversation(project, {"Deuxième question", "suite"});

        auto reply = f.call("list_conversations");
        ASSERT_TRUE(reply) << reply.error();
        ASSERT_EQ(reply->size(), 2u);
        // The most recently added conversation comes first. Its title comes from its first
        // message, so the second message "suite" leaves it at "Deuxième question".
        EXPECT_EQ((*reply)[0]["id"], newer);
        EXPECT_EQ((*reply)[0]["title"], "Deuxième question");
        EXPECT_EQ((*reply)[1]["id"], older);
        EXPECT_EQ((*reply)[1]["title"], "Première question");
        std::vector<std::string> keys;
        // Collects the keys in the order of the reply. That order is not alphabetical, so the
        // comparison fixes both the set of fields and the order in which they are written.
        for (const auto& [key, value] : (*reply)[0].items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "created_at", "updated_at", "message_count",
                                                  "estimated_cost_eur"}));
    }
}

// Starts with project, sign-in, platform and vault all absent, then restores one at a time. As
// several conditions fail at once, each reply shows which check runs first: project, then
// arguments, sign-in, enrolment, vault.
TEST(ConversationCommands, ChecksComeInTheirOrder) {
    ProjectFixture f;
    ASSERT_TRUE(f.platform);
    add_projects(f);
    f.state->login.set(std::nullopt);
    f.state->vault.set(nullptr);
    f.state->platform.set(nullptr);
    // Arguments that would pass later checks, except the blank rename title: its reply must still
    // be the one about the project, which puts that check before the title rule.
    const std::vector<std::pair<std::string, Json>> project_commands = {
        {"list_conversations", Json::object()},
        {"switch_conversation", {{"conversationId", "c"}}},
        {"new_conversation", Json::object()},
        {"rename_conversation", {{"conversationId", "c"}, {"title", "  "}}},
        {"delete_conversation", {{"conversationId", "c"}}},
        {"stop_workflow", {{"title", "t"}}},
    };
    for (const auto& [command, args] : project_commands)
        EXPECT_EQ(reply_text(f.call(command, args)), "ERR Aucun projet ouvert.") << command;

    f.open_project(LOCAL);
    // The title rule comes before the sign-in; a missing conversation before the sign-in too.
    EXPECT_EQ(reply_text(f.call("rename_conversation", {{"conversationId", "c"}, {"title", " \t\u00a0"}})),
              "ERR Le titre ne peut pas être vide.");
    // The project was opened without a conversation id, so there is nothing to stop. The sign-in
    // is still absent here and is not what gets reported.
    EXPECT_EQ(reply_text(f.call("stop_workflow", {{"title", "t"}})), "ERR Aucune conversation ouverte.");
    EXPECT_EQ(reply_text(f.call("new_conversation")), "null");  // needs no sign-in
    for (const std::string command : {"list_conversations", "switch_conversation", "rename_conversation",
                                      "delete_conversation", "rate_message"}) {
        // One object carries the fields of all these commands. Fields a command does not use do
        // not change its reply, so only the list call gets an empty object.
        Json args = {{"conversationId", "c"}, {"title", "t"}, {"sessionId", LOCAL}, {"messageId", 1}};
        if (command == "list_conversations") args = Json::object();
        EXPECT_EQ(reply_text(f.call(command, args)), "ERR non authentifié") << command;
    }
    // Only the sign-in comes back. The platform client is still null, and that is now the first
    // condition to fail, ahead of the absent vault.
    f.state->login.set(LoginResult{peers::DEFAULT_TOKEN, peers::DEFAULT_USER, 4e9});
    for (const std::string command : {"list_conversations", "switch_conversation", "rename_conversation",
                                      "delete_conversation", "rate_message"}) {
        Json args = {{"conversationId", "c"}, {"title", "t"}, {"sessionId", LOCAL}, {"messageId", 1}};
        if (command == "list_conversations") args = Json::object();
        EXPECT_EQ(reply_text(f.call(command, args)), "ERR " + std::string(NOT_ENROLLED_TEXT)) << command;
    }
    // With the client restored, the vault is the last obstacle. rate_message leaves the list here
    // because it works without a vault and would send a real request, which would break the zero
    // count below.
    f.state->platform.set(std::make_shared<const PlatformClient>(testing_support::platform_client_for(*f.platform)));
    for (const std::string command : {"list_conversations", "switch_conversation", "rename_conversation",
                                      "delete_conversation"}) {
        Json args = {{"conversationId", "c"}, {"title", "t"}};
        if (command == "list_conversations") args = Json::object();
        EXPECT_EQ(reply_text(f.call(command, args)), "ERR conversations verrouillées") << command;
    }
    // None of the refusals above reached the network, including those made after the client was
    // restored.
    EXPECT_EQ(f.platform->count(), 0u);

    // A running turn stops the commands that change the conversation.
    f.state->vault.set(f.vault);
    // The vault is back, so the turn is the only obstacle left. The id "c" belongs to no
    // conversation, yet the switch answers with the idle text, so the turn is checked before the
    // conversation is looked up.
    f.start_turn();
    for (const std::string command : {"switch_conversation", "new_conversation", "delete_conversation",
                                      "stop_workflow"})
        EXPECT_EQ(reply_text(f.call(command, {{"conversationId", "c"}, {"title", "t"}})),
                  "ERR " + std::string(REQUIRE_IDLE_TEXT))
            << command;
    // The turn object stays in the state; setting its cancelled flag is enough for the commands to
    // count it as over.
    f.state->running_turn.get()->cancelled = true;
    EXPECT_EQ(reply_text(f.call("new_conversation")), "null");
}

// ---- switch and new -----------------------------------------------------------------------------

TEST(ConversationCommands, SwitchOpensAConversationOfTheOpenProjectOnly) {
    ProjectFixture f;
    ASSERT_TRUE(f.platform);
    add_projects(f);
    for (const std::string& project : {LOCAL, MEMORY, SERVER}) {
        SCOPED_TRACE(project);
        const std::string mine = f.add_conversation(project, {"bonjour", "encore"});
        // The foreign conversation lies in another storage than the open project's: LOCAL and
        // MEMORY are paired with SERVER, and SERVER with LOCAL. Finding an id somewhere is
        // therefore not enough to open it.
        const std::string other_project = project == SERVER ? LOCAL : SERVER;
        const std::string theirs = f.add_conversation(other_project, {"secret d'un autre projet"});
        // "avant" is a placeholder for the conversation left behind; a switch that did nothing
        // would leave it current.
        f.open_project(project, "avant");
        // Kept in a local variable so that the check after the switch can show the state still
        // holds this very context.
        auto context = orvel::testing_support::agent_context_for(project);
        f.state->agent_context.set(context);

        auto reply = f.call("switch_conversation", {{"conversationId", mine}});
        ASSERT_TRUE(reply) << reply.error();
        ASSERT_EQ(reply->size(), 2u);
        // The reply is the conversation's messages, oldest first, and opened: the texts are
        // readable for the sealed storages too.
        EXPECT_EQ((*reply)[0]["role"], "user");
        EXPECT_EQ((*reply)[0]["content"], "bonjour");
        EXPECT_EQ((*reply)[1]["content"], "encore");
        EXPECT_EQ(f.state->current_conversation.get(), mine);
        EXPECT_EQ(f.state->agent_context.get(), context);

        // Another project's conversation, or none at all, never becomes current.
        for (const std::string& refused : {theirs, std::string("inconnue")}) {
            // Empties the request log so that the count below covers this refusal only, not the
            // successful switch before it.
            f.platform->clear();
            EXPECT_EQ(reply_text(f.call("switch_conversation", {{"conversationId", refused}})), ERR_NOT_IN_PROJECT);
            EXPECT_EQ(f.state->current_conversation.get(), mine);
            // The refusal comes before any messages are fetched, so the content of a foreign
            // conversation is never requested.
            EXPECT_EQ(f.platform->count("GET", "/sessions/:sid/conversations/:cid/messages"), 0u);
        }
    }
}

// Covers the two requests a switch can make, the list that proves ownership and then the messages.
// The current id may change only once both have succeeded.
TEST(ConversationCommands, AConversationThatFailsToLoadDoesNotBecomeCurrent) {
    ProjectFixture f;
    ASSERT_TRUE(f.platform);
    add_projects(f);
    const std::string conv = f.add_conversation(SERVER, {"bonjour"});
    f.open_project(SERVER, "avant");
    // This queued answer is used up by the first call's list request. The next call gets a normal
    // list again and so reaches the messages, which fail in their turn.
    f.platform->enqueue("GET", "/sessions/:sid/conversations", peers::unauthorized());
    EXPECT_EQ(reply_text(f.call("switch_conversation", {{"conversationId", conv}})), "ERR non authentifié");
    EXPECT_EQ(f.state->current_conversation.get(), "avant");
    // Unlike the 401, which turns into the sign-in text, another status is reported with its
    // number, its reason and the platform's own detail.
    f.platform->on("GET", "/sessions/:sid/conversations/:cid/messages", peers::error_json(502, "stockage indisponible"));
    EXPECT_EQ(reply_text(f.call("switch_conversation", {{"conversationId", conv}})),
              "ERR 502 Bad Gateway : stockage indisponible");
    EXPECT_EQ(f.state->current_conversation.get(), "avant");
}

// The project's list, once shown, answers which ids are its own: opening one of them asks the
// platform for its messages only. An id the list did not hold (made elsewhere since, or removed)
// is looked up in a fresh list.
TEST(ConversationCommands, OpeningAConversationOfAListedProjectSendsNoListRequest) {
    ProjectFixture f;
    ASSERT_TRUE(f.platform);
    add_projects(f);
    const std::string wanted = f.add_conversation(SERVER, {"bonjour"});
    // Added directly to the platform's history, without titles or messages, so the setup stays
    // light. With `wanted` that makes 1 + 4999 = 5000 conversations, and the list must return them
    // all in one reply.
    for (int n = 0; n < 4999; ++n) f.history.add(SERVER, peers::PlatformConversation{"", std::nullopt, 1.0, 1.0, {}});
    f.open_project(SERVER);
    auto listed = f.call("list_conversations", Json::object());
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 5000u);

    // Drops the list request just made, so the counts from here on start at zero.
    f.platform->clear();
    auto opened = f.call("switch_conversation", {{"conversationId", wanted}});
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ((*opened)[0]["content"], "bonjour");
    EXPECT_EQ(f.platform->count("GET", "/sessions/:sid/conversations"), 0u);
    EXPECT_EQ(f.platform->count("GET", "/sessions/:sid/conversations/:cid/messages"), 1u);

    // Created after the list was fetched, so its id is not among the known ones. The switch has to
    // ask for a fresh list, which brings the count to 1.
    const std::string made_elsewhere = f.add_conversation(SERVER, {"ailleurs"});
    ASSERT_TRUE(f.call("switch_conversation", {{"conversationId", made_elsewhere}}));
    EXPECT_EQ(f.platform->count("GET", "/sessions/:sid/conversations"), 1u);

    // Deleting also takes the id out of the known ones. The switch after it finds nothing, asks
    // for the list again and is refused: 1 from before plus 1 now gives 2, so the deletion itself
    // sent no list request.
    ASSERT_TRUE(f.call("delete_conversation", {{"conversationId", wanted}}));
    EXPECT_EQ(reply_text(f.call("switch_conversation", {{"conversationId", wanted}})), ERR_NOT_IN_PROJECT);
    EXPECT_EQ(f.platform->count("GET", "/sessions/:sid/conversations"), 2u);
}

// Checks what stays as much as what goes: only the current conversation id is cleared, while the
// project and its agent context remain and no request is sent. "c1" is stored nowhere, so the
// command does not look it up either.
TEST(ConversationCommands, NewConversationOnlyForgetsTheCurrentOne) {
    ProjectFixture f;
    ASSERT_TRUE(f.platform);
    add_projects(f);
    f.open_project(LOCAL, "c1");
    auto context = orvel::testing_support::agent_context_for(LOCAL);
    f.state->agent_context.set(context);
    EXPECT_EQ(reply_text(f.call("new_conversation")), "null");
    EXPECT_FALSE(f.state->current_conversation.get());
    EXPECT_EQ(f.state->agent_context.get(), context);
    EXPECT_EQ(f.state->current_session.get()->id, LOCAL);
    EXPECT_EQ(f.platform->count(), 0u);
}

// ---- rename ---------------------------------------------------------------------------------

TEST(ConversationCommands, RenameKeepsTheTrimmedTitleWhereTheProjectKeepsItsConversations) {
    ProjectFixture f;
    ASSERT_TRUE(f.platform);
    add_projects(f);

    // history.db: sealed, and the automatic title no longer applies.
    const std::string local_conv = f.add_conversation(LOCAL, {});
    // This conversation has no messages yet, which matters below: the next stored message is its
    // first, the moment at which an automatic title would be offered.
    f.open_project(LOCAL, local_conv);
    EXPECT_EQ(reply_text(f.call("rename_conversation", {{"conversationId", local_conv}, {"title", "  Mon titre \n"}})),
              "null");
    // Read from the table because the command replies null, and because a listed title would
    // already be opened and could not show that it is stored sealed.
    auto row = local_title(f, local_conv);
    ASSERT_TRUE(row);
    EXPECT_TRUE(is_sealed_value(row->title)) << row->title;
    EXPECT_EQ(open_title(f, LOCAL, row->title), "Mon titre");
    EXPECT_EQ(row->auto_title, 0);
    // Stores a first message together with an automatic title. As the rename left auto_title at 0,
    // that title must be ignored and "Mon titre" kept.
    ASSERT_TRUE(store_message(f.access(), f.project_ref(LOCAL), local_conv,
                              SortedJson{{"role", "user"}, {"content", "premier message"}}, "Titre automatique"));
    EXPECT_EQ(open_title(f, LOCAL, local_title(f, local_conv)->title), "Mon titre");
    // An id of no conversation (or of another project's) changes nothing and is no failure.
    const std::string memory_conv = f.add_conversation(MEMORY, {});
    // A rename that matches no row still replies null, so the caller cannot tell from the reply
    // whether a conversation was changed.
    EXPECT_EQ(reply_text(f.call("rename_conversation", {{"conversationId", "inconnue"}, {"title", "X"}})), "null");
    EXPECT_EQ(f.state->current_conversation.get(), local_conv);

    // Memory: plain.
    f.open_project(MEMORY, memory_conv);
    // Same trimming as in history.db, but this storage keeps the title as plain text, so it is
    // compared without opening it.
    EXPECT_EQ(reply_text(f.call("rename_conversation", {{"conversationId", memory_conv}, {"title", " Idées "}})),
              "null");
    EXPECT_EQ(memory_title(f, MEMORY, memory_conv), "Idées");
    EXPECT_EQ(reply_text(f.call("rename_conversation", {{"conversationId", "inconnue"}, {"title", "X"}})), "null");

    // The platform: sealed in the PATCH body; an empty success answer is a success.
    const std::string server_conv = f.add_conversation(SERVER, {"question"});
    f.open_project(SERVER, server_conv);
    // The platform now answers a success without a body. Parsing that body as JSON would turn a
    // completed rename into an error.
    f.history.empty_success_answers = true;
    EXPECT_EQ(reply_text(f.call("rename_conversation", {{"conversationId", server_conv}, {"title", "Sur le serveur "}})),
              "null");
    // Reads the request the platform received: exactly one PATCH, with the project and the
    // conversation both in its path.
    auto patch = f.platform->requests_to("PATCH", "/sessions/:sid/conversations/:cid");
    ASSERT_EQ(patch.size(), 1u);
    EXPECT_EQ(patch[0].target, "/sessions/" + SERVER + "/conversations/" + server_conv);
    auto body = patch[0].json();
    ASSERT_TRUE(body);
    // The title was trimmed before sealing; afterwards the trailing space would be out of the
    // platform's reach.
    EXPECT_EQ(open_title(f, SERVER, (*body)["title"].get<std::string>()), "Sur le serveur");
    // Reads the title back through a command, which shows that what the platform stored can be
    // opened again with the same project key.
    auto listed = f.call("list_conversations");
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)[0]["title"], "Sur le serveur");

    // A project without a key cannot seal a title.
    f.sessions.add(peers::session_record("ancien", "Ancien", "", "code", "plain", std::nullopt));
    // The conversation "c" does not exist, but the reply is about encryption: the absent key is
    // noticed before the conversation matters.
    f.open_project("ancien", "c");
    EXPECT_EQ(reply_text(f.call("rename_conversation", {{"conversationId", "c"}, {"title", "T"}})),
              "ERR projet non chiffré");
}

// ---- delete ---------------------------------------------------------------------------------

TEST(ConversationCommands, DeleteRemovesTheConversationAndForgetsItOnlyWhenCurrent) {
    ProjectFixture f;
    ASSERT_TRUE(f.platform);
    add_projects(f);
    // Each storage goes through both cases in turn: first a conversation that is not current, then
    // the current one.
    for (const std::string& project : {LOCAL, MEMORY, SERVER}) {
        SCOPED_TRACE(project);
        const std::string kept = f.add_conversation(project, {"garder"});
        const std::string gone = f.add_conversation(project, {"effacer"});
        f.open_project(project, kept);

        // `kept` is current while `gone` is removed, so the current id must survive, and the list
        // must lose exactly one entry.
        EXPECT_EQ(reply_text(f.call("delete_conversation", {{"conversationId", gone}})), "null");
        EXPECT_EQ(f.state->current_conversation.get(), kept);
        auto listed = f.call("list_conversations");
        ASSERT_TRUE(listed);
        ASSERT_EQ(listed->size(), 1u);
        EXPECT_EQ((*listed)[0]["id"], kept);

        // Now the current conversation itself goes. Its id must be cleared, otherwise later
        // commands would work on a conversation that is no longer stored.
        EXPECT_EQ(reply_text(f.call("delete_conversation", {{"conversationId", kept}})), "null");
        EXPECT_FALSE(f.state->current_conversation.get());
        EXPECT_EQ(reply_text(f.call("list_conversations")), "[]");
    }

    // A removal the platform refuses leaves the current conversation.
    const std::string conv = f.add_conversation(SERVER, {"garder"});
    f.open_project(SERVER, conv);
    // From here on the platform refuses every removal. The current id is cleared only after a
    // successful removal, so it must still be `conv` after the error.
    f.platform->on("DELETE", "/sessions/:sid/conversations/:cid", peers::error_json(403, "interdit"));
    EXPECT_EQ(reply_text(f.call("delete_conversation", {{"conversationId", conv}})), "ERR 403 Forbidden : interdit");
    EXPECT_EQ(f.state->current_conversation.get(), conv);
}

// ---- rating ---------------------------------------------------------------------------------

TEST(ConversationCommands, RateMessageSendsTheRatingToThePlatform) {
    ProjectFixture f;
    ASSERT_TRUE(f.platform);
    // Neither a project nor the vault is needed.
    f.state->vault.set(nullptr);
    f.platform->on("PATCH", "/sessions/:sid/messages/:mid/feedback", peers::json(200, Json{{"ok", true}}));
    // The arguments are Json so that one table can hold integers, strings and null; `target` and
    // `body` are the exact request line path and body to expect.
    struct Case {
        Json session_id, message_id, rating;
        std::string target, body;
    };
    // Message ids pass through unchanged, negative ones and the largest 64-bit value included. The
    // rating is forwarded as given, even an unknown word. In the session id "a/b?c" the slash and
    // question mark become %2F and %3F, so they cannot split the path or start a query.
    const std::vector<Case> cases = {
        {"s1", 42, "up", "/sessions/s1/messages/42/feedback", R"({"rating":"up"})"},
        {"s1", -7, "down", "/sessions/s1/messages/-7/feedback", R"({"rating":"down"})"},
        {"s1", 1, nullptr, "/sessions/s1/messages/1/feedback", R"({"rating":null})"},
        {"a/b?c", 9223372036854775807LL, "n'importe", "/sessions/a%2Fb%3Fc/messages/9223372036854775807/feedback",
         R"({"rating":"n'importe"})"},
    };
    for (const auto& c : cases) {
        f.platform->clear();
        Json args = {{"sessionId", c.session_id}, {"messageId", c.message_id}, {"rating", c.rating}};
        // The fake platform has no route for the escaped id and answers 404. The request itself
        // was still sent, so its target and body are checked in that case too.
        EXPECT_EQ(reply_text(f.call("rate_message", args)), c.target.find("%2F") == std::string::npos
                                                               ? "null"
                                                               : "ERR 404 Not Found : route inconnue");
        auto sent = f.platform->last();
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->method, "PATCH");
        EXPECT_EQ(sent->target, c.target);
        EXPECT_EQ(sent->body, c.body);
        EXPECT_EQ(sent->header("Authorization"), std::string("Bearer ") + peers::DEFAULT_TOKEN);
    }
    // Absent rating: null.
    EXPECT_EQ(reply_text(f.call("rate_message", {{"sessionId", "s1"}, {"messageId", 3}})), "null");
    // The field is sent as an explicit null and not left out, the same body as for a rating given
    // as null.
    EXPECT_EQ(f.platform->last()->body, R"({"rating":null})");

    // A 204 has no body at all, and it still counts as a success.
    f.platform->on("PATCH", "/sessions/:sid/messages/:mid/feedback", peers::empty(204));
    EXPECT_EQ(reply_text(f.call("rate_message", {{"sessionId", "s1"}, {"messageId", 3}, {"rating", "up"}})), "null");
    f.platform->on("PATCH", "/sessions/:sid/messages/:mid/feedback", peers::error_json(404, "message introuvable"));
    EXPECT_EQ(reply_text(f.call("rate_message", {{"sessionId", "s1"}, {"messageId", 3}, {"rating", "up"}})),
              "ERR 404 Not Found : message introuvable");
    // The id must be an integer, so 1.5 is refused while the arguments are read. rfind with
    // position 0 returns 0 only if the text starts with this prefix; the detail after it is left
    // free.
    EXPECT_EQ(reply_text(f.call("rate_message", {{"sessionId", "s1"}, {"messageId", 1.5}, {"rating", "up"}})).rfind(
                  "ERR invalid args `messageId` for command `rate_message`", 0),
              0u);

    // Points the client at an address where nothing listens, so the request fails before there is
    // any HTTP status. Only the prefix is compared, as the transport's own message follows it.
    f.state->platform.set(std::make_shared<const PlatformClient>(
        PlatformClient{peers::FakePlatform::closed_url(), testing_support::client_for(*f.platform)}));
    auto unreachable = f.call("rate_message", {{"sessionId", "s1"}, {"messageId", 3}, {"rating", "up"}});
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().rfind("enregistrement de l’avis : ", 0), 0u) << unreachable.error();
}

// ---- workflow stop ----------------------------------------------------------------------------

TEST(ConversationCommands, StopWorkflowStoresTheStopAndRepliesTheWholeConversation) {
    ProjectFixture f;
    ASSERT_TRUE(f.platform);
    add_projects(f);
    // SERVER has to come last: the checks after the loop use the current conversation it leaves
    // behind.
    for (const std::string& project : {LOCAL, MEMORY, SERVER}) {
        SCOPED_TRACE(project);
        const std::string conv = f.add_conversation(project, {"lance le workflow"});
        f.open_project(project, conv);
        auto context = orvel::testing_support::agent_context_for(project);
        f.state->agent_context.set(context);

        // The title is used as given, without the trimming that a rename does. The text adds one
        // space inside each guillemet, so a title with its own outer spaces ends up with two on
        // each side.
        auto first = f.call("stop_workflow", {{"title", " Revue de contrat "}});
        ASSERT_TRUE(first) << first.error();
        // The reply is the whole conversation, not just the new entry: the original message plus
        // the stop makes 2.
        ASSERT_EQ(first->size(), 2u);
        const Json& stop = (*first)[1];
        EXPECT_EQ(stop["role"], "user");
        EXPECT_EQ(stop["content"], "Workflow «  Revue de contrat  » arrêté.");
        // The stop is stored as a user message, so this flag is what sets it apart from something
        // the user typed.
        EXPECT_EQ(stop["workflow_stop"], true);

        // A second stop is appended, not merged with or put in place of the first: 1 message plus
        // 2 stops makes 3.
        auto second = f.call("stop_workflow", {{"title", "Autre"}});
        ASSERT_TRUE(second) << second.error();
        ASSERT_EQ(second->size(), 3u);
        EXPECT_EQ((*second)[2]["content"], "Workflow « Autre » arrêté.");
        EXPECT_EQ(f.state->current_conversation.get(), conv);
        EXPECT_EQ(f.state->agent_context.get(), context);
    }
    // Stored where the project keeps it: the platform holds it sealed.
    auto stored = f.history.find(SERVER, f.state->current_conversation.get().value());
    // The last round ran on SERVER, so the current id is that of its conversation. Reading the
    // platform's own record shows what was sent, before anything is opened.
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->messages.size(), 3u);
    // Index 2 is the second stop. Its content travels in "enc" in sealed form, like any other
    // message.
    EXPECT_TRUE(is_sealed_value(stored->messages[2]["enc"].get<std::string>()));

    // A current conversation that is no conversation of the project: nothing stored.
    f.open_project(LOCAL, "ailleurs");
    // A current id alone is not enough: the conversation must exist in the project before the stop
    // is written.
    EXPECT_EQ(reply_text(f.call("stop_workflow", {{"title", "T"}})), "ERR conversation introuvable");
    // Reads history.db directly, since the error reply alone would not show whether a message row
    // had been left behind.
    auto rows = read_local_messages(*f.state->history_db, LOCAL, "ailleurs");
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
}
