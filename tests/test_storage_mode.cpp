// Changing a project's storage mode through the command, against the fake platform over TLS and
// a real history.db.
#include <gtest/gtest.h>

#include <mutex>

#include "history/history_transfer.hpp"
#include "history/local_history.hpp"
#include "project_fixture.hpp"
#include "shell/storage_mode.hpp"

namespace orvel {
namespace {

using testing_support::reply_text;
using testing_support::StorageProjectFixture;
namespace peers = orvel::test_peers;

const std::string IMPORT = "/sessions/:sid/conversations/import";
const std::string STORAGE = "/sessions/:id/storage";

Result<Json> change(StorageProjectFixture& f, const std::string& id, const std::string& storage) {
    return f.call("set_project_storage", Json{{"sessionId", id}, {"storage", storage}});
}

std::string platform_storage(StorageProjectFixture& f, const std::string& id) {
    return (*f.sessions.find(id))["storage"].get<std::string>();
}

size_t local_rows(StorageProjectFixture& f, const std::string& id) {
    auto rows = list_local_conversations(*f.state->history_db, id);
    return rows ? rows->size() : 999;
}

size_t memory_conversations(StorageProjectFixture& f, const std::string& id) {
    auto store = f.state->memory_conversations.get();
    auto found = store.find(id);
    return found == store.end() ? 0 : found->second.size();
}

std::vector<std::string> contents(StorageProjectFixture& f, const std::string& id, const std::string& storage,
                                  const std::string& conversation_id) {
    return loaded_contents(f, f.project_ref(id), storage, conversation_id);
}

TEST(StorageMode, AnUnknownModeIsRefusedBeforeAnyOtherCheck) {
    StorageProjectFixture f;
    f.state->login.set(std::nullopt);
    f.start_turn();
    for (const char* storage : {"Server", "plain", "", "local "}) {
        auto reply = change(f, "p1", storage);
        EXPECT_EQ(reply_text(reply), std::string("ERR ") + UNKNOWN_STORAGE_MODE) << storage;
    }
    EXPECT_EQ(f.platform->count(), 0u);
}

TEST(StorageMode, GuardsInTheirOrder) {
    StorageProjectFixture f;
    f.add_sealed_project("p1", "Projet", "", "server", "discussion");
    f.start_turn();
    EXPECT_EQ(reply_text(change(f, "p1", "local")), std::string("ERR ") + REQUIRE_IDLE_TEXT);
    f.state->running_turn.set(nullptr);
    f.state->vault.set(nullptr);
    EXPECT_EQ(reply_text(change(f, "p1", "local")), std::string("ERR ") + VAULT_LOCKED);
    f.state->platform.set(nullptr);
    EXPECT_EQ(reply_text(change(f, "p1", "local")), std::string("ERR ") + NOT_ENROLLED_TEXT);
    f.state->login.set(std::nullopt);
    EXPECT_EQ(reply_text(change(f, "p1", "local")), std::string("ERR ") + UNAUTHENTICATED);
}

TEST(StorageMode, AnUnknownProjectIsNotFound) {
    StorageProjectFixture f;
    f.add_sealed_project("p1", "Projet", "", "server", "discussion");
    EXPECT_EQ(reply_text(change(f, "absent", "local")), "ERR Projet introuvable.");
    EXPECT_EQ(f.platform->count("PATCH", STORAGE), 0u);
}

TEST(StorageMode, TheSameModeSendsOnlyTheListAndClearsTheCurrentConversation) {
    StorageProjectFixture f;
    f.add_sealed_project("p1", "Mon projet", "/tmp/dossier", "local");
    const std::string id = f.add_conversation("p1", {"garde"});
    f.open_project("p1", id);
    f.platform->clear();

    auto reply = change(f, "p1", "local");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["name"], "Mon projet");
    EXPECT_EQ((*reply)["working_dir"], "/tmp/dossier");
    EXPECT_EQ((*reply)["storage"], "local");
    ASSERT_EQ(f.platform->count(), 1u);
    EXPECT_EQ(f.platform->requests().front().target, "/sessions");
    EXPECT_EQ(f.state->current_conversation.get(), std::nullopt);
    EXPECT_EQ(local_rows(f, "p1"), 1u);
}

TEST(StorageMode, NoneToServerImportsTheMemoryConversationsThenForgetsThem) {
    StorageProjectFixture f;
    f.add_sealed_project("p1", "Projet", "", "none", "discussion");
    const std::string id = f.add_conversation("p1", {"Question", "Suite"});
    f.add_conversation("p1", {});
    f.open_project("p1", id);

    auto reply = change(f, "p1", "server");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["storage"], "server");
    EXPECT_EQ((*reply)["name"], "Projet");
    EXPECT_EQ(platform_storage(f, "p1"), "server");
    // The mode is told first, then the conversations follow.
    auto requests = f.platform->requests();
    std::vector<std::string> order;
    for (const auto& r : requests)
        if (r.method != "GET") order.push_back(r.method + " " + r.target);
    EXPECT_EQ(order, (std::vector<std::string>{"PATCH /sessions/p1/storage", "POST /sessions/p1/conversations/import"}));
    EXPECT_EQ(f.history.conversation_count("p1"), 1u);
    EXPECT_EQ(contents(f, "p1", "server", id), (std::vector<std::string>{"Question", "Suite"}));
    EXPECT_EQ(memory_conversations(f, "p1"), 0u);
    // The open project follows, and the next message starts a new conversation there.
    EXPECT_EQ(f.state->current_session.get()->storage, "server");
    EXPECT_EQ(f.state->current_session.get()->name, "Projet");
    EXPECT_EQ(f.state->current_conversation.get(), std::nullopt);
}

