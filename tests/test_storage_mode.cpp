// Changing a project's storage mode through the command, against the fake platform over TLS and
// a real history.db.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "history/history_transfer.hpp"
#include "history/local_history.hpp"
#include "project_fixture.hpp"
#include "shell/dispatcher.hpp"
#include "shell/storage_mode.hpp"
#include "shell/work_sessions.hpp"
#include "base/text.hpp"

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

TEST(StorageMode, TheSameModeSendsNoChangeAndClearsTheCurrentConversation) {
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
    // The project list, and for "local" the platform's conversations (any it still holds that
    // history.db lacks would be brought here); no change is sent.
    std::vector<std::string> sent;
    for (const auto& request : f.platform->requests()) sent.push_back(request.method + " " + request.target);
    EXPECT_EQ(sent, (std::vector<std::string>{"GET /sessions", "GET /sessions/p1/conversations"}));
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

// ---- changes interrupted, refused or unanswered, then asked again ------------------------------

using Contents = std::map<std::string, std::vector<std::string>>;  // conversation id -> its messages

// Conversations of two messages each in project p1, stored where its mode keeps them.
Contents seed_conversations(StorageProjectFixture& f, int count) {
    Contents seeded;
    for (int i = 0; i < count; ++i) {
        std::vector<std::string> texts{"Question " + std::to_string(i), "Suite " + std::to_string(i)};
        seeded[f.add_conversation("p1", texts)] = texts;
    }
    return seeded;
}

// The platform holds `mode`, and where that mode keeps p1's conversations each one is listed once
// and holds each of its messages once; nothing is left in history.db of a project kept elsewhere.
void expect_each_once(StorageProjectFixture& f, const std::string& mode, const Contents& expected,
                      const std::string& context) {
    SCOPED_TRACE(context);
    EXPECT_EQ(platform_storage(f, "p1"), mode);
    auto listed = collect_conversations(f.access(), f.project_ref("p1"));
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> ids;
    for (const auto& entry : *listed) ids.push_back(entry["id"].get<std::string>());
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> expected_ids;
    for (const auto& [id, texts] : expected) expected_ids.push_back(id);
    EXPECT_EQ(ids, expected_ids);
    for (const auto& [id, texts] : expected) EXPECT_EQ(contents(f, "p1", mode, id), texts) << id;
    if (mode != "local") {
        EXPECT_EQ(local_rows(f, "p1"), 0u);
    }
}

TEST(StorageMode, ARefusedChangeAskedAgainStoresEveryMessageOnce) {
    {
        // One message row refused half-way through the copy into history.db.
        StorageProjectFixture f;
        f.add_sealed_project("p1", "Projet", "", "server", "discussion");
        const Contents seeded = seed_conversations(f, 4);
        ASSERT_TRUE(f.state->history_db->db
                        .exec("CREATE TEMP TRIGGER refuse_one BEFORE INSERT ON messages "
                              "WHEN (SELECT COUNT(*) FROM messages) >= 3 BEGIN SELECT RAISE(ABORT, 'refusé'); END")
                        .ok());
        EXPECT_EQ(reply_text(change(f, "p1", "local")), "ERR historique local : refusé");
        EXPECT_EQ(local_rows(f, "p1"), 0u);  // nothing half-copied
        EXPECT_EQ(platform_storage(f, "p1"), "server");
        ASSERT_TRUE(f.state->history_db->db.exec("DROP TRIGGER refuse_one").ok());
        auto retried = change(f, "p1", "local");
        ASSERT_TRUE(retried) << retried.error();
        expect_each_once(f, "local", seeded, "server -> local");
    }
    {
        // The platform stores the import, then answers 500: the mode is put back, the retry
        // replaces what it took.
        StorageProjectFixture f;
        f.add_sealed_project("p1", "Projet", "", "local", "discussion");
        const Contents seeded = seed_conversations(f, 4);
        f.platform->enqueue("POST", IMPORT, [&f](const peers::RecordedRequest& r) {
            (void)peers::import_conversations(f.history, r);
            return peers::error_json(500, "panne");
        });
        EXPECT_EQ(reply_text(change(f, "p1", "server")), "ERR 500 Internal Server Error : panne");
        EXPECT_EQ(platform_storage(f, "p1"), "local");
        auto retried = change(f, "p1", "server");
        ASSERT_TRUE(retried) << retried.error();
        expect_each_once(f, "server", seeded, "local -> server");
    }
}

// The platform takes the change to "local" but its answer never arrives: the project list shows
// the change took, so the move ends at once; asked again, it brings nothing more, and a
// conversation continued here keeps what it gained.
TEST(StorageMode, AChangeWhoseAnswerIsLostEndsAtOnceAndAskedAgainBringsNothingMore) {
    StorageProjectFixture f;
    f.add_sealed_project("p1", "Projet", "", "server", "discussion");
    const Contents seeded = seed_conversations(f, 3);
    f.platform->enqueue("PATCH", STORAGE, [&f](const peers::RecordedRequest&) {
        std::lock_guard lock(f.sessions.mutex);
        f.sessions.sessions.front()["storage"] = "local";
        peers::Response lost = peers::json(200, f.sessions.sessions.front());
        lost.cut_after = 0;
        return lost;
    });

    auto reply = change(f, "p1", "local");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(f.platform->count("PATCH", STORAGE), 1u);
    expect_each_once(f, "local", seeded, "after the lost answer");

    const std::string continued = seeded.begin()->first;
    ASSERT_TRUE(store_message(f.access(), f.project_ref("p1"), continued, SortedJson{{"role", "user"}, {"content", "Ici"}}));
    Contents grown = seeded;
    grown[continued].push_back("Ici");
    ASSERT_TRUE(change(f, "p1", "local"));
    expect_each_once(f, "local", grown, "asked once more");
}

// Starts a child process that asks project p1's change to `target`, and returns its pid. The child
// opens history.db and the platform on its own: nothing of a connection is shared across the fork.
pid_t change_in_child(StorageProjectFixture& f, const std::string& target) {
    f.state->history_db.reset();
    fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        f.state->history_db = open_history_db(f.dir.path());
        auto client = std::make_shared<const PlatformClient>(testing_support::platform_client_for(*f.platform));
        (void)apply_storage_mode(*f.state, client, peers::DEFAULT_TOKEN, "p1", target, f.vault);
        std::_Exit(0);
    }
    return child;
}

