// The model call against a scripted model behind the fake platform (HTTPS, mutual TLS): the
// settings, the token estimate and the context fit, the request, both retry layers, the error
// texts and cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "default_routes.hpp"
#include "os/env.hpp"
#include "agent/model_call.hpp"
#include "model_routes.hpp"
#include "platform/platform_requests.hpp"
#include "platform_test_client.hpp"

using namespace orvel;
using namespace std::chrono_literals;
namespace peers = orvel::test_peers;

namespace {

// Delays asked of a wait, in order.
struct WaitLog {
    // add runs on whichever thread makes the model call, which in the slow-answer test is not the
    // test's own thread.
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> delays;
    void add(std::chrono::milliseconds d) {
        std::lock_guard lock(mutex);
        delays.push_back(d);
    }
    // Returns a copy, so callers compare the delays without holding the lock.
    std::vector<std::chrono::milliseconds> list() {
        std::lock_guard lock(mutex);
        return delays;
    }
};

SortedJson message(const std::string& role, const std::string& content) {
    return SortedJson{{"role", role}, {"content", content}};
}

SortedJson tool_result(const std::string& id, const std::string& content) {
    return SortedJson{{"role", "tool"}, {"tool_call_id", id}, {"content", content}};
}

ToolDefinition tool_definition(const std::string& name) {
    return SortedJson{{"type", "function"},
                      {"function", {{"name", name}, {"description", "Un outil."}, {"parameters", {{"type", "object"}}}}}};
}

// Gives each test a fresh scripted model on the shared platform and replaces both retry waits with
// logs, so no test really sleeps between tries. The two logs tell the layers apart: reach_waits
// records waits after a failed connection, cut_waits the wait after a connection lost midway.
// Tests adjust context and control, script the answers, then go through call.
class ModelCallTest : public testing_support::SharedPlatformTest {
protected:
    void SetUp() override {
        // These settings come from the process environment, so a value set in the developer's
        // shell or left by another test would change the budget and the request body.
        for (const char* name : {"MODEL_CONTEXT_TOKENS", "MODEL_MAX_OUTPUT_TOKENS", "MODEL_TEMPERATURE"})
            env::unset(name);
        // This hook is global, unlike control.wait below, which belongs to one call's control. It
        // captures the fixture, so TearDown has to clear it before the fixture is destroyed.
        set_retry_wait_for_tests([this](std::chrono::milliseconds d) { reach_waits.add(d); });
        control.wait = [this](std::chrono::milliseconds d) { cut_waits.add(d); };
        model = std::make_unique<peers::ScriptedModel>(*platform_);
        context = context_for(*platform_);
    }
    void TearDown() override {
        platform_->release_held();
        set_retry_wait_for_tests(nullptr);
        for (const char* name : {"MODEL_CONTEXT_TOKENS", "MODEL_MAX_OUTPUT_TOKENS", "MODEL_TEMPERATURE"})
            env::unset(name);
    }

    static AgentContext context_for(const peers::FakePlatform& platform) {
        AgentContext c;
        c.base_url = platform.base_url();
        // The chat address is held apart from base_url, which lets a test send only the model call
        // to a closed port.
        c.chat_url = platform.base_url() + "/v1/chat/completions";
        c.model = "modele-de-test";
        c.session_id = "projet-1";
        c.conversation_id = "conversation-1";
        c.client = testing_support::client_for(platform);
        return c;
    }

    // Uses the token the platform accepts; the test for an expired token calls call_model
    // directly.
    Result<SortedJson> call(const std::vector<SortedJson>& messages, const std::vector<ToolDefinition>& tools = {},
                            bool force = false) {
        return call_model(context, messages, peers::DEFAULT_TOKEN, tools, force, control);
    }

