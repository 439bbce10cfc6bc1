// The data inventory command, against the fake platform over TLS, a real history.db in the
// configuration folder and real files.
#include <gtest/gtest.h>

#include <fstream>

#include "shell/data_inventory.hpp"
#include "history/local_history.hpp"
#include "platform/exchange_log.hpp"
#include "os/credentials.hpp"
#include "project_fixture.hpp"
#include "vault/vault_state.hpp"

namespace orvel {
namespace {

using testing_support::reply_text;
using testing_support::StorageProjectFixture;
namespace peers = orvel::test_peers;

// The temporary stream is closed at the end of the statement, so the file has its full size when
// this returns. An existing file is truncated first; the parent folder must already be there.
void write_bytes(const std::filesystem::path& path, size_t count) {
    std::ofstream(path, std::ios::binary) << std::string(count, 'x');
}

// The workstation with its history.db in the configuration folder, as start-up places it, and
// an in-memory credential store.
struct InventoryFixture : StorageProjectFixture {
    // The folder has to exist before the database is opened in it. The credential store and the
    // exchange journal are reached without the state, so they are shared by the whole process and
    // reset here: a key or an exchange left by an earlier test would otherwise show up in the
    // rows.
    InventoryFixture() {
        std::filesystem::create_directories(state->config_dir);
        state->history_db = open_history_db(state->config_dir);
        os::set_credentials(os::make_memory_credential_store());
        clear_exchanges();
    }
    // Puts in an empty store again, so a key remembered by one test is not found by the next one.
    ~InventoryFixture() { os::set_credentials(os::make_memory_credential_store()); }

