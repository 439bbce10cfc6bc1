// Sealing what the platform still keeps in the clear, through the command, against the fake
// platform over TLS; what was sealed is opened again by the independent implementation
// (tests/interop/vault_interop.py).
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "encryption_routes.hpp"
#include "os/process.hpp"
#include "project_fixture.hpp"
#include "shell/existing_data_encryption.hpp"
#include "workflow_routes.hpp"

namespace orvel {
namespace {

using testing_support::reply_text;
namespace peers = orvel::test_peers;

// Route patterns of the fake platform, not real targets: enqueue, wait_for, count and requests_to
// match on them, while the recorded requests carry the actual id.
const std::string ENCRYPT = "/sessions/:id/encrypt";
const std::string COMPLETE = "/account/encryption/complete";

// Keeps emitted events as text so a test can compare a whole run in order. The lock is needed
// because one test runs the command on another thread.
class RecordingEvents : public EventSink {
public:
    void emit(const std::string& event, const Json& payload) override {
        std::lock_guard lock(mutex_);
        seen_.push_back(event + " " + payload.dump());
    }
    // Hands over what was recorded and leaves the list empty, so each call covers only the events
    // since the one before. Tests with several runs rely on this.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(seen_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

// Builds the expected text in the form RecordingEvents stores. The payload comes from
// migrate_progress_json itself, so these tests check the order, counts and labels of events and
// not the payload's layout.
std::string progress(int done, int total, const std::string& label) {
    return std::string(MIGRATE_EVENT) + " " + migrate_progress_json(done, total, label).dump();
}

// A project fixture whose platform also serves workflow and encryption routes. The state behind
// those routes stays reachable here, so a test can seed it before a run and inspect it afterwards.
struct EncryptionFixture : testing_support::ProjectFixture {
    peers::EncryptionRouteState encryption;
    std::shared_ptr<peers::WorkflowRouteState> workflows = std::make_shared<peers::WorkflowRouteState>();
    RecordingEvents recorded;
    // Declared after recorded because it is built from it; state and runtime come from the base,
    // which is already constructed by then.
    CommandEnv recording_env{*state, recorded, runtime};

    EncryptionFixture() {
        // The platform is null when it could not be started. The constructor then leaves the
        // routes out, and each test stops at its own check of f.platform.
        if (!platform) return;
        peers::install_workflow_routes(*platform, workflows);
        peers::install_encryption_routes(*platform, sessions, history, encryption);
    }
    // Runs before this struct's members are destroyed, so the platform is stopped while the
    // encryption state its routes work on still exists.
    ~EncryptionFixture() {
        state->platform.set(nullptr);
        if (platform) platform->stop();
    }

    // Looks the command up by name and runs it as the shell would, with recording_env so that its
    // events are captured.
    Result<Json> migrate() { return run_command(recording_env, *find_command("migrate_existing"), Json::object()); }