    std::unique_ptr<peers::ScriptedModel> model;
    AgentContext context;
    TurnCallControl control;
    WaitLog reach_waits;
    WaitLog cut_waits;
};

// ---- settings and estimate -------------------------------------------------------------------

TEST(ModelSettings, ReadFromTheEnvironmentWithTheirDefaults) {
    struct Case {
        // The same string goes into all three variables, so each row shows how the temperature and
        // the token counts read it differently.
        const char* value;  // nullptr: unset
        double temperature;
        uint64_t context_tokens;
    };
    // Temperature accepts 0 to 2 inclusive and ignores surrounding spaces; token counts want a
    // whole number without spaces, though a leading plus is allowed. So " 0.7 " is a temperature
    // but no count, "+100000" a count but no temperature, and "1e0" is 1.0 for the first and
    // refused by the second. Zero is a real value, not the same as unset. The twenty-digit number
    // does not fit in 64 bits and falls back to the default.
    const Case cases[] = {
        {nullptr, 0.3, 262144},  {"2", 2.0, 2},           {"2.5", 0.3, 262144},  {"-1", 0.3, 262144},
        {"chaud", 0.3, 262144},  {" 0.7 ", 0.7, 262144},  {"+100000", 0.3, 100000}, {" 100000", 0.3, 262144},
        {"-5", 0.3, 262144},     {"0", 0.0, 0},           {"NaN", 0.3, 262144},  {"1e0", 1.0, 262144},
        {"99999999999999999999", 0.3, 262144},
    };
    for (const auto& c : cases) {
        if (c.value) {
            env::set("MODEL_TEMPERATURE", c.value);
            env::set("MODEL_CONTEXT_TOKENS", c.value);
            env::set("MODEL_MAX_OUTPUT_TOKENS", c.value);
        } else {
            env::unset("MODEL_TEMPERATURE");
            env::unset("MODEL_CONTEXT_TOKENS");
            env::unset("MODEL_MAX_OUTPUT_TOKENS");
        }
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_DOUBLE_EQ(model_temperature(), c.temperature);
        EXPECT_EQ(model_context_tokens(), c.context_tokens);
        // 262144 marks a row that fell back to the default, where the output limit has its own
        // default of 16384. Otherwise both limits read the same number, as with "2", which gives 2
        // for each.
        EXPECT_EQ(model_max_output_tokens(), c.context_tokens == 262144 ? 16384u : c.context_tokens);
    }
    // This test has no fixture to clean up after it, and later tests expect the defaults.
    for (const char* name : {"MODEL_CONTEXT_TOKENS", "MODEL_MAX_OUTPUT_TOKENS", "MODEL_TEMPERATURE"}) env::unset(name);
}

TEST(TokenEstimate, CountsCharactersOfCompactJsonAndImageParts) {
    // The figures here fit one token per three characters, rounded up: 2 give 1, 14 give 5 and 19
    // give 7.
    EXPECT_EQ(estimate_tokens(SortedJson::object()), 1u);                        // "{}"
    EXPECT_EQ(estimate_tokens(SortedJson{{"content", ""}}), 5u);                  // 14 characters
    EXPECT_EQ(estimate_tokens(SortedJson{{"content", "abcde"}}), 7u);             // five more: +2
    // The five letters take ten bytes in UTF-8; counting bytes would make 24 and give 8 instead of
    // 7.
    EXPECT_EQ(estimate_tokens(SortedJson{{"content", "éééèè"}}), 7u);             // characters, not bytes

    SortedJson text_part{{"type", "text"}, {"text", "Que montre cette image ?"}};
    SortedJson image_part{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AAAA"}}}};
    SortedJson with_images{{"role", "user"}, {"content", SortedJson::array({image_part, text_part, image_part})}};
    SortedJson text_only{{"role", "user"}, {"content", SortedJson::array({text_part})}};
    // Each image costs a flat 1500 whatever the length of its data URL. The image parts leave no
    // other trace in the count, otherwise the two sides would differ by their JSON.
    EXPECT_EQ(estimate_tokens(with_images), 3000 + estimate_tokens(text_only));
}

// ---- context fit -----------------------------------------------------------------------------

TEST(ContextFit, BlanksOldestToolResultsOnlyUntilTheListFits) {
    const std::vector<SortedJson> messages = {
        message("system", "Tu es un assistant."), tool_result("t1", std::string(5000, 'a')),
        message("assistant", "Je lis la suite."),  tool_result("t2", std::string(5000, 'b')),
        message("user", "Et donc ?")};
    // The exact sum of the estimates, so the two calls below stand on either side of the limit.
    uint64_t total = 0;
    for (const auto& m : messages) total += estimate_tokens(m);

    // A list that exactly meets the budget is returned unchanged.
    EXPECT_EQ(fit_messages(messages, total), messages);

    // One token too many is enough to blank the oldest result. That frees far more than needed, so
    // t2 is kept whole. The tool_call_id stays, so the result still pairs with the call it
    // answers.
    auto one = fit_messages(messages, total - 1);
    EXPECT_EQ(one[1]["content"], OMITTED_TOOL_RESULT);
    EXPECT_EQ(one[1]["tool_call_id"], "t1");
    EXPECT_EQ(one[3], messages[3]);

    // A budget of zero can't be met. Every tool result is blanked, yet no message is dropped and
    // the system, user and assistant messages keep their text, so the list returned can still
    // exceed the budget.
    auto all = fit_messages(messages, 0);
    ASSERT_EQ(all.size(), messages.size());
    EXPECT_EQ(all[3]["content"], OMITTED_TOOL_RESULT);
    for (size_t i : {0u, 2u, 4u}) EXPECT_EQ(all[i], messages[i]);
}

TEST(ContextFit, SkipsResultsAlreadyOmittedAndBlanksToolMessagesWithoutContent) {
    // t0 already holds the replacement text, and t1 has no content key at all: blanking has to add
    // the key rather than assume it is there.
    const std::vector<SortedJson> messages = {tool_result("t0", OMITTED_TOOL_RESULT),
                                              SortedJson{{"role", "tool"}, {"tool_call_id", "t1"}},
                                              tool_result("t2", std::string(3000, 'x'))};
    auto fitted = fit_messages(messages, 0);
    EXPECT_EQ(fitted[0], messages[0]);
    EXPECT_EQ(fitted[1]["content"], OMITTED_TOOL_RESULT);
    EXPECT_EQ(fitted[2]["content"], OMITTED_TOOL_RESULT);

    // nothing left to blank: the list goes as it is
    const std::vector<SortedJson> no_tools = {message("user", std::string(9000, 'q'))};
    EXPECT_EQ(fit_messages(no_tools, 0), no_tools);
}

TEST(ContextFit, ReserveCountsEveryToolDefinitionOfTheContext) {
    AgentContext c;
    // Even without tools, the output limit and a fixed 35000 are held back, leaving 210760 tokens
    // for the messages.
    EXPECT_EQ(message_budget(c), 262144u - 16384u - 35000u);
    c.tools = {tool_definition("search_web"), tool_definition("read_web_page")};
    EXPECT_EQ(message_budget(c),
              262144u - 16384u - 35000u - estimate_tokens(c.tools[0]) - estimate_tokens(c.tools[1]));
    // 40000 - 16384 - 35000 would be -11384. The budget stops at 0; with unsigned numbers a plain
    // subtraction would wrap to a huge value and nothing would be blanked.
    env::set("MODEL_CONTEXT_TOKENS", "40000");
    EXPECT_EQ(message_budget(c), 0u);
    env::unset("MODEL_CONTEXT_TOKENS");
}

// ---- the request -----------------------------------------------------------------------------

TEST_F(ModelCallTest, SendsTheFittedCopyWithTheTurnHeaders) {
    env::set("MODEL_CONTEXT_TOKENS", "40000");  // smaller than the reserve: every result is blanked
    // The surrounding spaces are dropped on reading, so the body below carries the number 0.7.
    env::set("MODEL_TEMPERATURE", " 0.7 ");
    model->answer(peers::model_says("Bonjour"));
    const std::vector<SortedJson> messages = {message("user", "Cherche"), tool_result("t1", "résultat long"),
                                              message("assistant", "Voici")};
    auto answer = call(messages);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["choices"][0]["message"]["content"], "Bonjour");
    EXPECT_EQ(messages[1]["content"], "résultat long");  // the caller's list is untouched

    auto bodies = model->bodies();
    ASSERT_EQ(bodies.size(), 1u);
    const Json& body = bodies[0];
    EXPECT_EQ(body["model"], "modele-de-test");
    EXPECT_EQ(body["temperature"], 0.7);
    EXPECT_EQ(body["max_tokens"], 16384);
    // Without tools both keys are absent, rather than sent empty.
    EXPECT_FALSE(body.contains("tools"));
    EXPECT_FALSE(body.contains("tool_choice"));
    ASSERT_EQ(body["messages"].size(), 3u);
    EXPECT_EQ(body["messages"][0]["content"], "Cherche");
    // The budget is 0 here, yet only the tool result gives way; the user and assistant texts go
    // out whole.
    EXPECT_EQ(body["messages"][1]["content"], OMITTED_TOOL_RESULT);
    EXPECT_EQ(body["messages"][2]["content"], "Voici");

    auto request = model->chat_requests().at(0);
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + peers::DEFAULT_TOKEN);
    EXPECT_EQ(request.header("X-Session-Id"), "projet-1");
    EXPECT_EQ(request.header("X-Conversation-Id"), "conversation-1");
    EXPECT_EQ(request.header("X-Client-Timeout"), "600");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
}

