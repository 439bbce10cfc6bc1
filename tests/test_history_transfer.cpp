// Moving a project's conversations between stores, against the fake platform over TLS and a real
// history.db.
#include <gtest/gtest.h>

#include "history/history_transfer.hpp"
#include "history/local_history.hpp"
#include "project_fixture.hpp"

namespace orvel {
namespace {

using testing_support::StorageProjectFixture;
namespace peers = orvel::test_peers;

// Passed as the last argument of open_project_text. None of the texts expected below equals it, so
// a comparison with it can't pass by accident.
constexpr const char* UNOPENED = "<illisible>";

// Opens a sealed value with the id and wrapped key of the project. A value that isn't a string, or
// that is a string but not sealed, yields a marker in place of its content. A title exported in
// the clear as "Bonjour à tous" therefore gives "<en clair>" and fails the comparison, although
// its words are right.
std::string open_text(const Vault& vault, const ProjectRef& project, const SortedJson& value) {
    if (!value.is_string()) return "<pas un texte>";
    if (!is_sealed_value(value.get<std::string>())) return "<en clair>";
    return open_project_text(vault, project.id, project.wrapped_key, value.get<std::string>(), UNOPENED);
}

// Looks up the project's row in the usage list of history.db. A project without a row counts as 0,
// while a failed query gives 999, so an error can't be mistaken for an empty history in the tests
// that expect 0.
size_t local_message_count(StorageProjectFixture& f, const std::string& project_id) {
    auto usage = local_history_usage(*f.state->history_db);
    if (!usage) return 999;
    for (const auto& row : *usage)
        if (row.session_id == project_id) return static_cast<size_t>(row.messages);
    return 0;
}

// Same convention as local_message_count: 999 tells a failed listing from a project that has no
// conversation.
size_t local_conversation_count(StorageProjectFixture& f, const std::string& project_id) {
    auto rows = list_local_conversations(*f.state->history_db, project_id);
    return rows ? rows->size() : 999;
}

// Storage "none" keeps the conversations in the process's memory, so the export has to do all the
// sealing itself. Two conversations are added and one must come out.
TEST(HistoryTransfer, MemoryExportSealsTitlesAndMessagesAndSkipsEmptyConversations) {
    StorageProjectFixture f;
    f.add_sealed_project("p1", "Projet", "", "none", "discussion");
    const std::string talked = f.add_conversation("p1", {"Bonjour à tous", "Deuxième"});
    f.add_conversation("p1", {});  // never used: not exported
    ProjectRef project = f.project_ref("p1");

    auto exported = export_session_conversations(f.access(), project);
    ASSERT_TRUE(exported) << exported.error();
    // Asserted and not merely expected, because front() on an empty vector is undefined.
    ASSERT_EQ(exported->size(), 1u);
    const SortedJson& conversation = exported->front();
    EXPECT_EQ(conversation["id"], talked);
    // The expected title is the text of the first message: the conversation was given no title of
    // its own.
    EXPECT_EQ(open_text(*f.vault, project, conversation["title"]), "Bonjour à tous");
    // Dates and roles stay readable beside the sealed text; the title and the message content
    // don't.
    EXPECT_TRUE(conversation["created_at"].is_number());
    ASSERT_EQ(conversation["messages"].size(), 2u);
    const SortedJson& first = conversation["messages"][0];
    EXPECT_EQ(first["role"], "user");
    EXPECT_TRUE(first["created_at"].is_number());
    // The sealed text is the message without its storage metadata.
    auto opened = parse_json(open_text(*f.vault, project, first["enc"]));
    ASSERT_TRUE(opened) << opened.error();
    // The whole dump is compared, so one more key in the sealed text, such as a date or an id,
    // would fail here.
    EXPECT_EQ(dump_json(*opened), R"({"content":"Bonjour à tous","role":"user"})");
}

// Covers what is put beside the sealed text when a message lacks a role or a date, or carries one
// of the wrong type.
TEST(HistoryTransfer, SealMemoryMessageDefaults) {
    StorageProjectFixture f;
    f.add_sealed_project("p1", "Projet", "", "none", "discussion");
    ProjectRef project = f.project_ref("p1");
    // Each row holds a message, then the role and date expected outside the seal. A missing or
    // non-text role becomes "user". A missing or non-numeric date becomes 0.0, but NaN, which is a
    // number that JSON can't write, becomes null.
    struct Case {
        SortedJson message;
        SortedJson role;
        SortedJson created_at;
    } cases[] = {
        {SortedJson{{"content", "x"}, {"created_at", 12.5}, {"id", 3}}, "user", 12.5},
        {SortedJson{{"role", "assistant"}, {"content", "y"}}, "assistant", 0.0},
        {SortedJson{{"role", 7}, {"content", "z"}, {"created_at", "hier"}}, "user", 0.0},
        {SortedJson{{"role", "user"}, {"created_at", std::nan("")}}, "user", nullptr},
    };
    for (const auto& c : cases) {
        auto sealed = seal_memory_message(*f.vault, project, c.message);
        ASSERT_TRUE(sealed) << sealed.error();
        EXPECT_EQ((*sealed)["role"], c.role) << dump_json(c.message);
        EXPECT_EQ((*sealed)["created_at"], c.created_at) << dump_json(c.message);
        auto opened = parse_json(open_text(*f.vault, project, (*sealed)["enc"]));
        ASSERT_TRUE(opened);
        // The first case has both a date and an id, so these two checks show that they are taken
        // out before sealing: 12.5 must be found outside and nowhere in the opened text.
        EXPECT_FALSE(opened->contains("created_at"));
        EXPECT_FALSE(opened->contains("id"));
    }
}

// In local storage a conversation with a message has a sealed title and one without messages still
// has the plain default title. The export must pass the first through and seal the second.
TEST(HistoryTransfer, LocalExportSealsPlainTitlesAndKeepsSealedOnesAndMessages) {
    StorageProjectFixture f;
    f.add_sealed_project("p1", "Projet", "", "local", "discussion");
    const std::string titled = f.add_conversation("p1", {"Un titre"});
    const std::string untitled = f.add_conversation("p1", {});
    ProjectRef project = f.project_ref("p1");
    // The rows and the stored message are read before the export, to compare its output with what
    // history.db really holds.
    auto rows = list_local_conversations(*f.state->history_db, "p1");
    ASSERT_TRUE(rows);
    auto stored = read_local_messages(*f.state->history_db, "p1", titled);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);

