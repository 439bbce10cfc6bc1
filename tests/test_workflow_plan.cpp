/*
 * Pins the rules and the French texts of workflow plans, from a raw argument object to the reply
 * the model reads. The plan functions are called directly, while the update_plan tool runs through
 * execute_tool_call on a turn that already holds a workflow. An accepted call rewrites the plan
 * inside the turn, sends a progress event with the plan as JSON and answers with a text; a refused
 * one leaves both turn and events as they were. Texts are compared whole, so a change of wording
 * in the program has to be repeated here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "agent/tool_dispatch.hpp"
#include "agent/workflow_plan.hpp"

using namespace orvel;

namespace {

SortedJson step(const std::string& title, const std::string& status) { return {{"title", title}, {"status", status}}; }

// Titles count from 1, so the statuses alone fix the expected report: "done" then "pending" gives
// the titles "Étape 1" and "Étape 2".
SortedJson steps_of(const std::vector<std::string>& statuses) {
    SortedJson steps = SortedJson::array();
    for (size_t i = 0; i < statuses.size(); ++i) steps.push_back(step("Étape " + std::to_string(i + 1), statuses[i]));
    return steps;
}

struct Event {
    std::string stage, detail;
};

// A turn with a running workflow and a sink that records the progress events.
struct PlanTurn {
    // The goal starts non-empty, which lets a test tell a kept goal from a replaced one.
    PlanTurn() {
        WorkflowPlan plan;
        plan.title = "Audit";
        plan.goal = "But initial";
        turn.workflow = plan;
    }
    ToolOutcome call(const SortedJson& arguments) {
        // The sink appends to the same vector on each call, so a test that makes several calls on
        // one turn has to compare sizes, not expect a fresh list.
        return execute_tool_call(turn, "update_plan", arguments,
                                 [this](const std::string& stage, const std::string& detail) {
                                     events.push_back({stage, detail});
                                 });
    }
    TurnState turn;
    std::vector<Event> events;
};

}  // namespace

TEST(WorkflowPlan, ValidationStopsAtTheFirstRuleBroken) {
    // Starts with a space and a colon because it is appended to "Étape N" in the table below.
    const std::string status_text = " : status doit valoir pending, in_progress, done, blocked, skipped.";
    const std::string steps_text = "steps doit être la liste non vide des étapes, chacune { title, status }.";
    // One step over the limit; the last check of this test shows that 30 steps still pass.
    SortedJson thirty_one = steps_of(std::vector<std::string>(31, "pending"));
    // Step numbers in the errors count from 1. In the row with a blank title at step 2 and "Done"
    // at step 3, the error names step 2, so the first bad step wins. The bare number 7 has no
    // title and is reported that way, and statuses are matched with their exact case.
    struct Case {
        SortedJson arguments;
        std::string error;
    } cases[] = {
        {SortedJson::array(), steps_text},
        {SortedJson::object(), steps_text},
        {{{"steps", "a"}}, steps_text},
        {{{"steps", SortedJson::array()}}, steps_text},
        {{{"steps", thirty_one}}, "Au plus 30 étapes : regroupe-les."},
        {{{"steps", {step("a", "done"), step(" \t\n ", "pending"), step("c", "Done")}}}, "Étape 2 : title manquant."},
        {{{"steps", {step("a", "done"), SortedJson{{"status", "done"}}}}}, "Étape 2 : title manquant."},
        {{{"steps", {7}}}, "Étape 1 : title manquant."},
        {{{"steps", {step("a", "Pending")}}}, "Étape 1" + status_text},
        {{{"steps", {step("a", "done"), step("b", "in progress")}}}, "Étape 2" + status_text},
        {{{"steps", {SortedJson{{"title", "a"}, {"status", 1}}}}}, "Étape 1" + status_text},
        {{{"steps", steps_of({"in_progress", "pending", "in_progress"})}},
         "Une seule étape peut être in_progress à la fois : corrige le plan."},
    };
    for (const Case& c : cases) {
        auto plan = validate_plan(c.arguments);
        // A fatal check, because the next line reads error(), which only a refused plan has.
        ASSERT_FALSE(plan.ok()) << c.arguments.dump();
        EXPECT_EQ(plan.error(), c.error) << c.arguments.dump();
    }
    EXPECT_TRUE(validate_plan({{"steps", steps_of(std::vector<std::string>(30, "pending"))}}).ok());
}

TEST(WorkflowPlan, TitlesAndGoalAreCollapsedAndCutByCharacters) {
    std::string long_title;
    // 250 characters make 500 bytes. The title is cut to 200 characters, which is 400 bytes; a cut
    // at 200 bytes would keep only 100 characters.
    for (int i = 0; i < 250; ++i) long_title += "é";
    auto plan = validate_plan({{"steps", {step("  Lire\tles\n\nfichiers  ", "pending"), step(long_title, "done")}},
                               {"goal", std::string(500, 'g')}});
    ASSERT_TRUE(plan.ok()) << plan.error();
    EXPECT_EQ(plan->steps[0], (PlanStep{"Lire les fichiers", "pending"}));
    EXPECT_EQ(plan->steps[1].title, long_title.substr(0, 400));  // 200 two-byte characters
    EXPECT_EQ(plan->goal, std::string(400, 'g'));
    // The three Unicode spaces take two or three bytes each in UTF-8, so a test for ASCII white
    // space alone would leave them in place.
    EXPECT_EQ(collapse_text("\u00A0a \u2003 b\u3000", 10), "a b");
    // Collapsing comes before the cut: "ab  cd" becomes "ab cd", and its first three characters
    // are "ab ". The space left at the end by the cut stays.
    EXPECT_EQ(collapse_text("ab  cd", 3), "ab ");
}

TEST(WorkflowPlan, UpdatePlanStoresReportsAndReminds) {
    PlanTurn t;
    auto first = t.call({{"steps", {step("Lire", "done"), step("Écrire", "in_progress"), step("Relire", "pending")}}});
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first->text,
              "Plan enregistré (1/3 étapes terminées).\n1. [fait] Lire\n2. [en cours] Écrire\n3. [à faire] Relire\n\n"
              "Poursuis avec l'étape en cours.");
    ASSERT_EQ(t.events.size(), 1u);
    EXPECT_EQ(t.events[0].stage, "plan");
    // Both sides are parsed, so spacing and key order in the event's JSON do not matter.
    EXPECT_EQ(SortedJson::parse(t.events[0].detail),
              SortedJson::parse(R"({"title":"Audit","goal":"But initial","finished":false,"steps":[
                  {"title":"Lire","status":"done"},{"title":"Écrire","status":"in_progress"},
                  {"title":"Relire","status":"pending"}]})"));

    // A blank goal keeps the stored one; a new goal replaces it.
    ASSERT_TRUE(t.call({{"steps", steps_of({"pending"})}, {"goal", "  "}}).ok());
    EXPECT_EQ(t.turn.workflow->goal, "But initial");
    ASSERT_TRUE(t.call({{"steps", steps_of({"pending"})}, {"goal", " Nouveau\nbut "}}).ok());
    EXPECT_EQ(t.turn.workflow->goal, "Nouveau but");

    // A skipped step counts as finished, hence 3/3 in the first row. In the second row a blocked
    // step decides the closing sentence even though another step is in progress.
    struct Case {
        std::vector<std::string> statuses;
        std::string text;
    } cases[] = {
        {{"done", "skipped", "done"},
         "Plan enregistré (3/3 étapes terminées).\n1. [fait] Étape 1\n2. [abandonné] Étape 2\n3. [fait] Étape 3\n\n"
         "Toutes les étapes sont faites : vérifie que le « Résultat attendu » du workflow est atteint, puis donne ta "
         "réponse finale."},
        {{"in_progress", "blocked"},
         "Plan enregistré (0/2 étapes terminées).\n1. [en cours] Étape 1\n2. [bloqué] Étape 2\n\n"
         "Une étape est bloquée : pose ta question à l'utilisateur et arrête-toi en attendant sa réponse."},
        {{"done", "pending"},
         "Plan enregistré (1/2 étapes terminées).\n1. [fait] Étape 1\n2. [à faire] Étape 2\n\n"
         "Aucune étape n'est en cours : passe la prochaine étape à faire en in_progress avant d'agir."},
    };
    for (const Case& c : cases) {
        auto outcome = t.call({{"steps", steps_of(c.statuses)}});
        ASSERT_TRUE(outcome.ok()) << outcome.error();
        EXPECT_EQ(outcome->text, c.text);
        // The condition is true for the first row alone. The rows share one turn, so the second
        // also shows that finished goes back to false when a later plan has open steps.
        EXPECT_EQ(t.turn.workflow->finished, c.statuses[0] == "done" && c.statuses.size() == 3);
    }
    // Calls without a goal keep the last one given.
    EXPECT_EQ(t.turn.workflow->goal, "Nouveau but");
}

TEST(WorkflowPlan, RefusedCallsChangeNothing) {
    PlanTurn t;
    ASSERT_TRUE(t.call({{"steps", steps_of({"in_progress"})}}).ok());
    // A copy, not a reference: comparing the turn with itself would prove nothing.
    const WorkflowPlan before = *t.turn.workflow;
    const size_t events = t.events.size();
    // The goal is valid here and only the steps are wrong, so the comparison below fails if the
    // goal is stored before the steps are checked.
    auto refused = t.call({{"steps", steps_of({"in_progress", "in_progress"})}, {"goal", "autre"}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Plan refusé : Une seule étape peut être in_progress à la fois : corrige le plan.");
    EXPECT_EQ(*t.turn.workflow, before);
    EXPECT_EQ(t.events.size(), events);

    // Without a workflow a valid plan is refused too, and the call must not create one.
    t.turn.workflow.reset();
    auto no_workflow = t.call({{"steps", steps_of({"done"})}});
    ASSERT_FALSE(no_workflow.ok());
    EXPECT_EQ(no_workflow.error(), "aucun workflow en cours : update_plan sert uniquement à suivre un workflow lancé.");
    EXPECT_FALSE(t.turn.workflow.has_value());
    EXPECT_EQ(t.events.size(), events);
}

TEST(WorkflowPlan, PlanJsonAndLinesBeforeAnyPlan) {
    WorkflowPlan plan;
    plan.title = "T";
    EXPECT_EQ(SortedJson::parse(plan_json(plan)), SortedJson::parse(R"({"title":"T","goal":"","steps":[],"finished":false})"));
    EXPECT_EQ(format_plan_lines({}), "");
    // An unknown status prints as "?" instead of failing, since formatting does not go through
    // validation.
    EXPECT_EQ(format_plan_lines({{"x", "odd"}}), "1. [?] x");
}
