// Message records, automatic titles, list records and history.db statements.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "history/history.hpp"
#include "history/local_history.hpp"
#include "vault/sealed.hpp"
#include "test_support.hpp"

using namespace orvel;

namespace {

// Each call opens its own in-memory SQLite database, so no test sees another's rows. The checks
// are EXPECT because gtest's ASSERT macros return without a value and can't be used in a function
// that returns one.
std::shared_ptr<HistoryDb> schema_db() {
    auto db = std::make_shared<HistoryDb>();
    auto opened = sql::Database::open(":memory:");
    EXPECT_TRUE(opened.ok());
    db->db = std::move(*opened);
    EXPECT_TRUE(db->db.exec(HISTORY_SCHEMA).ok());
    return db;
}

// Steps once and reads column 0, so the query must yield a row; an aggregate such as COUNT(*) does
// even on an empty table.
int64_t count_rows(HistoryDb& db, const std::string& sql) {
    auto statement = db.db.prepare(sql);
    EXPECT_TRUE(statement.ok()) << (statement.ok() ? "" : statement.error());
    EXPECT_EQ(*statement->step(), sql::Step::Row);
    return statement->integer(0);
}

// Reads only the first row. A query without a WHERE clause is therefore meaningful only while the
// table holds a single conversation.
std::string single_text(HistoryDb& db, const std::string& sql) {
    auto statement = db.db.prepare(sql);
    EXPECT_TRUE(statement.ok());
    EXPECT_EQ(*statement->step(), sql::Step::Row);
    return statement->text(0);
}

}  // namespace

// ---- message forms ---------------------------------------------------------------------------------

TEST(MessageRecords, StripMessageMetaKeepsOnlyWhatIsSealed) {
    SortedJson full{{"role", "user"}, {"content", "x"}, {"id", 3}, {"created_at", 1.5}, {"feedback", "up"},
                    {"images", {"a"}}};
    // The id, created_at and feedback keys are dropped, and the rest comes out in alphabetical key
    // order.
    EXPECT_EQ(dump_json(strip_message_meta(full)), R"({"content":"x","images":["a"],"role":"user"})");
    // A value that is not an object gives an empty object rather than an error.
    EXPECT_EQ(strip_message_meta(SortedJson("texte")), SortedJson::object());
    EXPECT_EQ(strip_message_meta(SortedJson::object()), SortedJson::object());
}

TEST(MessageRecords, ChatMessagesAreWrittenRoleContentKeptKeysThenCreatedAt) {
    // Three shapes of message: one with only a role, one whose keys are given out of output order,
    // and one with an object as content and an explicit null time.
    std::vector<SortedJson> list{
        SortedJson{{"role", "user"}},
        SortedJson{{"role", "assistant"}, {"content", "ok"}, {"workflow_title", "W"}, {"approved", true},
                   {"images", {"i"}}, {"created_at", 5}},
        SortedJson{{"role", "tool"}, {"content", SortedJson{{"b", 1}, {"a", 2}}}, {"created_at", nullptr}, {"id", 7}}};
    auto records = to_chat_messages(list);
    ASSERT_TRUE(records.ok()) << records.error();
    ASSERT_EQ(records->size(), 3u);
    // These checks come before the serialisation below, which consumes the records by move.
    EXPECT_TRUE((*records)[0].content.is_null());
    EXPECT_FALSE((*records)[0].created_at.has_value());
    // role and content come first, the kept keys follow in alphabetical order, and created_at
    // closes the record. The integer 5 is written as 5.0 because the time is held as a double. An
    // id is a kept key here, although strip_message_meta drops it.
    EXPECT_EQ(messages_to_json(std::move(*records)),
              R"([{"role":"user","content":null,"created_at":null},)"
              R"({"role":"assistant","content":"ok","approved":true,"images":["i"],"workflow_title":"W","created_at":5.0},)"
              R"({"role":"tool","content":{"a":2,"b":1},"id":7,"created_at":null}])");
    EXPECT_EQ(messages_to_json({}), "[]");
}