    auto exported = export_session_conversations(f.access(), project);
    ASSERT_TRUE(exported) << exported.error();
    // Unlike the memory export, the local one keeps the conversation that has no message.
    ASSERT_EQ(exported->size(), 2u);
    for (const auto& conversation : *exported) {
        // Matched by id, so the test doesn't depend on the order in which the export and the
        // listing give their conversations.
        const auto& row = *std::find_if(rows->begin(), rows->end(),
                                        [&](const LocalConversationRow& r) { return r.id == conversation["id"]; });
        EXPECT_EQ(conversation["created_at"], row.created_at);
        EXPECT_EQ(conversation["updated_at"], row.updated_at);
        if (conversation["id"] == titled) {
            EXPECT_EQ(conversation["title"], row.title);  // already sealed: byte for byte
            ASSERT_EQ(conversation["messages"].size(), 1u);
            // Equal to the stored text as it stands: the message is carried over without being
            // opened and sealed again.
            EXPECT_EQ(conversation["messages"][0]["enc"], stored->front().enc);
            EXPECT_EQ(conversation["messages"][0]["role"], "user");
        } else {
            EXPECT_EQ(conversation["id"], untitled);
            EXPECT_EQ(row.title, DEFAULT_CONVERSATION_TITLE);
            // The row holds this title in the clear, yet open_text would return "<en clair>" if
            // the export had left it so.
            EXPECT_EQ(open_text(*f.vault, project, conversation["title"]), DEFAULT_CONVERSATION_TITLE);
            EXPECT_TRUE(conversation["messages"].empty());
        }
    }
}

// The conversation is put straight into the fake's store, which allows a mix that add_conversation
// wouldn't give: one sealed message and an older one in the clear.
TEST(HistoryTransfer, PlatformExportSealsOpenMessagesAndKeepsSealedOnes) {
    StorageProjectFixture f;
    f.add_sealed_project("p1", "Projet", "", "server", "discussion");
    ProjectRef project = f.project_ref("p1");
    const std::string sealed_enc = *seal_project_text(*f.vault, "p1", project.wrapped_key, R"({"content":"a","role":"user"})");
    // No title is set, which is why the export is expected to give the default title, sealed.
    peers::PlatformConversation seeded;
    seeded.id = "c1";
    seeded.created_at = 100;
    seeded.updated_at = 200;
    // Message 1 has its text under "enc", message 2 under "content". That difference decides which
    // one the export must seal.
    seeded.messages = {Json{{"id", 1}, {"role", "user"}, {"enc", sealed_enc}, {"created_at", 101}},
                       Json{{"id", 2}, {"role", "assistant"}, {"content", "ancien"}, {"created_at", 102}}};
    f.history.add("p1", seeded);

    auto exported = export_session_conversations(f.access(), project);
    ASSERT_TRUE(exported) << exported.error();
    ASSERT_EQ(exported->size(), 1u);
    const SortedJson& conversation = exported->front();
    EXPECT_EQ(conversation["id"], "c1");
    EXPECT_EQ(open_text(*f.vault, project, conversation["title"]), DEFAULT_CONVERSATION_TITLE);
    EXPECT_EQ(conversation["created_at"], 100);
    EXPECT_EQ(conversation["updated_at"], 200);
    ASSERT_EQ(conversation["messages"].size(), 2u);
    EXPECT_EQ(conversation["messages"][0]["enc"], sealed_enc);
    EXPECT_EQ(conversation["messages"][1]["role"], "assistant");
    EXPECT_EQ(conversation["messages"][1]["created_at"], 102);
    // The id 2 and the date 102 are left out of the sealed text; the date is found beside it, as
    // checked above.
    EXPECT_EQ(open_text(*f.vault, project, conversation["messages"][1]["enc"]),
              R"({"content":"ancien","role":"assistant"})");
}

// The project record has no wrapped key, so its clear message can't be sealed. The move must stop
// with PROJECT_NOT_ENCRYPTED before it writes to history.db.
TEST(HistoryTransfer, ExportFailsWithoutTheProjectKey) {
    StorageProjectFixture f;
    f.sessions.add(peers::session_record("plain1", "Ancien", "", "discussion", "plain", std::nullopt));
    peers::PlatformConversation seeded;
    seeded.id = "c1";
    seeded.messages = {Json{{"id", 1}, {"role", "user"}, {"content", "x"}, {"created_at", 1}}};
    f.history.add("plain1", seeded);
    auto moved = move_session_conversations(f.access(), f.project_ref("plain1"), "local");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), PROJECT_NOT_ENCRYPTED);
    EXPECT_EQ(local_conversation_count(f, "plain1"), 0u);
}

