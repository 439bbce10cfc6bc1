// Workflows against the fake platform over mutual TLS: the platform keeps them in memory and
// answers the draft through its scripted model.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model_routes.hpp"
#include "project_fixture.hpp"
#include "workflow_routes.hpp"
#include "vault/workflows.hpp"

using namespace orvel;
using namespace orvel::testing_support;

namespace {

// Adds the workflow routes and a scripted model to the base fixture's platform. The test and the
// routes share one store, so a test can plant records without going through the commands and can
// read what the platform really holds.
struct WorkflowFixture : ProjectFixture {
    std::shared_ptr<peers::WorkflowRouteState> store = std::make_shared<peers::WorkflowRouteState>();
    std::unique_ptr<peers::ScriptedModel> model;

    WorkflowFixture() {
        // A fatal gtest check cannot be used in a constructor, so a missing platform only ends the
        // setup here. Each test asserts f.platform before it goes on; without that the model would
        // be null.
        if (!platform) return;
        peers::install_workflow_routes(*platform, store);
        model = std::make_unique<peers::ScriptedModel>(*platform);
    }

    // A record kept by the platform, its fields given as stored.
    void stored(const std::string& id, const std::string& title, const std::string& content, Json extra = Json::object()) {
        // One time is an integer and the other a decimal, so both number forms pass through the
        // reader.
        Json record{{"id", id},         {"title", title},          {"kind", "texte"},
                    {"content", content}, {"created_at", 1700000000}, {"updated_at", 1700000001.5}};
        // Applied last, so a key in extra replaces the default of the same name as well as adding
        // new ones.
        for (auto& [key, value] : extra.items()) record[key] = value;
        store->add(record);
    }
    // Uses the same key and label as opened(), which has to match for a text to come back.
    std::string sealed(const std::string& text) { return seal_value(master, text, label::WORKFLOW); }
    // A text that does not open comes back as "ERR ..." so that a failed comparison prints the
    // reason.
    std::string opened(const Json& stored_text) {
        auto text = open_value(master, stored_text.get<std::string>(), label::WORKFLOW);
        return text ? *text : "ERR " + text.error();
    }
    std::vector<std::string> listed_titles() {
        auto list = call("list_workflows");
        EXPECT_TRUE(list) << list.error();
        std::vector<std::string> titles;
        if (list)
            for (const auto& item : *list) titles.push_back(item["title"].get<std::string>());
        return titles;
    }
};

Json create_args(const std::string& title, const std::string& content, const std::string& kind = "texte") {
    return Json{{"title", title}, {"kind", kind}, {"content", content}};
}

TEST(Workflows, CreateSealsTheNormalisedTextsAndAnswersThemInClear) {
    WorkflowFixture f;
    ASSERT_TRUE(f.platform);
    // U+00A0 and U+3000 are Unicode white space too; at the content's ends only line feeds go.
    auto made = f.call("create_workflow", create_args(" \tRevue\u00a0de code \u3000", "\n\n1. Lire\n2. Noter\n"));
    ASSERT_TRUE(made) << made.error();
    // The order of the keys is checked, not just their presence. The expected list is not
    // alphabetical, so the answer has to keep the order in which its fields were written.
    std::vector<std::string> keys;
    for (const auto& [key, value] : made->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "kind", "content", "created_at", "updated_at", "shared",
                                              "mine", "author", "former_member", "withdrawn", "key_version",
                                              "unreadable"}));
    // Only the ends are trimmed: the no-break space between "Revue" and "de" stays, unlike in plan
    // titles, where inner white space is collapsed.
    EXPECT_EQ((*made)["title"], "Revue\u00a0de code");
    EXPECT_EQ((*made)["content"], "1. Lire\n2. Noter");
    EXPECT_EQ((*made)["kind"], "texte");
    // Without an organisation these keys are present and null, not left out, so the page can read
    // them without a test for presence.
    EXPECT_TRUE((*made)["author"].is_null());
    EXPECT_TRUE((*made)["key_version"].is_null());

    // The platform holds both texts sealed only, and its request body never carried them in clear.
    auto record = f.store->find((*made)["id"].get<std::string>());
    ASSERT_TRUE(record);
    EXPECT_TRUE(is_sealed_value((*record)["title"].get<std::string>()));
    EXPECT_EQ(f.opened((*record)["title"]), "Revue\u00a0de code");
    EXPECT_EQ(f.opened((*record)["content"]), "1. Lire\n2. Noter");
    auto post = f.platform->requests_to("POST", "/workflows");
    ASSERT_EQ(post.size(), 1u);
    // "Revue" is pure ASCII, so JSON escaping could not hide it from this search.
    EXPECT_EQ(post[0].body.find("Revue"), std::string::npos);
    // rfind with position 0 tests the start of the body only. "content" sorts before "kind" and
    // "title", so it has to come first.
    EXPECT_EQ(post[0].body.rfind("{\"content\":", 0), 0u) << post[0].body;  // keys in byte order

    // Same texts again: fresh nonces, other sealed values.
    auto again = f.call("create_workflow", create_args("Revue\u00a0de code", "1. Lire\n2. Noter"));
    ASSERT_TRUE(again) << again.error();
    auto second = f.store->find((*again)["id"].get<std::string>());
    // Equal sealed values would show the platform that two workflows hold the same text.
    EXPECT_NE((*second)["title"], (*record)["title"]);
    EXPECT_NE((*second)["content"], (*record)["content"]);
}

