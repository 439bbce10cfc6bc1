// The agent loop against the scripted model behind the fake platform, storing into a project whose
// conversations are kept in memory.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <functional>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/agent_loop.hpp"
#include "agent/agent_prompt.hpp"
#include "agent/model_call.hpp"
#include "open_dialogs.hpp"
#include "peers/model_routes.hpp"
#include "project_fixture.hpp"
#include "agent/tool_definitions.hpp"
#include "agent/tool_dispatch.hpp"
#include "agent/turn_support.hpp"

namespace orvel {
namespace {

using namespace testing_support;
namespace peers = orvel::test_peers;
using namespace std::chrono_literals;

// The context is filled in by hand, so a test changes just the fields it is about. A test queues
// the model's answers, runs a turn, then compares three records of it: the request bodies the
// model received, the messages stored in the conversation, and the progress events.
class AgentLoopTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so the tests can use the platform
    // without checking it again.
    void SetUp() override {
        ASSERT_TRUE(fixture.platform);
        model = std::make_unique<peers::ScriptedModel>(*fixture.platform);
        access = fixture.access();
        // The app keeps a pointer to the event recorder, which is a member and so lives as long as
        // the turns that report to it.
        app.events = &events;
        fresh_conversation();

        context.base_url = fixture.platform->base_url();
        context.chat_url = context.base_url + "/v1/chat/completions";
        context.model = "modele-de-test";
        // With this kind and no tools, a turn is a plain exchange of text. Tests that need files
        // or the web set the kind, the folder or the tools themselves.
        context.kind = "discussion";
        context.session_id = project.id;
        context.client = client_for(*fixture.platform);
    }
    // A new conversation holding the user's question, where the turn stores.
    void fresh_conversation() {
        // Needs the access set up beforehand. It can be called again within a test, so that each
        // case of a table looks at a conversation holding nothing but its own messages.
        auto made = create_conversation(access, project);
        ASSERT_TRUE(made) << made.error();
        conversation_id = (*made)["id"].get<std::string>();
        // The storage points to the access and project members instead of copying them. The
        // conversation id is held by the storage and by the context, and both must be changed
        // together.
        storage = ConversationStorage{&access, &project, conversation_id};
        context.conversation_id = conversation_id;
        // The question goes in as message 0, because the turn stores what follows it and not the
        // question itself.
        ASSERT_TRUE(store_message(access, project, conversation_id, SortedJson{{"role", "user"}, {"content", "Q"}}));
    }
    // gtest calls this before it destroys the members, so the platform is still there to let go of
    // the answers it holds back.
    void TearDown() override { fixture.platform->release_held(); }

    // What the model is sent at first: the system message at index 0, then the question. Tests
    // that insert something at begin() + 1 place it between the two.
    std::vector<SortedJson> list(const std::string& extra = "") const {
        return {SortedJson{{"role", "system"}, {"content", "sys" + extra}}, SortedJson{{"role", "user"}, {"content", "Q"}}};
    }
    // An empty list stands for the default one, so a turn cannot be started with no messages
    // through this helper.
    Status turn(std::vector<SortedJson> messages = {}) {
        if (messages.empty()) messages = list();
        return start_agent_turn(context, std::move(messages), peers::DEFAULT_TOKEN, cancelled, app, storage);
    }
    // A turn that another thread cancels once `ready` returns; it must end promptly.
    Status turn_cancelled_once(const std::function<void()>& ready) {
        // The turn blocks the test's thread, so the cancel has to come from another one.
        std::thread canceller([&] {
            ready();
            cancelled.store(true);
        });
        // Taken before the turn starts, so the time spent waiting for `ready` counts towards the
        // limit too.
        auto started = std::chrono::steady_clock::now();
        auto outcome = turn();
        // Joined before anything else, because destroying a thread that can still be joined ends
        // the whole program.
        canceller.join();
        // Five seconds is far below the 20 s of the delayed answers, so a turn that waited for the
        // answer instead of giving up would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        return outcome;
    }
    // (role, content) of each stored message after the user's question.
    std::vector<std::pair<std::string, SortedJson>> stored_after_question() {
        // A conversation that cannot be loaded is reported and gives an empty list. ASSERT cannot
        // be used in a function that returns a value, so the loop condition guards the access
        // itself.
        auto loaded = load_conversation(access, project, conversation_id);
        EXPECT_TRUE(loaded);
        std::vector<std::pair<std::string, SortedJson>> out;
        for (size_t i = 1; loaded && i < loaded->size(); ++i)
            out.emplace_back((*loaded)[i]["role"].get<std::string>(), (*loaded)[i]["content"]);
        return out;
    }

