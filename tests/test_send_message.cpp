// send_message from the page's arguments to the stored conversation, against the scripted model
// behind the fake platform, with an enrolled workstation and a project kept in memory.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "shell/commands.hpp"
#include "os/env.hpp"
#include "agent/model_call.hpp"
#include "agent/turn_support.hpp"
#include "peers/model_routes.hpp"
#include "project_fixture.hpp"

namespace orvel {
namespace {

using namespace testing_support;
namespace peers = orvel::test_peers;
using namespace std::chrono_literals;

constexpr const char* PROJECT = "projet-envoi";

// Each test scripts the model's answers, sends through the dispatcher, then compares three views
// of the outcome: the returned reply, the cells of the shared state (running turn, current
// conversation, cached context) and the conversation read back from storage. Scripted answers are
// used in the order they were given. Tests that stop or disturb a turn run it with std::async,
// because send blocks until the turn is over.
class SendMessageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed ASSERT returns from SetUp at once, so the dereferences below run only when the
        // platform exists.
        ASSERT_TRUE(fixture.platform);
        const auto& platform = *fixture.platform;
        // The variables point at this test's own platform and certificate files; TearDown resets
        // them to an empty set so that the next test does not inherit them.
        env::reset_for_tests({{"AUTH_PROXY_URL", platform.base_url()},
                              {"AUTH_PROXY_CERT", platform.client_cert_path().string()},
                              {"AUTH_PROXY_KEY", platform.client_key_path().string()},
                              {"AUTH_PROXY_CA", platform.ca_pem_path().string()}});
        model = std::make_unique<peers::ScriptedModel>(*fixture.platform);
        // The fourth argument is the storage mode. Tests that need the platform itself to keep the
        // messages add another project with "server".
        fixture.add_sealed_project(PROJECT, "Projet", "", "none", "discussion");
    }
    void TearDown() override {
        // Tests may leave requests that the platform deliberately never answers; they are let go
        // before the fixture is torn down.
        fixture.platform->release_held();
        env::reset_for_tests({});
    }

    // Through the dispatcher, as the page calls it.
    Result<Json> send(const Json& arguments) { return fixture.call("send_message", arguments); }
    Result<Json> send_text(const std::string& text) { return send(Json{{"content", text}}); }
    // Runs on the test's thread while a turn started with std::async is still inside send. The
    // ASSERT here only leaves this helper: a failure is recorded, but the calling test goes on.
    void cancel() {
        Args none(Json::object());
        CommandCall call{fixture.env, none};
        ASSERT_TRUE(commands::cancel_message(call));
    }
    // (role, content) of each message of a reply.
    static std::vector<std::pair<std::string, Json>> roles(const Json& reply) {
        std::vector<std::pair<std::string, Json>> out;
        for (const auto& message : reply) out.emplace_back(message["role"].get<std::string>(), message["content"]);
        return out;
    }

    ProjectFixture fixture;
    // Declared after fixture and so destroyed before it, while the platform it was built on is
    // still held.
    std::unique_ptr<peers::ScriptedModel> model;
};

// No project is opened here on purpose: a request that passes the image checks then fails with
// CHOOSE_SESSION_TEXT, which is how the last case shows that its images were accepted.
TEST_F(SendMessageTest, ImagesAreCheckedBeforeAnythingElse) {
    std::string ok = "data:image/png;base64,AAAA";
    struct Case {
        std::vector<std::string> images;
        std::string error;
    };
    // Five images are one too many and four pass. "data:image" lacks the slash and is refused, the
    // upper-case form shows that the prefix is case-sensitive, and a bare "data:image/" gets
    // through, so this check does not ask for any data after the prefix.
    std::vector<Case> cases{{{ok, ok, ok, ok, ok}, "4 images au plus par message."},
                            {{ok, "data:image"}, "Image jointe invalide."},
                            {{"DATA:IMAGE/png;base64,AAAA"}, "Image jointe invalide."},
                            {{ok, ok, ok, "data:image/"}, CHOOSE_SESSION_TEXT}};
    for (const auto& c : cases) {
        auto reply = send(Json{{"content", "x"}, {"images", c.images}});
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), c.error);
    }
    // A refusal must not leave a turn registered, or the next message would be answered as busy.
    EXPECT_FALSE(fixture.state->running_turn.get());
}

