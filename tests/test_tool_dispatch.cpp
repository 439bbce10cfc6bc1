/*
 * Checks how a tool call is routed by name, when a turn stops accepting calls, and how long
 * results are shortened for the model. The fixture gives each of its tests a fresh turn over a
 * temporary folder, and the tests steer it by changing that turn directly: its folder, its
 * backends, its search and refusal counters. These counters last from one call to the next, so the
 * order of calls within a test matters. The final tests need no turn, as they call the filter and
 * the truncation on plain values.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "test_support.hpp"
#include "agent/tool_dispatch.hpp"
#include "agent/workflow_plan.hpp"

namespace fs = std::filesystem;
using namespace orvel;
using orvel::testing_support::TempDir;

namespace {

// The text that replaces a tool's answer once too many calls of the turn were refused. It is
// written to the model and tells it to answer with what it has.
const std::string LIMIT_TEXT =
    "Plusieurs de tes appels d'outils ont été refusés dans cette réponse (appels répétés ou limites atteintes) : "
    "tu as atteint la limite d'actions pour cette question. N'appelle plus aucun outil : réponds maintenant à ma "
    "question avec les informations déjà réunies, en citant tes sources et en précisant ce qui reste incertain ou "
    "n'a pas pu être vérifié.";

// Fails the test on an unexpected success but still returns, with an empty text, so the caller's
// comparison can go on. The streamed text is evaluated only when the check fails, which is when
// the outcome does hold a value.
std::string error_of(const ToolOutcome& outcome) {
    EXPECT_FALSE(outcome.ok()) << outcome->text;
    return outcome.ok() ? std::string() : outcome.error();
}

std::string text_of(const ToolOutcome& outcome) {
    EXPECT_TRUE(outcome.ok()) << outcome.error();
    return outcome.ok() ? outcome->text : std::string();
}

ToolDefinition definition(const std::string& name) {
    return {{"type", "function"}, {"function", {{"name", name}, {"description", "d"}}}};
}

// A turn of a project with a folder holding one file.
class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(tmp.path() / "notes.txt") << "bonjour";
        AgentContext context;
        context.session_dir = tmp.path();
        context.office = OfficeClient{tmp.path().string(), tmp.path()};
        turn = start_turn_state(std::move(context), "jeton");
    }
    ToolOutcome call(std::string_view name, const SortedJson& arguments = SortedJson::object()) {
        // Progress is dropped here. The state goes in by reference, so refusals counted in one
        // call are there for the next.
        return execute_tool_call(turn, name, arguments, [](const std::string&, const std::string&) {});
    }

    // Declared before turn, so it is destroyed after it and the folder outlives the state that
    // refers to it.
    TempDir tmp;
    TurnState turn;
};

}  // namespace

TEST_F(DispatchTest, NamesGoToTheirToolsAndUnknownNamesAreRefused) {
    EXPECT_EQ(text_of(call("list_directory", {{"path", "."}})), "[FILE] notes.txt");
    EXPECT_EQ(text_of(call("read_text_file", {{"path", "notes.txt"}})), "bonjour");
    EXPECT_EQ(text_of(call("read_multiple_files", {{"paths", {"notes.txt"}}})), "=== notes.txt ===\nbonjour");
    EXPECT_NE(text_of(call("read_files_batch", {{"paths", {"notes.txt"}}})).find("bonjour"), std::string::npos);
    // The office tools run the worker by default; a path outside the folder stops before it.
    EXPECT_EQ(error_of(call("read_office_file", {{"path", "../a.docx"}})), "Chemin hors du dossier de travail autorisé");
    // Without a platform client the search stops at the query's embedding.
    EXPECT_EQ(error_of(call("search_project_documents", {{"query", "x"}})).rfind("appel d'embeddings : ", 0), 0u);
    // Names are compared byte for byte.
    for (const char* name : {"edit_file", "List_directory", "list_directory ", "", "update_plan2"})
        EXPECT_EQ(error_of(call(name)), "outil inconnu : " + std::string(name));

    // Without a folder: the folder tools and unknown names alike get the missing-folder text.
    turn.context.session_dir.reset();
    turn.context.office.reset();
    for (const char* name : {"list_directory", "write_file", "move_file", "inconnu", "edit_file", "read_text_file"})
        EXPECT_EQ(error_of(call(name, {{"path", "notes.txt"}})),
                  "Outil « " + std::string(name) + " » indisponible : ce projet n'a pas de dossier associé.");
    for (const char* name : {"read_office_file", "write_office_file"})
        EXPECT_EQ(error_of(call(name, {{"path", "a.docx"}})),
                  "Ce projet n'a pas de dossier associé : aucun fichier bureautique disponible.");
    // The early checks of read_text_file come before the folder test.
    EXPECT_EQ(error_of(call("read_text_file", {{"path", "a.pdf"}})).rfind("Lecture texte refusée pour « a.pdf »", 0), 0u);
    // Unknown names, missing folders and refused paths are errors, not refusals, so none of the
    // calls above brings the turn closer to its limit.
    EXPECT_EQ(turn.refusals.refused_calls, 0u);
}

TEST_F(DispatchTest, ReplaceableBackendsAreCalledWithTheCallsArguments) {
    std::vector<std::string> seen;
    // The backend receives the turn itself, which is how it gets at the token. Joining argument
    // and token in one string lets the final comparison check both, along with the order of the
    // calls.
    turn.backends.document_search = [&](TurnState& t, const SortedJson& arguments, const ToolProgress&) {
        seen.push_back(arguments.at("query").get<std::string>() + "/" + t.token);
        return Result<std::string>(std::string("[S?] passage"));
    };
    // The office reads get the turn's own cancel flag, so that « Arrêter » reaches the worker.
    std::atomic<bool> turn_cancel{false};
    turn.backends.control.cancel = &turn_cancel;
    turn.backends.office_reader = [&](const OfficeClient&, const Json& arguments, const std::string&,
                                      const std::string& token, const CancelFlag& cancel) {
        EXPECT_EQ(cancel.get(), &turn_cancel);
        seen.push_back(arguments.at("path").get<std::string>() + "/" + token);
        return Result<std::string>(std::string("texte"));
    };
    // The marker leaves the dispatch without a number; numbering happens later, in run_tool_call.
    EXPECT_EQ(text_of(call("search_project_documents", {{"query", "préavis"}})), "[S?] passage");
    EXPECT_EQ(text_of(call("read_office_file", {{"path", "a.docx"}})), "texte");
    // The batch tool passes a .docx on to the same office reader as read_office_file, with the
    // same token and cancel flag, which gives the third entry of seen.
    EXPECT_NE(text_of(call("read_files_batch", {{"paths", {"b.docx"}}})).find("texte"), std::string::npos);
    EXPECT_EQ(seen, (std::vector<std::string>{"préavis/jeton", "a.docx/jeton", "b.docx/jeton"}));
}

TEST_F(DispatchTest, TheFourthRefusalStopsEveryToolButThePlan) {
    // Tool errors are not refusals.
    for (int i = 0; i < 5; ++i) error_of(call("read_text_file", {{"path", "absent.txt"}}));
    EXPECT_EQ(turn.refusals.refused_calls, 0u);

    // Starts one refusal short, so that a single repeated search reaches the fourth.
    turn.refusals.refused_calls = 3;
    // Past queries are kept trimmed and in lower case, which is why " Météo Paris " counts as a
    // repeat. The repeat is refused before the search counter moves, so calls is still 0 further
    // down.
    turn.web_searches.seen.insert("météo paris");
    const std::string repeat = error_of(call("search_web", {{"query", " Météo Paris "}}));
    EXPECT_NE(repeat.find("a déjà été effectuée dans ce tour"), std::string::npos);
    EXPECT_EQ(turn.refusals.refused_calls, 4u);

    // Pins the expected constant itself. size() counts bytes, so an accented letter counts as two.
    EXPECT_EQ(LIMIT_TEXT.size(), 365u);
    for (const char* name : {"list_directory", "search_web", "read_web_page", "inconnu", "read_text_file"})
        EXPECT_EQ(error_of(call(name, {{"path", "notes.txt"}, {"query", "autre"}, {"url", "https://a"}})), LIMIT_TEXT);
    // Calls turned away by the limit do not add to the count. The limit is also tested before the
    // name, since the unknown tool gets the same text as the others.
    EXPECT_EQ(turn.refusals.refused_calls, 4u);
    EXPECT_EQ(turn.web_searches.calls, 0u);  // the web tool was not reached again

    WorkflowPlan plan;
    plan.title = "W";
    turn.workflow = plan;
    // The plan stays open past the limit. Its one step is in progress and not finished, hence 0/1.
    auto accepted = call("update_plan", {{"steps", {{{"title", "a"}, {"status", "in_progress"}}}}});
    EXPECT_EQ(text_of(accepted).rfind("Plan enregistré (0/1 étapes terminées).", 0), 0u);
    EXPECT_EQ(turn.refusals.refused_calls, 4u);
}

TEST_F(DispatchTest, AToolAtItsLimitIsWithdrawnFromTheNextModelCall) {
    turn.context.tools = {definition("list_directory"), definition("search_web"), definition("read_web_page")};
    // After 8 searches even a query not seen before is refused. That counts as a refusal and marks
    // the tool as exhausted, which the refusals checked above did not need.
    turn.web_searches.calls = 8;
    EXPECT_FALSE(call("search_web", {{"query", "neuf"}}).ok());
    EXPECT_EQ(turn.refusals.refused_calls, 1u);
    EXPECT_EQ(turn.refusals.exhausted_tools, (std::set<std::string>{"search_web"}));
    // The filter returns a new list in the original order and leaves context.tools as it was.
    std::vector<ToolDefinition> offered = filter_exhausted_tools(turn.context.tools, turn.refusals.exhausted_tools);
    EXPECT_EQ(offered, (std::vector<ToolDefinition>{definition("list_directory"), definition("read_web_page")}));
}

// Three entries have no usable name: one without a function, one that is not an object, one whose
// name is a number. They are kept unless the set contains the empty name, which then drops all
// three. A listed name that matches nothing, like "c", has no effect.
TEST(FilterExhaustedTools, DefinitionsWithoutANameCountAsTheEmptyName) {
    const std::vector<ToolDefinition> tools = {definition("a"), SortedJson{{"type", "function"}}, SortedJson("x"),
                                               SortedJson{{"function", {{"name", 3}}}}, definition("b")};
    struct Case {
        std::set<std::string> exhausted;
        std::vector<ToolDefinition> kept;
    } cases[] = {
        {{}, tools},
        {{"a", "c"}, {tools[1], tools[2], tools[3], tools[4]}},
        {{"b", "a"}, {tools[1], tools[2], tools[3]}},
        {{""}, {tools[0], tools[4]}},
    };
    for (const Case& c : cases) EXPECT_EQ(filter_exhausted_tools(tools, c.exhausted), c.kept);
}

// Each kind of character takes a different number of bytes: é 2, € 3, 😀 4. Of 50001 euro signs,
// 50000 stay, which is 150000 bytes, and the note says 1. Two emoji over the limit count as 2.
TEST(TruncateToolResult, CutsAtFiftyThousandCharactersNotBytes) {
    const std::string note_start = "\n\n[Résultat tronqué pour le contexte du modèle : ";
    const std::string note_end = " caractères supplémentaires conservés uniquement dans l’audit.]";
    std::string accents;
    for (int i = 0; i < 50000; ++i) accents += "é";
    std::string euros;
    for (int i = 0; i < 50001; ++i) euros += "€";
    struct Case {
        std::string text;
        // Characters missing from the text before it gets here; they are added to those cut. With
        // the header of 13 characters, 50000 - 13 = 49987 accents fit, 13 are cut, and 3 unread
        // make 16.
        std::uint64_t unread;
        std::string expected;
    } cases[] = {
        {std::string(50000, 'a'), 0, std::string(50000, 'a')},
        {accents, 0, accents},
        {std::string(50001, 'a'), 0, std::string(50000, 'a') + note_start + "1" + note_end},
        {euros, 0, euros.substr(0, 150000) + note_start + "1" + note_end},
        {accents + "😀😀", 0, accents + note_start + "2" + note_end},
        // A long file of which only the shown part was kept: the same text as for the whole file.
        {accents, 7, accents + note_start + "7" + note_end},
        {"[S?] en-tête\n" + accents, 3, "[S?] en-tête\n" + accents.substr(0, 2 * (50000 - 13)) + note_start + "16" + note_end},
        {"", 0, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(truncate_tool_result(c.text, c.unread), c.expected);
    // The overload for a ToolText takes the unread count from the value itself and must give the
    // same text as the two-argument form.
    EXPECT_EQ(truncate_tool_result(ToolText{std::string(50001, 'a'), 0}), std::string(50000, 'a') + note_start + "1" + note_end);
}