TEST_F(ModelCallTest, ForcedFinalAnswerAddsTheRequestAndToolChoiceOnlyWithTools) {
    struct Case {
        std::vector<ToolDefinition> tools;
        bool force;
        bool has_tools, has_choice, has_final;
    };
    // A forced answer still lists the tools but sets tool_choice to "none", and it appends the
    // final request as a last user message. With no tools there is nothing to forbid, so only that
    // message is added.
    const Case cases[] = {
        {{tool_definition("search_web")}, false, true, false, false},
        {{tool_definition("search_web")}, true, true, true, true},
        {{}, true, false, false, true},
    };
    for (const auto& c : cases) {
        model->answer(peers::model_says("ok"));
        ASSERT_TRUE(call({message("user", "Question")}, c.tools, c.force));
        // The bodies add up over the loop, so the last one belongs to this row.
        const Json body = model->bodies().back();
        EXPECT_EQ(body.contains("tools"), c.has_tools);
        if (c.has_tools) {
            EXPECT_EQ(body["tools"], Json(c.tools));
        }
        EXPECT_EQ(body.contains("tool_choice"), c.has_choice);
        if (c.has_choice) {
            EXPECT_EQ(body["tool_choice"], "none");
        }
        const Json& last = body["messages"].back();
        // Role and content are compared as one condition so that the same line also proves
        // absence: in the unforced row the last message is still "Question".
        EXPECT_EQ(last["role"] == "user" && last["content"] == FINAL_ANSWER_REQUEST, c.has_final);
    }
}