    // Runs a turn in which the model reads one file of a read_write folder, and returns the stored tool
    // result, whose source header shows the number the turn gave that passage.
    std::string read_result_of_turn(std::vector<SortedJson> messages) {
        // The folder is deleted when this function returns, while the context still names it. A
        // later turn of the same test that needs files has to set a folder of its own.
        TempDir folder;
        { std::ofstream(folder / "a.txt") << "premier"; }
        context.kind = "read_write";
        context.session_dir = folder.path();
        context.office = OfficeClient{folder.path().string(), folder.path()};
        // The tool is not in context.tools, yet the call is carried out: the list governs what the
        // model is offered, not what can run.
        model->answer(peers::model_calls_tools({{"c1", "read_files_batch", Json{{"paths", {"a.txt"}}}}}))
            .answer(peers::model_says("Selon la source, premier."));
        EXPECT_TRUE(turn(std::move(messages)));
        auto stored = stored_after_question();
        // The three messages are the call, its result and the final answer. With any other number
        // the function returns an empty text, so it does not read past the end.
        EXPECT_EQ(stored.size(), 3u);
        return stored.size() == 3 ? stored[1].second.get<std::string>() : std::string();
    }

    // Declared first and so destroyed last, after the scripted model and the client that use its
    // platform.
    ProjectFixture fixture;
    ProjectRef project{"projet-boucle", "none", std::nullopt};
    HistoryAccess access;
    std::string conversation_id;
    ConversationStorage storage;
    ProgressEvents events;
    TurnApp app;
    AgentContext context;
    // Atomic because the cancelling thread sets it while the turn reads it. It stays set after a
    // cancelled turn, so a test must lower it before starting another.
    std::atomic<bool> cancelled{false};
    std::unique_ptr<peers::ScriptedModel> model;
};

TEST_F(AgentLoopTest, PlainAnswerIsStoredAndReported) {
    model->answer(peers::model_says("Bonjour !"));
    ASSERT_TRUE(turn());
    auto stored = stored_after_question();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].first, "assistant");
    EXPECT_EQ(stored[0].second, "Bonjour !");
    // The whole list is compared: one event before the request and one after the answer, both with
    // the number of the call, which starts at 1.
    EXPECT_EQ(events.seen(), (std::vector<std::string>{"model | Envoi de la requête au modèle (appel n°1)",
                                                       "model-response | Réponse reçue du modèle (appel n°1)"}));
    ASSERT_EQ(model->bodies().size(), 1u);
    EXPECT_EQ(model->bodies()[0]["messages"].size(), 2u);
    // With no tool to offer, the key is left out of the request instead of being sent as an empty
    // array.
    EXPECT_FALSE(model->bodies()[0].contains("tools"));
}

TEST_F(AgentLoopTest, ToolCallResultGoesBackToTheModelThenTheAnswerEndsTheTurn) {
    TempDir folder;
    { std::ofstream(folder / "notes.txt") << "contenu"; }
    context.kind = "read_write";
    context.session_dir = folder.path();
    context.tools = {};
    // The first answer has both a text and a call. The text must be stored with the call and not
    // be taken for the end of the turn.
    model->answer(peers::model_calls_tools({{"c1", "list_directory", Json{{"path", "."}}}}, "Je regarde."))
        .answer(peers::model_says("Il y a notes.txt."));
    ASSERT_TRUE(turn());

    auto stored = stored_after_question();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].first, "assistant");
    EXPECT_EQ(stored[0].second, "Je regarde.");
    EXPECT_EQ(stored[1].first, "tool");
    // The file name can have come from nowhere but the real listing of the folder, which proves
    // that the tool ran.
    EXPECT_NE(stored[1].second.get<std::string>().find("notes.txt"), std::string::npos);
    EXPECT_EQ(stored[2].second, "Il y a notes.txt.");

    auto bodies = model->bodies();
    ASSERT_EQ(bodies.size(), 2u);
    const Json& sent = bodies[1]["messages"];
    // Two messages from the start, then the assistant's call and the tool's result. The result
    // repeats the id "c1", which is how the model matches it to its call.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[2]["tool_calls"][0]["id"], "c1");
    EXPECT_EQ(sent[3]["role"], "tool");
    EXPECT_EQ(sent[3]["tool_call_id"], "c1");
}