// Checks the size of each import request: no conversation sends no request, 20 fill exactly one,
// and 45 make batches of 20, 20 and 5.
TEST(HistoryTransfer, MoveToPlatformSendsBatchesOfTwenty) {
    for (size_t count : {0u, 20u, 45u}) {
        StorageProjectFixture f;
        f.add_sealed_project("p1", "Projet", "", "none", "discussion");
        for (size_t i = 0; i < count; ++i) f.add_conversation("p1", {"message " + std::to_string(i)});
        // Forgets the requests made while preparing the project, so that those counted below come
        // from the move.
        f.platform->clear();

        auto moved = move_session_conversations(f.access(), f.project_ref("p1"), "server");
        ASSERT_TRUE(moved) << moved.error();
        std::vector<size_t> sizes;
        for (const auto& request : f.platform->requests_to("POST", "/sessions/:sid/conversations/import"))
            sizes.push_back(request.json()->at("conversations").size());
        std::vector<size_t> expected;
        // With 45 the remainder goes 45, 25, 5, 0 and the list becomes 20, 20, 5. With 20 it stops
        // after one entry, so an empty last batch would fail the comparison.
        for (size_t left = count; left > 0; left -= std::min<size_t>(left, 20)) expected.push_back(std::min<size_t>(left, 20));
        EXPECT_EQ(sizes, expected) << count;
        EXPECT_EQ(f.history.conversation_count("p1"), count);
        // The move copies; the memory copies stay until the caller forgets them.
        EXPECT_EQ(f.state->memory_conversations.get()["p1"].size(), count);
    }
}