    // A project made before the vault: name, folder, titles and messages in the clear.
    void add_plain_project(const std::string& id, const std::string& name, const std::string& folder,
                           const std::string& kind) {
        sessions.add(peers::session_record(id, name, folder, kind, "plain", std::nullopt));
    }
    // A title without a value stands for a conversation that was never named, which is different
    // from an empty title.
    void add_plain_conversation(const std::string& project, const std::string& id, std::optional<std::string> title,
                                std::vector<Json> messages) {
        peers::PlatformConversation conversation;
        conversation.id = id;
        conversation.title = std::move(title);
        conversation.messages = std::move(messages);
        history.add(project, conversation);
    }
    void add_workflow(const std::string& id, const std::string& title, const std::string& content) {
        workflows->add(Json{{"id", id},           {"title", title},       {"kind", "prompt"}, {"content", content},
                            {"created_at", 1.0}, {"updated_at", 2.0}, {"mine", true}});
    }
    // Returns a copy of the platform's present record, so it must be called again after a run to
    // see the sealed values. The session has to exist, as the lookup is dereferenced unchecked.
    Json record(const std::string& id) { return *sessions.find(id); }
    // Makes a field look as an earlier run would have left it: sealed under the master key with
    // the workflow label.
    std::string sealed_workflow(const std::string& text) { return seal_value(master, text, label::WORKFLOW); }
};

// Hands the labels used by the C++ code to the script, so both sides work from the same strings
// and a renamed label needs no second edit.
Json interop_labels() {
    return Json{{"master_key", label::MASTER_KEY},
                {"key_id", label::KEY_ID},
                {"project_key_check", label::PROJECT_KEY_CHECK},
                {"files_key_check", label::FILES_KEY_CHECK},
                {"project_key_prefix", label::PROJECT_KEY_PREFIX},
                {"files_key_prefix", label::FILES_KEY_PREFIX},
                {"project_text_prefix", label::PROJECT_TEXT_PREFIX}};
}

// Takes the request by value because it adds the labels to it. The request goes to the script on
// standard input and the reply is read from its standard output. Failing to start Python and a
// script that exits with an error give different messages, the second with the script's own error
// output.
Result<Json> run_interop(Json request) {
    request["labels"] = interop_labels();
    os::ChildSpec spec{"/usr/bin/python3", {std::string(ORVEL_SOURCE_DIR) + "/tests/interop/vault_interop.py"},
                       std::nullopt, {}};
    auto child = os::run_child(spec, dump_json(request));
    if (!child) return fail("python : " + child.error());
    if (child->exit_code != 0) return fail("python a échoué : " + child->stderr_text);
    return parse_json_strict(child->stdout_text);
}

std::string b64(const SecretKey& key) { return std::string(key_text(key).text()); }

// Opens a sealed project with the independent implementation: its key from the wrapped key,
// then the given texts.
Result<Json> open_project_independently(EncryptionFixture& f, const std::string& id, const std::vector<std::string>& texts) {
    // Reads the record back from the platform, so what gets opened is what was stored and not what
    // the client meant to send.
    Json record = f.record(id);
    Json project{{"master_key", b64(f.master)},
                 {"session_id", id},
                 {"wrapped_key", record["wrapped_key"]},
                 {"key_check", record["key_check"]},
                 {"project_texts", texts}};
    // An error from the script leaves the function here and reaches the test as a failed Result.
    auto answer = TRY(run_interop(Json{{"project", project}}));
    return answer["project"];
}

TEST(ExistingDataEncryption, SealsPlainProjectsAndWorkflowsThenCompletes) {
    EncryptionFixture f;
    ASSERT_TRUE(f.platform);
    // Kind uploaded_files is the one that also needs a files key, and this project has a folder,
    // so both optional parts of the request are covered.
    f.add_plain_project("p1", "Rapports", "/home/alice/rapports", "uploaded_files");
    // The messages differ on purpose: the first has an id and feedback, the second has neither.
    f.add_plain_conversation("p1", "c1", "Budget 2025",
                             {Json{{"id", 11}, {"role", "user"}, {"content", "Combien ?"}, {"created_at", 5},
                                   {"feedback", "up"}},
                              Json{{"role", "assistant"}, {"content", "Trois."}, {"created_at", 6}}});
    f.add_plain_conversation("p1", "c2", std::nullopt, {});
    f.add_plain_project("p2", "Notes", "", "discussion");
    // Already sealed, so the run must neither count it nor send a request for it.
    f.add_sealed_project("p3", "Déjà chiffré", "", "server", "discussion");
    // Kept in a variable because the test later checks that the platform still holds exactly these
    // bytes.
    const std::string sealed_title = f.sealed_workflow("Résumé");
    f.add_workflow("w1", "Traduire", "Traduis ce texte.");
    f.add_workflow("w2", sealed_title, "Résume en trois lignes.");
    f.add_workflow("w3", f.sealed_workflow("Déjà"), f.sealed_workflow("chiffré"));

    auto reply = f.migrate();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, Json(nullptr));

    // The total of 4 is p1, p2, w1 and w2; p3 and w3 are already sealed and do not count. An event
    // goes out before each item with the number already finished, hence 0 to 3, and the last one,
    // 4 of 4, announces the cleanup.
    EXPECT_EQ(f.recorded.take(), (std::vector<std::string>{
                                     progress(0, 4, "Chiffrement du projet « Rapports »"),
                                     progress(1, 4, "Chiffrement du projet « Notes »"),
                                     progress(2, 4, MIGRATE_WORKFLOWS_LABEL),
                                     progress(3, 4, MIGRATE_WORKFLOWS_LABEL),
                                     progress(4, 4, MIGRATE_CLEANUP_LABEL),
                                 }));
    // The clear copies go only with the last request, once every sealed one is stored.
    std::vector<std::string> writes;
    // Lists the writing requests in order of arrival and leaves out the reads, whose number and
    // order are not what this test fixes.
    for (const auto& r : f.platform->requests())
        if (r.method != "GET") writes.push_back(r.method + " " + r.target);
    EXPECT_EQ(writes, (std::vector<std::string>{"POST /sessions/p1/encrypt", "POST /sessions/p2/encrypt",
                                                "PATCH /workflows/w1", "PATCH /workflows/w2",
                                                "POST /account/encryption/complete"}));
    EXPECT_EQ(f.encryption.completions, 1);
    EXPECT_TRUE(f.encryption.clear_copies.empty());