TEST(Workflows, ContentLosesOnlyItsOuterLineFeeds) {
    struct Case {
        std::string typed, kept;
    } cases[] = {
        {"\n\ncorps\n", "corps"},
        {" corps \r\n", " corps \r"},
        {"\tA\n\nB\t", "\tA\n\nB\t"},
        {"\n\n\n", ""},
        {"", ""},
    };
    // In " corps \r\n" the line feed goes, then the carriage return stops the trimming, so the
    // spaces and "\r" stay. A text made of line feeds alone becomes empty.
    for (const auto& c : cases) EXPECT_EQ(trim_newlines(c.typed), c.kept) << c.typed;

    WorkflowFixture f;
    ASSERT_TRUE(f.platform);
    // A title of white space only is accepted: the empty text is sealed and stored.
    auto made = f.call("create_workflow", create_args(" \t ", " corps \r\n"));
    ASSERT_TRUE(made) << made.error();
    auto record = f.store->find((*made)["id"].get<std::string>());
    EXPECT_EQ(f.opened((*record)["title"]), "");
    EXPECT_EQ(f.opened((*record)["content"]), " corps \r");
}

TEST(Workflows, ListOpensEachFieldOnItsOwnAndSortsByLowerCaseTitle) {
    WorkflowFixture f;
    ASSERT_TRUE(f.platform);
    // A text sealed with this key cannot be opened with the fixture's master key, which is how
    // record 3 gets a title that fails while its content still opens.
    SecretKey other_account = SecretKey::random();
    f.stored("1", f.sealed("zèbre"), f.sealed("z"));
    f.stored("2", "Beta", "écrit avant le chiffrement");  // plain, shown unchanged
    f.stored("3", seal_value(other_account, "autre", label::WORKFLOW), f.sealed("contenu lisible"));
    f.stored("4", "orve1:", "orve1:");                  // the bare prefix is plain text
    f.stored("5", f.sealed("Étude"), f.sealed("e"));
    f.stored("6", f.sealed("alpha"), f.sealed("a"), Json{{"mine", true}, {"author", "Alice"}, {"key_version", 3}});
    f.stored("7", f.sealed("ALPHA"), f.sealed("A"));
    f.stored("8", "beta", "b");

    auto list = f.call("list_workflows");
    ASSERT_TRUE(list) << list.error();
    // Filled side by side: the titles show the sort, and the ids show which record stands at each
    // place.
    std::vector<std::string> ids, titles;
    for (const auto& item : *list) {
        ids.push_back(item["id"].get<std::string>());
        titles.push_back(item["title"].get<std::string>());
    }
    // Case-equal titles keep the platform's order; a title whose lower case starts outside ASCII
    // comes after the ASCII ones, and the padlock fallback after every Latin letter.
    EXPECT_EQ(titles, (std::vector<std::string>{"alpha", "ALPHA", "Beta", "beta", "orve1:", "zèbre", "Étude",
                                                "🔒 (illisible)"}));
    // The titles are compared in lower case by code point, not by a French collation. "étude"
    // starts with U+00E9, above "z" at U+007A, so it follows "zèbre". For equal keys the stored
    // order holds: 6 before 7 and 2 before 8, which needs a stable sort.
    EXPECT_EQ(ids, (std::vector<std::string>{"6", "7", "2", "8", "4", "1", "5", "3"}));
    EXPECT_EQ((*list)[7]["content"], "contenu lisible");
    // A title that does not open gets the padlock text but does not set the flag, and the content
    // of the same record is still shown.
    EXPECT_EQ((*list)[7]["unreadable"], false);
    EXPECT_EQ((*list)[2]["content"], "écrit avant le chiffrement");
    // The platform's flags pass unchanged.
    EXPECT_EQ((*list)[0]["author"], "Alice");
    // Only the record that was stored with these values is looked at; it sorts first because of
    // its title "alpha".
    EXPECT_EQ((*list)[0]["key_version"], 3);
    EXPECT_EQ((*list)[0]["mine"], true);
    // Stored as an integer; JSON numbers compare by value here, so an integer and a decimal of the
    // same size are equal.
    EXPECT_EQ((*list)[0]["created_at"], 1700000000.0);

    // No organisation: the shared list is never asked for.
    EXPECT_EQ(f.platform->count("GET", "/workflows/shared"), 0u);
}