// Follows one conversation through the whole round trip: sealed in memory, imported by the
// platform, then loaded and listed again through the ordinary reading paths.
TEST(HistoryTransfer, ImportedConversationsOpenOnThePlatform) {
    StorageProjectFixture f;
    f.add_sealed_project("p1", "Projet", "", "none", "discussion");
    const std::string id = f.add_conversation("p1", {"Première question", "Seconde"});
    ProjectRef project = f.project_ref("p1");
    ASSERT_TRUE(move_session_conversations(f.access(), project, "server"));

    auto held = f.history.find("p1", id);
    ASSERT_TRUE(held);
    ASSERT_TRUE(held->title);
    // What the platform holds must be sealed. Reading the contents back wouldn't prove it, since
    // the export test above shows that clear messages are accepted too.
    EXPECT_TRUE(is_sealed_value(*held->title));
    for (const auto& message : held->messages) EXPECT_TRUE(is_sealed_value(message["enc"].get<std::string>()));
    EXPECT_EQ(loaded_contents(f, project, "server", id), (std::vector<std::string>{"Première question", "Seconde"}));
    // The project still says "none", as the move doesn't change its storage. A reference that says
    // "server" is built by hand so that the listing asks the platform and not the memory.
    auto listed = collect_conversations(f.access(), ProjectRef{"p1", "server", project.wrapped_key});
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["title"], "Première question");
}

// 25 conversations make two requests, of 20 and 5. The second is refused, and the move reports the
// error without taking back what the first one brought.
TEST(HistoryTransfer, SecondBatchRefusedKeepsTheFirstOnThePlatform) {
    StorageProjectFixture f;
    f.add_sealed_project("p1", "Projet", "", "none", "discussion");
    for (int i = 0; i < 25; ++i) f.add_conversation("p1", {"message " + std::to_string(i)});
    const std::string route = "/sessions/:sid/conversations/import";
    // Queued answers are served in order. The first runs the fake's own import, so its 20
    // conversations are really stored; a fixed success reply would leave the store empty.
    f.platform->enqueue("POST", route, [&f](const peers::RecordedRequest& r) {
        return peers::import_conversations(f.history, r);
    });
    f.platform->enqueue("POST", route, peers::error_json(413, "trop volumineux"));

    auto moved = move_session_conversations(f.access(), f.project_ref("p1"), "server");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "413 Payload Too Large : trop volumineux");
    EXPECT_EQ(f.history.conversation_count("p1"), 20u);
}

// The conversation keeps its id when copied, so a second move meets the rows of the first and must
// replace them.
TEST(HistoryTransfer, MoveToLocalTwiceReplacesTheEarlierCopy) {
    StorageProjectFixture f;
    f.add_sealed_project("p1", "Projet", "", "server", "discussion");
    const std::string id = f.add_conversation("p1", {"Alpha", "Beta"});
    ProjectRef project = f.project_ref("p1");

    ASSERT_TRUE(move_session_conversations(f.access(), project, "local"));
    EXPECT_EQ(local_conversation_count(f, "p1"), 1u);
    EXPECT_EQ(loaded_contents(f, project, "local", id), (std::vector<std::string>{"Alpha", "Beta"}));
    auto rows = list_local_conversations(*f.state->history_db, "p1");
    ASSERT_TRUE(rows);
    // The title is checked in its stored form first, then opened, since the local database must
    // not hold it in the clear.
    EXPECT_TRUE(is_sealed_value(rows->front().title));
    EXPECT_EQ(open_text(*f.vault, project, rows->front().title), "Alpha");

    ASSERT_TRUE(move_session_conversations(f.access(), project, "local"));
    EXPECT_EQ(local_conversation_count(f, "p1"), 1u);
    // Two messages and not four: the second copy replaces the messages as well as the conversation
    // row.
    EXPECT_EQ(local_message_count(f, "p1"), 2u);
    EXPECT_EQ(loaded_contents(f, project, "local", id), (std::vector<std::string>{"Alpha", "Beta"}));
}

// One refused row fails the whole copy: history.db keeps nothing of it.
TEST(HistoryTransfer, MoveToLocalIsAllOrNothing) {
    StorageProjectFixture f;
    f.add_sealed_project("p1", "Projet", "", "server", "discussion");
    // Three conversations of two messages make six inserts, enough for the trigger below to fire
    // in the middle of the copy.
    for (int i = 0; i < 3; ++i) f.add_conversation("p1", {"Question", "Suite"});
    // Lets four messages in and aborts the fifth, when rows have already been written and there is
    // something to roll back. A temporary trigger belongs to its connection, so it is created on
    // the one the move uses.
    ASSERT_TRUE(f.state->history_db->db
                    .exec("CREATE TEMP TRIGGER refuse_one BEFORE INSERT ON messages "
                          "WHEN (SELECT COUNT(*) FROM messages) >= 4 BEGIN SELECT RAISE(ABORT, 'refusé'); END")
                    .ok());
    auto moved = move_session_conversations(f.access(), f.project_ref("p1"), "local");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "historique local : refusé");
    // Both tables are checked, since conversation rows left without their messages would also be a
    // partial copy.
    EXPECT_EQ(local_conversation_count(f, "p1"), 0u);
    EXPECT_EQ(local_message_count(f, "p1"), 0u);
}

