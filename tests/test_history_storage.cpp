// Conversations stored by mode, end to end: the fake platform with its history routes, a
// history.db file, the memory store and a vault with real project keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "history/history.hpp"
#include "history_test_support.hpp"
#include "history/local_history.hpp"

using namespace orvel;
using namespace orvel::testing_support;
using orvel::test_peers::PlatformConversation;

namespace {

// An entry without an id yields "?" instead of stopping the test, so a missing id shows up as a
// mismatch in the expected list.
std::vector<std::string> ids_of(const std::vector<SortedJson>& entries) {
    std::vector<std::string> ids;
    for (const auto& entry : entries) ids.push_back(entry.value("id", std::string("?")));
    return ids;
}

// Takes the two steps a caller of the history takes: collect the raw entries, then read them into
// typed records. Failures are reported with EXPECT because the ASSERT macros return without a
// value and cannot be used in a function that returns one; the list is then empty.
std::vector<ConversationInfo> listed(HistoryWorld& world, const ProjectRef& project) {
    auto entries = collect_conversations(world.access, project);
    EXPECT_TRUE(entries.ok()) << (entries.ok() ? "" : entries.error());
    if (!entries) return {};
    auto infos = read_conversation_infos(*entries);
    EXPECT_TRUE(infos.ok()) << (infos.ok() ? "" : infos.error());
    return infos ? *infos : std::vector<ConversationInfo>{};
}

// Reads the stored column directly, without the history functions, so a test can tell sealed text
// from clear text. It takes a single step: the query must yield at least one row, and with several
// rows its ORDER BY decides which one is read.
std::string column_text(HistoryDb& db, const std::string& sql) {
    auto statement = db.db.prepare(sql);
    EXPECT_TRUE(statement.ok());
    EXPECT_EQ(*statement->step(), sql::Step::Row);
    return statement->text(0);
}

// The id and feedback fields are there to be dropped: the sealed text checked below holds content,
// role and workflow_id and nothing else. The accented letters also make byte counts differ from
// character counts.
const SortedJson USER_MESSAGE{{"role", "user"}, {"content", "Prépare le rapport"}, {"workflow_id", "wf-1"},
                              {"id", "ignoré"}, {"feedback", "up"}};
const SortedJson ASSISTANT_MESSAGE{{"role", "assistant"}, {"content", "Voici le rapport."}};

}  // namespace

// ---- "local": history.db -------------------------------------------------------------------------

TEST(HistoryStorage, LocalJourney) {
    HistoryWorld world;
    ProjectRef project = world.project("local");

    auto created = create_conversation(world.access, project);
    ASSERT_TRUE(created.ok()) << created.error();
    const std::string id = (*created)["id"];
    // Local ids are 32 lowercase hexadecimal digits, so they need no escaping in the costs address
    // checked further down.
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ((*created)["title"], "Nouvelle conversation");
    EXPECT_EQ((*created)["message_count"], 0);
    // The type is checked as well as the value because a JSON integer 0 compares equal to 0.0, and
    // an equality test would not notice a cost that had lost its decimal form.
    EXPECT_TRUE((*created)["estimated_cost_eur"].is_number_float());
    // The default title is stored in clear. A title becomes sealed once one is given with a
    // message or by a rename, which is why creation also works for a project without a key.
    EXPECT_EQ(column_text(*world.db, "SELECT title FROM conversations"), "Nouvelle conversation");

    // The last argument is an optional title, stored along with the message. The second store
    // below passes none and the title "Rapport" stays.
    auto stored = store_message(world.access, project, id, USER_MESSAGE, std::string("Rapport"));
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_TRUE((*stored)["id"].is_number_integer());
    EXPECT_TRUE((*stored)["created_at"].is_number_float());
    // The returned message is the stripped one, with the id and time of its row. The caller's
    // "ignoré" id gives way to the integer from the database.
    EXPECT_FALSE(stored->contains("feedback"));
    ASSERT_TRUE(store_message(world.access, project, id, ASSISTANT_MESSAGE).ok());

    // The row and the title carry sealed values that open with the project key.
    const std::string enc = column_text(*world.db, "SELECT enc FROM messages ORDER BY id LIMIT 1");
    // The comparison is on exact text: compact JSON with its keys in alphabetical order. A change
    // in key order or in the fields that are stripped would break it.
    EXPECT_EQ(*world.open_as_owner(project, enc),
              R"({"content":"Prépare le rapport","role":"user","workflow_id":"wf-1"})");
    const std::string title = column_text(*world.db, "SELECT title FROM conversations");
    EXPECT_EQ(*world.open_as_owner(project, title), "Rapport");

    auto loaded = load_conversation(world.access, project, id);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    ASSERT_EQ(loaded->size(), 2u);
    EXPECT_EQ((*loaded)[0]["content"], "Prépare le rapport");
    // The id handed back by the store is the one a later load gives, so a caller can match the two
    // without reloading.
    EXPECT_EQ((*loaded)[0]["id"], (*stored)["id"]);
    EXPECT_EQ((*loaded)[1]["role"], "assistant");

    // Each kept message is journaled for the privacy view.
    auto records = local_records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].title, "Message conservé sur ce poste");
    EXPECT_EQ(records[0].where, "history.db, dans le dossier de l'application");
    // The journal shows the start of the sealed text, not of the message: its first 48 characters
    // followed by an ellipsis. The full sealed length appears in the stored part below.
    EXPECT_EQ(records[0].detail, enc.substr(0, 48) + "…");
    ASSERT_EQ(records[0].stored.size(), 1u);
    EXPECT_EQ(records[0].stored[0].where, "history.db (ce poste)");
    EXPECT_EQ(records[0].stored[0].what, "le message (" + std::to_string(enc.size()) + " caractères chiffrés)");

    // Costs come from the platform even when the messages stay in history.db. The local list is
    // completed with them by conversation id.
    world.routes.costs[id] = 0.42;
    auto infos = listed(world, project);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].title, "Rapport");
    // Two messages were stored, but the count is 1: the assistant's reply is not counted.
    EXPECT_EQ(infos[0].message_count, 1);
    EXPECT_DOUBLE_EQ(infos[0].estimated_cost_eur, 0.42);
    auto costs = world.platform->requests_to("GET", "/sessions/:sid/costs");
    ASSERT_EQ(costs.size(), 1u);
    EXPECT_EQ(costs[0].target, "/sessions/p1/costs?ids=" + id);

    ASSERT_TRUE(rename_conversation_title(world.access, project, id, "Bilan").ok());
    EXPECT_EQ(listed(world, project)[0].title, "Bilan");
    // The rename seals the new title too. Reading the column directly is what proves it, since the
    // list shows the opened title either way.
    EXPECT_TRUE(is_sealed_value(column_text(*world.db, "SELECT title FROM conversations")));

    ASSERT_TRUE(remove_conversation(world.access, project, id).ok());
    EXPECT_TRUE(listed(world, project).empty());
    // Loading a removed conversation gives an empty list, not an error. Local storage does not
    // tell an unknown conversation from one without messages.
    EXPECT_TRUE(load_conversation(world.access, project, id)->empty());
    ASSERT_TRUE(remove_conversation(world.access, project, id).ok());  // an unknown id succeeds
}