TEST_F(SendMessageTest, WholeTurnAnswersWithTheStoredConversation) {
    fixture.open_project(PROJECT);
    // Both answers are queued up front: the first send takes "Bonjour !", the second "Encore.".
    model->answer(peers::model_says("Bonjour !")).answer(peers::model_says("Encore."));
    auto reply = send_text("Salut");
    ASSERT_TRUE(reply) << reply.error();
    using Pairs = std::vector<std::pair<std::string, Json>>;
    EXPECT_EQ(roles(*reply), (Pairs{{"user", "Salut"}, {"assistant", "Bonjour !"}}));

    auto conversation = fixture.state->current_conversation.get();
    ASSERT_TRUE(conversation);
    auto context = fixture.state->agent_context.get();
    ASSERT_TRUE(context);
    EXPECT_EQ(context->session_id, PROJECT);
    EXPECT_FALSE(fixture.state->running_turn.get());
    auto body = model->bodies().at(0);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"].back()["content"], "Salut");

    // The next message goes on in the same conversation, with the cached context and the history.
    reply = send_text("Et ensuite ?");
    ASSERT_TRUE(reply) << reply.error();
    // Two user and assistant pairs; the system message sent to the model is not part of the reply.
    EXPECT_EQ(roles(*reply).size(), 4u);
    EXPECT_EQ(fixture.state->current_conversation.get(), conversation);
    EXPECT_EQ(fixture.state->agent_context.get(), context);
    // Also four, but made up differently: the system message, "Salut", "Bonjour !" and "Et ensuite
    // ?". The second answer does not exist yet when this request goes out.
    EXPECT_EQ(model->bodies().at(1)["messages"].size(), 4u);

    auto stored = load_conversation(fixture.access(), fixture.project_ref(PROJECT), *conversation);
    ASSERT_TRUE(stored);
    auto chat = to_chat_messages(*stored);
    ASSERT_TRUE(chat);
    // Compares serialized text, so the reply must match the stored conversation in key order and
    // formatting as well as in values.
    EXPECT_EQ(reply->dump(), messages_to_json(*chat));
    // Only the first message titles the conversation.
    auto listed = collect_conversations(fixture.access(), fixture.project_ref(PROJECT));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["title"], "Salut");
}

TEST_F(SendMessageTest, EveryStorageModeKeepsTheWholeTurn) {
    for (const std::string storage : {"server", "local", "none"}) {
        SCOPED_TRACE(storage);
        const std::string id = "projet-" + storage;
        fixture.add_sealed_project(id, "Projet " + storage, "", storage, "discussion");
        fixture.open_project(id);
        model->answer(peers::model_says("Réponse secrète " + storage));
        auto reply = send_text("Question secrète");
        ASSERT_TRUE(reply) << reply.error();
        // All three passes share one fixture, so a size of 2 also shows that opening the next
        // project started a fresh conversation instead of continuing the previous one.
        ASSERT_EQ(reply->size(), 2u);

        auto conversation = fixture.state->current_conversation.get();
        ASSERT_TRUE(conversation);
        auto stored = load_conversation(fixture.access(), fixture.project_ref(id), *conversation);
        ASSERT_TRUE(stored) << stored.error();
        auto chat = to_chat_messages(*stored);
        ASSERT_TRUE(chat);
        EXPECT_EQ(reply->dump(), messages_to_json(*chat));
        if (storage == "server") {  // the platform only ever holds sealed messages
            auto kept = fixture.history.find(id, *conversation);
            ASSERT_TRUE(kept);
            ASSERT_EQ(kept->messages.size(), 2u);
            for (const auto& message : kept->messages) {
                EXPECT_TRUE(message.contains("enc"));
                // The word occurs in both the question and the answer, so the same search covers
                // the two messages.
                EXPECT_EQ(message.dump().find("secrète"), std::string::npos);
            }
        }
    }
}