// With "none" as target the move succeeds but sends no import and writes no local row.
TEST(HistoryTransfer, MoveToAnotherTargetWritesNothing) {
    StorageProjectFixture f;
    f.add_sealed_project("p1", "Projet", "", "server", "discussion");
    f.add_conversation("p1", {"Alpha"});
    f.platform->clear();
    ASSERT_TRUE(move_session_conversations(f.access(), f.project_ref("p1"), "none"));
    EXPECT_EQ(f.platform->count("POST", "/sessions/:sid/conversations/import"), 0u);
    EXPECT_EQ(local_conversation_count(f, "p1"), 0u);
}

// A refused change of storage must remove the local copy made for it, while an accepted one must
// keep it. The rows give the outcome, the previous storage and the number of conversations left.
TEST(HistoryTransfer, UndoLocalImportAfterEveryRefusal) {
    struct Case {
        bool refused;
        const char* old_storage;
        size_t rows_left;
    } cases[] = {{true, "server", 0}, {true, "none", 0}, {true, "plain", 0}, {false, "server", 2}, {false, "none", 2}};
    for (const auto& c : cases) {
        StorageProjectFixture f;
        f.add_sealed_project("p1", "Projet", "", "local", "discussion");
        // These two conversations play the part of the copy that was just written to history.db.
        f.add_conversation("p1", {"avant"});
        f.add_conversation("p1", {"aussi"});
        Result<SessionInfo> result = c.refused ? Result<SessionInfo>(fail("500 Internal Server Error : non"))
                                               : Result<SessionInfo>(SessionInfo{});
        auto undone = undo_local_import(std::move(result), c.old_storage, *f.state->history_db, "p1");
        // The result goes through undo_local_import unchanged: a success stays one, and a refusal
        // keeps its own message after the clean-up.
        EXPECT_EQ(undone.ok(), !c.refused);
        if (!undone) {
            EXPECT_EQ(undone.error(), "500 Internal Server Error : non");
        }
        EXPECT_EQ(local_conversation_count(f, "p1"), c.rows_left) << c.old_storage << c.refused;
    }
}

TEST(HistoryTransfer, PatchSessionStorageReadsTheRecordOrTheRefusal) {
    StorageProjectFixture f;
    f.add_sealed_project("p1", "Projet", "", "server", "discussion");
    auto changed = patch_session_storage(*f.state->platform.get(), peers::DEFAULT_TOKEN, "p1", "local");
    ASSERT_TRUE(changed) << changed.error();
    // The returned record and the one held by the fake are both checked, so an answer that merely
    // echoed the request wouldn't be enough.
    EXPECT_EQ(changed->storage, "local");
    EXPECT_EQ((*f.sessions.find("p1"))["storage"], "local");

    // A token other than the default one is refused, and the caller gets the common
    // UNAUTHENTICATED text.
    auto refused = patch_session_storage(*f.state->platform.get(), "autre", "p1", "none");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), UNAUTHENTICATED);

    // The same client aimed at a closed address, so the request fails before there is a reply to
    // read.
    PlatformClient gone{peers::FakePlatform::closed_url(), f.state->platform.get()->client};
    auto unreachable = patch_session_storage(gone, peers::DEFAULT_TOKEN, "p1", "none");
    ASSERT_FALSE(unreachable);
    // rfind from position 0 tests the beginning of the text. The rest depends on the connection
    // error and is left out.
    EXPECT_EQ(unreachable.error().rfind("connexion à la gateway", 0), 0u) << unreachable.error();
}

// The map is keyed by project, so a size of 1 means that the entry of p1 is still there and that
// none was created for the unknown id.
TEST(HistoryTransfer, ForgetMemoryConversationsOfAnUnknownProjectChangesNothing) {
    StorageProjectFixture f;
    f.add_sealed_project("p1", "Projet", "", "none", "discussion");
    f.add_conversation("p1", {"reste"});
    forget_memory_conversations(f.state->memory_conversations, "autre");
    EXPECT_EQ(f.state->memory_conversations.get().size(), 1u);
}

}  // namespace
}  // namespace orvel