TEST(HistoryStorage, LocalListsNewestFirstAndAsksCostsOnce) {
    HistoryWorld world;
    ProjectRef project = world.project("local");
    EXPECT_TRUE(listed(world, project).empty());
    EXPECT_EQ(world.platform->count(), 0u);  // no costs request for an empty list

    // The rows are inserted directly to control their times and titles: "a" was updated at 1.0 and
    // "b" at 3.0, so "b" must be listed first although it was inserted second.
    ASSERT_TRUE(insert_local_conversation(*world.db, "a", "p1", "Nouvelle conversation", 1.0, 1.0).ok());
    // This title has the sealed prefix but does not open. The list must still succeed and show the
    // placeholder for this one entry.
    ASSERT_TRUE(insert_local_conversation(*world.db, "b", "p1", "orve1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", 2.0, 3.0).ok());
    world.routes.costs["a"] = 2;
    auto infos = listed(world, project);
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0].id, "b");
    EXPECT_EQ(infos[0].title, "🔒 (illisible)");  // a sealed title that does not open
    EXPECT_EQ(infos[1].title, "Nouvelle conversation");
    // The fields come out in a fixed order, not alphabetically, and the cost set as the integer 2
    // is written as 2.0.
    EXPECT_EQ(conversation_info_to_json({infos[1]}),
              R"([{"id":"a","title":"Nouvelle conversation","created_at":1.0,"updated_at":1.0,"message_count":0,"estimated_cost_eur":2.0}])");
    auto costs = world.platform->requests_to("GET", "/sessions/:sid/costs");
    ASSERT_EQ(costs.size(), 1u);
    // One request carries both ids, in list order, with the comma escaped as %2C.
    EXPECT_EQ(costs[0].query, "ids=b%2Ca");
}

// The database is shared by the projects, so a conversation id alone must not give access. Each
// operation here uses p1 with an id that belongs to p2, and the final checks look at it through
// p2.
TEST(HistoryStorage, LocalStoreIntoAConversationOfAnotherProjectIsRefused) {
    HistoryWorld world;
    ProjectRef mine = world.project("local", "p1");
    ProjectRef theirs = world.project("local", "p2");
    const std::string id = (*create_conversation(world.access, theirs))["id"];
    ASSERT_TRUE(store_message(world.access, theirs, id, ASSISTANT_MESSAGE).ok());
    // Seeding the conversation journaled a kept message. Clearing the log here lets the empty
    // check below speak for the refused store alone.
    clear_exchanges();

    // A title is passed on purpose: the refusal must leave the other project's title as it was,
    // not just its messages.
    auto stored = store_message(world.access, mine, id, USER_MESSAGE, std::string("titre"));
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error(), "conversation introuvable");
    EXPECT_TRUE(local_records().empty());
    EXPECT_TRUE(load_conversation(world.access, mine, id)->empty());
    // Renaming and removing report success although nothing matches in p1, just as removing an
    // unknown id does. Success therefore does not prove that a row changed; the checks through p2
    // show that the title and the message are still there.
    ASSERT_TRUE(rename_conversation_title(world.access, mine, id, "piraté").ok());
    ASSERT_TRUE(remove_conversation(world.access, mine, id).ok());

    auto infos = listed(world, theirs);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].title, "Nouvelle conversation");
    EXPECT_EQ(load_conversation(world.access, theirs, id)->size(), 1u);
}