TEST_F(AgentLoopTest, SourceMarkersContinueTheConversationsNumbering) {
    auto messages = list();
    // An earlier answer citing [S7] means that seven numbers are taken, so the next passage must
    // be number 8.
    messages.insert(messages.begin() + 1, SortedJson{{"role", "assistant"}, {"content", "Vu en [S7]."}});
    const std::string result = read_result_of_turn(messages);
    EXPECT_NE(result.find("[S8]"), std::string::npos) << result;
    // Starting again at 1 would make the same marker point to two different passages of one
    // conversation.
    EXPECT_EQ(result.find("[S1]"), std::string::npos) << result;
}

TEST_F(AgentLoopTest, AFreshConversationCitesFromS1WhateverThePromptsExamples) {
    auto messages = list();
    messages.front()["content"] = build_system_prompt("read_write");  // its examples cite [S4][S7]
    // Makes sure the prompt still has such an example. Without one the test would pass while
    // proving nothing.
    ASSERT_NE(messages.front()["content"].get<std::string>().find("[S7]"), std::string::npos);
    // The numbering must ignore the system message: counting its [S7] would give the passage
    // number 8 here too.
    const std::string result = read_result_of_turn(messages);
    EXPECT_NE(result.find("[S1]"), std::string::npos) << result;
}

TEST_F(AgentLoopTest, AfterFourRefusedCallsThreeMoreCallsForbidToolsThenTheTurnEnds) {
    context.search_url = context.base_url + "/v1/search";
    context.tools = web_tools();
    // Five calls with the same query in one answer: the first is accepted and the four repeats are
    // refused, which is enough to forbid tools from the next request on.
    std::vector<peers::ScriptedToolCall> repeats;
    for (int i = 0; i < 5; ++i) repeats.push_back({"r" + std::to_string(i), "search_web", Json{{"query", "meteo"}}});
    model->answer(peers::model_calls_tools(repeats));
    // The model keeps asking for tools although they are forbidden. The queries q0 to q2 differ,
    // so it is not repetition that ends the turn.
    for (int i = 0; i < 3; ++i)
        model->answer(peers::model_calls_tools({{"x" + std::to_string(i), "search_web", Json{{"query", "q" + std::to_string(i)}}}}));
    auto outcome = turn();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), MODEL_CANNOT_CONCLUDE_TEXT);
    auto bodies = model->bodies();
    // One request with tools allowed and three without.
    ASSERT_EQ(bodies.size(), 4u);
    EXPECT_FALSE(bodies[0].contains("tool_choice"));
    // Starts at 1 because the first request was sent before any refusal. The request for a final
    // answer must be the last message each time, not just the first time.
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(bodies[i]["tool_choice"], "none") << i;
        EXPECT_EQ(bodies[i]["messages"].back()["content"], FINAL_ANSWER_REQUEST) << i;
    }
    auto seen = events.seen();
    ASSERT_FALSE(seen.empty());
    // The event is sent before the loop decides to stop, so a fifth call is announced although the
    // model received four requests.
    EXPECT_EQ(seen.back(), "model | Envoi de la requête au modèle (appel n°5)");
    auto stored = stored_after_question();
    EXPECT_EQ(stored.back().first, "error");
}

TEST_F(AgentLoopTest, EmptyAnswerIsRetriedOnceWithoutStoringTheRequest) {
    // An answer with nothing in it, then a usable one. The first must leave no trace in the
    // conversation.
    model->answer(peers::model_says_nothing()).answer(peers::model_says("Voilà."));
    ASSERT_TRUE(turn());
    auto bodies = model->bodies();
    ASSERT_EQ(bodies.size(), 2u);
    // The retry request is added to what the model is sent, but the single stored message below
    // shows that the user's conversation does not keep it.
    EXPECT_EQ(bodies[1]["messages"].back()["content"], EMPTY_ANSWER_RETRY_REQUEST);
    auto stored = stored_after_question();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].second, "Voilà.");
    auto seen = events.seen();
    EXPECT_NE(std::find(seen.begin(), seen.end(), std::string("model | ") + EMPTY_ANSWER_RETRY_DETAIL), seen.end());
}