TEST_F(SendMessageTest, StoredUserMessageKeepsOnlyTheWorkflowKeysThatApply) {
    fixture.open_project(PROJECT);
    struct Case {
        Json arguments;
        SortedJson expected_extra;
    };
    std::string image = "data:image/png;base64,AAAA";
    // An empty workflowId drops the title and note with it. With "w1", an empty title or a note of
    // white space alone is left out, while "  note " keeps its spaces untrimmed. An empty image
    // list leaves no key, and empty text is accepted when an image comes with it.
    std::vector<Case> cases{
        {Json{{"content", "a"}, {"workflowId", ""}, {"workflowTitle", "T"}, {"workflowNote", "n"}}, SortedJson::object()},
        {Json{{"content", "b"}, {"workflowId", "w1"}, {"workflowTitle", ""}, {"workflowNote", "  note "}},
         SortedJson{{"workflow_id", "w1"}, {"workflow_note", "  note "}}},
        {Json{{"content", "c"}, {"workflowId", "w1"}, {"workflowTitle", "T"}, {"workflowNote", " \n "}},
         SortedJson{{"workflow_id", "w1"}, {"workflow_title", "T"}}},
        {Json{{"content", "d"}, {"images", Json::array()}}, SortedJson::object()},
        {Json{{"content", ""}, {"images", {image}}}, SortedJson{{"images", {image}}}}};
    for (const auto& c : cases) {
        model->answer(peers::model_says("ok"));
        auto reply = send(c.arguments);
        ASSERT_TRUE(reply) << reply.error();
        // The reply ends with the assistant's answer, so the user message just sent is next to
        // last. The conversation grows with each case: after the third it holds six messages and
        // this reads index 4.
        Json user = reply->at(reply->size() - 2);
        // Values are copied through their text because the reply and the expectation use different
        // JSON types. Only keys that are present are copied, so an unwanted key fails the
        // comparison just as a missing one does.
        SortedJson extra = SortedJson::object();
        for (const auto& key : {"images", "workflow_id", "workflow_title", "workflow_note"})
            if (user.contains(key)) extra[key] = SortedJson::parse(user[key].dump());
        EXPECT_EQ(extra, c.expected_extra) << c.arguments.dump();
    }
}

TEST_F(SendMessageTest, SecondTurnWhileOneRunsIsRefused) {
    fixture.open_project(PROJECT);
    // Placing a cancel object in the cell is enough to look busy, without a real turn or a second
    // thread.
    auto running = std::make_shared<TurnCancel>();
    fixture.state->running_turn.set(running);
    auto reply = send_text("x");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), BUSY_TEXT);
    // The refused call must leave this very object in place, since it is what marks the first turn
    // as running.
    EXPECT_EQ(fixture.state->running_turn.get(), running);
}

TEST_F(SendMessageTest, CancelledTurnEndsPromptlyAndTheNextTurnComesAfterIt) {
    fixture.open_project(PROJECT);
    // The 20 s delay is twice the 10 s allowed below, so a stop that waited for the model's answer
    // would fail the time check.
    model->answer(peers::model_says("trop tard").delayed(20s)).answer(peers::model_says("deux"));
    auto started = std::chrono::steady_clock::now();
    auto first = std::async(std::launch::async, [this] { return send_text("un"); });
    while (model->chat_requests().empty()) std::this_thread::sleep_for(10ms);
    // Sent only once the model has received the request, so the stop lands during the call and not
    // before the turn has begun.
    cancel();
    // Accepted at once: the cancelled turn no longer counts as running.
    auto second = send_text("deux");
    auto first_reply = first.get();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    ASSERT_FALSE(first_reply);
    EXPECT_EQ(first_reply.error(), TURN_CANCELLED_TEXT);
    ASSERT_TRUE(second) << second.error();
    using Pairs = std::vector<std::pair<std::string, Json>>;
    // The stopped turn's user message and error both come before the second "deux": the new turn
    // built on a conversation in which the old one was already closed.
    EXPECT_EQ(roles(*second), (Pairs{{"user", "un"}, {"error", TURN_CANCELLED_TEXT}, {"user", "deux"}, {"assistant", "deux"}}));
    EXPECT_FALSE(fixture.state->running_turn.get());
    // The second turn ended normally, so its context stays cached for the next message.
    EXPECT_TRUE(fixture.state->agent_context.get());
}