TEST(MessageRecords, UnreadableMessagesFailTheWholeList) {
    struct Case {
        SortedJson element;
        std::string detail;
    };
    // Each detail is only the end of the error text; the loop adds the common prefix. A missing
    // role, a wrong type and a non-object element each have their own wording.
    const std::vector<Case> cases{
        {SortedJson{{"content", "x"}}, "missing field `role`"},
        {SortedJson{{"role", 5}}, "invalid type: integer `5`, expected a string"},
        {SortedJson("texte"), "invalid type: string \"texte\", expected struct ChatMessage"},
        {SortedJson{{"role", "user"}, {"created_at", "hier"}}, "invalid type: string \"hier\", expected f64"},
    };
    for (const auto& c : cases) {
        // A valid message comes first, so the failure shows that one bad element rejects the whole
        // list instead of being skipped.
        auto records = to_chat_messages({SortedJson{{"role", "user"}}, c.element});
        ASSERT_FALSE(records.ok()) << dump_json(c.element);
        EXPECT_EQ(records.error(), "historique illisible : " + c.detail);
    }
}

TEST(MessageRecords, StoredMessageOpensOrBecomesThePlaceholder) {
    SecretKey master = SecretKey::random();
    Vault vault("kid", master);
    // The wrapped key is bound to the id "p1". Sealing and opening below must use the same pair
    // for the text to be readable.
    ProjectRef project{"p1", "local", new_project_key(vault, "p1").wrapped_key};
    const std::string sealed = *seal_project_text(vault, "p1", project.wrapped_key, R"({"role":"assistant"})");

    // The sealed text holds only a role. The id, time and feedback come from the arguments and are
    // merged into the opened object, and the absent content is filled with null.
    SortedJson opened = open_stored_message(vault, project, sealed, SortedJson(4), 12.5, SortedJson("up"));
    EXPECT_EQ(dump_json(opened), R"({"content":null,"created_at":12.5,"feedback":"up","id":4,"role":"assistant"})");

    // Another project's key, a damaged value, a plaintext that is no object: the placeholder,
    // keeping the storage's id and time.
    ProjectRef other{"p2", "local", new_project_key(vault, "p2").wrapped_key};
    const std::string not_object = *seal_project_text(vault, "p1", project.wrapped_key, "[1]");
    // The elements of the braced list must all deduce to the same pair type, hence the explicit
    // std::string around the literal: a bare literal would deduce const char* and not compile.
    for (auto [ref, text] : {std::pair{other, sealed}, std::pair{project, std::string("orve1:AAAA")},
                             std::pair{project, not_object}}) {
        // No feedback is passed here, and the placeholder then has no feedback key at all.
        SortedJson placeholder = open_stored_message(vault, ref, text, SortedJson("m-9"), 3.0);
        EXPECT_EQ(dump_json(placeholder),
                  R"({"content":"Message illisible (clé du projet incorrecte).","created_at":3.0,"id":"m-9","role":"error"})");
    }
    // JSON has no number for NaN, so a NaN time reads as null even when the message itself opens
    // correctly.
    EXPECT_TRUE(open_stored_message(vault, project, sealed, nullptr, std::nan(""))["created_at"].is_null());
}

// ---- automatic titles -------------------------------------------------------------------------------

TEST(AutomaticTitles, ShortenTitle) {
    const std::string words61 = "Analyse des ventes du trimestre dernier pour la region nord x";  // 61
    // The title limit is 60 characters, so this text must be exactly one over it. The check guards
    // the case against an edit to the wording.
    ASSERT_EQ(words61.size(), 61u);
    const std::string sixty(60, 'a');
    struct Case {
        std::string text, title;
    };
    // Only the first non-blank line counts, and runs of whitespace, including U+00A0 and U+2003,
    // become one space. Over 60 characters, the text is cut back to a word end and loses trailing
    // punctuation: "Réunion : zzz…" gives "Réunion…". A single long word is cut hard at 60. The
    // ellipsis comes on top of the limit. Characters are counted, not bytes: "é" plus 59 "e" is 61
    // bytes but fits.
    const std::vector<Case> cases{
        {"Bonjour", "Bonjour"},
        {"", "Nouvelle conversation"},
        {" \n\t\n", "Nouvelle conversation"},
        {"\n  \n  trois\t  mots \t ici  \nsuite", "trois mots ici"},
        {words61, "Analyse des ventes du trimestre dernier pour la region nord…"},
        {std::string(61, 'b'), std::string(60, 'b') + "…"},
        {sixty, sixty},
        {sixty + "\nsecond line", sixty},
        {"Premier point, second point, troisieme point,,. anticonstitutionnellement", "Premier point, second point, troisieme point…"},
        {"Réunion : " + std::string(60, 'z'), "Réunion…"},
        {" " + std::string(70, 'c'), std::string(60, 'c') + "…"},
        {"é" + std::string(70, 'e'), "é" + std::string(59, 'e') + "…"},
        {"un\u00A0deux\u2003trois", "un deux trois"},
        {"ligne\r\nsuivante", "ligne"},
    };
    for (const auto& c : cases) EXPECT_EQ(shorten_title(c.text), c.title) << "«" << c.text << "»";
}