TEST_F(AgentLoopTest, EmptyAnswersEndTheTurnWithTheirTexts) {
    struct Case {
        std::vector<peers::Response> answers;
        std::string text;
        size_t calls;
    };
    // Just the first case leads to a second request. Running out of time or an answer without any
    // choice ends the turn after one.
    std::vector<Case> cases{{{peers::model_says_nothing(), peers::model_says_nothing()}, NO_ANSWER_TEXT, 2},
                            {{peers::model_runs_out_of_time()}, ANSWER_OUT_OF_TIME_TEXT, 1},
                            {{peers::json(200, Json{{"choices", Json::array()}})}, ANSWER_WITHOUT_MESSAGE_TEXT, 1}};
    for (const auto& c : cases) {
        // The error stored by one case would otherwise appear among the messages of the next.
        fresh_conversation();
        // The model's record of requests grows over the whole test, so the calls of one case are a
        // difference.
        size_t calls_before = model->bodies().size();
        model->answer(c.answers);
        auto outcome = turn();
        ASSERT_FALSE(outcome);
        // The same text is returned to the caller and stored as an "error" message, so the user
        // finds it when reopening the conversation.
        EXPECT_EQ(outcome.error(), c.text);
        EXPECT_EQ(model->bodies().size() - calls_before, c.calls);
        auto stored = stored_after_question();
        ASSERT_EQ(stored.size(), 1u) << c.text;
        EXPECT_EQ(stored[0].first, "error");
        EXPECT_EQ(stored[0].second, c.text);
    }
}

TEST_F(AgentLoopTest, HundredthModelCallIsTheLast) {
    // One more answer than the limit allows, so a loop that went too far would be caught by the
    // count of requests and not by a missing answer. The calls are identical apart from their ids,
    // yet they do not trip the limit on refused repeats, which would have ended the turn much
    // earlier.
    for (int i = 0; i < 101; ++i)
        model->answer(peers::model_calls_tools({{"c" + std::to_string(i), "outil_inconnu", Json::object()}}));
    auto outcome = turn();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), MODEL_CALL_LIMIT_TEXT);
    EXPECT_EQ(model->bodies().size(), 100u);
    auto stored = stored_after_question();
    // An unknown tool still gets a result, so each of the 100 calls stores two messages: 200, plus
    // the final error.
    ASSERT_EQ(stored.size(), 201u);
    EXPECT_EQ(stored.back().first, "error");
    EXPECT_EQ(stored.back().second, MODEL_CALL_LIMIT_TEXT);
}

TEST_F(AgentLoopTest, FourHundredthToolCallIsTheLastAndTheRestOfTheAnswerIsDropped) {
    // Ids are unique within an answer thanks to the number, and across answers thanks to the
    // prefix.
    auto unknown_calls = [](const std::string& prefix, int count) {
        std::vector<peers::ScriptedToolCall> calls;
        for (int i = 0; i < count; ++i) calls.push_back({prefix + std::to_string(i), "outil_inconnu", Json::object()});
        return calls;
    };
    // The first answer uses 399 calls, so b0 is the 400th, while b1 and b2 are beyond the limit.
    // The third answer is there to be left unused.
    model->answer(peers::model_calls_tools(unknown_calls("a", 399)))
        .answer(peers::model_calls_tools(unknown_calls("b", 3)))
        .answer(peers::model_says("jamais demandé"));
    auto outcome = turn();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), TOOL_CALL_LIMIT_TEXT);
    // The limit is reached inside the second answer, so no third request goes out.
    EXPECT_EQ(model->bodies().size(), 2u);
    auto stored = stored_after_question();
    // 399 calls and their results, the answer of three calls with only the first result, the error.
    ASSERT_EQ(stored.size(), 1u + 399u + 1u + 1u + 1u);
    // Message 0 is the first answer and 1 to 399 are its results, which puts the second answer at
    // 400, the result of b0 at 401 and the error at 402.
    EXPECT_EQ(stored[400].first, "assistant");
    EXPECT_EQ(stored[401].first, "tool");
    EXPECT_EQ(stored[402].first, "error");
    EXPECT_EQ(stored[402].second, TOOL_CALL_LIMIT_TEXT);
}