TEST(HistoryStorage, LocalMessageSealedWithAnotherKeyReadsAsUnreadable) {
    HistoryWorld world;
    ProjectRef project = world.project("local");
    const std::string id = (*create_conversation(world.access, project))["id"];
    ASSERT_TRUE(store_message(world.access, project, id, USER_MESSAGE).ok());
    ASSERT_TRUE(store_message(world.access, project, id, ASSISTANT_MESSAGE).ok());
    // The first message re-sealed under another project's key.
    ProjectRef other = world.project("local", "p9");
    // The sealed text is well formed but made with p9's key, so opening it with p1's key must
    // fail. The database is new, so the first message stored has row id 1, which the update relies
    // on.
    const std::string foreign = *seal_project_text(*world.vault, "p9", other.wrapped_key, R"({"role":"user"})");
    ASSERT_TRUE(world.db->db.exec("UPDATE messages SET enc = '" + foreign + "' WHERE id = 1").ok());

    auto loaded = load_conversation(world.access, project, id);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    ASSERT_EQ(loaded->size(), 2u);
    // One message that does not open does not fail the load. It is replaced in its place by an
    // entry with the role "error", which keeps the row's id and time, and the next message still
    // opens.
    EXPECT_EQ((*loaded)[0]["role"], "error");
    EXPECT_EQ((*loaded)[0]["content"], "Message illisible (clé du projet incorrecte).");
    EXPECT_EQ((*loaded)[0]["id"], 1);
    EXPECT_TRUE((*loaded)[0]["created_at"].is_number_float());
    EXPECT_EQ((*loaded)[1]["content"], "Voici le rapport.");
}

// Sealing comes before anything is written. Without a project key the store must fail with no row
// and no journal entry, instead of falling back to clear text.
TEST(HistoryStorage, SealingFailureStoresNothing) {
    HistoryWorld world;
    ProjectRef project{"p-plain", "local", std::nullopt};  // no project key anywhere
    // Creating succeeds without a key because the default title is not sealed.
    const std::string id = (*create_conversation(world.access, project))["id"];
    auto stored = store_message(world.access, project, id, USER_MESSAGE);
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error(), "projet non chiffré");
    // The rows are read below the layer that opens them, so an unreadable row could not pass for
    // an absent one.
    EXPECT_TRUE(read_local_messages(*world.db, "p-plain", id)->empty());
    EXPECT_TRUE(local_records().empty());
}

// ---- "none": the memory store ---------------------------------------------------------------------

TEST(HistoryStorage, MemoryJourney) {
    HistoryWorld world;
    ProjectRef project = world.project("none");

    auto created = create_conversation(world.access, project);
    ASSERT_TRUE(created.ok()) << created.error();
    const std::string id = (*created)["id"];
    // The memory store is a map from project id to that project's conversations, hence the lookup
    // by "p1".
    EXPECT_EQ(world.memory.get().at("p1").size(), 1u);

    auto stored = store_message(world.access, project, id, USER_MESSAGE, std::string("Rapport"));
    ASSERT_TRUE(stored.ok()) << stored.error();
    // Messages in memory have no row behind them, so their id is null, where history.db gives an
    // integer.
    EXPECT_TRUE((*stored)["id"].is_null());
    EXPECT_EQ((*stored)["content"], "Prépare le rapport");
    const double first_update = world.memory.get().at("p1")[0].record["updated_at"];
    ASSERT_TRUE(store_message(world.access, project, id, ASSISTANT_MESSAGE).ok());

    MemoryConversation kept = world.memory.get().at("p1")[0];
    EXPECT_EQ(kept.record["message_count"], 1);  // the assistant message does not count
    // Two stores can fall on the same clock value, so the time must not go back but is not
    // required to advance.
    EXPECT_GE(kept.record["updated_at"].get<double>(), first_update);
    EXPECT_EQ(kept.messages.size(), 2u);
    EXPECT_EQ(kept.messages[0]["content"], "Prépare le rapport");  // unsealed in memory

    auto records = local_records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].title, "Message gardé en mémoire seulement");
    EXPECT_EQ(records[0].where, "Mémoire de l'application (projet « aucune conservation »)");
    // Nothing is sealed in memory, so the journal has no sealed extract to show and the detail
    // stays empty.
    EXPECT_EQ(records[0].detail, "");
    // The size is that of the stripped message as compact JSON, in UTF-8 bytes: an "é" counts for
    // two. The journal says "octets" here and "caractères chiffrés" for history.db.
    const std::size_t bytes = dump_json(strip_message_meta(USER_MESSAGE)).size();
    EXPECT_EQ(records[0].stored[0].what, "le message (" + std::to_string(bytes) + " octets)");
    EXPECT_EQ(records[0].stored[0].where, "Mémoire de l'application");

    auto loaded = load_conversation(world.access, project, id);
    ASSERT_TRUE(loaded.ok());
    ASSERT_EQ(loaded->size(), 2u);
    // The expected position is 1 because the opening bracket of the array is at 0. The text stops
    // after "created_at" since the time differs from run to run. The chat form has its own key
    // order and writes the null id.
    EXPECT_EQ(messages_to_json(*to_chat_messages(*loaded)).find(R"({"role":"user","content":"Prépare le rapport","id":null,"workflow_id":"wf-1","created_at":)"),
              1u);

    world.routes.costs[id] = 1.5;
    auto infos = listed(world, project);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].title, "Rapport");  // memory titles stay plain
    EXPECT_EQ(infos[0].message_count, 1);
    EXPECT_DOUBLE_EQ(infos[0].estimated_cost_eur, 1.5);

    ASSERT_TRUE(rename_conversation_title(world.access, project, id, "Bilan").ok());
    EXPECT_EQ(listed(world, project)[0].title, "Bilan");
    ASSERT_TRUE(remove_conversation(world.access, project, id).ok());
    EXPECT_TRUE(listed(world, project).empty());
    // As with history.db, removing an id that does not exist succeeds.
    ASSERT_TRUE(remove_conversation(world.access, project, "absent").ok());
}