TEST(Workflows, EmptyListIsAnEmptyArray) {
    WorkflowFixture f;
    ASSERT_TRUE(f.platform);
    // A JSON value that was never filled prints as "null", so this also catches a reply that was
    // not made an array before the loop over the records.
    EXPECT_EQ(reply_text(f.call("list_workflows")), "[]");
}

TEST(Workflows, RecordReaderRules) {
    // Holds the required keys alone. The checks after the loop use it unchanged to see what the
    // optional fields become when they are absent.
    const Json base{{"id", "w"},         {"title", "t"},     {"kind", "k"},
                    {"content", "c"},    {"created_at", 1},  {"updated_at", 2.5}};
    struct Case {
        const char* what;
        Json change;  // keys set (null value with "drop" removes)
        std::string error;  // empty: reads
    } cases[] = {
        {"integer times", Json::object(), ""},
        {"other keys ignored", Json{{"owner_id", 5}}, ""},
        {"null author and version", Json{{"author", nullptr}, {"key_version", nullptr}}, ""},
        {"missing updated_at", Json{{"drop", "updated_at"}}, "missing field `updated_at`"},
        {"missing kind", Json{{"drop", "kind"}}, "missing field `kind`"},
        {"null title", Json{{"title", nullptr}}, "invalid type: null, expected a string"},
        {"null shared", Json{{"shared", nullptr}}, "invalid type: null, expected a boolean"},
        {"text time", Json{{"created_at", "1"}}, "invalid type: string \"1\", expected f64"},
        {"decimal version", Json{{"key_version", 1.5}}, "invalid type: floating point `1.5`, expected i64"},
        {"huge version", Json{{"key_version", 18446744073709551615ull}},
         "invalid value: integer `18446744073709551615`, expected i64"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so that a key dropped or changed in one does not leak into
        // the next.
        Json value = base;
        for (auto& [key, v] : c.change.items()) {
            // "drop" is not a field: its value names the key to remove. This keeps apart a missing
            // title and a null one, which give different errors.
            if (key == "drop")
                value.erase(v.get<std::string>());
            else
                value[key] = v;
        }
        auto info = read_workflow_info(value);
        if (c.error.empty()) {
            EXPECT_TRUE(info) << c.what << ": " << info.error();
        } else {
            // Checked before error() is read, because a record that was read has no error to show.
            ASSERT_FALSE(info) << c.what;
            EXPECT_EQ(info.error(), c.error) << c.what;
        }
    }
    auto info = read_workflow_info(base);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->created_at, 1.0);
    // The flags are false when their key is absent, yet the table shows that an explicit null for
    // "shared" is refused.
    EXPECT_FALSE(info->shared || info->mine || info->former_member || info->withdrawn || info->unreadable);
    // Absent and null mean the same for these two, unlike for the flags.
    EXPECT_FALSE(info->author || info->key_version);
    EXPECT_EQ(read_workflow_info(Json::array()).error(), "invalid type: sequence, expected struct WorkflowInfo");
}