TEST_F(AgentLoopTest, CancelWhileTheApprovalIsOpenClosesItAndEndsTheTurn) {
    TempDir folder;
    context.kind = "read_write";
    context.session_dir = folder.path();
    context.office = OfficeClient{folder.path().string(), folder.path()};
    // These are sent to the model; the folder and office client above are what the calls would
    // work with.
    context.tools = folder_tools();
    // A dialog that stays open without an answer, so the turn is still waiting for the user when
    // the cancel comes.
    OpenDialogs open;
    app.dialogs = &open;
    model->answer(peers::model_calls_tools({{"w1", "write_file", Json{{"path", "a.txt"}, {"content", "x"}}},
                                            {"w2", "write_file", Json{{"path", "b.txt"}, {"content", "y"}}}}))
        .answer(peers::model_says("jamais demandé"));
    // Waiting until the dialog has been asked for makes the cancel arrive during the approval, not
    // before it.
    auto outcome = turn_cancelled_once([&] { open.wait_until_asked(); });
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), TURN_CANCELLED_TEXT);
    // The second write must not open a dialog of its own once the turn is cancelled.
    EXPECT_EQ(open.asked, 1);
    // At least once, since asking again to close a closed dialog is allowed.
    EXPECT_GE(open.closed, 1);
    EXPECT_EQ(model->bodies().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(folder / "a.txt"));
    EXPECT_FALSE(std::filesystem::exists(folder / "b.txt"));
    std::vector<std::string> roles;
    for (const auto& [role, _] : stored_after_question()) roles.push_back(role);
    // One "approval" and one "tool" for the first write, none for the second, then the error that
    // ends the turn.
    EXPECT_EQ(roles, (std::vector<std::string>{"assistant", "approval", "tool", "error"}));
}

// Files of the user's whose names look like temporary files of a write (an editor's, an earlier
// version's of ours, even our own mark) are the user's: a model's write beside them removes none.
TEST_F(AgentLoopTest, AModelsWriteLeavesEveryOtherFileOfTheFolderAlone) {
    TempDir folder;
    context.kind = "unrestricted";
    context.session_dir = folder.path();
    context.tools = folder_tools();
    // No dialog is set in this test, so the write has to be approved this way to take place.
    app.auto_approve_writes = [] { return true; };
    const std::vector<std::string> users = {"notes.tmp-0123456789ab", "rapport.docx.tmp-00000000cafe",
                                            ".orvel-tmp-0123456789abcdef-devis.txt"};
    // The files are made an hour old so that a cleanup sparing recent files would still pick them,
    // and the test would notice.
    const auto an_hour_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& name : users) {
        // The unnamed stream is closed at the end of this statement. The date must be set after
        // that, because writing the text would renew it.
        std::ofstream(folder / name) << "à garder";
        std::filesystem::last_write_time(folder / name, an_hour_ago);
    }
    model->answer(peers::model_calls_tools({{"w1", "write_file", Json{{"path", "notes.txt"}, {"content", "x"}}}}))
        .answer(peers::model_says("C’est écrit."));
    ASSERT_TRUE(turn());
    auto stored = stored_after_question();
    // The call, its approval, its result and the final answer: an approval is recorded even when
    // it is given automatically, which puts the result at index 2.
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_EQ(stored[2].first, "tool");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        names.push_back(entry.path().filename());
    // The order of a directory listing is unspecified, so both lists are sorted. Comparing them
    // whole also shows that the write left no temporary file of its own.
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = users;
    expected.push_back("notes.txt");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

TEST_F(AgentLoopTest, CancelDuringSlowAnswerEndsPromptlyAndRecordsIt) {
    model->answer(peers::model_says("trop tard").delayed(20s));
    // Waits until the platform has received the request, so the cancel falls while the turn is
    // waiting for the answer.
    auto outcome = turn_cancelled_once([this] {
        while (model->chat_requests().empty()) std::this_thread::sleep_for(10ms);
    });
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), TURN_CANCELLED_TEXT);
    auto stored = stored_after_question();
    // The error alone: the late answer must not be added to the conversation.
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].first, "error");
    EXPECT_EQ(stored[0].second, TURN_CANCELLED_TEXT);
}

TEST_F(AgentLoopTest, TheModelCallsOfATurnShareOneConnection) {
    TempDir folder;
    context.kind = "read_write";
    context.session_dir = folder.path();
    model->answer(peers::model_calls_tools({{"c1", "list_directory", Json{{"path", "."}}}}))
        .answer(peers::model_calls_tools({{"c2", "list_directory", Json{{"path", "."}}}}))
        .answer(peers::model_says("Le dossier est vide."));
    // The counter covers the life of the platform, so the turn's own connections are a difference.
    const std::size_t before = fixture.platform->tls_handshakes();
    ASSERT_TRUE(turn());
    EXPECT_EQ(model->bodies().size(), 3u);
    // Three calls with two tool runs between them use one handshake. A client opening a connection
    // for each request would give 3.
    EXPECT_EQ(fixture.platform->tls_handshakes() - before, 1u);
}