    // Project 1: everything opens with the independent implementation under the wrapped key.
    Json p1 = f.record("p1");
    EXPECT_EQ(p1["storage"], "server");
    auto held = *f.history.find("p1", "c1");
    auto untitled = *f.history.find("p1", "c2");
    ASSERT_EQ(held.messages.size(), 2u);
    EXPECT_EQ(held.messages[0]["id"], 11);
    // A message that had no id is stored with a null one; the run does not invent an id for it.
    EXPECT_TRUE(held.messages[1]["id"].is_null());
    // The title of c2 can be dereferenced although it was added without one, because the run gives
    // it a sealed default, seen below as "Nouvelle conversation".
    auto opened = open_project_independently(
        f, "p1",
        {p1["name"], p1["working_dir"], *held.title, *untitled.title, held.messages[0]["enc"], held.messages[1]["enc"]});
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ((*opened)["key_check"], p1["key_check"]);
    // The sealed part of a message holds its role and content alone. Its id, creation time and
    // feedback are not in the opened text.
    EXPECT_EQ((*opened)["project_texts"],
              Json::array({"Rapports", "/home/alice/rapports", "Budget 2025", "Nouvelle conversation",
                           R"({"content":"Combien ?","role":"user"})", R"({"content":"Trois.","role":"assistant"})"}));
    // An uploaded-files project also gets its files key, which travelled in the header only.
    auto encrypt_p1 = f.platform->requests_to("POST", ENCRYPT)[0];
    // The files key has two forms in this request: wrapped in the body, and in the x-files-key
    // header for the platform's use during the call.
    auto body = *encrypt_p1.json();
    Json files{{"project", {{"master_key", b64(f.master)},
                            {"session_id", "p1"},
                            {"wrapped_key", p1["wrapped_key"]},
                            {"key_check", p1["key_check"]},
                            {"files_wrapped_key", body["files_wrapped_key"]},
                            {"files_key_check", body["files_key_check"]}}}};
    auto files_opened = run_interop(files);
    ASSERT_TRUE(files_opened) << files_opened.error();
    // Opening the wrapped form must give the very key the platform received in the header. If they
    // differed, the client could not later open files sealed during this call.
    EXPECT_EQ((*files_opened)["project"]["files_key_text"], f.encryption.files_keys.at("p1"));
    EXPECT_EQ((*files_opened)["project"]["files_key_check"], body["files_key_check"]);

    // Project 2 has no folder and no conversation; no files key for its kind.
    auto encrypt_p2 = *f.platform->requests_to("POST", ENCRYPT)[1].json();
    // An empty folder is sent as an empty string and not sealed, and having no conversations gives
    // an empty array and not a missing field.
    EXPECT_EQ(encrypt_p2["working_dir"], "");
    EXPECT_EQ(encrypt_p2["conversations"], Json::array());
    EXPECT_FALSE(encrypt_p2.contains("files_wrapped_key"));
    EXPECT_FALSE(f.platform->requests_to("POST", ENCRYPT)[1].header("x-files-key"));

    // Workflows: plain fields sealed under the master key, a field already sealed kept byte for byte.
    Json w1 = *f.workflows->find("w1"), w2 = *f.workflows->find("w2");
    // Only the content of w2 was in the clear. Sealing its title again would make it open to
    // sealed text instead of "Résumé".
    EXPECT_EQ(w2["title"], sealed_title);
    Json open_request{{"open", Json::array()}};
    // The order of this list fixes the order of the opened texts compared below.
    for (const Json& value : {w1["title"], w1["content"], w2["title"], w2["content"]})
        open_request["open"].push_back({{"key", b64(f.master)}, {"value", value}, {"label", label::WORKFLOW}});
    auto workflow_texts = run_interop(open_request);
    ASSERT_TRUE(workflow_texts) << workflow_texts.error();
    std::vector<std::string> texts;
    for (const Json& item : (*workflow_texts)["opened"]) texts.push_back(item.value("plaintext", "(erreur)"));
    EXPECT_EQ(texts, (std::vector<std::string>{"Traduire", "Traduis ce texte.", "Résumé", "Résume en trois lignes."}));
    EXPECT_EQ(f.platform->count("PATCH", "/workflows/*"), 2u);  // w3 was left alone