TEST(AutomaticTitles, DeriveAutoTitleFromWorkflowImageOrText) {
    const std::vector<std::string> images{"data:image/png;base64,AAAA"};
    EXPECT_EQ(derive_auto_title(SortedJson{{"role", "user"}}, "  Quel temps ?  ", {}), "Quel temps ?");
    // The image label is used only when the text is blank; the next case shows that real text wins
    // over an image.
    EXPECT_EQ(derive_auto_title(SortedJson{{"role", "user"}}, " \n ", images), "🖼 Image");
    EXPECT_EQ(derive_auto_title(SortedJson{{"role", "user"}}, "Regarde ça", images), "Regarde ça");
    EXPECT_EQ(derive_auto_title(SortedJson{{"role", "user"}}, "", {}), "Nouvelle conversation");
    // A workflow title takes precedence over both text and images.
    EXPECT_EQ(derive_auto_title(SortedJson{{"workflow_title", "Rapport mensuel"}}, "texte", images),
              "▶ Rapport mensuel");
    // The "▶ " prefix counts towards the 60 characters. With it, "et" ends at 57 and the following
    // "par" would end at 61, so the cut falls after "et". Without the prefix, "par" would end at
    // 59 and still fit.
    EXPECT_EQ(derive_auto_title(SortedJson{{"workflow_title", "Synthèse hebdomadaire des tickets ouverts par équipe et par priorité"}},
                                "", {}),
              "▶ Synthèse hebdomadaire des tickets ouverts par équipe et…");
    // A workflow title that is not a string is ignored, and the text is used instead.
    EXPECT_EQ(derive_auto_title(SortedJson{{"workflow_title", 3}}, "texte", {}), "texte");
}

// ---- list records --------------------------------------------------------------------------------

TEST(ConversationInfos, ReadAndWrite) {
    // The first entry leaves out the count and cost, which default to 0, and carries an unknown
    // session_id, which is ignored. The second is the positional form: id, title, created_at,
    // updated_at, message_count, cost.
    std::vector<SortedJson> entries{
        SortedJson{{"id", "a"}, {"title", "T"}, {"created_at", 1}, {"updated_at", 2.5}, {"session_id", "p"}},
        SortedJson::array({"b", "U", 3, 4, 7, 2}),
        SortedJson{{"id", "c"}, {"title", "V"}, {"created_at", 1.0}, {"updated_at", 1.0}, {"message_count", 3},
                   {"estimated_cost_eur", 0.25}}};
    auto infos = read_conversation_infos(entries);
    ASSERT_TRUE(infos.ok()) << infos.error();
    EXPECT_EQ(conversation_info_to_json(*infos),
              R"([{"id":"a","title":"T","created_at":1.0,"updated_at":2.5,"message_count":0,"estimated_cost_eur":0.0},)"
              R"({"id":"b","title":"U","created_at":3.0,"updated_at":4.0,"message_count":7,"estimated_cost_eur":2.0},)"
              R"({"id":"c","title":"V","created_at":1.0,"updated_at":1.0,"message_count":3,"estimated_cost_eur":0.25}])");
    EXPECT_EQ(conversation_info_to_json({}), "[]");
    // A NaN cost is written as null, keeping the output valid JSON.
    EXPECT_EQ(conversation_info_to_json({ConversationInfo{"x", "y", 1, 2, 0, std::nan("")}}),
              R"([{"id":"x","title":"y","created_at":1.0,"updated_at":2.0,"message_count":0,"estimated_cost_eur":null}])");
}