// The cancelled call runs on the connection the first turn left open; giving it up must not wait
// for the answer, and the connection it leaves half-read is not used again.
TEST_F(AgentLoopTest, CancelOnAKeptConnectionEndsAtOnceAndTheNextTurnWorks) {
    const std::size_t before = fixture.platform->tls_handshakes();
    model->answer(peers::model_says("Premier."));
    ASSERT_TRUE(turn());
    // Makes sure that a first connection was opened, since the rest of the test is about using it
    // again.
    ASSERT_EQ(fixture.platform->tls_handshakes() - before, 1u);

    model->answer(peers::model_says("trop tard").delayed(20s));
    // Waits for two requests because the first turn has already made one; a test for "not empty"
    // would be true at once and cancel too early.
    auto outcome = turn_cancelled_once([this] {
        while (model->chat_requests().size() < 2) std::this_thread::sleep_for(10ms);
    });
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), TURN_CANCELLED_TEXT);
    // Still one handshake, so the cancelled request did go out on the kept connection and not on a
    // new one.
    EXPECT_EQ(fixture.platform->tls_handshakes() - before, 1u);

    // Without this the third turn would end before its first call, as in
    // CancelledBeforeTheFirstCallAsksNothing.
    cancelled.store(false);
    model->answer(peers::model_says("Troisième."));
    ASSERT_TRUE(turn());
    EXPECT_EQ(model->bodies().size(), 3u);
}

TEST_F(AgentLoopTest, CancelledBeforeTheFirstCallAsksNothing) {
    cancelled.store(true);
    auto outcome = turn();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), TURN_CANCELLED_TEXT);
    // No answer is queued and none is needed: the flag is read before the first request is sent.
    EXPECT_TRUE(model->bodies().empty());
}

TEST_F(AgentLoopTest, StorageFailureIsReturnedAsItIs) {
    model->answer(peers::model_says("Bonjour"));
    // Changed in the storage alone. The fixture's own id still names the real conversation, which
    // the last line reads to show that nothing was written there instead.
    storage.conversation_id = "conversation-absente";
    auto outcome = turn();
    ASSERT_FALSE(outcome);
    // The caller gets the text of the storage error itself, not one of the loop's own texts.
    EXPECT_EQ(outcome.error(), CONVERSATION_NOT_FOUND);
    EXPECT_TRUE(stored_after_question().empty());
}

TEST_F(AgentLoopTest, RunningWorkflowGetsUpdatePlanLastAndItsCurrentPlan) {
    context.workflow = WorkflowPlan{"Audit", "", "## Objectif\nVérifier", "Vérifier", std::nullopt, false};
    // Borrows the plan tool's definition and renames it, which gives an ordinary tool without
    // writing a schema. The loop must add the real plan tool after it.
    context.tools = {build_update_plan_tool()};
    context.tools[0]["function"]["name"] = "autre_outil";
    auto messages = list();
    // A system message standing second is where the plan goes. The old text must be replaced
    // there, not followed by a second plan.
    messages.insert(messages.begin() + 1, SortedJson{{"role", "system"}, {"content", "ancien plan"}});
    model->answer(peers::model_says("ok"));
    ASSERT_TRUE(turn(messages));
    auto body = model->bodies().at(0);
    ASSERT_EQ(body["tools"].size(), 2u);
    EXPECT_EQ(body["tools"][1]["function"]["name"], "update_plan");
    // The request body and the expected message are different JSON types, so the body's message is
    // parsed again to compare like with like.
    EXPECT_EQ(SortedJson::parse(body["messages"][1].dump()), build_workflow_message(*context.workflow));
}