TEST(Workflows, PlatformFailuresBecomeTheirTexts) {
    WorkflowFixture f;
    ASSERT_TRUE(f.platform);
    // An enqueued answer takes the place of the installed route for the request that follows, so
    // each pair of lines here stands on its own.
    f.platform->enqueue("GET", "/workflows", peers::unauthorized());
    EXPECT_EQ(reply_text(f.call("list_workflows")), "ERR non authentifié");
    f.platform->enqueue("GET", "/workflows", peers::error_json(500, "base indisponible"));
    EXPECT_EQ(reply_text(f.call("list_workflows")), "ERR 500 Internal Server Error : base indisponible");
    f.platform->enqueue("GET", "/workflows", peers::error_without_detail(503));
    EXPECT_EQ(reply_text(f.call("list_workflows")), "ERR 503 Service Unavailable : erreur inconnue");
    // The record has an id only. The error names "title", the next required field in reading
    // order, although others are missing too.
    f.platform->enqueue("GET", "/workflows", peers::json(200, Json::array({Json{{"id", "x"}}})));
    EXPECT_EQ(reply_text(f.call("list_workflows")), "ERR réponse de la gateway illisible : missing field `title`");
    f.platform->enqueue("GET", "/workflows", peers::text(200, "[] en trop"));
    // The rest of the message is the JSON parser's own wording, so only the prefix is compared.
    // Text after a complete array must fail the whole reply, even though the array alone would be
    // valid.
    EXPECT_EQ(reply_text(f.call("list_workflows")).rfind("ERR réponse de la gateway illisible : ", 0), 0u);
    f.platform->enqueue("POST", "/workflows", peers::json(201, Json{{"id", "x"}}));
    EXPECT_EQ(reply_text(f.call("create_workflow", create_args("t", "c"))),
              "ERR réponse de la gateway illisible : missing field `title`");

    // No answer at all.
    f.state->platform.set(std::make_shared<const PlatformClient>(
        PlatformClient{peers::FakePlatform::closed_url(), client_for(*f.platform)}));
    // The same arguments go to both commands; the list has no use for them and must still reach
    // the connection.
    for (const char* name : {"list_workflows", "create_workflow"}) {
        auto reply = f.call(name, create_args("t", "c"));
        ASSERT_FALSE(reply) << name;
        // What follows the prefix depends on the system's network error, so it is left out of the
        // comparison.
        EXPECT_EQ(reply.error().rfind("connexion à la gateway : ", 0), 0u) << reply.error();
    }
}

TEST(Workflows, UpdateSealsAgainAndAnswersInClear) {
    WorkflowFixture f;
    ASSERT_TRUE(f.platform);
    // "mine" is set on the stored record and not in the update, so finding it in the answer shows
    // that the flags come from the platform.
    f.stored("w1", f.sealed("ancien"), f.sealed("ancien contenu"), Json{{"mine", true}});
    auto saved = f.call("update_workflow", Json{{"workflowId", "w1"}, {"title", "  Nouveau  "}, {"kind", "plan"},
                                                {"content", "\nétapes\n"}, {"shared", false}});
    ASSERT_TRUE(saved) << saved.error();
    // The title and content are normalised just as on creation: spaces around the title and line
    // feeds around the content go before sealing.
    EXPECT_EQ((*saved)["title"], "Nouveau");
    EXPECT_EQ((*saved)["content"], "étapes");
    EXPECT_EQ((*saved)["kind"], "plan");
    EXPECT_EQ((*saved)["mine"], true);
    auto record = f.store->find("w1");
    EXPECT_EQ(f.opened((*record)["title"]), "Nouveau");
    EXPECT_EQ(f.opened((*record)["content"]), "étapes");
    auto patch = f.platform->requests_to("PATCH", "/workflows/*");
    ASSERT_EQ(patch.size(), 1u);
    // The clear title must not travel in the request, even though the command's answer shows it.
    EXPECT_EQ(patch[0].body.find("Nouveau"), std::string::npos);

    // `shared` is required: a call without it is refused before anything is sent.
    f.platform->clear();
    EXPECT_EQ(reply_text(f.call("update_workflow", Json{{"workflowId", "w1"}, {"title", "t"}, {"kind", "k"}, {"content", "c"}})),
              "ERR command update_workflow missing required key shared");
    // The request log was emptied just above, so a count of zero covers this call alone and not
    // the earlier update.
    EXPECT_EQ(f.platform->count(), 0u);

    // Unknown id: the status and the platform's text, or "erreur inconnue".
    auto args = Json{{"workflowId", "absent"}, {"title", "t"}, {"kind", "k"}, {"content", "c"}, {"shared", false}};
    // The arguments are complete, so this error can only come from the platform's lookup of the
    // id.
    EXPECT_EQ(reply_text(f.call("update_workflow", args)), "ERR 404 Not Found : workflow introuvable");
    f.platform->enqueue("PATCH", "/workflows/*", peers::error_without_detail(404));
    EXPECT_EQ(reply_text(f.call("update_workflow", args)), "ERR 404 Not Found : erreur inconnue");
}