// Loading and storing differ on an unknown id: a load gives an empty list, while a store is
// refused and does not create the conversation.
TEST(HistoryStorage, MemoryUnknownConversation) {
    HistoryWorld world;
    ProjectRef project = world.project("none");
    EXPECT_TRUE(load_conversation(world.access, project, "absent")->empty());
    auto stored = store_message(world.access, project, "absent", USER_MESSAGE);
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error(), "conversation introuvable");
    // A refused message is not reported as kept.
    EXPECT_TRUE(local_records().empty());
    EXPECT_TRUE(listed(world, project).empty());
    // No costs request leaves for an empty list, and nothing else done on a memory project here
    // contacts the platform.
    EXPECT_EQ(world.platform->count(), 0u);
}

TEST(HistoryStorage, MemoryListOrderAndCostFallback) {
    HistoryWorld world;
    ProjectRef project = world.project("none");
    auto record = [](const char* id, SortedJson updated, double cost) {
        SortedJson r{{"id", id}, {"title", id}, {"created_at", 1.0}, {"estimated_cost_eur", cost}};
        // A null time leaves the field out altogether, so E has no updated_at while D has one that
        // is not a number.
        if (!updated.is_null()) r["updated_at"] = std::move(updated);
        return MemoryConversation{r, {}};
    };
    // The times mix integers, a decimal, a text and a missing value, because memory records are
    // free-form JSON and the sort must cope with each.
    world.memory.set({{"p1",
                       {record("A", 5, 0.1), record("D", "hier", 0.0), record("B", 7, 0.2), record("E", nullptr, 0.0),
                        record("C", 7.0, 0.3)}}});
    auto entries = collect_conversations(world.access, project);
    ASSERT_TRUE(entries.ok());
    // B (7) and C (7.0) are equal and keep the order they were inserted in, then comes A (5). D
    // and E have no usable number, so they go last, again in insertion order.
    EXPECT_EQ(ids_of(*entries), (std::vector<std::string>{"B", "C", "A", "D", "E"}));
    EXPECT_EQ((*entries)[0]["estimated_cost_eur"], 0.0);  // the costs answer had none for B

    // When the costs request fails, memory entries keep their record's own value.
    world.platform->enqueue("GET", "/sessions/:sid/costs", test_peers::error_json(500, "panne"));
    entries = collect_conversations(world.access, project);
    ASSERT_TRUE(entries.ok());
    // B is back to its own 0.2, where the successful answer above had set it to 0.0. The earlier
    // costs were applied to the collected entries and not written into the memory store.
    EXPECT_EQ((*entries)[0]["estimated_cost_eur"], 0.2);
    EXPECT_EQ((*entries)[2]["estimated_cost_eur"], 0.1);
}

TEST(HistoryStorage, ForgetMemoryConversations) {
    HistoryWorld world;
    ProjectRef project = world.project("none");
    ASSERT_TRUE(create_conversation(world.access, project).ok());
    // Forgetting removes the project's key from the map, not just its conversations, so the whole
    // map is empty afterwards. An unknown project is accepted and changes nothing.
    forget_memory_conversations(world.memory, "p1");
    forget_memory_conversations(world.memory, "absent");
    EXPECT_TRUE(world.memory.get().empty());
}

// ---- the platform -------------------------------------------------------------------------------

TEST(HistoryStorage, PlatformJourney) {
    HistoryWorld world;
    ProjectRef project = world.project("server");

    auto created = create_conversation(world.access, project);
    ASSERT_TRUE(created.ok()) << created.error();
    const std::string id = (*created)["id"];
    // The platform chooses the id of a "server" conversation; no id is made on this computer.
    EXPECT_EQ(id, "conv-1");
    EXPECT_TRUE(world.memory.get().empty());

    auto stored = store_message(world.access, project, id, USER_MESSAGE, std::string("Rapport"));
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ((*stored)["id"], 1);
    // The platform's own stamp comes back as it is.
    const auto platform_stamp = [&](std::size_t index) {
        // The time is copied out as a number, so the comparison does not depend on the looked-up
        // conversation staying alive.
        return world.routes.find(project.id, id)->messages.at(index)["created_at"].get<double>();
    };
    EXPECT_EQ((*stored)["created_at"], platform_stamp(0));
    ASSERT_TRUE(store_message(world.access, project, id, ASSISTANT_MESSAGE).ok());
    EXPECT_TRUE(local_records().empty());  // the exchange log already holds the requests

    // The request carries sealed values that open with the project key, and nothing in clear.
    auto posts = world.platform->requests_to("POST", "/sessions/:sid/conversations/:cid/messages");
    ASSERT_EQ(posts.size(), 2u);
    // The role and workflow_id travel beside the sealed text, which repeats them. The content is
    // found only inside "enc", and the raw body is searched below to confirm it.
    const Json body = *posts[0].json();
    EXPECT_EQ(posts[0].header("Authorization"), "Bearer " + std::string(test_peers::DEFAULT_TOKEN));
    EXPECT_EQ(body["role"], "user");
    EXPECT_EQ(body["workflow_id"], "wf-1");
    EXPECT_EQ(*world.open_as_owner(project, body["enc"]),
              R"({"content":"Prépare le rapport","role":"user","workflow_id":"wf-1"})");
    EXPECT_EQ(*world.open_as_owner(project, body["title"]), "Rapport");
    EXPECT_EQ(posts[0].body.find("Prépare"), std::string::npos);
    // Without a title the field is absent from the request, not sent as null.
    EXPECT_FALSE(posts[1].json()->contains("title"));

    auto loaded = load_conversation(world.access, project, id);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    ASSERT_EQ(loaded->size(), 2u);
    EXPECT_EQ((*loaded)[0]["content"], "Prépare le rapport");
    EXPECT_EQ((*loaded)[0]["id"], 1);
    EXPECT_EQ((*loaded)[1]["created_at"], platform_stamp(1));

    world.routes.costs[id] = 3.0;
    auto infos = listed(world, project);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].title, "Rapport");
    EXPECT_EQ(infos[0].message_count, 1);
    EXPECT_DOUBLE_EQ(infos[0].estimated_cost_eur, 3.0);
    // The platform's list already carries its costs, so no separate costs request is made, unlike
    // for the local and memory lists.
    EXPECT_EQ(world.platform->count("GET", "/sessions/:sid/costs"), 0u);

    ASSERT_TRUE(rename_conversation_title(world.access, project, id, "Bilan").ok());
    auto patches = world.platform->requests_to("PATCH", "/sessions/:sid/conversations/*");
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(*world.open_as_owner(project, (*patches[0].json())["title"]), "Bilan");
    EXPECT_EQ(listed(world, project)[0].title, "Bilan");

    ASSERT_TRUE(remove_conversation(world.access, project, id).ok());
    EXPECT_EQ(world.routes.conversation_count("p1"), 0u);
    // Removing twice fails here, whereas local and memory storage accept an unknown id. The
    // platform's 404 reaches the caller with its status and message.
    auto again = remove_conversation(world.access, project, id);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "404 Not Found : conversation introuvable");
}