// What makes an answer final, empty (retried once) or unreadable.
TEST_F(AgentLoopTest, AnswersAreFinalEmptyOrWithoutMessage) {
    enum Outcome { Final, Empty, NoMessage };
    struct Case {
        const char* name;
        Json body;
        Outcome outcome;
    };
    // Wraps a message into a complete answer that ended normally, so the cases below differ by the
    // message and not by the reason for stopping.
    auto answer = [](Json message) { return peers::chat_answer(std::move(message), "stop"); };
    // A blank text, a null or missing content and a message that is not an object all count as
    // empty. A number is not blank, so 42 is a final answer, and one non-blank part is enough in
    // an array. Just the first choice is looked at: in the last case the second one has a text,
    // yet the answer counts as having no message.
    const std::vector<Case> cases = {
        {"blank text", answer({{"role", "assistant"}, {"content", " \n "}}), Empty},
        {"null content", answer({{"role", "assistant"}, {"content", nullptr}}), Empty},
        {"no content", answer({{"role", "assistant"}}), Empty},
        {"message not an object", answer("texte"), Empty},
        {"blank text part",
         answer({{"role", "assistant"}, {"content", Json::array({Json{{"type", "text"}, {"text", "  "}}})}}), Empty},
        {"empty tool_calls and a text",
         answer({{"role", "assistant"}, {"content", "Réponse."}, {"tool_calls", Json::array()}}), Final},
        {"text part",
         answer({{"role", "assistant"}, {"content", Json::array({"x", Json{{"type", "text"}, {"text", "partie"}}})}}),
         Final},
        {"number content", answer({{"role", "assistant"}, {"content", 42}}), Final},
        {"no choices", Json{{"id", "x"}}, NoMessage},
        {"choices not an array", Json{{"choices", Json{{"message", {{"content", "a"}}}}}}, NoMessage},
        {"first choice without message",
         Json{{"choices", Json::array({Json{{"finish_reason", "stop"}}, Json{{"message", {{"content", "second"}}}}})}},
         NoMessage},
    };
    for (const auto& c : cases) {
        fresh_conversation();
        const size_t calls_before = model->bodies().size();
        model->answer(peers::json(200, c.body));
        // Only an empty answer leads to another request, so a second answer is queued for that
        // outcome alone. Queued for the others, it would be left over for the next case.
        if (c.outcome == Empty) model->answer(peers::model_says("Voilà."));
        auto outcome = turn();
        auto stored = stored_after_question();
        ASSERT_EQ(stored.size(), 1u) << c.name;
        switch (c.outcome) {
            case Final:
                EXPECT_TRUE(outcome) << c.name;
                EXPECT_EQ(stored[0].first, "assistant") << c.name;
                // The content is stored in the form it came in: 42 stays a number and an array of
                // parts stays an array.
                EXPECT_EQ(stored[0].second, c.body["choices"][0]["message"]["content"]) << c.name;
                EXPECT_EQ(model->bodies().size() - calls_before, 1u) << c.name;
                break;
            case Empty:
                EXPECT_TRUE(outcome) << c.name;
                // The one stored message is the answer to the retry; the empty answer before it is
                // not kept.
                EXPECT_EQ(stored[0].second, "Voilà.") << c.name;
                EXPECT_EQ(model->bodies().size() - calls_before, 2u) << c.name;
                EXPECT_EQ(model->bodies().back()["messages"].back()["content"], EMPTY_ANSWER_RETRY_REQUEST) << c.name;
                break;
            case NoMessage:
                ASSERT_FALSE(outcome) << c.name;
                EXPECT_EQ(outcome.error(), ANSWER_WITHOUT_MESSAGE_TEXT) << c.name;
                EXPECT_EQ(stored[0].first, "error") << c.name;
                EXPECT_EQ(stored[0].second, ANSWER_WITHOUT_MESSAGE_TEXT) << c.name;
                break;
        }
    }
}

// A cancel that comes while the answer is on its way: the answer is kept, nothing it asks for runs,
// and an empty answer is not retried (a second model call would find no scripted answer).
TEST_F(AgentLoopTest, CancelArrivingWithTheAnswerStoresItAndRunsNothing) {
    // Raises the flag on the event that reports the answer, so the cancel falls between its
    // arrival and its handling without depending on timing.
    events.on_stage = [this](const std::string& stage) {
        if (stage == "model-response") cancelled.store(true);
    };
    const std::vector<peers::Response> answers = {
        peers::model_calls_tools({{"c1", "outil_inconnu", Json::object()}}, "Je cherche."),
        peers::model_says_nothing()};
    for (const auto& answer : answers) {
        fresh_conversation();
        // The handler raised the flag during the previous round, and a turn started with it set
        // would ask the model nothing.
        cancelled.store(false);
        const size_t calls_before = model->bodies().size();
        model->answer(answer);
        auto outcome = turn();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), TURN_CANCELLED_TEXT);
        EXPECT_EQ(model->bodies().size() - calls_before, 1u);
        auto stored = stored_after_question();
        // The answer and the error, with no "tool" message between them. The empty answer is
        // stored as well, unlike one that is retried.
        ASSERT_EQ(stored.size(), 2u);
        EXPECT_EQ(stored[0].first, "assistant");
        EXPECT_EQ(stored[1].first, "error");
        EXPECT_EQ(stored[1].second, TURN_CANCELLED_TEXT);
    }
    // The handler refers to this test object, so it is removed once the cases are done.
    events.on_stage = nullptr;
}