TEST_F(ModelCallTest, GivesTheWholeAnswerBodyForTheLoopToRead) {
    // Scripted answers are served in the order they were queued, one for each of the two calls
    // below.
    model->answer(peers::model_calls_tools({{"appel-1", "search_web", Json{{"query", "météo"}}}}))
        .answer(peers::model_runs_out_of_time());
    auto tools = call({message("user", "Quel temps ?")});
    ASSERT_TRUE(tools) << tools.error();
    const auto& first = (*tools)["choices"][0];
    EXPECT_EQ(first["finish_reason"], "tool_calls");
    EXPECT_EQ(first["message"]["tool_calls"][0]["function"]["name"], "search_web");
    // The arguments arrive as a string that itself holds JSON. Parsing it first keeps the
    // comparison free of spacing.
    EXPECT_EQ(SortedJson::parse(first["message"]["tool_calls"][0]["function"]["arguments"].get<std::string>()),
              SortedJson({{"query", "météo"}}));

    // Running out of length is a successful call at this level: the reason is passed on in the
    // body, and empty_answer_error is what turns it into a text.
    auto out_of_time = call({message("user", "Quel temps ?")});
    ASSERT_TRUE(out_of_time);
    EXPECT_EQ((*out_of_time)["choices"][0]["finish_reason"], "length");
}

// ---- failures --------------------------------------------------------------------------------