TEST_F(SendMessageTest, TurnEndingAfterAProjectSwitchAnswersItsOwnConversationAndDropsItsContext) {
    fixture.add_sealed_project("projet-autre", "Autre", "", "none", "discussion");
    fixture.open_project(PROJECT);
    model->answer(peers::model_says("fini").delayed(300ms));
    auto turn = std::async(std::launch::async, [this] { return send_text("Salut"); });
    while (model->chat_requests().empty()) std::this_thread::sleep_for(10ms);
    // Taken while PROJECT is still open, to find its messages in storage after the switch.
    auto conversation = fixture.state->current_conversation.get();
    ASSERT_TRUE(conversation);
    fixture.open_project("projet-autre");

    auto reply = turn.get();
    ASSERT_TRUE(reply) << reply.error();
    using Pairs = std::vector<std::pair<std::string, Json>>;
    EXPECT_EQ(roles(*reply), (Pairs{{"user", "Salut"}, {"assistant", "fini"}}));
    // A context put back here would belong to PROJECT while the other project is the open one.
    EXPECT_FALSE(fixture.state->agent_context.get());
    auto stored = load_conversation(fixture.access(), fixture.project_ref(PROJECT), *conversation);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->size(), 2u);
}

TEST_F(SendMessageTest, AModelChosenDuringATurnIsNotOverwrittenWhenTheTurnEnds) {
    fixture.open_project(PROJECT);
    model->answer(peers::model_says("un").delayed(300ms)).answer(peers::model_says("deux"));
    auto turn = std::async(std::launch::async, [this] { return send_text("un"); });
    while (model->chat_requests().empty()) std::this_thread::sleep_for(10ms);
    // The choice arrives while the first answer is still delayed, so the running turn holds a
    // context made before it.
    auto chosen = fixture.call("set_session_model", Json{{"sessionId", PROJECT}, {"model", "modele-choisi"}});
    ASSERT_TRUE(chosen) << chosen.error();
    ASSERT_TRUE(turn.get());

    // The turn's old context was not put back: the next turn asks the newly chosen model.
    EXPECT_FALSE(fixture.state->agent_context.get());
    ASSERT_TRUE(send_text("deux"));
    auto requests = model->chat_requests();
    // Must hold before requests[1] is read below.
    ASSERT_EQ(requests.size(), 2u);
    auto body = parse_json(requests[1].body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["model"], "modele-choisi");
}

TEST_F(SendMessageTest, FailedTurnKeepsTheUserMessageAndDropsTheContext) {
    fixture.open_project(PROJECT);
    model->answer(peers::error_json(400, "requête refusée"));
    auto reply = send_text("Salut");
    ASSERT_FALSE(reply);
    // rfind with position 0 returns 0 only when the text starts with the prefix, so the rest of
    // the message is left free.
    EXPECT_EQ(reply.error().rfind("Le modèle", 0), 0u) << reply.error();
    EXPECT_FALSE(fixture.state->agent_context.get());
    EXPECT_FALSE(fixture.state->running_turn.get());

    auto conversation = fixture.state->current_conversation.get();
    ASSERT_TRUE(conversation);
    auto stored = load_conversation(fixture.access(), fixture.project_ref(PROJECT), *conversation);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 2u);
    EXPECT_EQ((*stored)[0]["content"], "Salut");
    EXPECT_EQ((*stored)[1]["role"], "error");
    // The caller and the stored conversation get the same error text.
    EXPECT_EQ((*stored)[1]["content"], reply.error());
}

// GET on this path reads a conversation and POST adds to it, so a test can silence one and leave
// the other working.
constexpr const char* MESSAGES_ROUTE = "/sessions/:id/conversations/:conversation/messages";

