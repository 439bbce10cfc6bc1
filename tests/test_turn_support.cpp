// The small pieces a chat turn leans on: progress events, the stored turn error, turns of a
// history, interrupted calls, image parts and workflow texts.
#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

#include "history_test_support.hpp"
#include "agent/turn_support.hpp"

namespace orvel {
namespace {

using testing_support::HistoryWorld;

// Keeps a copy of each event in arrival order, so a test can read name and payload once the call
// under test has returned.
class RecordingEvents : public EventSink {
public:
    void emit(const std::string& event, const Json& payload) override { events.emplace_back(event, payload); }
    std::vector<std::pair<std::string, Json>> events;
};

// Stands for a page that is gone: each event sent to it throws.
class BrokenEvents : public EventSink {
public:
    void emit(const std::string&, const Json&) override { throw std::runtime_error("fenêtre fermée"); }
};

// Sends one event through the ProgressFn and two through emit_agent_progress. Both ways must give
// the same shape: the name "agent-progress" and a payload holding `stage` and `detail`.
TEST(AgentProgress, SendsStageAndDetailAsTexts) {
    RecordingEvents sink;
    ProgressFn progress = agent_progress_to(&sink);
    progress("model", model_request_detail(3));
    emit_agent_progress(&sink, "model-response", model_response_detail(3));
    // A plan travels as a JSON text inside `detail`, never as a nested object.
    emit_agent_progress(&sink, "plan", R"({"finished":false,"steps":[]})");

    ASSERT_EQ(sink.events.size(), 3u);
    EXPECT_EQ(sink.events[0].first, "agent-progress");
    // The raw string uses the delimiter j because the text itself contains `)"` after the call
    // number, which would end a plain R"(...)" too early.
    EXPECT_EQ(dump_json(sink.events[0].second),
              R"j({"detail":"Envoi de la requête au modèle (appel n°3)","stage":"model"})j");
    EXPECT_EQ(sink.events[1].second.at("detail"), "Réponse reçue du modèle (appel n°3)");
    EXPECT_TRUE(sink.events[2].second.at("detail").is_string());
}

// There is no value to compare: the test passes when none of the three calls lets an exception out
// or follows the null sink.
TEST(AgentProgress, AMissingOrFailingPageIsIgnored) {
    BrokenEvents broken;
    emit_agent_progress(&broken, "tool", "Exécution de l’outil list_directory");
    emit_agent_progress(nullptr, "tool", "Exécution de l’outil list_directory");
    // A null sink still has to give a ProgressFn that can be called, so callers need no check of
    // their own.
    agent_progress_to(nullptr)("result", "Résultat reçu de list_directory");
    SUCCEED();
}

TEST(TurnError, StoredAsAnErrorMessageAndReturnedUnchanged) {
    HistoryWorld world;
    // Both storage kinds must keep the error the same way. Each round has its own project id, so
    // the single message counted below can't come from the other round.
    for (const std::string storage : {"local", "none"}) {
        SCOPED_TRACE(storage);
        ProjectRef project = world.project(storage, "p-" + storage);
        auto conversation = create_conversation(world.access, project);
        ASSERT_TRUE(conversation.ok()) << conversation.error();
        const std::string id = conversation->at("id");

        // The returned text is what the caller goes on to show. It stays unchanged as long as the
        // save works.
        EXPECT_EQ(record_turn_error(world.access, project, id, "Traitement annulé."), "Traitement annulé.");

        auto stored = load_conversation(world.access, project, id);
        ASSERT_TRUE(stored.ok()) << stored.error();
        ASSERT_EQ(stored->size(), 1u);
        EXPECT_EQ(stored->at(0).at("role"), "error");
        EXPECT_EQ(stored->at(0).at("content"), "Traitement annulé.");
    }
}

// The original error must survive a failed save: the reason is added after a blank line and does
// not replace it.
TEST(TurnError, AFailedSaveExtendsTheText) {
    HistoryWorld world;
    ProjectRef project = world.project("local");
    auto conversation = create_conversation(world.access, project);
    ASSERT_TRUE(conversation.ok()) << conversation.error();
    const std::string id = conversation->at("id");
    // Removing the conversation while keeping its id makes the save fail with "conversation
    // introuvable".
    ASSERT_TRUE(remove_conversation(world.access, project, id).ok());

    EXPECT_EQ(record_turn_error(world.access, project, id, "réponse du modèle sans message"),
              "réponse du modèle sans message\n\n(Cette erreur n'a pas pu être enregistrée dans l'historique du "
              "projet : conversation introuvable)");
}

SortedJson with_role(const char* role) { return {{"role", role}, {"content", role}}; }

// Reduces turns to their role names, so that a failed comparison prints short lists. A missing
// role, or a message that is no object, shows as "?".
std::vector<std::vector<std::string>> roles_of(const std::vector<std::vector<SortedJson>>& turns) {
    std::vector<std::vector<std::string>> roles;
    for (const auto& turn : turns) {
        roles.emplace_back();
        for (const auto& message : turn)
            roles.back().push_back(message.is_object() ? message.value("role", std::string("?")) : "?");
    }
    return roles;
}

TEST(SplitIntoTurns, CutsBeforeEveryUserMessageButTheFirst) {
    using Roles = std::vector<std::vector<std::string>>;
    // The leading system message forms a turn of its own, because the cut falls before the first
    // user message too when something precedes it.
    EXPECT_EQ(roles_of(split_turns({with_role("system"), with_role("user"), with_role("assistant"),
                                         with_role("tool"), with_role("user"), with_role("assistant")})),
              (Roles{{"system"}, {"user", "assistant", "tool"}, {"user", "assistant"}}));
    // A user message at the very start must not leave an empty turn in front of it.
    EXPECT_EQ(roles_of(split_turns({with_role("user"), with_role("assistant"), with_role("user")})),
              (Roles{{"user", "assistant"}, {"user"}}));
    // Only the exact role starts a turn; a message that is no object never does.
    EXPECT_EQ(roles_of(split_turns({with_role("assistant"), with_role("User"), SortedJson("user")})),
              (Roles{{"assistant", "User", "?"}}));
    // An empty history gives no turn at all, not one empty turn.
    EXPECT_TRUE(split_turns({}).empty());
}

// Each id becomes one tool message appended after the existing ones. Emptying the ids keeps a
// second call from answering the same calls twice.
TEST(InterruptedTurnNote, OneNotePerIdInOrderThenTheIdsAreGone) {
    std::vector<SortedJson> messages = {with_role("assistant")};
    std::vector<std::string> ids = {"call_1", "call_2"};
    interrupted_turn_note(messages, ids);

    EXPECT_TRUE(ids.empty());
    ASSERT_EQ(messages.size(), 3u);
    const std::string note =
        "Tour interrompu : résultat non enregistré, exécution inconnue. Ne pas supposer que l’action a réussi ni la "
        "rejouer automatiquement.";
    // The size counts UTF-8 bytes: 131 characters, plus one extra byte for each of the four é and
    // two for the ’, make 137.
    EXPECT_EQ(note.size(), 137u);
    EXPECT_EQ(messages[1], (SortedJson{{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", note}}));
    EXPECT_EQ(messages[2].at("tool_call_id"), "call_2");
}

TEST(ImageContentParts, TextFirstThenOnePartPerImage) {
    // The blank text is replaced by a default sentence. Keys come out in alphabetical order, so
    // "text" precedes "type" and "image_url" precedes "type".
    EXPECT_EQ(dump_json(image_content_parts(" \n ", {"data:image/png;base64,AA", "data:image/jpeg;base64,BB"})),
              R"([{"text":"Voici l’image jointe.","type":"text"},)"
              R"({"image_url":{"url":"data:image/png;base64,AA"},"type":"image_url"},)"
              R"({"image_url":{"url":"data:image/jpeg;base64,BB"},"type":"image_url"}])");
    // A text that is not blank is kept untrimmed; no image still gives the text part.
    EXPECT_EQ(dump_json(image_content_parts("  Regarde ", {})), R"([{"text":"  Regarde ","type":"text"}])");
}

TEST(ExtractWorkflowText, BetweenTheMarkersLessOneLineFeedAtEachEnd) {
    // In the second case the text ends at the first closing marker, and only one of the two line
    // feeds at each end goes. In the fourth, a single line feed serves as both ends and leaves
    // nothing. A missing marker, or a closing one that comes only before the opening one, gives an
    // empty text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<workflow>\nÉtape 1\n</workflow>", "Étape 1"},
        {"Lance :\n<workflow>\n\n  a\n b \n\n</workflow> fin </workflow>", "\n  a\n b \n"},
        {"<workflow></workflow>", ""},
        {"<workflow>\n</workflow>", ""},
        {"<workflow>\nÉtape 1\n", ""},
        {"</workflow><workflow>x", ""},
        {"rien", ""},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(extract_workflow_text(text), expected) << text;
}

}  // namespace
}  // namespace orvel