TEST_F(ModelCallTest, ErrorStatusesAndUnreadableAnswers) {
    struct Case {
        peers::Response response;
        std::string expected;
        // For rows where only the start of the message is fixed and the detail after it may vary.
        bool prefix_only;
    };
    // A message found in the error body is added to the text, as with 502 and 400, while the 504
    // without one gets only its advice. A 200 status does not suffice: the body must parse, and
    // the last row is well-formed JSON refused purely for its depth.
    const Case cases[] = {
        {peers::unauthorized(), "non authentifié", false},
        {peers::json(502, Json{{"error", {{"message", "surcharge"}}}}),
         "Le modèle n'a pas répondu (erreur 502). Réessaie dans un instant. Détail : surcharge", false},
        {peers::error_without_detail(504),
         "Le modèle n'a pas terminé à temps (erreur 504). La demande est probablement trop longue : découpe-la.", false},
        {peers::error_json(400, "contexte trop long"), "Le modèle a répondu 400 Bad Request : contexte trop long",
         false},
        {peers::not_json(200), "réponse du modèle illisible : ", true},
        {peers::empty(200), "réponse du modèle illisible : ", true},
        {peers::text(200, std::string(200000, '[') + std::string(200000, ']'), "application/json"),
         "réponse du modèle illisible : JSON trop imbriqué (plus de 256 niveaux)", false},
    };
    for (const auto& c : cases) {
        model->answer(c.response);
        auto answer = call({message("user", "Bonjour")});
        ASSERT_FALSE(answer) << c.expected;
        if (c.prefix_only)
            EXPECT_EQ(answer.error().rfind(c.expected, 0), 0u) << answer.error();
        else
            EXPECT_EQ(answer.error(), c.expected);
    }
    // One request per row: an error status is still an answer, so even 502 and 504 trigger neither
    // retry layer.
    EXPECT_EQ(model->chat_requests().size(), std::size(cases));  // none of them is sent again
    EXPECT_TRUE(reach_waits.list().empty());
    EXPECT_TRUE(cut_waits.list().empty());
}

TEST_F(ModelCallTest, ExpiredTokenGivesTheSignInText) {
    model->answer(peers::model_says("jamais"));
    auto answer = call_model(context, {message("user", "Bonjour")}, "jeton-perime", {}, false, control);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "non authentifié");
    // The scripted answer is still queued, so the platform refused the token before the model's
    // script was used.
    EXPECT_EQ(model->pending(), 1u);
}

TEST_F(ModelCallTest, UnreachablePlatformIsTriedFourTimes) {
    // Only the chat address points to the closed port; the rest of the context stays valid.
    context.chat_url = peers::FakePlatform::closed_url() + "/v1/chat/completions";
    auto answer = call({message("user", "Bonjour")});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().rfind("appel au modèle : ", 0), 0u) << answer.error();
    EXPECT_NE(answer.error().find(UNREACHABLE_CLASS_TEXT), std::string::npos) << answer.error();
    // Four tries have three waits between them, each two seconds longer than the one before.
    EXPECT_EQ(reach_waits.list(), (std::vector<std::chrono::milliseconds>{2s, 4s, 6s}));
    EXPECT_TRUE(cut_waits.list().empty());  // never reached, so never cut
}

TEST_F(ModelCallTest, ConnectionCutMidWayIsCalledOnceMoreAfterTwoSeconds) {
    model->answer(peers::model_connection_cut()).answer(peers::model_says("Bonjour"));
    auto answer = call({message("user", "Bonjour")});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["choices"][0]["message"]["content"], "Bonjour");
    // The wait went through control.wait, not the hook for failed connections, and happened once.
    EXPECT_EQ(cut_waits.list(), (std::vector<std::chrono::milliseconds>{2s}));
    auto bodies = model->bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0], bodies[1]);  // the same request again
}

TEST_F(ModelCallTest, SecondCutIsFinal) {
    model->answer(peers::model_connection_cut()).answer(peers::model_connection_cut()).answer(peers::model_says("x"));
    auto answer = call({message("user", "Bonjour")});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().rfind("appel au modèle : ", 0), 0u) << answer.error();
    EXPECT_NE(answer.error().find(CUT_CLASS_TEXT), std::string::npos) << answer.error();
    EXPECT_EQ(model->chat_requests().size(), 2u);
    // The third answer would have succeeded; that it is still queued shows no third call was made.
    EXPECT_EQ(model->pending(), 1u);
}

// Starts its own platform because it stops it midway, which would break the other tests sharing
// the fixture's.
TEST(ModelCallRetries, CallAfterACutHasItsOwnConnectionRetries) {
    auto started = peers::FakePlatform::start();
    ASSERT_TRUE(started) << started.error();
    auto& platform = **started;
    peers::ScriptedModel model(platform);
    model.answer(peers::model_connection_cut());

    AgentContext context;
    context.chat_url = platform.base_url() + "/v1/chat/completions";
    context.client = testing_support::client_for(platform);
    WaitLog reach;
    set_retry_wait_for_tests([&](std::chrono::milliseconds d) { reach.add(d); });
    TurnCallControl control;
    // This wait runs after the cut and before the second call. Stopping the platform here makes
    // the first call fail as cut and the second as unreachable.
    control.wait = [&](std::chrono::milliseconds) { platform.stop(); };  // gone while we wait

    auto answer = call_model(context, {message("user", "Bonjour")}, peers::DEFAULT_TOKEN, {}, false, control);
    // The hook refers to the local log, so it is cleared before an ASSERT can leave the function.
    set_retry_wait_for_tests(nullptr);
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find(UNREACHABLE_CLASS_TEXT), std::string::npos) << answer.error();
    // The full series shows that the second call gets all four tries: the cut before it used none
    // of them up.
    EXPECT_EQ(reach.list(), (std::vector<std::chrono::milliseconds>{2s, 4s, 6s}));
}