// The plan accepted by an update_plan call is what the next model call of the same turn sees.
TEST_F(AgentLoopTest, EachModelCallSeesThePlanAsItStandsNow) {
    context.workflow = WorkflowPlan{"Audit", "", "## Objectif\nVérifier", "Vérifier", std::nullopt, false};
    // The plan tool is left out on purpose: the loop has to add it by itself.
    context.tools = web_tools();
    auto messages = list();
    messages.insert(messages.begin() + 1, build_workflow_message(*context.workflow));
    // The second step is pending, so the rendered plan must show two different statuses.
    const Json plan{{"steps", {{{"title", "Lire"}, {"status", "in_progress"}}, {{"title", "Écrire"}, {"status", "pending"}}}}};
    model->answer(peers::model_calls_tools({{"p1", "update_plan", plan}})).answer(peers::model_says("Plan suivi."));
    ASSERT_TRUE(turn(messages));

    auto bodies = model->bodies();
    ASSERT_EQ(bodies.size(), 2u);
    for (const auto& body : bodies) {
        // Two web tools and the plan tool. The count is checked on both requests, so adding the
        // plan tool again at the second call would be noticed.
        ASSERT_EQ(body["tools"].size(), 3u);
        EXPECT_EQ(body["tools"][2]["function"]["name"], "update_plan");
    }
    // The plan is read at index 1 in both requests: the message is rewritten in place while the
    // new messages are added at the end.
    const std::string before = bodies[0]["messages"][1]["content"];
    const std::string after = bodies[1]["messages"][1]["content"];
    EXPECT_NE(before.find("Plan actuel :\nAucun plan pour l'instant."), std::string::npos) << before;
    // The steps are numbered from 1 and their statuses translated: in_progress is shown as [en
    // cours] and pending as [à faire].
    EXPECT_NE(after.find("Plan actuel :\n1. [en cours] Lire\n2. [à faire] Écrire"), std::string::npos) << after;
    auto stored = stored_after_question();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[1].first, "tool");

    // Without a running workflow the plan tool is never offered.
    fresh_conversation();
    // context.tools is unchanged by the earlier turn, so removing the workflow is all it takes for
    // the plan tool to disappear from the requests.
    context.workflow.reset();
    model->answer(peers::model_says("ok"));
    ASSERT_TRUE(turn());
    bodies = model->bodies();  // kept: the loop below reads into it
    for (const auto& tool : bodies.back()["tools"]) EXPECT_NE(tool["function"]["name"], "update_plan");
}

TEST(UpdatePlanTool, DefinitionSentToTheModel) {
    const ToolDefinition definition = build_update_plan_tool();
    EXPECT_EQ(definition.at("type"), "function");
    const auto& function = definition.at("function");
    EXPECT_EQ(function.at("name"), "update_plan");
    // The description is what tells the model when to call the tool and what each status means, so
    // it is compared in full and a change of wording has to be made here too.
    EXPECT_EQ(function.at("description"),
              "Enregistre le plan d'exécution du workflow en cours : la liste COMPLÈTE de ses étapes avec leur statut "
              "(remplace le plan précédent), et éventuellement son objectif. Appelle-le avant de commencer le "
              "workflow, puis à chaque changement de statut d'une étape. Une seule étape in_progress à la fois. "
              "Statuts : pending (à faire), in_progress (en cours), done (réellement effectuée), blocked (information "
              "manquante : pose ta question à l'utilisateur et arrête-toi), skipped (devenue sans objet).");
    // The raw strings use the delimiter j because the text itself contains a closing parenthesis
    // followed by a quote, after "celui du workflow", which would end a plain raw string. Keys are
    // sorted, while the statuses keep the order of their array.
    EXPECT_EQ(dump_json(function.at("parameters")),
              R"j({"properties":{"goal":{"description":"Objectif du workflow en une phrase (facultatif : par défaut, )j"
              R"j(celui du workflow)","type":"string"},"steps":{"description":"Toutes les étapes, dans l'ordre",)j"
              R"j("items":{"properties":{"status":{"enum":["pending","in_progress","done","blocked","skipped"],)j"
              R"j("type":"string"},"title":{"description":"Intitulé court de l'étape","type":"string"}},)j"
              R"j("required":["title","status"],"type":"object"},"type":"array"}},"required":["steps"],"type":"object"})j");
}

}  // namespace
}  // namespace orvel