    // The accepted keys serve new messages at once.
    auto new_text = seal_project_text(*f.vault, "p1", std::nullopt, "suite");
    ASSERT_TRUE(new_text) << new_text.error();
    auto reopened = open_project_independently(f, "p1", {*new_text});
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_EQ((*reopened)["project_texts"], Json::array({"suite"}));

    // Nothing left in the clear: a later run only tells the platform so.
    f.platform->clear();
    ASSERT_TRUE(f.migrate());
    // With nothing to seal the total is 0, yet the cleanup event and the completion request still
    // happen, so a repeated run does no harm.
    EXPECT_EQ(f.recorded.take(), (std::vector<std::string>{progress(0, 0, MIGRATE_CLEANUP_LABEL)}));
    EXPECT_EQ(f.platform->count("POST", COMPLETE), 1u);
    EXPECT_EQ(f.platform->count("POST", ENCRYPT), 0u);
}

// Runs the command three times over the same data, with a failure at a different stage in the
// first two, to show that each run picks up from what the platform has stored.
TEST(ExistingDataEncryption, AFailedRunLeavesNoKeyBehindAndARetryFinishes) {
    EncryptionFixture f;
    ASSERT_TRUE(f.platform);
    f.add_plain_project("p1", "Un", "", "discussion");
    f.add_plain_conversation("p1", "c1", "Titre", {Json{{"id", 1}, {"role", "user"}, {"content", "a"}}});
    f.add_plain_project("p2", "Deux", "", "discussion");
    f.add_workflow("w1", "Flux", "Contenu");
    f.add_workflow("w2", "Autre flux", "Autre contenu");

    // Run 1: the platform refuses the first project.
    f.platform->enqueue("POST", ENCRYPT, peers::error_json(503, "indisponible"));
    // A queued reply is used for one matching request ahead of the installed route, so only the
    // first project's request fails and the next run meets the normal route.
    EXPECT_EQ(reply_text(f.migrate()), "ERR 503 Service Unavailable : indisponible");
    // The run stops at the first refusal: there is one event, and p2 and the workflows are not
    // reached.
    EXPECT_EQ(f.recorded.take(), (std::vector<std::string>{progress(0, 4, "Chiffrement du projet « Un »")}));
    EXPECT_EQ(f.record("p1")["storage"], "plain");
    // No key the platform never saw: a message of that project cannot be sealed and lost.
    auto unsealed = seal_project_text(*f.vault, "p1", std::nullopt, "x");
    // The new key for p1 may enter the vault only once the platform has accepted it. Kept earlier,
    // it would seal messages under a key whose wrapped form is stored nowhere.
    ASSERT_FALSE(unsealed);
    EXPECT_EQ(unsealed.error(), PROJECT_NOT_ENCRYPTED);

    // Run 2: both projects go through, the first workflow is refused.
    f.platform->enqueue("PATCH", "/workflows/*", peers::error_json(500, "panne"));
    EXPECT_EQ(reply_text(f.migrate()), "ERR 500 Internal Server Error : panne");
    // The total is 4 again because run 1 changed nothing. Both projects pass, and the run ends at
    // the first workflow, before w2 is tried.
    EXPECT_EQ(f.recorded.take(), (std::vector<std::string>{progress(0, 4, "Chiffrement du projet « Un »"),
                                                           progress(1, 4, "Chiffrement du projet « Deux »"),
                                                           progress(2, 4, MIGRATE_WORKFLOWS_LABEL)}));
    EXPECT_EQ(f.record("p1")["storage"], "server");
    EXPECT_EQ(f.record("p2")["storage"], "server");
    // Completion is what removes the clear copies, so it must not be sent while a workflow is
    // still unsealed.
    EXPECT_EQ(f.encryption.completions, 0);
    EXPECT_EQ(f.encryption.clear_copies.count("p1"), 1u);  // kept until a run gets through

    // Run 3 takes up only what is still in the clear.
    f.platform->clear();
    ASSERT_TRUE(f.migrate());
    // Only w1 and w2 remain, so the total drops to 2 and the count starts again from 0; progress
    // is relative to the run, not to all the data.
    EXPECT_EQ(f.recorded.take(), (std::vector<std::string>{progress(0, 2, MIGRATE_WORKFLOWS_LABEL),
                                                           progress(1, 2, MIGRATE_WORKFLOWS_LABEL),
                                                           progress(2, 2, MIGRATE_CLEANUP_LABEL)}));
    EXPECT_EQ(f.platform->count("POST", ENCRYPT), 0u);
    EXPECT_EQ(f.encryption.completions, 1);
    EXPECT_TRUE(f.encryption.clear_copies.empty());
    // The project was sealed in run 2, and its name and title still open after run 3, so the later
    // run did not replace its key.
    auto opened = open_project_independently(f, "p1", {f.record("p1")["name"], *f.history.find("p1", "c1")->title});
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ((*opened)["project_texts"], Json::array({"Un", "Titre"}));
}

TEST(ExistingDataEncryption, ErrorsBeforeAnyEventAndTheGuards) {
    EncryptionFixture f;
    ASSERT_TRUE(f.platform);
    f.add_plain_project("p1", "Un", "", "discussion");
    f.platform->enqueue("GET", "/workflows", peers::error_json(500, "panne"));
    // The workflow list is fetched before the first event and the first write. A failure here
    // therefore leaves p1 untouched, and the page sees no progress that goes nowhere.
    EXPECT_EQ(reply_text(f.migrate()), "ERR 500 Internal Server Error : panne");
    EXPECT_TRUE(f.recorded.take().empty());
    EXPECT_EQ(f.record("p1")["storage"], "plain");

    // The parts are removed one after another without being restored, which fixes the order of the
    // checks: login first, then enrolment, then the vault. With all three gone the answer is the
    // login error.
    f.state->vault.set(nullptr);
    EXPECT_EQ(reply_text(f.migrate()), std::string("ERR ") + VAULT_LOCKED);
    f.state->platform.set(nullptr);
    EXPECT_EQ(reply_text(f.migrate()), std::string("ERR ") + NOT_ENROLLED_TEXT);
    f.state->login.set(std::nullopt);
    EXPECT_EQ(reply_text(f.migrate()), std::string("ERR ") + UNAUTHENTICATED);
}

TEST(ExistingDataEncryption, OneRunAtATimeAndNeverBesideATurn) {
    EncryptionFixture f;
    ASSERT_TRUE(f.platform);
    f.add_plain_project("p1", "Un", "", "discussion");

    f.start_turn();
    EXPECT_EQ(reply_text(f.migrate()), std::string("ERR ") + ENCRYPTION_DURING_TURN);
    // The refusal comes before any request, so a run that collides with a turn costs the platform
    // nothing.
    EXPECT_EQ(f.platform->count(), 0u);
    // Ends the turn by hand so that the next run is judged on its own and not refused for the same
    // reason.
    f.state->running_turn.set(nullptr);

    // A run held by the platform: a second run and a turn are both refused meanwhile.
    f.platform->enqueue("POST", ENCRYPT, peers::never_answers(peers::error_json(503, "coupé")));
    // The launch policy forces a separate thread. With a deferred launch the run would not start
    // until get, and the wait below would time out.
    auto first = std::async(std::launch::async, [&] { return f.migrate(); });
    // Makes sure the first run is under way. Without this wait the second call might start first
    // and be the one the platform holds.
    ASSERT_TRUE(f.platform->wait_for("POST", ENCRYPT, 1, std::chrono::seconds(10)));
    EXPECT_EQ(reply_text(f.migrate()), std::string("ERR ") + ENCRYPTION_ALREADY_RUNNING);
    EXPECT_EQ(reply_text(f.call("send_message", Json{{"content", "Bonjour"}})),
              std::string("ERR ") + TURN_DURING_ENCRYPTION);
    // A refused turn must leave nothing registered, or later runs would be turned away because of
    // a turn that never began.
    EXPECT_EQ(f.state->running_turn.get(), nullptr);
    // Has to come before first.get(), which would otherwise wait for an answer that is still held.
    f.platform->release_held();
    EXPECT_EQ(reply_text(first.get()), "ERR 503 Service Unavailable : coupé");

    // Once it ended, by failure here, the next run may start.
    ASSERT_TRUE(f.migrate());
    EXPECT_EQ(f.record("p1")["storage"], "server");
}

}  // namespace
}  // namespace orvel