TEST(StorageMode, ServerToLocalCopiesIntoHistoryAndLeavesThePlatformCopies) {
    StorageProjectFixture f;
    f.add_sealed_project("p1", "Projet", "", "server", "discussion");
    f.add_sealed_project("p2", "Autre", "", "server", "discussion");
    const std::string id = f.add_conversation("p1", {"Alpha", "Beta"});
    f.open_project("p2", "x");

    auto reply = change(f, "p1", "local");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(platform_storage(f, "p1"), "local");
    EXPECT_EQ(local_rows(f, "p1"), 1u);
    EXPECT_EQ(contents(f, "p1", "local", id), (std::vector<std::string>{"Alpha", "Beta"}));
    EXPECT_EQ(f.history.conversation_count("p1"), 1u);
    // Another open project is left alone.
    EXPECT_EQ(f.state->current_session.get()->id, "p2");
    EXPECT_EQ(f.state->current_conversation.get(), std::optional<std::string>("x"));
}

TEST(StorageMode, ServerToLocalRefusedRemovesTheCopies) {
    StorageProjectFixture f;
    f.add_sealed_project("p1", "Projet", "", "server", "discussion");
    f.add_conversation("p1", {"Alpha"});
    f.open_project("p1", "c");
    f.platform->enqueue("PATCH", STORAGE, peers::error_json(409, "changement refusé"));

    auto reply = change(f, "p1", "local");
    EXPECT_EQ(reply_text(reply), "ERR 409 Conflict : changement refusé");
    EXPECT_EQ(local_rows(f, "p1"), 0u);
    EXPECT_EQ(platform_storage(f, "p1"), "server");
    EXPECT_EQ(f.state->current_session.get()->storage, "server");
    EXPECT_EQ(f.state->current_conversation.get(), std::optional<std::string>("c"));
}

TEST(StorageMode, NoneToLocalRefusedKeepsTheMemoryAndARetryStoresOnce) {
    StorageProjectFixture f;
    f.add_sealed_project("p1", "Projet", "", "none", "discussion");
    f.add_conversation("p1", {"Alpha"});
    f.platform->enqueue("PATCH", STORAGE, peers::error_json(500, "panne"));

    EXPECT_EQ(reply_text(change(f, "p1", "local")), "ERR 500 Internal Server Error : panne");
    EXPECT_EQ(local_rows(f, "p1"), 0u);
    EXPECT_EQ(memory_conversations(f, "p1"), 1u);

    auto retried = change(f, "p1", "local");
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ(local_rows(f, "p1"), 1u);
    EXPECT_EQ(memory_conversations(f, "p1"), 0u);
}