// The platform goes silent while the turn reads its conversation: the stop ends the turn as a
// stop, with no wait for the platform, and the turn leaves nothing running.
TEST_F(SendMessageTest, AStopWhileThePlatformHoldsTheConversationReadEndsTheTurnAsStopped) {
    fixture.add_sealed_project("projet-serveur", "Projet serveur", "", "server", "discussion");
    fixture.open_project("projet-serveur");
    fixture.platform->on("GET", MESSAGES_ROUTE, peers::never_answers());
    // The program's own whole-request limit: only the stop can end the read.
    fixture.state->platform.set(
        std::make_shared<const PlatformClient>(platform_client_for(*fixture.platform, short_timeouts(600s))));
    auto reply = std::async(std::launch::async, [this] { return send_text("Que contient le dossier ?"); });
    // Waits for the read to reach the platform, so that the stop meets a request already being
    // held.
    ASSERT_TRUE(fixture.platform->wait_for("GET", MESSAGES_ROUTE, 1, 30s));
    cancel();
    const bool ended = reply.wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the stop did not end the read";
    // Without this, a failing test would sit in reply.get() for as long as the read stays held.
    if (!ended) fixture.platform->release_held();
    auto outcome = reply.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), TURN_CANCELLED_TEXT);
    EXPECT_FALSE(fixture.state->running_turn.get());
    // The conversation is read before the model is asked, so a stop during the read means no model
    // call.
    EXPECT_EQ(model->chat_requests().size(), 0u);
}

// A stop during a model call the platform holds: the turn ends as a stop, its events never speak
// of an approval (none was asked), and the stored conversation ends with the stop's text.
TEST_F(SendMessageTest, AStopDuringASilentModelCallReadsAsAStop) {
    fixture.add_sealed_project("projet-serveur", "Projet serveur", "", "server", "discussion");
    fixture.open_project("projet-serveur");
    model->answer(peers::never_answers(peers::model_says("trop tard")));
    ProgressEvents events;
    // A separate environment collects this turn's events but shares the fixture's state, which is
    // how cancel(), working through fixture.env, still reaches the turn.
    CommandEnv env{*fixture.state, events, fixture.runtime};
    auto reply = std::async(std::launch::async, [&env] {
        return run_command(env, *find_command("send_message"), Json{{"content", "Que contient le dossier ?"}});
    });
    while (model->chat_requests().empty()) std::this_thread::sleep_for(10ms);
    cancel();
    auto outcome = reply.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), TURN_CANCELLED_TEXT);
    // Each event is checked for a leading "approval"; npos means that it does not start with it.
    for (const auto& event : events.seen()) EXPECT_EQ(event.rfind("approval", 0), std::string::npos) << event;

    auto conversation = fixture.state->current_conversation.get();
    ASSERT_TRUE(conversation);
    auto stored = load_conversation(fixture.access(), fixture.project_ref("projet-serveur"), *conversation);
    ASSERT_TRUE(stored) << stored.error();
    ASSERT_EQ(stored->size(), 2u);
    EXPECT_EQ(stored->back()["role"], "error");
    EXPECT_EQ(stored->back()["content"], TURN_CANCELLED_TEXT);
}

// The whole platform goes silent during the model call (the program's own request limit is
// 600 s): the stop still ends the turn, its notice given up after a short wait for the platform.
TEST_F(SendMessageTest, AStopEndsTheTurnWhenThePlatformIsSilentForItsNoticeToo) {
    fixture.add_sealed_project("projet-serveur", "Projet serveur", "", "server", "discussion");
    fixture.open_project("projet-serveur");
    fixture.state->platform.set(
        std::make_shared<const PlatformClient>(platform_client_for(*fixture.platform, short_timeouts(600s))));
    model->answer(peers::never_answers(peers::model_says("trop tard")));
    auto reply = std::async(std::launch::async, [this] { return send_text("Que contient le dossier ?"); });
    while (model->chat_requests().empty()) std::this_thread::sleep_for(10ms);
    // Silenced only after the model call has begun, so whatever the turn posted before that went
    // through and only later posts are held.
    fixture.platform->on("POST", MESSAGES_ROUTE, peers::never_answers());
    cancel();
    // 120 s is far below the 600 s request limit, so being ready in time shows that the turn did
    // not sit out that limit.
    const bool ended = reply.wait_for(120s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the stop waited for the silent platform";
    if (!ended) fixture.platform->release_held();
    auto outcome = reply.get();
    ASSERT_FALSE(outcome);
    // Only the start is compared, so the error may carry more text after the stop's own.
    EXPECT_EQ(outcome.error().rfind(TURN_CANCELLED_TEXT, 0), 0u) << outcome.error();
    EXPECT_FALSE(fixture.state->running_turn.get());
    fixture.platform->release_held();
}

}  // namespace
}  // namespace orvel