TEST(ConversationInfos, OneBadEntryFailsTheList) {
    // Holds just the four required fields, so each case below fails only for the one change it
    // makes.
    const SortedJson good{{"id", "a"}, {"title", "T"}, {"created_at", 1}, {"updated_at", 2}};
    // Both helpers edit a copy, leaving the good entry intact for the other cases.
    auto with = [&](const char* key, SortedJson value) {
        SortedJson entry = good;
        entry[key] = std::move(value);
        return entry;
    };
    auto without = [&](const char* key) {
        SortedJson entry = good;
        entry.erase(key);
        return entry;
    };
    struct Case {
        SortedJson entry;
        std::string detail;
    };
    // Integers are accepted for the floating-point fields, but 2.0 is refused for the integer
    // count. 2^63 is one more than the largest int64_t. A null cost is an error although an absent
    // one defaults to 0, and the positional form must have all six elements.
    const std::vector<Case> cases{
        {without("created_at"), "missing field `created_at`"},
        {without("id"), "missing field `id`"},
        {with("message_count", 2.0), "invalid type: floating point `2.0`, expected i64"},
        {with("message_count", uint64_t(1) << 63), "invalid value: integer `9223372036854775808`, expected i64"},
        {with("estimated_cost_eur", nullptr), "invalid type: null, expected f64"},
        {with("title", 3), "invalid type: integer `3`, expected a string"},
        {SortedJson(nullptr), "invalid type: null, expected struct ConversationInfo"},
        {SortedJson::array({"a", "T", 1}), "invalid length 3, expected struct ConversationInfo with 6 elements"},
    };
    for (const auto& c : cases) {
        auto infos = read_conversation_infos({good, c.entry});
        ASSERT_FALSE(infos.ok()) << dump_json(c.entry);
        EXPECT_EQ(infos.error(), "conversations illisibles : " + c.detail);
    }
}

TEST(ConversationCosts, ReadingTheCostsAnswer) {
    // The cast is needed because braces refuse to narrow a non-constant int to uint16_t.
    auto read = [](int status, std::string body) { return read_costs(HttpResponse{uint16_t(status), "", {}, body}); };
    // A repeated id inside costs is accepted and the last value wins, so "a" is 0.75. The unknown
    // key "other" is ignored.
    auto ok = read(200, R"({"costs":{"a":0.5,"b":2,"a":0.75},"other":1})");
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->costs, (std::map<std::string, double>{{"a", 0.75}, {"b", 2.0}}));
    // The positional form is accepted here too, with costs as the only element.
    auto array_form = read(200, R"([{"a":1}])");
    ASSERT_TRUE(array_form.ok()) << array_form.error();
    EXPECT_EQ(array_form->costs.at("a"), 1.0);

    // Unlike a repeated id, a repeated costs field is refused. So are a null cost, a missing costs
    // field, an empty body, an empty array and a costs value that is an array.
    for (const char* bad : {R"({"costs":{"a":null}})", R"({})", R"({"costs":{},"costs":{}})", "", "[]", R"({"costs":[1]})"})
        EXPECT_FALSE(read(200, bad).ok()) << bad;
    // A 401 gives a fixed message, even with no error field in the body; the 500 below combines
    // the status line with the body's error text.
    EXPECT_EQ(read(401, "{}").error(), "non authentifié");
    EXPECT_EQ(read(500, R"({"error":"panne"})").error(), "500 Internal Server Error : panne");
}

// ---- history.db ------------------------------------------------------------------------------------

TEST(LocalHistory, SchemaRunsTwiceAndKeepsOneCopy) {
    auto db = schema_db();
    // schema_db has already run the schema once, so its statements must tolerate objects that
    // exist.
    EXPECT_TRUE(db->db.exec(HISTORY_SCHEMA).ok());
    // Pins the exact length of the schema text: an edit that changes the length, even by one
    // space, fails here and needs this number updated.
    EXPECT_EQ(std::string(HISTORY_SCHEMA).size(), 624u);
    // Tables and indexes are counted together. The name filter leaves out SQLite's internal
    // objects, such as the indexes it creates for primary keys.
    EXPECT_EQ(count_rows(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type IN ('table', 'index') AND name NOT "
                              "LIKE 'sqlite_%'"),
              4);
}

TEST(LocalHistory, InsertConversationIgnoresAnExistingId) {
    auto db = schema_db();
    ASSERT_TRUE(insert_local_conversation(*db, "c1", "p1", "Nouvelle conversation", 1.0, 1.0).ok());
    ASSERT_TRUE(rename_local_conversation(*db, "p1", "c1", "Renommée").ok());
    // Reusing an id reports success but changes nothing, even under another project: the row keeps
    // its project, title and times.
    ASSERT_TRUE(insert_local_conversation(*db, "c1", "p2", "Autre", 9.0, 9.0).ok());
    auto rows = list_local_conversations(*db, "p1");
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].title, "Renommée");
    EXPECT_EQ((*rows)[0].created_at, 1.0);
    // The rename leaves auto_title at 0, and the ignored insert does not turn it back on.
    EXPECT_EQ(count_rows(*db, "SELECT auto_title FROM conversations WHERE id = 'c1'"), 0);
    EXPECT_TRUE(list_local_conversations(*db, "p2")->empty());
}