TEST(StorageMode, NoneToLocalWritesRowsAndForgetsTheMemory) {
    StorageProjectFixture f;
    f.add_sealed_project("p1", "Projet", "", "none", "discussion");
    const std::string id = f.add_conversation("p1", {"Gamma"});
    auto reply = change(f, "p1", "local");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(contents(f, "p1", "local", id), (std::vector<std::string>{"Gamma"}));
    EXPECT_EQ(memory_conversations(f, "p1"), 0u);
    EXPECT_EQ(f.platform->count("POST", IMPORT), 0u);
}

TEST(StorageMode, LocalToNoneOnlyTellsThePlatformThenEmptiesHistory) {
    StorageProjectFixture f;
    f.add_sealed_project("p1", "Projet", "", "local", "discussion");
    f.add_sealed_project("p2", "Voisin", "", "local", "discussion");
    f.add_conversation("p1", {"Delta"});
    f.add_conversation("p2", {"Reste"});
    f.platform->clear();

    auto reply = change(f, "p1", "none");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(f.platform->count("PATCH", STORAGE), 1u);
    EXPECT_EQ(f.platform->count("POST", IMPORT), 0u);
    EXPECT_EQ(local_rows(f, "p1"), 0u);
    EXPECT_EQ(local_rows(f, "p2"), 1u);
    EXPECT_EQ(memory_conversations(f, "p1"), 0u);
}

TEST(StorageMode, LocalToServerImportsThenEmptiesHistory) {
    StorageProjectFixture f;
    f.add_sealed_project("p1", "Projet", "", "local", "discussion");
    const std::string id = f.add_conversation("p1", {"Epsilon", "Zeta"});
    auto reply = change(f, "p1", "server");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(local_rows(f, "p1"), 0u);
    auto held = f.history.find("p1", id);
    ASSERT_TRUE(held);
    ASSERT_TRUE(held->title);
    EXPECT_TRUE(is_sealed_value(*held->title));
    EXPECT_EQ(contents(f, "p1", "server", id), (std::vector<std::string>{"Epsilon", "Zeta"}));
}

TEST(StorageMode, AFailedCopyPutsThePlatformBackAndARetryReplacesThePartialCopy) {
    StorageProjectFixture f;
    f.add_sealed_project("p1", "Projet", "", "local", "discussion");
    std::vector<std::string> ids;
    for (int i = 0; i < 21; ++i) ids.push_back(f.add_conversation("p1", {"Question " + std::to_string(i), "Suite"}));
    f.open_project("p1", ids.front());
    // The first batch of 20 goes through, the second is refused.
    f.platform->enqueue("POST", IMPORT, [&f](const peers::RecordedRequest& r) { return peers::import_conversations(f.history, r); });
    f.platform->enqueue("POST", IMPORT, peers::error_json(503, "indisponible"));

    EXPECT_EQ(reply_text(change(f, "p1", "server")), "ERR 503 Service Unavailable : indisponible");
    // The conversations are still on this computer, and the platform says so again.
    EXPECT_EQ(platform_storage(f, "p1"), "local");
    EXPECT_EQ(f.state->current_session.get()->storage, "local");
    EXPECT_EQ(f.state->current_conversation.get(), std::optional<std::string>(ids.front()));
    EXPECT_EQ(local_rows(f, "p1"), 21u);
    EXPECT_EQ(f.history.conversation_count("p1"), 20u);

    auto retried = change(f, "p1", "server");
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ(local_rows(f, "p1"), 0u);
    EXPECT_EQ(f.history.conversation_count("p1"), 21u);
    for (const auto& id : ids) EXPECT_EQ(f.history.find("p1", id)->messages.size(), 2u) << id;  // none doubled
    EXPECT_EQ(contents(f, "p1", "server", ids.back()), (std::vector<std::string>{"Question 20", "Suite"}));
}