// Three kinds of message are loaded together: one in clear, one sealed with the project's key and
// one sealed with p2's key. One load must return all three, in order.
TEST(HistoryStorage, PlatformLoadKeepsUnsealedAndOpensTheRest) {
    HistoryWorld world;
    ProjectRef project = world.project("server");
    ProjectRef other = world.project("server", "p2");
    PlatformConversation conversation;
    conversation.id = "c1";
    conversation.messages = {
        Json{{"id", 1}, {"role", "user"}, {"content", "avant le chiffrement"}},
        Json{{"id", 2}, {"role", "user"}, {"enc", *seal_project_text(*world.vault, "p1", project.wrapped_key,
                                                                     R"({"content":"ok","role":"user"})")},
             {"feedback", nullptr}},
        Json{{"id", "m3"}, {"enc", *seal_project_text(*world.vault, "p2", other.wrapped_key, R"({"role":"user"})")},
             {"created_at", 4.5}}};
    world.routes.add("p1", conversation);

    auto loaded = load_conversation(world.access, project, "c1");
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    ASSERT_EQ(loaded->size(), 3u);
    // A message without "enc" is passed through as it came: no created_at is added to it.
    EXPECT_EQ(dump_json((*loaded)[0]), R"({"content":"avant le chiffrement","id":1,"role":"user"})");
    // The opened text gives content and role, and the platform's id and feedback are added around
    // it, with a null feedback kept. The platform gave no time, so created_at becomes 0.0.
    EXPECT_EQ(dump_json((*loaded)[1]), R"({"content":"ok","created_at":0.0,"feedback":null,"id":2,"role":"user"})");
    // The message that does not open keeps the platform's text id "m3" and its time 4.5, so it can
    // still be identified.
    EXPECT_EQ(dump_json((*loaded)[2]),
              R"({"content":"Message illisible (clé du projet incorrecte).","created_at":4.5,"id":"m3","role":"error"})");
}

TEST(HistoryStorage, PlatformListTitlesAndFailures) {
    HistoryWorld world;
    ProjectRef project = world.project("server");
    PlatformConversation untitled;
    untitled.id = "old";
    untitled.updated_at = 9;  // the platform's order stands, even when not newest first
    world.routes.add("p1", untitled);
    PlatformConversation sealed;
    sealed.id = "new";
    sealed.title = *seal_project_text(*world.vault, "p1", project.wrapped_key, "Titre secret");
    sealed.updated_at = 2;
    world.routes.add("p1", sealed);
    auto infos = listed(world, project);
    ASSERT_EQ(infos.size(), 2u);
    // A conversation without a title is shown under the default one, while a sealed title is
    // opened for the list.
    EXPECT_EQ(infos[0].title, "Nouvelle conversation");
    EXPECT_EQ(infos[1].title, "Titre secret");

    // Entries the platform leaves incomplete.
    world.platform->enqueue("GET", "/sessions/:sid/conversations",
                            test_peers::json(200, Json::array({Json{{"id", "x"}, {"title", nullptr}, {"created_at", 1},
                                                                    {"updated_at", 2}}})));
    // A null title, a missing count and a missing cost are each replaced by a default, so an
    // incomplete entry is still listed.
    infos = listed(world, project);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].title, "Nouvelle conversation");
    EXPECT_EQ(infos[0].message_count, 0);
    EXPECT_EQ(infos[0].estimated_cost_eur, 0.0);

    world.platform->enqueue("GET", "/sessions/:sid/conversations",
                            test_peers::json(200, Json::array({Json{{"id", "x"}, {"updated_at", 2}}})));
    auto entries = collect_conversations(world.access, project);
    ASSERT_TRUE(entries.ok());
    // created_at has no default. Collecting succeeds because it does not check the fields; the
    // error appears when the entries are read into typed records.
    EXPECT_EQ(read_conversation_infos(*entries).error(), "conversations illisibles : missing field `created_at`");

    world.platform->enqueue("GET", "/sessions/:sid/conversations", test_peers::unauthorized());
    EXPECT_EQ(collect_conversations(world.access, project).error(), "non authentifié");
    world.platform->enqueue("GET", "/sessions/:sid/conversations", test_peers::json(200, Json::object()));
    // An object where a list is expected is reported as an unreadable answer. The test compares
    // the start of the message alone, leaving the detail after it free to change.
    EXPECT_EQ(collect_conversations(world.access, project).error().rfind("réponse de la gateway illisible : ", 0), 0u);
}