// ---- cancellation ----------------------------------------------------------------------------

TEST_F(ModelCallTest, CancellingTheTurnAbortsASlowAnswerAtOnce) {
    model->answer(peers::never_answers(peers::model_says("trop tard")));
    TurnCancel cancel;
    // Control holds only a pointer, so the flag must outlive the call. It does even if an ASSERT
    // returns early: pending is declared after cancel, is destroyed first, and the future from
    // std::async waits for its task when destroyed.
    control.cancel = &cancel.cancelled;
    control.wait = nullptr;
    auto pending = std::async(std::launch::async, [&] { return call({message("user", "Longue question")}); });
    // Cancelling before the request has reached the platform would test a different path, so the
    // test first waits until one POST has been seen there.
    ASSERT_TRUE(platform_->wait_for("POST", peers::CHAT_ROUTE, 1, 5s));
    std::this_thread::sleep_for(100ms);  // the request is now waiting for its answer

    const auto cancelled_at = std::chrono::steady_clock::now();
    cancel.cancelled = true;
    // The five seconds only bound the wait; the real limit is the 500 ms checked below, measured
    // from just before the flag is set.
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - cancelled_at;
    auto answer = pending.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), TURN_CANCELLED_TEXT);
    EXPECT_LT(took, 500ms);
    EXPECT_EQ(model->chat_requests().size(), 1u);  // and not sent again
}

TEST_F(ModelCallTest, CancelledTurnSendsNothingFurtherAfterACut) {
    model->answer(peers::model_connection_cut()).answer(peers::model_says("jamais"));
    TurnCancel cancel;
    control.cancel = &cancel.cancelled;
    // The flag is raised inside the wait between the two calls, so a check made only before
    // waiting would miss it and send the second request.
    control.wait = [&](std::chrono::milliseconds) { cancel.cancelled = true; };  // stopped during the wait
    auto answer = call({message("user", "Bonjour")});
    ASSERT_FALSE(answer);
    // The cancellation text takes the place of the cut connection's error, although the cut came
    // first.
    EXPECT_EQ(answer.error(), TURN_CANCELLED_TEXT);
    EXPECT_EQ(model->chat_requests().size(), 1u);
}

// ---- empty answers ---------------------------------------------------------------------------

TEST(EmptyAnswer, LengthGivesTheAdviceOtherwiseTheRetryText) {
    // The reason is compared exactly: "LENGTH" and a missing reason both give the general text.
    EXPECT_EQ(empty_answer_error(std::string("length")), ANSWER_OUT_OF_TIME_TEXT);
    EXPECT_NE(std::string(ANSWER_OUT_OF_TIME_TEXT).find("tout le temps de réponse disponible"), std::string::npos);
    EXPECT_EQ(empty_answer_error(std::string("stop")), NO_ANSWER_TEXT);
    EXPECT_EQ(empty_answer_error(std::nullopt), NO_ANSWER_TEXT);
    EXPECT_EQ(empty_answer_error(std::string("LENGTH")), NO_ANSWER_TEXT);
    // the fixed texts, byte for byte in length
    EXPECT_EQ(std::string(OMITTED_TOOL_RESULT).size(), 101u);
    // size counts bytes, so an accented letter counts for two in UTF-8. Any change of wording in
    // these constants has to be matched here.
    EXPECT_EQ(std::string(FINAL_ANSWER_REQUEST).size(), 365u);
    EXPECT_EQ(std::string(ANSWER_OUT_OF_TIME_TEXT).size(), 358u);
    EXPECT_EQ(std::string(NO_ANSWER_TEXT).size(), 129u);
}

}  // namespace