TEST(Workflows, SharedUpdateWithoutOrganisationFailsBeforeAnyRequest) {
    WorkflowFixture f;
    ASSERT_TRUE(f.platform);
    // The record exists, so the refusal below cannot be a mere "not found".
    f.stored("w1", f.sealed("t"), f.sealed("c"));
    f.platform->clear();
    auto reply = f.call("update_workflow", Json{{"workflowId", "w1"}, {"title", "t"}, {"kind", "k"}, {"content", "c"},
                                                {"shared", true}});
    EXPECT_EQ(reply_text(reply), "ERR Ce compte n’appartient à aucune organisation.");
    // The refusal comes from the client: sealing for an organisation is impossible without one,
    // and nothing may be sent first.
    EXPECT_EQ(f.platform->count(), 0u);
}

TEST(Workflows, DeleteRemovesAndWorksWhileLocked) {
    WorkflowFixture f;
    ASSERT_TRUE(f.platform);
    f.stored("w1", f.sealed("t"), f.sealed("c"));
    // A slash, a question mark and a hash inside an id would each change the meaning of the
    // address if they were sent as they are.
    f.stored("dossier/w2?x#y", "t", "c");
    // An empty slot is a locked vault. Deleting sends an id and no text, so it needs no key.
    f.state->vault.set(nullptr);
    EXPECT_EQ(reply_text(f.call("delete_workflow", Json{{"workflowId", "w1"}})), "null");
    EXPECT_FALSE(f.store->find("w1"));
    // An id is one path segment, whatever it holds.
    EXPECT_EQ(reply_text(f.call("delete_workflow", Json{{"workflowId", "dossier/w2?x#y"}})), "null");
    EXPECT_FALSE(f.store->find("dossier/w2?x#y"));
    // The slash becomes %2F, the question mark %3F and the hash %23, so the id stays one segment
    // and no query or fragment is split off.
    EXPECT_EQ(f.platform->last()->target, "/workflows/dossier%2Fw2%3Fx%23y");
    // A second delete of the same id is an error, not a silent success.
    EXPECT_EQ(reply_text(f.call("delete_workflow", Json{{"workflowId", "w1"}})),
              "ERR 404 Not Found : workflow introuvable");
}

// Takes away the sign-in, the vault and the platform together, then gives back the first two one
// at a time. The error that shows at each stage reveals which guard runs next, so a change in
// their order makes a stage fail.
TEST(Workflows, GuardsInTheirOrder) {
    // The arguments are complete for each command; a missing key would be refused with its own
    // text and hide the guard under test.
    const Json update{{"workflowId", "w"}, {"title", "t"}, {"kind", "k"}, {"content", "c"}, {"shared", false}};
    const std::vector<std::pair<std::string, Json>> commands = {
        {"list_workflows", Json::object()},
        {"create_workflow", create_args("t", "c")},
        {"update_workflow", update},
        {"delete_workflow", Json{{"workflowId", "w"}}},
        {"draft_workflow", Json{{"kind", "texte"}}},
    };
    WorkflowFixture f;
    ASSERT_TRUE(f.platform);

    // Locked vault and no platform: the token guard comes first.
    f.state->login.set(std::nullopt);
    f.state->vault.set(nullptr);
    f.state->platform.set(nullptr);
    for (const auto& [name, args] : commands) EXPECT_EQ(reply_text(f.call(name, args)), "ERR non authentifié") << name;

    // Signed in, locked, not enrolled: the vault guard comes before the platform's.
    f.state->login.set(LoginResult{peers::DEFAULT_TOKEN, peers::DEFAULT_USER, 4e9});
    for (const auto& [name, args] : commands) {
        // Deleting and drafting handle no sealed text, so they skip the vault guard and stop at
        // the platform's.
        bool needs_vault = name != "delete_workflow" && name != "draft_workflow";
        EXPECT_EQ(reply_text(f.call(name, args)),
                  needs_vault ? "ERR conversations verrouillées"
                              : "ERR Ce poste n'est pas enrôlé (variables AUTH_PROXY_* manquantes).")
            << name;
    }
    // With the vault back, the missing platform is the one guard left, and the five commands give
    // the same text.
    f.state->vault.set(f.vault);
    for (const auto& [name, args] : commands)
        EXPECT_EQ(reply_text(f.call(name, args)), "ERR Ce poste n'est pas enrôlé (variables AUTH_PROXY_* manquantes).")
            << name;
    // The peer was running the whole time, so zero requests means that the guards refused locally.
    EXPECT_EQ(f.platform->count(), 0u);
}