// The storage value is compared exactly: "Local" with a capital is not "local" and goes to the
// platform. Each value gets a new world, so no conversation carries over from one round to the
// next.
TEST(HistoryStorage, StorageValuesOtherThanLocalAndNoneGoToThePlatform) {
    for (const char* storage : {"plain", "Local", "server", "autre"}) {
        HistoryWorld world;
        ProjectRef project = world.project(storage);
        world.routes.add("p1", PlatformConversation{"c1", std::nullopt, 1, 1, {}});
        EXPECT_EQ(listed(world, project).size(), 1u) << storage;
        ASSERT_TRUE(store_message(world.access, project, "c1", ASSISTANT_MESSAGE).ok()) << storage;
        EXPECT_EQ(load_conversation(world.access, project, "c1")->size(), 1u) << storage;
        ASSERT_TRUE(remove_conversation(world.access, project, "c1").ok()) << storage;
        EXPECT_EQ(world.routes.conversation_count("p1"), 0u) << storage;
        // Creation of anything but "server" keeps the conversation here.
        auto created = create_conversation(world.access, project);
        ASSERT_TRUE(created.ok());
        // Creation follows a different rule from the other operations: "server" alone creates on
        // the platform, while "plain", "Local" and "autre" leave a conversation in memory.
        // Listing, loading, storing and removing go to the platform for all four.
        EXPECT_EQ(world.memory.get().count("p1"), std::string(storage) == "server" ? 0u : 1u) << storage;
    }
}

TEST(HistoryStorage, EmptySuccessAnswersToPatchAndDeleteSucceed) {
    HistoryWorld world;
    ProjectRef project = world.project("server");
    world.routes.add("p1", PlatformConversation{"c1", std::nullopt, 1, 1, {}});
    // A success with an empty body is enough for a rename or a removal, as neither needs anything
    // from the answer.
    world.routes.empty_success_answers = true;
    ASSERT_TRUE(rename_conversation_title(world.access, project, "c1", "Nouveau").ok());
    ASSERT_TRUE(remove_conversation(world.access, project, "c1").ok());
    EXPECT_EQ(world.routes.conversation_count("p1"), 0u);
    // A non-empty answer that is not JSON is still unreadable.
    world.platform->enqueue("PATCH", "/sessions/:sid/conversations/*", test_peers::not_json(200));
    // The platform call is made directly, without the project or the sealing, to test how the
    // answer is read. A body that is present must be JSON, even with status 200.
    EXPECT_EQ(patch_conversation_title(*world.access.platform, world.access.token, "p1", "c1", "t")
                  .error()
                  .rfind("réponse de la gateway illisible : ", 0),
              0u);
}

// The id "a/b" must be escaped as a single path segment. Left as it is, its slash would split the
// path and could lead to conversation "a", which exists here to reveal such a mix-up.
TEST(HistoryStorage, IdsWithSlashesNameOneConversation) {
    HistoryWorld world;
    ProjectRef project = world.project("server");
    world.routes.add("p1", PlatformConversation{"a/b", std::nullopt, 1, 1, {}});
    world.routes.add("p1", PlatformConversation{"a", std::nullopt, 1, 1, {}});
    ASSERT_TRUE(store_message(world.access, project, "a/b", ASSISTANT_MESSAGE).ok());
    ASSERT_TRUE(rename_conversation_title(world.access, project, "a/b", "Renommée").ok());
    // Conversation "a" still has no title, so the rename reached "a/b" and nothing else.
    EXPECT_FALSE(world.routes.find("p1", "a")->title.has_value());
    EXPECT_EQ(world.routes.find("p1", "a/b")->messages.size(), 1u);
    ASSERT_TRUE(remove_conversation(world.access, project, "a/b").ok());
    EXPECT_TRUE(world.routes.find("p1", "a").has_value());
    EXPECT_FALSE(world.routes.find("p1", "a/b").has_value());
    auto deletes = world.platform->requests_to("DELETE", "/sessions/:sid/conversations/*");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].target, "/sessions/p1/conversations/a%2Fb");
}

TEST(HistoryStorage, PlatformStoreAnswersWithoutIdOrTime) {
    HistoryWorld world;
    ProjectRef project = world.project("server");
    world.routes.add("p1", PlatformConversation{"c1", std::nullopt, 1, 1, {}});
    world.platform->enqueue("POST", "/sessions/:sid/conversations/*", test_peers::json(200, Json::object()));
    // The time is taken before the call, so a created_at filled in from this computer's clock
    // cannot be earlier. The lower bound of zero covers a clock set before 1970.
    const double before = std::max(0.0, std::chrono::duration<double>(
                                            std::chrono::system_clock::now().time_since_epoch()).count());
    auto stored = store_message(world.access, project, "c1", ASSISTANT_MESSAGE);
    ASSERT_TRUE(stored.ok()) << stored.error();
    // The message is stored even if the answer gives no id: the id is null and the time comes from
    // here.
    EXPECT_TRUE((*stored)["id"].is_null());
    EXPECT_GE((*stored)["created_at"].get<double>(), before);
}