// A child process runs the change and is killed at a random moment; the same change is then asked
// again here. Rounds go from the platform to this computer and back.
TEST(StorageMode, AChangeKilledAtAnyMomentThenAskedAgainKeepsEveryMessageOnce) {
    StorageProjectFixture f;
    f.add_sealed_project("p1", "Projet", "", "server", "discussion");
    const Contents seeded = seed_conversations(f, 6);
    std::mt19937 random(std::random_device{}());
    // The child's whole change takes some 100 to 250 ms here (its own TLS connection, the
    // requests, history.db written and synced): the kill falls anywhere in it, or after it.
    std::uniform_int_distribution<int> delay_us(0, 250000);

    int rounds = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    while (std::chrono::steady_clock::now() < until && rounds < 20) {
        const std::string target = rounds % 2 == 0 ? "local" : "server";
        ++rounds;
        const pid_t child = change_in_child(f, target);
        ASSERT_GE(child, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // A request the child had sent whole may still be served: the platform finishes it before
        // the change is asked again, as it does long before a killed program is started again.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        f.state->history_db = open_history_db(f.dir.path());

        auto retried = change(f, "p1", target);
        ASSERT_TRUE(retried) << "round " << rounds << " (" << target << "): " << retried.error();
        expect_each_once(f, target, seeded, "round " + std::to_string(rounds) + " to " + target);
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GE(rounds, 4);
}

// ---- a move cut short, finished at the next opening -------------------------------------------

// This computer started again: history.db opened anew, nothing in memory, no project open, then
// signed in and unlocked again (a vault with no project key cached yet).
void restart_signed_in(StorageProjectFixture& f) {
    f.state->history_db = open_history_db(f.dir.path());
    f.state->memory_conversations.set({});
    f.state->current_session.set(std::nullopt);
    f.state->current_conversation.set(std::nullopt);
    f.state->login.set(LoginResult{peers::DEFAULT_TOKEN, peers::DEFAULT_USER, 4e9});
    f.vault = std::make_shared<Vault>(key_id(f.master), f.master);
    f.state->vault.set(f.vault);
}

// Opens p1 as the page does after a start and checks that every seeded conversation is listed
// once, where the platform's mode keeps it, each message once, and that nothing of the move is
// asked of the platform again; opening it a second time changes nothing.
void expect_opened_whole(StorageProjectFixture& f, const std::string& mode, const Contents& seeded,
                         const std::string& context) {
    SCOPED_TRACE(context);
    f.platform->clear();
    for (int opening = 0; opening < 2; ++opening) {
        auto opened = f.call("switch_work_session", Json{{"sessionId", "p1"}});
        ASSERT_TRUE(opened) << opened.error();
        std::vector<std::string> listed;
        for (const auto& entry : (*opened)["conversations"]) listed.push_back(entry["id"].get<std::string>());
        std::sort(listed.begin(), listed.end());
        std::vector<std::string> expected;
        for (const auto& [id, texts] : seeded) expected.push_back(id);
        EXPECT_EQ(listed, expected) << "opening " << opening;
    }
    EXPECT_EQ(f.platform->count("PATCH", STORAGE), 0u);
    expect_each_once(f, mode, seeded, context);
    auto recorded = pending_move(*f.state->history_db, "p1");
    ASSERT_TRUE(recorded) << recorded.error();
    EXPECT_EQ(*recorded, std::nullopt);
}

// The platform takes a request's change, then keeps the answer back (the child is killed waiting).
peers::Response held(peers::Response answer) {
    answer.hold = true;
    return answer;
}

Json project_record(StorageProjectFixture& f, const std::string& storage) {
    std::lock_guard lock(f.sessions.mutex);
    f.sessions.sessions.front()["storage"] = storage;
    return f.sessions.sessions.front();
}

// Runs p1's change to `target` in a child process and kills it once the platform has received the
// request `method` `pattern` (after `passed` imports let through), carried it out when `taken`, and
// holds its answer: nothing of the child is still being served afterwards.
void kill_change_when_held(StorageProjectFixture& f, const std::string& target, const std::string& method,
                           const std::string& pattern, int passed, bool taken) {
    for (int i = 0; i < passed; ++i)
        f.platform->enqueue("POST", IMPORT, [&f](const peers::RecordedRequest& r) {
            return peers::import_conversations(f.history, r);
        });
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    f.platform->enqueue(method, pattern, [&f, target, taken, stopped](const peers::RecordedRequest& r) {
        peers::Response answer = peers::never_answers();
        if (taken && r.method == "PATCH") answer = held(peers::json(200, project_record(f, target)));
        if (taken && r.method != "PATCH") answer = held(peers::import_conversations(f.history, r));
        stopped->store(true);
        return answer;
    });
    f.platform->clear();
    const pid_t child = change_in_child(f, target);
    ASSERT_GE(child, 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stopped->load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const bool reached = stopped->load();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    f.platform->release_held();
    ASSERT_TRUE(reached);
}

TEST(StorageMode, AMoveCutShortIsFinishedAtTheNextOpening) {
    enum class Stop { Kill, AnswerLost, AnswerLostModeShown };
    struct Case {
        const char* name;
        const char* from;
        const char* to;
        Stop stop;
        const char* method;   // the request the move stops at (Kill), its answer held
        const char* pattern;
        int passed;           // imports let through before it
        bool taken;           // the platform carries that request out before holding its answer
        const char* ends_in;  // the platform's mode afterwards
    };
    const std::string MESSAGES = "/sessions/:sid/conversations/*";
    const Case cases[] = {
        {"killed after the mode change", "local", "server", Stop::Kill, "PATCH", STORAGE.c_str(), 0, true, "server"},
        {"killed after part of the copy", "local", "server", Stop::Kill, "POST", IMPORT.c_str(), 1, false, "server"},
        {"killed before the old copies are dropped", "local", "server", Stop::Kill, "POST", IMPORT.c_str(), 1, true,
         "server"},
        {"killed while the conversations are read", "server", "local", Stop::Kill, "*", MESSAGES.c_str(), 0, false,
         "server"},
        {"killed after the copy, before the mode change", "server", "local", Stop::Kill, "PATCH", STORAGE.c_str(), 0,
         false, "server"},
        {"killed after the mode change", "server", "local", Stop::Kill, "PATCH", STORAGE.c_str(), 0, true, "local"},
        {"killed after the mode change", "local", "none", Stop::Kill, "PATCH", STORAGE.c_str(), 0, true, "none"},
        {"answer lost", "local", "server", Stop::AnswerLost, "", "", 0, true, "server"},
        {"answer lost", "server", "local", Stop::AnswerLost, "", "", 0, true, "local"},
        {"answer lost, mode shown", "local", "server", Stop::AnswerLostModeShown, "", "", 0, true, "server"},
        {"answer lost, mode shown", "server", "local", Stop::AnswerLostModeShown, "", "", 0, true, "local"},
    };
    for (const Case& c : cases) {
        const std::string context = std::string(c.from) + " -> " + c.to + ", " + c.name;
        SCOPED_TRACE(context);
        StorageProjectFixture f;
        f.add_sealed_project("p1", "Projet", "", c.from, "discussion");
        const Contents seeded = seed_conversations(f, 25);  // two import batches

        if (c.stop == Stop::Kill) {
            ASSERT_NO_FATAL_FAILURE(kill_change_when_held(f, c.to, c.method, c.pattern, c.passed, c.taken));
        } else {
            // The platform takes the change and the connection drops before its answer; the
            // project list read after it comes back whole, or not at all.
            const bool shown = c.stop == Stop::AnswerLostModeShown;
            const std::string target = c.to;
            f.platform->enqueue("PATCH", STORAGE, [&f, target, shown](const peers::RecordedRequest&) {
                if (!shown) f.platform->enqueue("GET", "/sessions", peers::cut_off(200, "[]", 0));
                return peers::cut_off(200, project_record(f, target).dump(), 0);
            });
            auto reply = change(f, "p1", c.to);
            if (shown) {
                ASSERT_TRUE(reply) << reply.error();
                EXPECT_EQ((*reply)["storage"], c.to);
                expect_each_once(f, c.ends_in, seeded, context + ", at once");
            } else {
                EXPECT_EQ(reply_text(reply), std::string("ERR ") + STORAGE_ANSWER_LOST);
            }
        }

        restart_signed_in(f);
        EXPECT_EQ(platform_storage(f, "p1"), c.ends_in);
        // "none" keeps nothing: what the user asked to drop is dropped.
        expect_opened_whole(f, c.ends_in, std::string(c.ends_in) == "none" ? Contents{} : seeded, context);
    }
}

// A model may answer with tool calls and no `content` at all; the program stores such an answer as
// it came. Its copy on the platform must still be recognised as the same conversation.
SortedJson tool_call_answer() {
    return SortedJson{{"role", "assistant"},
                      {"tool_calls", SortedJson::array({SortedJson{{"id", "t1"},
                                                                   {"type", "function"},
                                                                   {"function", {{"name", "lire"}, {"arguments", "{}"}}}}})}};
}

TEST(StorageMode, AnAnswerWithoutContentIsNotDoubledByAMoveFinishedAtTheOpening) {
    StorageProjectFixture f;
    f.add_sealed_project("p1", "Projet", "", "local", "discussion");
    Contents seeded = seed_conversations(f, 1);
    const std::string tools = f.add_conversation("p1", {"Appelle un outil"});
    ASSERT_TRUE(store_message(f.access(), f.project_ref("p1"), tools, tool_call_answer()));
    ASSERT_TRUE(store_message(f.access(), f.project_ref("p1"), tools,
                              SortedJson{{"role", "tool"}, {"tool_call_id", "t1"}, {"content", "fait"}}));
    seeded[tools] = {"Appelle un outil", "?", "fait"};

    // Killed once the platform holds both copies, before history.db lets them go.
    ASSERT_NO_FATAL_FAILURE(kill_change_when_held(f, "server", "POST", IMPORT, 0, true));
    restart_signed_in(f);
    ASSERT_EQ(f.history.conversation_count("p1"), 2u);
    ASSERT_EQ(local_rows(f, "p1"), 2u);
    expect_opened_whole(f, "server", seeded, "local -> server, killed before the old copies are dropped");
}

TEST(StorageMode, MergingTheSameConversationTwiceAddsNothing) {
    StorageProjectFixture f;
    f.add_sealed_project("p1", "Projet", "", "local", "discussion");
    const std::string tools = f.add_conversation("p1", {"Appelle un outil"});
    ASSERT_TRUE(store_message(f.access(), f.project_ref("p1"), tools, tool_call_answer()));
    auto exported = export_session_conversations(f.access(), f.project_ref("p1"));
    ASSERT_TRUE(exported) << exported.error();
    for (StorageMode target : {StorageMode::Server, StorageMode::Local}) {
        SCOPED_TRACE(target == StorageMode::Server ? "into the platform" : "into history.db");
        for (int round = 0; round < 2; ++round) {
            ASSERT_TRUE(merge_into_store(f.access(), f.project_ref("p1"), target, *exported));
            if (target == StorageMode::Server) {
                EXPECT_EQ(f.history.conversation_count("p1"), 1u) << "round " << round;
            } else {
                EXPECT_EQ(local_rows(f, "p1"), 1u) << "round " << round;
            }
        }
        const std::string held_in = target == StorageMode::Server ? "server" : "local";
        EXPECT_EQ(contents(f, "p1", held_in, tools), (std::vector<std::string>{"Appelle un outil", "?"}));
    }
}

// A project in "none" keeps nothing in history.db, and the opening carries out only what the user
// asked: a project whose move was recorded towards the platform (or none recorded) and that the
// platform now shows in "none" (changed elsewhere) keeps what it left here in this run's memory,
// in sight, instead of on disk.
TEST(StorageMode, AProjectShownInNoneKeepsItsConversationsInMemoryNotOnDisk) {
    for (const char* recorded : {"server", ""}) {
        SCOPED_TRACE(std::string("recorded move: ") + recorded);
        StorageProjectFixture f;
        f.add_sealed_project("p1", "Projet", "", "local", "discussion");
        const Contents seeded = seed_conversations(f, 2);
        if (*recorded) {
            ASSERT_TRUE(record_pending_move(*f.state->history_db, "p1", recorded));
        }
        project_record(f, "none");
        auto opened = f.call("switch_work_session", Json{{"sessionId", "p1"}});
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ((*opened)["conversations"].size(), 2u);
        EXPECT_EQ(opened->contains("notice"), false);
        EXPECT_EQ(local_rows(f, "p1"), 0u);
        EXPECT_EQ(f.history.conversation_count("p1"), 0u);
        for (const auto& [id, texts] : seeded) EXPECT_EQ(contents(f, "p1", "none", id), texts) << id;
    }
}

// A move of p1 (two conversations kept in history.db) to the platform, cut short once the platform
// holds the new mode: the rows still here and the move recorded as pending.
void cut_move_to_platform(StorageProjectFixture& f, Contents& seeded) {
    f.add_sealed_project("p1", "Projet", "", "local", "discussion");
    seeded = seed_conversations(f, 2);
    ASSERT_TRUE(record_pending_move(*f.state->history_db, "p1", "server"));
    project_record(f, "server");
}

// A move to the platform cut short leaves conversations in history.db; the user then chooses
// "none": once the platform holds that mode, history.db keeps nothing of the project.
TEST(StorageMode, NoneTakenLeavesNoRowOfTheProjectInHistory) {
    StorageProjectFixture f;
    Contents seeded;
    ASSERT_NO_FATAL_FAILURE(cut_move_to_platform(f, seeded));

    auto reply = change(f, "p1", "none");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(platform_storage(f, "p1"), "none");
    EXPECT_EQ(local_rows(f, "p1"), 0u);
    auto recorded = pending_move(*f.state->history_db, "p1");
    ASSERT_TRUE(recorded) << recorded.error();
    EXPECT_EQ(*recorded, std::nullopt);
    // Still in sight for this run, as "none" keeps them.
    for (const auto& [id, texts] : seeded) EXPECT_EQ(contents(f, "p1", "none", id), texts) << id;
}

// The page only greys out the storage menu while a change runs: opening the project meanwhile
// must not finish the same move beside it (both would read the platform's list before either
// import lands, and both import).
TEST(StorageMode, TheProjectOpenedWhileItsMoveRunsStoresEachMessageOnce) {
    StorageProjectFixture f;
    f.add_sealed_project("p1", "Projet", "", "local", "discussion");
    const std::string id = f.add_conversation("p1", {"Un", "Deux", "Trois"});
    std::promise<void> import_reached;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    f.platform->enqueue("POST", IMPORT, [&f, &import_reached, released](const peers::RecordedRequest& r) {
        import_reached.set_value();
        released.wait_for(std::chrono::seconds(60));
        return peers::import_conversations(f.history, r);
    });

    auto moving = std::async(std::launch::async, [&f] { return change(f, "p1", "server"); });
    ASSERT_EQ(import_reached.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto opened = f.call("switch_work_session", Json{{"sessionId", "p1"}});
    release.set_value();
    ASSERT_TRUE(opened) << opened.error();
    auto moved = moving.get();
    ASSERT_TRUE(moved) << moved.error();

    EXPECT_EQ(f.history.conversation_count("p1"), 1u);
    ASSERT_TRUE(f.history.find("p1", id));
    EXPECT_EQ(f.history.find("p1", id)->messages.size(), 3u);
    EXPECT_EQ(contents(f, "p1", "server", id), (std::vector<std::string>{"Un", "Deux", "Trois"}));
    EXPECT_EQ(local_rows(f, "p1"), 0u);
}

// Events the core sends, kept for the test to wait on.
class RecordingEvents : public EventSink {
public:
    void emit(const std::string& event, const Json& payload) override {
        {
            std::lock_guard lock(mutex_);
            events_.emplace_back(event, payload);
        }
        arrived_.notify_all();
    }
    std::optional<Json> wait_for(const std::string& event, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        std::optional<Json> found;
        arrived_.wait_for(lock, limit, [&] {
            for (const auto& [name, payload] : events_)
                if (name == event) found = payload;
            return found.has_value();
        });
        return found;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::pair<std::string, Json>> events_;
};

// Start-up's check of history.db reads the whole file (seconds for a large one out of the system's
// cache). Meanwhile a project kept on the platform opens from the platform and other commands
// answer; what a move cut short left of it in history.db is settled once the check has spoken,
// and the page is told, with a French notice when that fails.
// Runs the command `name` while start-up's check of history.db is held, with `get_status` beside
// it: the command's reply when both answered before the check spoke, nothing when either waited.
std::optional<Result<Json>> answered_during_check(StorageProjectFixture& f, CommandEnv& env, const std::string& name,
                                                  const Json& args) {
    using namespace std::chrono_literals;
    f.state->history_db->mutex.hold_until_verdict();
    auto command = std::async(std::launch::async, [&] { return run_command(env, *find_command(name), args); });
    auto status = std::async(std::launch::async, [&] { return run_command(env, *find_command("get_status"), Json::object()); });
    const bool answered = command.wait_for(20s) == std::future_status::ready && status.wait_for(20s) == std::future_status::ready;
    f.state->history_db->mutex.give_verdict();
    if (!answered) return std::nullopt;
    EXPECT_TRUE(status.get());
    return command.get();
}

TEST(StorageMode, APlatformProjectOpensWhileTheHistoryCheckRunsAndIsSettledAfterIt) {
    using namespace std::chrono_literals;
    for (const bool import_refused : {false, true}) {
        SCOPED_TRACE(import_refused ? "import refused" : "import taken");
        RecordingEvents events;  // outlives the fixture's runtime, whose worker emits into it
        StorageProjectFixture f;
        Contents seeded;
        ASSERT_NO_FATAL_FAILURE(cut_move_to_platform(f, seeded));
        if (import_refused) f.platform->enqueue("POST", IMPORT, peers::error_json(503, "indisponible"));

        CommandEnv env{*f.state, events, f.runtime};
        auto answered = answered_during_check(f, env, "switch_work_session", Json{{"sessionId", "p1"}});
        ASSERT_TRUE(answered) << "the opening waited for the history check";
        auto& opened = *answered;
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ((*opened)["conversations"].size(), 0u);  // the platform holds none yet

        auto settled = events.wait_for(HISTORY_SETTLED_EVENT, 30s);
        ASSERT_TRUE(settled) << "no word once the check had spoken";
        EXPECT_EQ((*settled)["session_id"], "p1");
        auto recorded = pending_move(*f.state->history_db, "p1");
        ASSERT_TRUE(recorded) << recorded.error();
        if (import_refused) {
            EXPECT_EQ((*settled)["notice"],
                      format_text(MOVE_NOT_FINISHED_NOTICE, {"503 Service Unavailable : indisponible"}));
            EXPECT_EQ(local_rows(f, "p1"), 2u);
            EXPECT_EQ(*recorded, std::optional<std::string>("server"));  // tried again at the next opening
        } else {
            EXPECT_FALSE(settled->contains("notice"));
            expect_each_once(f, "server", seeded, "settled after the check");
            EXPECT_EQ(*recorded, std::nullopt);
        }
    }
}

// The reply a dispatched command will give, as a future.
std::future<Result<Json>> dispatched(CommandEnv& env, const std::string& name, Json args) {
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto future = promise->get_future();
    EXPECT_TRUE(dispatch_command(env, name, std::move(args), [promise](Result<Json> r) { promise->set_value(std::move(r)); }));
    return future;
}

// A project kept in history.db opened while start-up's check of the file runs: the opening answers
// once the check has spoken and the commands the page sends meanwhile are not held behind it; a
// later opening or a sign-out meanwhile wins over it.
TEST(StorageMode, ALocalProjectOpenedDuringTheHistoryCheckHoldsNoOtherCommand) {
    using namespace std::chrono_literals;
    for (const std::string meanwhile : {"nothing", "another project", "sign-out"}) {
        SCOPED_TRACE(meanwhile);
        RecordingEvents events;
        StorageProjectFixture f;
        f.add_sealed_project("p1", "Local", "", "local", "discussion");
        f.add_sealed_project("p2", "Plateforme", "", "server", "discussion");
        seed_conversations(f, 2);
        CommandEnv env{*f.state, events, f.runtime};

        f.state->history_db->mutex.hold_until_verdict();
        auto opening = dispatched(env, "switch_work_session", Json{{"sessionId", "p1"}});
        auto status = dispatched(env, "get_status", Json::object());
        std::optional<std::future<Result<Json>>> later;
        if (meanwhile == "another project") later = dispatched(env, "switch_work_session", Json{{"sessionId", "p2"}});
        if (meanwhile == "sign-out") later = dispatched(env, "logout", Json::object());
        const bool others_answered = status.wait_for(20s) == std::future_status::ready &&
                                     (!later || later->wait_for(20s) == std::future_status::ready);
        const bool opening_waited = opening.wait_for(0s) != std::future_status::ready;
        f.state->history_db->mutex.give_verdict();
        ASSERT_TRUE(others_answered) << "a command waited behind the opening";
        EXPECT_TRUE(opening_waited) << "the opening read history.db before its check had spoken";
        if (later) {
            EXPECT_TRUE(later->get()) << meanwhile;
        }

        ASSERT_EQ(opening.wait_for(30s), std::future_status::ready);
        auto opened = opening.get();
        auto current = f.state->current_session.get();
        if (meanwhile == "nothing") {
            ASSERT_TRUE(opened) << opened.error();
            EXPECT_EQ((*opened)["conversations"].size(), 2u);
            ASSERT_TRUE(current);
            EXPECT_EQ(current->id, "p1");
        } else if (meanwhile == "another project") {
            EXPECT_EQ(reply_text(opened), std::string("ERR ") + OPENING_SUPERSEDED);
            ASSERT_TRUE(current);
            EXPECT_EQ(current->id, "p2");
        } else {
            EXPECT_EQ(reply_text(opened), std::string("ERR ") + OPENING_SUPERSEDED);
            EXPECT_FALSE(current);
            EXPECT_FALSE(f.state->current_conversation.get());
        }
    }
}

// Openings of projects kept in history.db, one after the other while start-up's check runs: each
// overtaken one answers at once, without waiting for the check; the last opens after it.
TEST(StorageMode, OpeningsOvertakenDuringTheHistoryCheckAnswerWithoutWaitingForIt) {
    using namespace std::chrono_literals;
    RecordingEvents events;
    StorageProjectFixture f;
    f.add_sealed_project("p1", "Local", "", "local", "discussion");
    seed_conversations(f, 2);
    CommandEnv env{*f.state, events, f.runtime};

    f.state->history_db->mutex.hold_until_verdict();
    std::vector<std::future<Result<Json>>> openings;
    for (int i = 0; i < 5; ++i) openings.push_back(dispatched(env, "switch_work_session", Json{{"sessionId", "p1"}}));
    std::vector<std::string> early;
    for (size_t i = 0; i + 1 < openings.size(); ++i)
        early.push_back(openings[i].wait_for(20s) == std::future_status::ready ? reply_text(openings[i].get()) : "waiting");
    const bool last_waited = openings.back().wait_for(0s) != std::future_status::ready;
    f.state->history_db->mutex.give_verdict();
    EXPECT_EQ(early, std::vector<std::string>(4, std::string("ERR ") + OPENING_SUPERSEDED));
    EXPECT_TRUE(last_waited);
    ASSERT_EQ(openings.back().wait_for(30s), std::future_status::ready);
    auto opened = openings.back().get();
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ((*opened)["conversations"].size(), 2u);
}

// Deleting a project while start-up's check of history.db runs answers at once and holds no other
// command; its rows and its pending move are removed once the check has spoken.
TEST(StorageMode, AProjectDeletedWhileTheHistoryCheckRunsLosesItsRowsAfterIt) {
    using namespace std::chrono_literals;
    RecordingEvents events;
    StorageProjectFixture f;
    f.add_sealed_project("p1", "Projet", "", "local", "discussion");
    seed_conversations(f, 2);
    ASSERT_TRUE(record_pending_move(*f.state->history_db, "p1", "server"));

    CommandEnv env{*f.state, events, f.runtime};
    auto answered = answered_during_check(f, env, "delete_work_session", Json{{"sessionId", "p1"}});
    ASSERT_TRUE(answered) << "the deletion waited for the history check";
    EXPECT_EQ(reply_text(*answered), "null");
    EXPECT_FALSE(f.sessions.find("p1"));

    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (local_rows(f, "p1") != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(local_rows(f, "p1"), 0u);
    auto recorded = pending_move(*f.state->history_db, "p1");
    ASSERT_TRUE(recorded) << recorded.error();
    EXPECT_EQ(*recorded, std::nullopt);
}

// A finishing that fails at the opening is told to the page, and the next opening finishes it.
TEST(StorageMode, AFailedFinishingAtTheOpeningIsToldAndTriedAgain) {
    StorageProjectFixture f;
    Contents seeded;
    ASSERT_NO_FATAL_FAILURE(cut_move_to_platform(f, seeded));
    f.platform->enqueue("POST", IMPORT, peers::error_json(503, "indisponible"));

    auto first = f.call("switch_work_session", Json{{"sessionId", "p1"}});
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["notice"], "Le déplacement des conversations de ce projet n'a pas pu se terminer : 503 Service "
                                  "Unavailable : indisponible. Celles qui restent à déplacer ne sont pas affichées ; il "
                                  "sera repris à la prochaine ouverture du projet.");
    EXPECT_EQ(local_rows(f, "p1"), 2u);

    auto second = f.call("switch_work_session", Json{{"sessionId", "p1"}});
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->contains("notice"));
    EXPECT_EQ((*second)["conversations"].size(), 2u);
    expect_each_once(f, "server", seeded, "the next opening");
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
