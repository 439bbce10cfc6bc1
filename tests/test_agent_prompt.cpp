// The message list the model receives: the system prompt per kind of project, the stored history
// in the model's form with its images and unanswered calls, the history budget, and the running
// workflow rebuilt from the stored conversation.
#include <gtest/gtest.h>

#include "agent/agent_prompt.hpp"
#include "agent/turn_support.hpp"
#include "os/env.hpp"

namespace orvel {
namespace {

// Cuts the text at each "\n\n"; whatever follows the last one is a part too, so n separators give
// n + 1 parts and a text without any comes back as a single part. Parts are raw: with three
// newlines in a row the next part begins with "\n" and would fail the opening-words check.
std::vector<std::string> paragraphs(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    // The condition both finds the next separator and ends the loop. For "a\n\nb", at is 1, "a" is
    // stored and start moves to 3, past the two newlines.
    for (size_t at; (at = text.find("\n\n", start)) != std::string::npos; start = at + 2) parts.push_back(text.substr(start, at - start));
    parts.push_back(text.substr(start));
    return parts;
}

// With position 0, rfind can match at the very start and nowhere else.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Opening words of each fixed paragraph.
const std::string FILES = "Pour analyser beaucoup de fichiers, commence par list_directory";
const std::string DOCUMENTS = "Quand une question peut porter sur les documents du projet";
const std::string WEB = "Pour une information récente, précise ou vérifiable, utilise search_web";
// In the discussion prompt this text shares a paragraph with the web advice; in the other kinds it
// has its own.
const std::string CITATIONS = "Les passages que te renvoient les outils";
const std::string IMAGES = "L'utilisateur peut joindre des images à ses messages";
const std::string HEAVY = "Quand une demande combine plusieurs tâches lourdes";
// This text and the next two each belong to a single kind; the read_write and uploaded_files
// prompts hold none of them.
const std::string DISCUSSION = "Ce projet est de type Discussion";
const std::string READ_ONLY = "Ce projet est en lecture seule";
const std::string UNRESTRICTED = "Ce projet est en mode Libre / avancé";

// Checks each prompt as an ordered list of paragraphs, so one that is added, dropped or moved
// fails even if its wording is right. The last two cases differ from real kinds only by their
// capitals and expect the same five paragraphs as read_write: kinds are matched case-sensitively,
// and an unmatched one gets the general prompt instead of an error.
TEST(SystemPrompt, ComposedByKind) {
    struct Case {
        std::string kind;
        std::vector<std::string> openings;  // one per paragraph; "a|b" means a, one space, b
    };
    const std::vector<Case> cases = {
        {"discussion", {DISCUSSION, WEB + "|" + CITATIONS, IMAGES, HEAVY}},
        {"read_only", {FILES, DOCUMENTS + "|" + WEB, READ_ONLY, CITATIONS, IMAGES, HEAVY}},
        {"unrestricted", {FILES, DOCUMENTS + "|" + WEB, UNRESTRICTED, CITATIONS, IMAGES, HEAVY}},
        {"read_write", {FILES, DOCUMENTS + "|" + WEB, CITATIONS, IMAGES, HEAVY}},
        {"uploaded_files", {FILES, DOCUMENTS + "|" + WEB, CITATIONS, IMAGES, HEAVY}},
        {"Discussion", {FILES, DOCUMENTS + "|" + WEB, CITATIONS, IMAGES, HEAVY}},
        {"Read_Only", {FILES, DOCUMENTS + "|" + WEB, CITATIONS, IMAGES, HEAVY}},
    };
    for (const auto& c : cases) {
        const auto parts = paragraphs(build_system_prompt(c.kind));
        // The counts must agree before the loop uses a paragraph number to index openings.
        // ASSERT_EQ leaves the whole test, so after a mismatch the later kinds are not checked.
        ASSERT_EQ(parts.size(), c.openings.size()) << c.kind;
        for (size_t i = 0; i < parts.size(); ++i) {
            // Without a bar, find returns npos and substr(0, npos) is the whole opening, so one
            // call serves both forms.
            const auto bar = c.openings[i].find('|');
            EXPECT_TRUE(starts_with(parts[i], c.openings[i].substr(0, bar))) << c.kind << " paragraph " << i;
            if (bar != std::string::npos) {
                // The added ". " requires the second text to begin a sentence inside the same
                // paragraph, after a full stop and one space.
                EXPECT_NE(parts[i].find(". " + c.openings[i].substr(bar + 1)), std::string::npos) << c.kind;
            }
        }
    }
    const std::string prompt = build_system_prompt("discussion");
    // The loop looks at how paragraphs begin, so the end of the prompt is pinned here: anything
    // appended after this sentence fails.
    EXPECT_TRUE(prompt.ends_with("propose de poursuivre avec le reste."));
    EXPECT_NE(build_system_prompt("read_only").find("créer un projet « Génération de contenu » ou « Libre / avancé »"),
              std::string::npos);
}

// ---- user content and history --------------------------------------------------------------

TEST(UserContent, ImagesBecomeContentParts) {
    // Spaces and a newline count as blank text. Without images the message must come back
    // untouched, blank or not; with images the blank text gives way to a fixed caption, which
    // comes first, and the images follow in the order given.
    const SortedJson message{{"role", "user"}, {"content", " \n "}};
    EXPECT_EQ(build_user_content(message, {}), message);
    // Comparing the dumped text also pins the key order: content before role, image_url before
    // type.
    EXPECT_EQ(dump_json(build_user_content(message, {"data:image/png;base64,AA", "data:image/jpeg;base64,BB"})),
              R"({"content":[{"text":"Voici l’image jointe.","type":"text"},)"
              R"({"image_url":{"url":"data:image/png;base64,AA"},"type":"image_url"},)"
              R"({"image_url":{"url":"data:image/jpeg;base64,BB"},"type":"image_url"}],"role":"user"})");
    // Text with a visible word is passed on exactly, outer spaces included.
    const SortedJson with_text{{"role", "user"}, {"content", " regarde "}};
    EXPECT_EQ(build_user_content(with_text, {"u"})["content"][0]["text"], " regarde ");
}

// The images key is left out when there are none. Tests compare whole messages with ==, so an
// empty array would make two otherwise equal messages differ.
SortedJson user(const std::string& text, std::vector<std::string> images = {}) {
    SortedJson message{{"role", "user"}, {"content", text}};
    if (!images.empty()) message["images"] = images;
    return message;
}

// The arguments go in as given, which lets a test pass either JSON text or an object.
SortedJson call(const std::string& id, const std::string& name, const SortedJson& arguments) {
    return {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
}

SortedJson assistant(const std::string& text, std::vector<SortedJson> calls = {}) {
    SortedJson message{{"role", "assistant"}, {"content", text}};
    if (!calls.empty()) message["tool_calls"] = calls;
    return message;
}

// The flag is written only for a failure; a result without it counts as a success when the
// workflow is rebuilt.
SortedJson tool_result(const std::string& id, const std::string& text, bool is_error = false) {
    SortedJson message{{"role", "tool"}, {"tool_call_id", id}, {"content", text}};
    if (is_error) message["is_error"] = true;
    return message;
}

// Images stay as content parts in the three newest user messages; in older ones a note with their
// count replaces them and the content is plain text again. Assistant messages in between do not
// use up any of the three places.
TEST(History, OnlyTheThreeNewestUserMessagesKeepTheirImages) {
    std::vector<SortedJson> stored;
    for (int i = 1; i <= 5; ++i) {
        stored.push_back(user("message " + std::to_string(i), {"data:image/png;base64,X" + std::to_string(i)}));
        stored.push_back(assistant("vu"));
    }
    stored[0]["images"].push_back(42);  // not a text: skipped
    const auto messages = history_to_model_messages(stored);
    ASSERT_EQ(messages.size(), 10u);
    EXPECT_EQ(messages[0]["content"],
              "message 1\n[1 image(s) jointe(s) à ce message, plus visible(s) maintenant : si tu en as besoin, demande "
              "à l'utilisateur de la joindre à nouveau.]");
    EXPECT_TRUE(messages[2]["content"].is_string());
    // User message n sits at index 2(n - 1), so 4, 6 and 8 are messages 3, 4 and 5, and i / 2 + 1
    // gives n back: index 6 must carry X4. Part 0 is the text, hence the image at part 1.
    for (int i : {4, 6, 8}) {
        ASSERT_TRUE(messages[i]["content"].is_array()) << i;
        EXPECT_EQ(messages[i]["content"][1]["image_url"]["url"], "data:image/png;base64,X" + std::to_string(i / 2 + 1));
    }
    // Four user messages push the first out of the newest three. Its text is blank, so the note
    // stands alone, without the line break that joins it to "message 1" above.
    const auto blank = history_to_model_messages({user(" ", {"a", "b"}), user("x"), user("y"), user("z")});
    EXPECT_EQ(blank[0]["content"],
              "[2 image(s) jointe(s) à ce message, plus visible(s) maintenant : si tu en as besoin, demande à "
              "l'utilisateur de la joindre à nouveau.]");
}

// Each call the assistant made must end up with one result. c1 has its own, while c2 and c3 have
// none and receive the note; the result for zz matches no call and goes. The stored system and
// error messages, the bare string and the message whose role is a number are dropped as well,
// without stopping the conversion.
TEST(History, UnansweredCallsGetTheInterruptedNoteAndOrphansAreDropped) {
    const std::vector<SortedJson> stored = {
        {{"role", "system"}, {"content", "ancien prompt"}},
        user("lis"),
        {{"role", "assistant"},
         {"content", nullptr},
         {"reasoning_content", "je réfléchis"},
         {"tool_calls", {call("c1", "read_text_file", "{}"), call("c2", "list_directory", "{}")}}},
        tool_result("c1", "contenu"),
        tool_result("zz", "résultat orphelin"),
        {{"role", "error"}, {"content", "Traitement annulé."}},
        "not an object",
        {{"role", 3}},
        user("encore"),
        assistant("", {call("c3", "get_file_info", "{}")}),
    };
    const auto messages = history_to_model_messages(stored);
    std::vector<std::string> shape;
    for (const auto& m : messages)
        shape.push_back(m["role"].get<std::string>() + (m.contains("tool_call_id") ? ":" + m["tool_call_id"].get<std::string>() : ""));
    // The note for c2 must come right after the result of c1, before the next user message, and a
    // call left open at the very end of the history, c3, is answered too.
    EXPECT_EQ(shape, (std::vector<std::string>{"user", "assistant", "tool:c1", "tool:c2", "user", "assistant", "tool:c3"}));
    // The reasoning text and the null content of a message with calls survive the conversion; null
    // is not turned into an empty text.
    EXPECT_EQ(messages[1]["reasoning_content"], "je réfléchis");
    EXPECT_TRUE(messages[1]["content"].is_null());
    EXPECT_EQ(messages[2]["content"], "contenu");
    for (int i : {3, 6}) EXPECT_EQ(messages[i]["content"], INTERRUPTED_TURN_NOTE);
}

TEST(History, LongToolResultsAreCut) {
    // The limit counts characters, not bytes. The 49999 letters and "é" make 50000 characters but
    // 50001 bytes, so a cut at 50000 bytes would split "é" in two. The ten "b" are what the note
    // reports as removed.
    const std::string long_text = std::string(49999, 'a') + "é" + std::string(10, 'b');
    const auto messages = history_to_model_messages({user("q"), assistant("", {call("c", "x", "{}")}), tool_result("c", long_text)});
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[2]["content"],
              std::string(49999, 'a') + "é\n\n[Résultat tronqué pour le contexte du modèle : 10 caractères "
                                         "supplémentaires conservés uniquement dans l’audit.]");
}

// ---- the history budget --------------------------------------------------------------------

struct BudgetTest : ::testing::Test {
    // Settings are shared by the whole process, so they are reset after each test; otherwise a
    // small budget set here would reach the tests that run next.
    ~BudgetTest() override { env::reset_for_tests({}); }
    const std::vector<SortedJson> fixed = {{{"role", "system"}, {"content", "s"}}, user("nouveau")};
    // Three turns; the older ones carry tool traffic that compaction removes.
    const std::vector<SortedJson> history = {
        user("un"),   assistant("", {call("a", "list_directory", "{}")}), tool_result("a", "x"), assistant("réponse un"),
        user("deux"), assistant("  "),
        user("trois"), assistant("", {call("b", "list_directory", "{}")}), tool_result("b", "y"), assistant("réponse trois"),
    };
};

// A turn runs from one user message to the next. In older turns, calls and their results go and
// the question stays with the answer's text; "deux" keeps its question alone because its answer is
// blank. The newest turn, entries 6 to 9, stays whole so that its call and result remain together.
TEST_F(BudgetTest, OlderTurnsAreCompactedAndTheNewestKeptWhole) {
    env::reset_for_tests({});
    const auto kept = trim_history(fixed, history);
    const std::vector<SortedJson> expected = {
        user("un"), {{"role", "assistant"}, {"content", "réponse un"}}, user("deux"),
        user("trois"), history[7], history[8], history[9],
    };
    EXPECT_EQ(kept, expected);
}

// Counts kept messages to see which budget was applied. From the newest turn back they add up to
// 4, then 5, then 7, so 7 means that everything fitted, as under the default. Values that are not
// a plain number, too big or preceded by a space fall back to that default, whereas 0 is a real
// setting and sends nothing.
TEST_F(BudgetTest, HistorySettingSetsTheBudget) {
    struct Case {
        std::map<std::string, std::string> env;
        size_t kept;
    };
    // Worked for the window: 51516 less 35000, less the 28 of the fixed messages, leaves 16488;
    // the newest turn needs 104, so the default answer allowance is 16384. With an allowance of
    // 5000 the same sum is 40132 - 35000 - 5000 - 28 = 104. A window of 30000 is below the
    // reserve, and the budget must then be nothing rather than wrap round to a huge unsigned
    // value.
    const std::vector<Case> cases = {
        {{{"MODEL_HISTORY_TOKENS", "letters"}}, 7},
        {{{"MODEL_HISTORY_TOKENS", "-5"}}, 7},
        {{{"MODEL_HISTORY_TOKENS", "+"}}, 7},
        {{{"MODEL_HISTORY_TOKENS", "99999999999999999999999"}}, 7},
        {{{"MODEL_HISTORY_TOKENS", " 40"}}, 7},
        {{{"MODEL_HISTORY_TOKENS", "0"}}, 0},
        {{{"MODEL_HISTORY_TOKENS", "+0"}}, 0},
        // The fixed messages estimate at 28 tokens; the turns, newest first, at 104, 13 and 30. A turn
        // that brings the total exactly to the budget is still taken.
        {{{"MODEL_HISTORY_TOKENS", "104"}}, 4},
        {{{"MODEL_HISTORY_TOKENS", "103"}}, 0},
        {{{"MODEL_HISTORY_TOKENS", "146"}}, 5},
        {{{"MODEL_HISTORY_TOKENS", "147"}}, 7},
        // The window less the answer and the 35000 reserved caps the budget.
        {{{"MODEL_CONTEXT_TOKENS", "51516"}}, 4},
        {{{"MODEL_CONTEXT_TOKENS", "51515"}}, 0},
        {{{"MODEL_CONTEXT_TOKENS", "40132"}, {"MODEL_MAX_OUTPUT_TOKENS", "5000"}}, 4},
        {{{"MODEL_CONTEXT_TOKENS", "30000"}}, 0},
    };
    for (const auto& c : cases) {
        env::reset_for_tests(c.env);
        EXPECT_EQ(trim_history(fixed, history).size(), c.kept) << c.env.begin()->first << "=" << c.env.begin()->second;
    }
    // Reads the number itself, since a count of kept messages would be the same for a whole range
    // of budgets.
    env::reset_for_tests({{"MODEL_HISTORY_TOKENS", "+123"}});
    EXPECT_EQ(model_history_tokens(), 123u);
    env::reset_for_tests({{"MODEL_HISTORY_TOKENS", ""}});
    EXPECT_EQ(model_history_tokens(), DEFAULT_HISTORY_TOKENS);
}

// Turns are taken from the newest back and the walk stops at the first that does not fit. The
// older turns would fit the default budget, but sending them without the latest one would leave a
// gap just before the new message.
TEST_F(BudgetTest, ANewestTurnTooLargeSendsNoHistory) {
    std::vector<SortedJson> big = history;
    big.push_back(user("quatre"));
    big.push_back(assistant("", {call("c", "read_text_file", "{}")}));
    big.push_back(tool_result("c", std::string(300000, 'z')));
    env::reset_for_tests({});
    EXPECT_TRUE(trim_history(fixed, big).empty());
}

// ---- the running workflow ------------------------------------------------------------------

const std::string WORKFLOW_TEXT =
    "# Revue\n## Contexte\nrien\n##Objectif\r\nProduire   un\tcompte rendu\n### Détail\nprécis\n##Note collée\n## Étapes\n"
    "1. lire\n## Objectif\nignoré";

// The text sits between the tags with one newline on each side, which is not part of it: the
// rebuilt workflow_text must equal the text given here. The words around the tags belong to the
// user's message only.
SortedJson launch(const std::string& title, const std::string& text, std::optional<std::string> note = std::nullopt) {
    SortedJson message = user("Lance ce workflow :\n<workflow>\n" + text + "\n</workflow>\nmerci");
    message["workflow_title"] = title;
    if (note) message["workflow_note"] = *note;
    return message;
}

// The arguments may be an object, JSON text or text that does not parse, so one helper covers the
// valid and the ignored plans.
SortedJson plan_call(const std::string& id, const SortedJson& arguments) {
    return assistant("", {call(id, "update_plan", arguments)});
}

// Neither statuses nor their combination are checked here, so a test can build a plan that must be
// refused. The goal key is absent unless one is given.
SortedJson steps(std::vector<std::pair<std::string, std::string>> list, std::optional<std::string> goal = std::nullopt) {
    SortedJson arguments{{"steps", SortedJson::array()}};
    for (auto& [title, status] : list) arguments["steps"].push_back({{"title", title}, {"status", status}});
    if (goal) arguments["goal"] = *goal;
    return arguments;
}

// The section starts at a level-two heading, even with no space after ##, and ends at the next "##
// " with a space. So "### Détail" and "##Note collée" stay in the goal, "## Étapes" closes it, and
// the second "## Objectif" is not read. Runs of spaces, tabs and line ends become one space.
TEST(WorkflowGoal, ReadFromTheObjectiveSection) {
    EXPECT_EQ(workflow_goal(WORKFLOW_TEXT), "Produire un compte rendu ### Détail précis ##Note collée");
    EXPECT_EQ(workflow_goal("### Objectif\nnon\n## Suite"), "");
    // The heading only has to begin with the word, and extra blanks before it are allowed.
    EXPECT_EQ(workflow_goal("## \t Objectifs du projet\n  a \n\n b"), "a b");
    EXPECT_EQ(workflow_goal("pas de section"), "");
    // A long goal is cut at 400; plain letters make size() equal to the number of characters.
    EXPECT_EQ(workflow_goal("## Objectif\n" + std::string(500, 'x')).size(), 400u);
}

// A plan counts when its call is well formed and its result is not an error. p1 gives the goal, p2
// the steps that must remain; p3 failed, p4 does not parse and p5 has two steps in progress, so
// none of them changes anything. A plain user message leaves an unfinished workflow running.
TEST(RunningWorkflow, RebuiltFromStoredPlanCalls) {
    const std::vector<SortedJson> stored = {
        launch("Revue", WORKFLOW_TEXT, "vite"),
        plan_call("p1", dump_json(steps({{"Lire", "in_progress"}, {"Écrire", "pending"}}, "  Nouveau   but "))),
        tool_result("p1", "Plan enregistré"),
        plan_call("p2", steps({{"Lire", "done"}, {"Écrire", "in_progress"}}, " ")),
        tool_result("p2", "ok"),
        plan_call("p3", steps({{"Lire", "done"}, {"Écrire", "done"}})),
        tool_result("p3", "Plan refusé", true),
        plan_call("p4", "not json"),
        tool_result("p4", "ok"),
        plan_call("p5", steps({{"A", "in_progress"}, {"B", "in_progress"}})),
        tool_result("p5", "ok"),
        user("la suite"),
    };
    const auto workflow = restore_workflow_state(stored);
    ASSERT_TRUE(workflow);
    EXPECT_EQ(workflow->title, "Revue");
    EXPECT_EQ(workflow->note, "vite");
    EXPECT_EQ(workflow->workflow_text, WORKFLOW_TEXT);
    // The goal from p1 replaces the one in the text, with its spaces tidied, and the blank goal of
    // p2 does not erase it.
    EXPECT_EQ(workflow->goal, "Nouveau but");
    EXPECT_EQ(workflow->steps, (std::vector<PlanStep>{{"Lire", "done"}, {"Écrire", "in_progress"}}));
    EXPECT_FALSE(workflow->finished);
}

TEST(RunningWorkflow, StoppedFinishedOrReplaced) {
    const SortedJson stop = [] {
        SortedJson m = user("stop");
        m["workflow_stop"] = true;
        return m;
    }();
    // Only the boolean true stops a workflow; the text "true" does not.
    const SortedJson not_stop = [] {
        SortedJson m = user("stop?");
        m["workflow_stop"] = "true";
        return m;
    }();
    // With auto, the braces make an initializer_list whose elements live as long as this variable,
    // so it can be inserted below but must not outlive the test. Done and skipped both close a
    // step, so this plan is complete.
    const auto all_done = {plan_call("p", steps({{"A", "done"}, {"B", "skipped"}})), tool_result("p", "ok")};

    EXPECT_FALSE(restore_workflow_state({launch("W", "x"), stop}));
    EXPECT_TRUE(restore_workflow_state({launch("W", "x"), not_stop}));

    std::vector<SortedJson> finished = {launch("W", "x")};
    finished.insert(finished.end(), all_done);
    // A completed workflow is still returned, marked finished, while nothing follows it. The next
    // user message drops it, and a new launch starts afresh, without the old steps.
    auto at_end = restore_workflow_state(finished);
    ASSERT_TRUE(at_end);
    EXPECT_TRUE(at_end->finished);
    finished.push_back(user("merci"));
    EXPECT_FALSE(restore_workflow_state(finished));
    finished.push_back(launch("Autre", "y"));
    auto relaunched = restore_workflow_state(finished);
    ASSERT_TRUE(relaunched);
    EXPECT_EQ(relaunched->title, "Autre");
    EXPECT_FALSE(relaunched->steps);

    // Plan calls made while no workflow runs are not remembered.
    EXPECT_FALSE(restore_workflow_state({plan_call("p", steps({{"A", "pending"}})), tool_result("p", "ok")}));
    // What matters is when the call was made, not when its result came: this one precedes the
    // launch, so its later success sets no steps.
    auto late = restore_workflow_state({plan_call("p", steps({{"A", "pending"}})), launch("W", "x"), tool_result("p", "ok")});
    ASSERT_TRUE(late);
    EXPECT_FALSE(late->steps);
}

// Compares the whole message, so any change to its wording or line breaks must be made here too.
// No goal is set, so the goal line points to the section in the text, and the unknown status "odd"
// shows as [?] instead of failing.
TEST(WorkflowMessage, ShowsThePlanAndTheText) {
    WorkflowPlan workflow;
    workflow.title = "Revue";
    workflow.note = "vite";
    workflow.workflow_text = "ligne 1\nligne 2";
    workflow.steps = std::vector<PlanStep>{{"Lire", "done"}, {"Écrire", "in_progress"}, {"Relire", "odd"}};
    const auto message = build_workflow_message(workflow);
    EXPECT_EQ(message["role"], "system");
    EXPECT_EQ(message["content"],
              "Workflow en cours : « Revue »\n"
              "Objectif : voir la section « Objectif » du workflow.\n"
              "Précisions de l'utilisateur au lancement : vite\n"
              "\n"
              "Plan actuel :\n"
              "1. [fait] Lire\n2. [en cours] Écrire\n3. [?] Relire\n"
              "\n"
              "Règles pour suivre ce workflow :\n"
              "- Si aucun plan n'existe, appelle d'abord update_plan avec les étapes du workflow (reprends leurs "
              "intitulés, dans l'ordre), la première en in_progress.\n"
              "- Une seule étape in_progress à la fois. Dès qu'une étape est terminée, appelle update_plan pour la "
              "marquer done et passer la suivante in_progress (dans le même appel).\n"
              "- Ne marque done qu'une étape réellement effectuée, avec les outils si elle en demande.\n"
              "- S'il te manque une information pour une étape, marque-la blocked, pose ta question à l'utilisateur et "
              "arrête-toi : tu reprendras à sa réponse.\n"
              "- Une étape devenue sans objet : skipped. Si l'utilisateur demande d'arrêter le workflow, marque toutes "
              "les étapes restantes skipped.\n"
              "- Quand toutes les étapes sont faites, vérifie que le « Résultat attendu » est atteint, puis donne ta "
              "réponse finale.\n"
              "- Le plan s'affiche déjà à l'utilisateur : ne le recopie pas dans tes réponses.\n"
              "\n"
              "Texte du workflow :\n<workflow>\nligne 1\nligne 2\n</workflow>");

    // Without a note its line disappears altogether, and without steps a fixed sentence takes the
    // place of the list.
    WorkflowPlan bare;
    bare.title = "T";
    bare.goal = "but";
    const std::string content = build_workflow_message(bare)["content"];
    EXPECT_TRUE(starts_with(content, "Workflow en cours : « T »\nObjectif : but\n\nPlan actuel :\nAucun plan pour l'instant.\n"));
}

// The running text already stands in the workflow message, so its launch message trades the block,
// tags included, for a pointer and keeps the words around it. A launch with another text stays
// whole, because nothing else carries that text.
TEST(WorkflowElision, OnlyTheLaunchOfTheRunningWorkflow) {
    const SortedJson running = launch("W", "texte courant");
    EXPECT_EQ(elide_workflow_text(running, "texte courant")["content"],
              "Lance ce workflow :\n[Texte complet du workflow : voir « Workflow en cours » dans les instructions.]\nmerci");
    const SortedJson earlier = launch("V", "autre texte");
    EXPECT_EQ(elide_workflow_text(earlier, "texte courant"), earlier);
    // Only the role differs from the first case, which shows that the text alone is not enough to
    // trigger the replacement.
    SortedJson from_assistant = running;
    from_assistant["role"] = "assistant";
    EXPECT_EQ(elide_workflow_text(from_assistant, "texte courant"), from_assistant);
    // A value that is not an object has no role or content to read and must come back as it is.
    EXPECT_EQ(elide_workflow_text(SortedJson("x"), ""), SortedJson("x"));
}

}  // namespace
}  // namespace orvel