TEST(Workflows, DraftSendsTheTextsInClearToThePlatformsModel) {
    WorkflowFixture f;
    ASSERT_TRUE(f.platform);
    f.state->vault.set(nullptr);  // the draft works with a locked vault
    // Inside the raw string \n is two characters, a JSON escape. The answer below holds a real
    // line feed, so the model's text was parsed as JSON and not copied.
    f.model->answer(peers::model_says(R"({"title": "Veille", "content": "1. Chercher\n2. Résumer"})"));
    auto drafted = f.call("draft_workflow", Json{{"kind", "recherche"}, {"description", "une veille hebdomadaire"}});
    ASSERT_TRUE(drafted) << drafted.error();
    EXPECT_EQ(*drafted, (Json{{"title", "Veille"}, {"content", "1. Chercher\n2. Résumer"}}));

    // Every key is sent, absent ones as null, in byte order.
    auto sent = f.platform->requests_to("POST", "/workflows/draft");
    ASSERT_EQ(sent.size(), 1u);
    // The whole body is compared as text, because a parsed comparison would not show the order of
    // the keys.
    EXPECT_EQ(sent[0].body,
              R"({"content":null,"description":"une veille hebdomadaire","instruction":null,"kind":"recherche","title":null})");
    // The model read the description in clear.
    ASSERT_EQ(f.model->bodies().size(), 1u);
    // The reverse of the checks on sealed texts: here the clear text has to be found, since the
    // model cannot draft from a sealed description.
    EXPECT_NE(f.model->bodies()[0].dump().find("une veille hebdomadaire"), std::string::npos);

    // A rework carries the current texts and the instruction.
    f.model->answer(peers::model_says("Texte retravaillé"));
    auto rework = f.call("draft_workflow", Json{{"kind", "texte"}, {"title", "Veille"}, {"content", "1. Chercher"},
                                                {"instruction", "plus court"}, {"description", nullptr}});
    ASSERT_TRUE(rework) << rework.error();
    // The model answered plain text instead of a JSON object. The whole text becomes the content,
    // and the title is the one that was sent.
    EXPECT_EQ(*rework, (Json{{"title", "Veille"}, {"content", "Texte retravaillé"}}));
    EXPECT_EQ(f.store->draft_requests().back()["instruction"], "plus court");
    EXPECT_TRUE(f.store->draft_requests().back()["description"].is_null());

    // The model fails: the platform's error status and text.
    f.model->answer(peers::error_json(503, "surchargé"));
    // The model's 503 does not reach the caller: the platform answers 502 with its own text, and
    // "surchargé" is not shown.
    EXPECT_EQ(reply_text(f.call("draft_workflow", Json{{"kind", "texte"}})),
              "ERR 502 Bad Gateway : le modèle n'a pas répondu");

    // No answer at all: the drafting subject.
    f.state->platform.set(std::make_shared<const PlatformClient>(
        PlatformClient{peers::FakePlatform::closed_url(), client_for(*f.platform)}));
    auto unreachable = f.call("draft_workflow", Json{{"kind", "texte"}});
    ASSERT_FALSE(unreachable);
    // Drafting has its own prefix for a lost connection, where the list and create commands say
    // "connexion à la gateway".
    EXPECT_EQ(unreachable.error().rfind("rédaction du workflow : ", 0), 0u) << unreachable.error();
}

}  // namespace