TEST(LocalHistory, ListOrderCountsAndUnknownIds) {
    auto db = schema_db();
    ASSERT_TRUE(insert_local_conversation(*db, "old", "p1", "t", 1.0, 1.0).ok());
    ASSERT_TRUE(insert_local_conversation(*db, "new", "p1", "t", 2.0, 2.0).ok());
    ASSERT_TRUE(insert_local_conversation(*db, "tie", "p1", "t", 3.0, 2.0).ok());
    // Storing messages moves the updated_at of "old" from 1.0 to 5.0, which brings the oldest
    // conversation to the head of the list.
    for (const char* role : {"user", "assistant", "user"})
        ASSERT_TRUE(insert_local_message(*db, "p1", "old", role, "orve1:x", std::nullopt, 5.0).ok());
    auto rows = list_local_conversations(*db, "p1");
    ASSERT_TRUE(rows.ok()) << rows.error();
    std::vector<std::string> order;
    for (const auto& row : *rows) order.push_back(row.id);
    // The most recently updated conversation comes first. "tie" and "new" share updated_at 2.0,
    // and the one with the later created_at precedes.
    EXPECT_EQ(order, (std::vector<std::string>{"old", "tie", "new"}));
    // Three messages are stored but the count is 2: the two from the user count, the assistant's
    // does not.
    EXPECT_EQ((*rows)[0].message_count, 2);
    EXPECT_EQ((*rows)[0].updated_at, 5.0);
    // An unknown conversation id gives an empty list, not an error.
    EXPECT_TRUE(read_local_messages(*db, "p1", "absent")->empty());
    EXPECT_EQ(read_local_messages(*db, "p1", "old")->size(), 3u);
}

TEST(LocalHistory, IdsOfAnotherProjectNeverReachItsRows) {
    auto db = schema_db();
    ASSERT_TRUE(insert_local_conversation(*db, "theirs", "p2", "Titre de p2", 1.0, 1.0).ok());
    ASSERT_TRUE(insert_local_message(*db, "p2", "theirs", "user", "orve1:msg", std::nullopt, 2.0).ok());

    EXPECT_TRUE(read_local_messages(*db, "p1", "theirs")->empty());
    // Rename and delete report success when the id belongs to another project; they simply match
    // no row. Callers can't learn from the result whether anything changed.
    EXPECT_TRUE(rename_local_conversation(*db, "p1", "theirs", "piraté").ok());
    EXPECT_TRUE(delete_local_conversation(*db, "p1", "theirs").ok());
    // Storing a message is stricter: without a matching conversation in the project it fails, so
    // no message is left without its conversation.
    auto stored = insert_local_message(*db, "p1", "theirs", "user", "orve1:intrus", std::string("orve1:t"), 3.0);
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error(), "conversation introuvable");

    // Plain SQL with no project filter checks what is really stored, independently of the
    // functions under test.
    EXPECT_EQ(single_text(*db, "SELECT title FROM conversations WHERE id = 'theirs'"), "Titre de p2");
    EXPECT_EQ(count_rows(*db, "SELECT COUNT(*) FROM messages"), 1);
    EXPECT_EQ(read_local_messages(*db, "p2", "theirs")->size(), 1u);
}

TEST(LocalHistory, MessageWriteIsOneTransaction) {
    auto db = schema_db();
    ASSERT_TRUE(insert_local_conversation(*db, "c1", "p1", "Nouvelle conversation", 1.0, 1.0).ok());
    // The title update, the last statement of the write, fails: nothing of the write stays.
    ASSERT_TRUE(db->db.exec("CREATE TRIGGER no_title BEFORE UPDATE OF title ON conversations "
                            "BEGIN SELECT RAISE(ABORT, 'titre refusé'); END;")
                    .ok());
    auto stored = insert_local_message(*db, "p1", "c1", "user", "orve1:msg", std::string("orve1:titre"), 7.0);
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error(), "historique local : titre refusé");
    EXPECT_EQ(count_rows(*db, "SELECT COUNT(*) FROM messages"), 0);
    // updated_at is still 1, not the 7 passed with the failed write. The cast is there because
    // count_rows reads an integer while the time is a real.
    EXPECT_EQ(count_rows(*db, "SELECT CAST(updated_at AS INTEGER) FROM conversations"), 1);
    // Without a title the write goes through, and the connection is usable again.
    EXPECT_TRUE(insert_local_message(*db, "p1", "c1", "user", "orve1:msg", std::nullopt, 7.0).ok());
    EXPECT_EQ(count_rows(*db, "SELECT COUNT(*) FROM messages"), 1);
}