TEST(HistoryStorage, PlatformPostsRetryOnlyWhileUnreachable) {
    HistoryWorld world;
    ProjectRef project = world.project("server");
    // This is a copy whose platform is replaced, so world.access still reaches the fake platform
    // for the second half of the test.
    HistoryAccess unreachable = world.access;
    unreachable.platform = std::make_shared<PlatformClient>(
        PlatformClient{test_peers::FakePlatform::closed_url(), client_for(*world.platform)});
    clear_exchanges();
    auto created = create_conversation(unreachable, project);
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().rfind("création de la conversation : ", 0), 0u) << created.error();
    EXPECT_NE(created.error().find("la plateforme est injoignable"), std::string::npos);
    // Three waits of 2, 4 and 6 seconds separate four tries, and the exchange log holds one entry
    // for each try.
    EXPECT_EQ(world.waits, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2), std::chrono::seconds(4),
                                                                   std::chrono::seconds(6)}));
    EXPECT_EQ(snapshot_exchanges().size(), 4u);

    auto stored = store_message(unreachable, project, "c1", ASSISTANT_MESSAGE);
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error().rfind("enregistrement de l’historique : ", 0), 0u) << stored.error();

    // The waits recorded so far are dropped, so the empty checks that follow concern the later
    // calls alone.
    world.waits.clear();
    world.platform->enqueue("POST", "/sessions/:sid/conversations", test_peers::error_json(500, "panne"));
    created = create_conversation(world.access, project);
    // A 500 means that the platform was reached, so the post is sent once and its error is
    // returned without a wait. Sending it again could create a second conversation.
    EXPECT_EQ(created.error(), "500 Internal Server Error : panne");
    EXPECT_TRUE(world.waits.empty());
    EXPECT_EQ(world.platform->count("POST", "/sessions/:sid/conversations"), 1u);

    // The list and the costs are not retried; an unreachable costs request leaves the list as it is.
    ProjectRef local = world.project("local", "p3");
    ASSERT_TRUE(insert_local_conversation(*world.db, "c", "p3", "Nouvelle conversation", 1.0, 1.0).ok());
    auto entries = collect_conversations(unreachable, local);
    ASSERT_TRUE(entries.ok()) << entries.error();
    EXPECT_EQ((*entries)[0]["estimated_cost_eur"], 0.0);
    EXPECT_TRUE(world.waits.empty());
}

TEST(HistoryStorage, CostsAnswersThatLeaveTheListUnchanged) {
    HistoryWorld world;
    ProjectRef project = world.project("none");
    world.memory.set({{"p1", {MemoryConversation{SortedJson{{"id", "a"}, {"title", "A"}, {"created_at", 1.0},
                                                            {"updated_at", 2.0}, {"estimated_cost_eur", 9.0}},
                                                 {}},
                              MemoryConversation{SortedJson{{"id", "b"}, {"title", "B"}, {"created_at", 1.0},
                                                            {"updated_at", 1.0}, {"estimated_cost_eur", 8.0}},
                                                 {}}}}});
    // Queues one costs answer, collects the list and returns the costs of "a" and "b" in that
    // order, "a" being the newer. The memory records keep their 9 and 8 from call to call, so each
    // answer is tried from the same start.
    auto costs_after = [&](test_peers::Response answer) {
        world.platform->enqueue("GET", "/sessions/:sid/costs", std::move(answer));
        auto entries = collect_conversations(world.access, project);
        EXPECT_TRUE(entries.ok());
        return std::pair{(*entries)[0]["estimated_cost_eur"].get<double>(),
                         (*entries)[1]["estimated_cost_eur"].get<double>()};
    };
    using test_peers::json;
    // A valid answer is complete: an id it does not name costs 0.0, so "b" loses its own 8.0. The
    // empty object below sets both to zero for the same reason.
    EXPECT_EQ(costs_after(json(200, Json{{"costs", {{"a", 0.5}}}})), std::pair(0.5, 0.0));
    EXPECT_EQ(costs_after(json(200, Json{{"costs", Json::object()}})), std::pair(0.0, 0.0));
    EXPECT_EQ(costs_after(json(200, Json{{"costs", {{"a", 2}}}})), std::pair(2.0, 0.0));
    // Each of these answers is rejected as a whole. The null cost concerns "a" alone, yet "b" also
    // keeps its 8.0 instead of dropping to zero as an id left out of a valid answer would.
    for (auto unchanged : {json(200, Json::object()), test_peers::unauthorized(), test_peers::error_json(500, "x"),
                           json(200, Json{{"costs", {{"a", nullptr}}}}), test_peers::not_json(200)})
        EXPECT_EQ(costs_after(unchanged), std::pair(9.0, 8.0));
}

// ---- costs of long lists ---------------------------------------------------------------------------

namespace {

// A 32-character id like the ones this computer makes, numbered.
std::string long_id(int n) {
    // For example, 123 gives 29 times "c" followed by "123". The digits never contain a "c", so
    // the number can be read back by skipping the padding.
    std::string digits = std::to_string(n);
    return std::string(32 - digits.size(), 'c') + digits;
}

// Memory conversations, newest first, each holding its own cost of 9 (what a failed costs request
// leaves).
std::vector<MemoryConversation> memory_records_costing_nine(int count) {
    // The times go down from count to 1, so with 1000 records the first has 1000.0 and the last
    // 1.0: the records are already in the order the list gives them.
    std::vector<MemoryConversation> records;
    for (int n = 0; n < count; ++n)
        records.push_back(MemoryConversation{SortedJson{{"id", long_id(n)}, {"title", "T"}, {"created_at", 1.0},
                                                        {"updated_at", double(count - n)}, {"estimated_cost_eur", 9.0}},
                                             {}});
    return records;
}

}  // namespace