TEST(StorageMode, WhenThePlatformKeepsTheNewModeTheStateFollowsAndTheSameChangeFinishes) {
    StorageProjectFixture f;
    f.add_sealed_project("p1", "Projet", "", "none", "discussion");
    const std::string id = f.add_conversation("p1", {"Eta"});
    f.open_project("p1", id);
    // The mode change is taken, the copy fails, and the platform cannot be put back.
    f.platform->enqueue("PATCH", STORAGE, [&f](const peers::RecordedRequest&) {
        std::lock_guard lock(f.sessions.mutex);
        for (auto& record : f.sessions.sessions)
            if (record["id"] == "p1") record["storage"] = "server";
        return peers::json(200, f.sessions.sessions.front());
    });
    f.platform->enqueue("POST", IMPORT, peers::error_json(503, "indisponible"));
    f.platform->enqueue("PATCH", STORAGE, peers::error_json(503, "indisponible"));

    EXPECT_EQ(reply_text(change(f, "p1", "server")), "ERR 503 Service Unavailable : indisponible");
    EXPECT_EQ(platform_storage(f, "p1"), "server");
    EXPECT_EQ(f.state->current_session.get()->storage, "server");
    EXPECT_EQ(f.state->current_session.get()->name, "Projet");
    EXPECT_EQ(memory_conversations(f, "p1"), 1u);

    // Asking for the mode the platform already holds moves what was left behind.
    auto retried = change(f, "p1", "server");
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ(memory_conversations(f, "p1"), 0u);
    EXPECT_EQ(contents(f, "p1", "server", id), (std::vector<std::string>{"Eta"}));
}

TEST(StorageMode, TheSameModeFinishesWhatAnInterruptedChangeLeftBehind) {
    struct Case {
        const char* left_in;  // where the conversation was stored
        const char* mode;     // what the platform holds, and what is asked
        const char* ends_in;  // where it is to be found after, "" when dropped
    };
    const Case cases[] = {
        {"local", "server", "server"},
        {"none", "server", "server"},
        {"none", "local", "local"},
        {"local", "none", ""},
    };
    for (const Case& c : cases) {
        StorageProjectFixture f;
        f.add_sealed_project("p1", "Projet", "", c.left_in, "discussion");
        const std::string id = f.add_conversation("p1", {"Reste"});
        {
            std::lock_guard lock(f.sessions.mutex);
            f.sessions.sessions.front()["storage"] = c.mode;
        }
        auto reply = change(f, "p1", c.mode);
        ASSERT_TRUE(reply) << c.left_in << " -> " << c.mode << ": " << reply.error();
        EXPECT_EQ(f.platform->count("PATCH", STORAGE), 0u) << c.left_in << " -> " << c.mode;
        const std::string left_in = c.left_in;
        EXPECT_EQ(left_in == "local" ? local_rows(f, "p1") : memory_conversations(f, "p1"), 0u) << c.left_in << " -> " << c.mode;
        if (*c.ends_in) {
            EXPECT_EQ(contents(f, "p1", c.ends_in, id), (std::vector<std::string>{"Reste"})) << c.mode;
        }
    }
}

TEST(StorageMode, ThisComputerIsRefusedWhileTheHistoryRunsInMemory) {
    StorageProjectFixture f;
    f.add_sealed_project("p1", "Projet", "", "server", "discussion");
    f.state->history_db->in_memory = true;
    f.platform->clear();
    EXPECT_EQ(reply_text(change(f, "p1", "local")), std::string("ERR ") + LOCAL_HISTORY_IN_MEMORY);
    EXPECT_EQ(f.platform->count(), 0u);
    auto reply = change(f, "p1", "none");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(platform_storage(f, "p1"), "none");
}

TEST(StorageMode, PlainProjectWithoutAKeyCannotMoveItsConversations) {
    StorageProjectFixture f;
    f.sessions.add(peers::session_record("old", "Ancien", "", "discussion", "plain", std::nullopt));
    peers::PlatformConversation seeded;
    seeded.id = "c1";
    seeded.messages = {Json{{"id", 1}, {"role", "user"}, {"content", "x"}, {"created_at", 1}}};
    f.history.add("old", seeded);

    EXPECT_EQ(reply_text(change(f, "old", "local")), std::string("ERR ") + PROJECT_NOT_ENCRYPTED);
    EXPECT_EQ(platform_storage(f, "old"), "plain");
    EXPECT_EQ(local_rows(f, "old"), 0u);
    // Nothing to move to "none": the platform is told, its copies stay there.
    auto reply = change(f, "old", "none");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(platform_storage(f, "old"), "none");
    EXPECT_EQ(f.history.conversation_count("old"), 1u);
}

}  // namespace
}  // namespace orvel