TEST(LocalHistory, ConversationDeleteIsOneTransaction) {
    auto db = schema_db();
    ASSERT_TRUE(insert_local_conversation(*db, "c1", "p1", "t", 1.0, 1.0).ok());
    ASSERT_TRUE(insert_local_message(*db, "p1", "c1", "user", "orve1:msg", std::nullopt, 2.0).ok());
    // The trigger blocks only the conversation's row, so a delete that removed the messages
    // without a transaction around both would lose them here.
    ASSERT_TRUE(db->db.exec("CREATE TRIGGER keep BEFORE DELETE ON conversations "
                            "BEGIN SELECT RAISE(ABORT, 'suppression refusée'); END;")
                    .ok());
    auto removed = delete_local_conversation(*db, "p1", "c1");
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error(), "historique local : suppression refusée");
    // The message is still readable after the failed delete, so the conversation and its messages
    // go together or not at all.
    EXPECT_EQ(read_local_messages(*db, "p1", "c1")->size(), 1u);
}

TEST(LocalHistory, AutoTitleIsSetOnce) {
    auto db = schema_db();
    ASSERT_TRUE(insert_local_conversation(*db, "c1", "p1", "Nouvelle conversation", 1.0, 1.0).ok());
    ASSERT_TRUE(insert_local_message(*db, "p1", "c1", "user", "orve1:a", std::string("orve1:first"), 2.0).ok());
    // The first sealed title replaced the default one and cleared auto_title. This second title is
    // then ignored, while the message itself is stored.
    ASSERT_TRUE(insert_local_message(*db, "p1", "c1", "user", "orve1:b", std::string("orve1:second"), 3.0).ok());
    EXPECT_EQ(single_text(*db, "SELECT title FROM conversations"), "orve1:first");
    EXPECT_EQ(count_rows(*db, "SELECT auto_title FROM conversations"), 0);
}

TEST(LocalHistory, BadlyTypedColumnsAreRefused) {
    auto db = schema_db();
    // Raw SQL gets round the typed insert functions. SQLite keeps text it can't convert to a
    // number, so "hier" is stored in a time column and the problem appears only on reading.
    ASSERT_TRUE(db->db.exec("INSERT INTO conversations VALUES ('c1', 'p1', 't', 1, 'hier', 2.0)").ok());
    auto rows = list_local_conversations(*db, "p1");
    ASSERT_FALSE(rows.ok());
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the rest of the text free.
    EXPECT_EQ(rows.error().rfind("historique local : ", 0), 0u) << rows.error();
}

TEST(LocalHistory, SessionHistoryDeleteAndUsage) {
    auto db = schema_db();
    // Both projects get identical data, so whatever remains after the delete can be attributed to
    // p2.
    for (const char* project : {"p1", "p2"}) {
        const std::string id = std::string("c-") + project;
        ASSERT_TRUE(insert_local_conversation(*db, id, project, "t", 1.0, 1.0).ok());
        ASSERT_TRUE(insert_local_message(*db, project, id, "user", "orve1:abcd", std::nullopt, 2.0).ok());
    }
    auto usage = local_history_usage(*db);
    ASSERT_TRUE(usage.ok()) << usage.error();
    // Usage has one entry per project.
    ASSERT_EQ(usage->size(), 2u);
    // "orve1:abcd" is 10 characters long: the marker is included, and the one-character title is
    // not.
    EXPECT_EQ((*usage)[0].sealed_chars, 10);
    ASSERT_TRUE(delete_local_session_history(*db, "p1").ok());
    EXPECT_TRUE(list_local_conversations(*db, "p1")->empty());
    // The messages of p1 went with its conversations; the one left belongs to p2.
    EXPECT_EQ(count_rows(*db, "SELECT COUNT(*) FROM messages"), 1);
    EXPECT_EQ(list_local_conversations(*db, "p2")->size(), 1u);
}