TEST(HistoryStorage, CostsOfAThousandConversationsComeInBatchesUnderTheAddressLimit) {
    HistoryWorld world;
    ProjectRef project = world.project("local");
    ASSERT_TRUE(world.db->db.exec("BEGIN").ok());  // one write to disk for the whole fixture
    for (int n = 0; n < 1000; ++n) {
        ASSERT_TRUE(insert_local_conversation(*world.db, long_id(n), "p1", "Nouvelle conversation", n, n).ok());
        // Each conversation has its own cost, so a batch whose answers landed on the wrong entries
        // would be noticed. Conversation 123, for instance, costs 1.23, and the loop below works
        // that out again from its id.
        world.routes.costs[long_id(n)] = n / 100.0;
    }
    ASSERT_TRUE(world.db->db.exec("COMMIT").ok());
    auto infos = listed(world, project);
    ASSERT_EQ(infos.size(), 1000u);
    for (const auto& info : infos)
        EXPECT_DOUBLE_EQ(info.estimated_cost_eur, std::stoi(info.id.substr(info.id.find_first_not_of('c'))) / 100.0);

    auto requests = world.platform->requests_to("GET", "/sessions/:sid/costs");
    // A thousand ids of 32 characters with 999 separators of three characters (%2C) come to 34,997
    // characters, too many for one address.
    EXPECT_GT(requests.size(), 1u);
    std::size_t ids_sent = 0;
    for (const auto& request : requests) {
        // The limit applies to the whole address, so the platform's base address is added to the
        // path and query.
        EXPECT_LT(world.platform->base_url().size() + request.target.size(), COSTS_ADDRESS_LIMIT);
        const std::string ids = request.param("ids").value_or("");
        // The ids in a request are its commas plus one. The sum reaches exactly 1000 only if no id
        // is lost between two batches or sent twice.
        ids_sent += std::count(ids.begin(), ids.end(), ',') + 1;
    }
    EXPECT_EQ(ids_sent, 1000u);  // each id asked once
}

// A batch that fails is a failed costs request for its own entries: they keep the value they came
// with (a memory record's own cost here), never a zero, and every other batch is still asked.
TEST(HistoryStorage, AFailedCostsBatchLeavesItsEntriesAsTheyCameAndTheOthersAreAsked) {
    HistoryWorld world;
    ProjectRef project = world.project("none");
    world.memory.set({{"p1", memory_records_costing_nine(1000)}});
    std::mutex mutex;  // the batches may arrive at once
    std::set<std::string> refused;
    int asked = 0;
    world.platform->on("GET", "/sessions/:sid/costs", [&](const test_peers::RecordedRequest& request) {
        std::lock_guard lock(mutex);
        std::stringstream ids(request.param("ids").value_or(""));
        // The second request to arrive is refused, whichever batch it carries. The ids are noted
        // as they come, so the test does not depend on the order or the size of the batches.
        const bool refuse = ++asked == 2;
        Json costs = Json::object();
        for (std::string id; std::getline(ids, id, ',');) {
            if (refuse) refused.insert(id);
            costs[id] = 1.0;
        }
        if (refuse) return test_peers::error_json(500, "panne");
        return test_peers::json(200, Json{{"costs", costs}});
    });
    auto entries = collect_conversations(world.access, project);
    ASSERT_TRUE(entries.ok()) << entries.error();
    ASSERT_EQ(entries->size(), 1000u);
    // Both bounds are needed for the loop to mean something: at least one entry must have been
    // refused and at least one answered.
    ASSERT_FALSE(refused.empty());
    ASSERT_LT(refused.size(), 1000u);
    for (const auto& entry : *entries) {
        // A refused id keeps the record's own 9 and the others take the platform's 1. A zero would
        // mean that the failed batch had been read as an answer without costs.
        const double expected = refused.count(entry["id"].get<std::string>()) ? 9.0 : 1.0;
        EXPECT_EQ(entry["estimated_cost_eur"].get<double>(), expected) << entry["id"];
    }
    EXPECT_GT(asked, 5);  // about ten batches carry the thousand ids, each asked once
}

// A platform that cannot be reached is not asked batch after batch: one round and no more.
TEST(HistoryStorage, AnUnreachablePlatformEndsTheCostsRequests) {
    HistoryWorld world;
    ProjectRef project = world.project("none");
    world.memory.set({{"p1", memory_records_costing_nine(1000)}});
    HistoryAccess unreachable = world.access;
    // The client stays the same and just the address changes, to one where nothing answers.
    unreachable.platform = std::make_shared<PlatformClient>(
        PlatformClient{test_peers::FakePlatform::closed_url(), world.access.platform->client});
    // The log is emptied so that the count below covers the costs requests of this list alone.
    clear_exchanges();
    auto entries = collect_conversations(unreachable, project);
    ASSERT_TRUE(entries.ok()) << entries.error();
    for (const auto& entry : *entries) EXPECT_EQ(entry["estimated_cost_eur"].get<double>(), 9.0);
    const size_t sent = snapshot_exchanges().size();
    EXPECT_GE(sent, 1u);
    // The thousand ids need more than four batches, so a count of at most four shows that the
    // remaining ones were given up once the platform could not be reached.
    EXPECT_LE(sent, 4u);  // the first round only
}