    // A refused command is recorded as a test failure and gives a null Json, so the test carries
    // on without dereferencing an error result.
    Json inventory() {
        auto reply = call("data_inventory");
        EXPECT_TRUE(reply) << reply.error();
        return reply ? *reply : Json();
    }
};

TEST(DataInventory, AnswersWithTheAccountDataNamesAndSixLocalRows) {
    InventoryFixture f;
    f.storage.account_data = Json{{"sessions", Json::array({"p2", "p1"})}, {"messages", 3}};
    // Added in the reverse order of their ids, while the names are expected as p0, p1, p2.
    f.add_sealed_project("p2", "Deuxième", "/tmp/b", "local");
    f.add_sealed_project("p1", "Premier", "", "local", "discussion");
    f.sessions.unlisted_kinds.insert("discussion");  // only the full list holds it
    // This title is a fixed text, not one sealed by add_sealed_project. The reply is expected to
    // carry a placeholder name for it and still name the other projects.
    f.sessions.add(peers::session_record("p0", "orve1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "", "code",
                                         "server", std::nullopt));
    // The counts expected below come from these three: 2 + 0 + 1 messages make 3, and the
    // conversation without messages still counts as one of the 3 conversations.
    f.add_conversation("p1", {"un", "deux"});
    f.add_conversation("p1", {});
    f.add_conversation("p2", {"trois"});

    Json reply = f.inventory();
    EXPECT_EQ(reply["server"], f.storage.account_data);
    EXPECT_FALSE(reply.contains("error"));
    // Compared as dumped text, so the order of the keys is checked along with the names.
    EXPECT_EQ(dump_json(reply["names"]), R"({"p0":"🔒 Projet illisible","p1":"Premier","p2":"Deuxième"})");
    EXPECT_EQ(reply["localTitle"], "Sur ce poste");
    // The tests pick rows by position: 0 history, 1 keyring, 2 document index, 3 configuration, 4
    // what is held in memory, 5 project folders. A row inserted before the end shifts the indexes
    // used in the other tests.
    ASSERT_EQ(reply["local"].size(), 6u);
    for (const auto& row : reply["local"]) {
        ASSERT_EQ(row.size(), 3u);
        // In alphabetical order "form" would come first, so this fixes the order in which a row's
        // fields are written.
        EXPECT_EQ(row.begin().key(), "where");
    }
    const auto history = f.state->config_dir / "history.db";
    const Json& first = reply["local"][0];
    EXPECT_EQ(first["where"], "Historique local : " + history.string());
    // The shift divides by 1024 and drops the remainder. The size is read after the reply, so it
    // matches only if the file has not changed since the command measured it.
    EXPECT_EQ(first["what"], "3 conversation(s), 3 message(s) des projets « sur ce poste » (" +
                                 std::to_string(std::filesystem::file_size(history) >> 10) + " Ko)");
    EXPECT_EQ(reply["local"][3]["where"], "Configuration : " + (f.state->config_dir / "config.json").string());
    EXPECT_EQ(reply["local"][5]["where"], "Dossiers de vos projets");
    // The journal counts the inventory's own two requests too.
    EXPECT_EQ(reply["local"][4]["what"],
              "la clé de votre compte déverrouillée, les conversations non conservées, le journal des échanges (" +
                  std::to_string(snapshot_exchanges().size()) + ")");
}

// A project deleted on the platform (from another computer, or with a move of it under way) leaves
// its rows and its recorded move in history.db: the inventory tells them apart, and they can be
// removed; the projects still listed keep theirs.
TEST(DataInventory, HistoryOfProjectsNoLongerListedIsCountedAndRemovable) {
    InventoryFixture f;
    f.add_sealed_project("gone", "Supprimé", "", "local", "discussion");
    f.add_sealed_project("kept", "Gardé", "", "local", "discussion");
    f.add_conversation("gone", {"un", "deux"});
    f.add_conversation("gone", {"trois"});
    f.add_conversation("kept", {"quatre"});
    ASSERT_TRUE(record_pending_move(*f.state->history_db, "gone", "server"));
    ASSERT_TRUE(record_pending_move(*f.state->history_db, "moved-away", "server"));  // no row left, only the record
    {
        // The list is shared with the fake platform, so the record is erased under its mutex. The
        // inner block gives the mutex back before the inventory asks for the list.
        std::lock_guard lock(f.sessions.mutex);
        std::erase_if(f.sessions.sessions, [](const Json& record) { return record["id"] == "gone"; });
    }

    Json reply = f.inventory();
    ASSERT_EQ(reply["local"].size(), 7u);
    // The first row still counts all the history: "gone" has 2 conversations with 3 messages and
    // "kept" has 1 with 1, hence 3 and 4. The 34 bytes compared end at "de", before the part that
    // holds the file size.
    EXPECT_EQ(reply["local"][0]["what"].get<std::string>().substr(0, 34), "3 conversation(s), 4 message(s) de");
    EXPECT_EQ(reply["local"][6]["what"], "2 conversation(s), 3 message(s) de projets que la plateforme ne connaît plus");
    EXPECT_EQ(reply["unlisted"], (Json{{"conversations", 2}, {"messages", 3}}));

    auto removed = f.call("forget_unlisted_history");
    ASSERT_TRUE(removed) << removed.error();
    // The number returned agrees with the unlisted conversations reported above, not with their 3
    // messages.
    EXPECT_EQ(*removed, 2);
    EXPECT_EQ(list_local_conversations(*f.state->history_db, "gone")->size(), 0u);
    EXPECT_EQ(list_local_conversations(*f.state->history_db, "kept")->size(), 1u);
    // The first dereference opens the result; what is compared is the optional inside it, empty
    // once the record is gone. "moved-away" has no conversation, so the removal cannot go by
    // conversations alone.
    EXPECT_EQ(*pending_move(*f.state->history_db, "gone"), std::nullopt);
    EXPECT_EQ(*pending_move(*f.state->history_db, "moved-away"), std::nullopt);
    reply = f.inventory();
    // With nothing unlisted left, the seventh row and the "unlisted" field are both absent, not
    // present with zeros.
    EXPECT_EQ(reply["local"].size(), 6u);
    EXPECT_FALSE(reply.contains("unlisted"));

    // A list that cannot be read removes nothing and names nothing as gone.
    f.add_conversation("kept", {"cinq"});
    f.platform->enqueue("GET", "/sessions", peers::error_json(503, "indisponible"));
    EXPECT_EQ(reply_text(f.call("forget_unlisted_history")), "ERR 503 Service Unavailable : indisponible");
    // "quatre" and "cinq" are both still there. Had the failed request been taken for an empty
    // list, "kept" would have looked unlisted and lost them.
    EXPECT_EQ(list_local_conversations(*f.state->history_db, "kept")->size(), 2u);
}

TEST(DataInventory, ARefusedAccountRequestOnlyEmptiesTheServerPart) {
    InventoryFixture f;
    f.add_sealed_project("p1", "Premier", "", "local", "discussion");
    // The error text is expected without the "ERR " prefix that reply_text shows, because here it
    // is a field of a successful reply.
    struct Case {
        peers::Response answer;
        std::string error;
    } cases[] = {
        {peers::error_json(500, "base indisponible"), "500 Internal Server Error : base indisponible"},
        {peers::error_without_detail(502), "502 Bad Gateway : erreur inconnue"},
        {peers::unauthorized(), "non authentifié"},
    };
    for (const auto& c : cases) {
        // The queued answer replaces the route's usual one for the account request, while the
        // project list is still answered normally. That is why the name of p1 is expected even
        // after a 401.
        f.platform->enqueue("GET", "/account/data", c.answer);
        Json reply = f.inventory();
        EXPECT_TRUE(reply["server"].is_null());
        EXPECT_EQ(reply["error"], c.error);
        EXPECT_EQ(reply["names"]["p1"], "Premier");
        EXPECT_EQ(reply["local"].size(), 6u);
    }
    // The project list refused too: no names, still an answer.
    f.platform->enqueue("GET", "/sessions", peers::error_json(500, "non"));
    Json reply = f.inventory();
    EXPECT_EQ(reply["names"], Json::object());
    EXPECT_EQ(reply["local"].size(), 6u);
}

TEST(DataInventory, HistorySizeIsInWholeKibibytes) {
    // Sizes on both sides of a boundary: 1023 gives 0, 1024 and 2047 give 1, and 5000 / 1024 =
    // 4.88 gives 4, so the size is cut, not rounded.
    for (auto [bytes, shown] : {std::pair<size_t, const char*>{1023, "0"}, {1024, "1"}, {2047, "1"}, {5000, "4"}}) {
        InventoryFixture f;
        // A history connection elsewhere, so that the file measured is the one written here.
        f.state->history_db = open_history_db(f.dir.path());
        // These bytes overwrite the database made by the constructor, so the file is no longer a
        // valid one. The zero counts come from the connection opened elsewhere, and only the size
        // comes from this file.
        write_bytes(f.state->config_dir / "history.db", bytes);
        Json reply = f.inventory();
        EXPECT_EQ(reply["local"][0]["what"],
                  std::string("0 conversation(s), 0 message(s) des projets « sur ce poste » (") + shown + " Ko)");
    }
}

TEST(DataInventory, IndexRowCountsEveryEntryAndOnlyRegularFileBytes) {
    InventoryFixture f;
    const auto rag = f.state->config_dir / "rag";
    // The rag folder does not exist yet: that counts as zero indexes and is not an error.
    EXPECT_EQ(f.inventory()["local"][2]["what"], "0 index (un par projet avec dossier), 0 Ko");

    std::filesystem::create_directories(rag / "sous-dossier");
    write_bytes(rag / "p1.db", 3000);
    write_bytes(rag / "p1.db-wal", 1000);
    write_bytes(rag / "sous-dossier" / "grand", 50000);  // not counted: not listed
    std::filesystem::create_symlink(rag / "p1.db", rag / "lien");
    Json row = f.inventory()["local"][2];
    EXPECT_EQ(row["where"], "Index des documents : " + rag.string());
    // The 4 entries are the two files, the subfolder and the link. The bytes are 3000 + 1000 =
    // 4000, which gives 3; following the link would add 3000 and give 6.
    EXPECT_EQ(row["what"], "4 index (un par projet avec dossier), 3 Ko");
}

TEST(DataInventory, KeyringRowFollowsTheRememberedKeyOfTheEnvelope) {
    InventoryFixture f;
    Json row = f.inventory()["local"][1];
    EXPECT_EQ(row["what"], "rien (clé non mémorisée)");
    EXPECT_EQ(row["form"], "");

    // A stored key is not enough for the row: it must also be the key named by the envelope in the
    // state.
    ASSERT_TRUE(store_device_key(peers::DEFAULT_USER, f.master));
    row = f.inventory()["local"][1];  // no envelope in the state
    EXPECT_EQ(row["what"], "rien (clé non mémorisée)");

    auto envelope = std::make_shared<Envelope>();
    // The envelope's kid is computed from the same master key that was stored, which makes the two
    // match.
    envelope->kid = key_id(f.master);
    f.state->envelope.set(envelope);
    row = f.inventory()["local"][1];
    EXPECT_EQ(row["where"], "Trousseau du système");
    EXPECT_EQ(row["what"], "la clé de votre compte (« Se souvenir sur ce poste »)");
    EXPECT_EQ(row["form"],
              "protégée par le système ; gardée après la déconnexion, effacée par « Oublier ce poste » (Réglages)");

    auto other = std::make_shared<Envelope>();
    other->kid = key_id(SecretKey::random());
    f.state->envelope.set(other);
    // The master key is still in the store, but its id differs from the new envelope's, so it is
    // not reported as this account's key.
    EXPECT_EQ(f.inventory()["local"][1]["what"], "rien (clé non mémorisée)");
}

// The conditions are removed from the last checked to the first, and each refusal must hide the
// ones set up before it. The order is therefore login, then platform, then vault.
TEST(DataInventory, GuardsInTheirOrder) {
    InventoryFixture f;
    f.state->vault.set(nullptr);
    EXPECT_EQ(reply_text(f.call("data_inventory")), std::string("ERR ") + VAULT_LOCKED);
    f.state->platform.set(nullptr);
    EXPECT_EQ(reply_text(f.call("data_inventory")), std::string("ERR ") + NOT_ENROLLED_TEXT);
    f.state->login.set(std::nullopt);
    EXPECT_EQ(reply_text(f.call("data_inventory")), std::string("ERR ") + UNAUTHENTICATED);
}

}  // namespace
}  // namespace orvel
