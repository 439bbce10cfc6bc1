// One tool call of a model answer: arguments, the read-only refusal, the user's approval, the
// stored decisions and results, and the numbering of source markers.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/fs_tools.hpp"
#include "history_test_support.hpp"
#include "open_dialogs.hpp"
#include "os/fakes/scripted_dialogs.hpp"
#include "agent/tool_calls.hpp"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using testing_support::OpenDialogs;

// Builds a call in the shape a model answer carries. The arguments may be JSON text, as dump_json
// gives, or a JSON value passed as it is; the argument tests use both forms. Calls that leave out
// the id share "call_1", so tests that tell calls apart by tool_call_id pass their own.
SortedJson tool_call(const std::string& name, SortedJson arguments, const std::string& id = "call_1") {
    return {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", std::move(arguments)}}}};
}

// One turn's worth of tool calls: a scripted executor, a recording store and progress, dialogs
// answered from a script.
struct Turn {
    // The dialogs pointer aims at this member and the hooks capture this, so a Turn has to stay
    // where it was built; a copied or moved one would still point into the old object.
    os::ScriptedDialogs scripted;
    os::Dialogs* dialogs = &scripted;
    bool auto_approve = false;
    // Atomic because one test sets it from a second thread while run is waiting on a dialog. The
    // hooks hand over its address, so a change made during a call is seen by that same call.
    std::atomic<bool> cancelled{false};
    // Both counters live for the whole turn. run passes them on to be advanced in place, so a
    // second call on the same Turn continues the numbering of the first.
    std::uint64_t next_source = 1;
    std::uint64_t tool_call_count = 0;
    // What the model would be sent next, as opposed to stored, which is the audit trail. Approvals
    // appear only in stored, and long results can differ between the two.
    std::vector<SortedJson> messages;
    std::vector<SortedJson> stored;
    std::vector<std::pair<std::string, std::string>> events;
    std::vector<std::pair<std::string, SortedJson>> executed;
    std::function<ToolOutcome(std::string_view, const SortedJson&)> tool = [](std::string_view, const SortedJson&) {
        return ToolOutcome(ToolText{"fait"});
    };
    // A test that replaces this function also replaces the recording: stored then stays empty
    // unless the new function appends to it. A returned error stands for a failed write to the
    // history.
    std::function<Status(const SortedJson&)> store = [this](const SortedJson& message) -> Status {
        stored.push_back(message);
        return {};
    };

    // The lambdas look up tool, store and auto_approve at the moment they are called, so a test
    // can change them at any time. The dialogs pointer is copied here instead, so a test must set
    // it before run.
    ToolCallHooks hooks() {
        ToolCallHooks hooks;
        hooks.execute = [this](std::string_view name, const SortedJson& arguments) {
            // Recorded before the tool runs, so executed shows that the tool was reached even when
            // it then returns an error.
            executed.emplace_back(std::string(name), arguments);
            return tool(name, arguments);
        };
        hooks.store = [this](const SortedJson& message) { return store(message); };
        hooks.progress = [this](const std::string& stage, const std::string& detail) {
            events.emplace_back(stage, detail);
        };
        hooks.auto_approve_writes = [this] { return auto_approve; };
        hooks.dialogs = dialogs;
        hooks.cancelled = &cancelled;
        return hooks;
    }

    // An empty return means the turn can go on, which includes refused writes and tool errors, as
    // those are results for the model. A text means that the turn must end, and the tests get it
    // only from a failing store.
    std::optional<std::string> run(const SortedJson& call, const std::string& kind = "read_write",
                                   const std::optional<std::string>& finish_reason = std::nullopt) {
        return run_tool_call(call, finish_reason, kind, {next_source, tool_call_count}, hooks(), messages);
    }

    std::vector<std::string> stored_roles() const {
        std::vector<std::string> roles;
        for (const auto& message : stored) roles.push_back(message.at("role"));
        return roles;
    }
};

const SortedJson WRITE_ARGS = {{"path", "notes.txt"}, {"content", "abc"}};
// The description gives the path and the length of the content, not the content itself: "abc"
// gives 3 characters. The same sentence serves as the dialog text and as the content of the stored
// approval.
const std::string WRITE_DESCRIPTION = "Le modèle demande d’écrire le fichier « notes.txt » (3 caractères).";

// Each row runs one write and checks all its traces: dialog, execution, stored messages, progress
// events and model messages. The last rows show that kinds other than the exact "read_write" and
// "unrestricted" used above them are treated as read-only, so "Read_Only" and "archive_v2" refuse
// instead of letting the write through.
TEST(ToolCallApproval, DecisionsByKindSettingAndAnswer) {
    struct Case {
        std::string label, kind;
        bool auto_approve;
        std::vector<std::string> answers;
        // In this table approved and runs go together. They part only when the turn is cancelled,
        // which has its own test below.
        bool dialog_shown, approved, runs;
        // In order: the text of the stored approval, the text of the tool result, and the detail
        // of the "approval" progress event.
        std::string content, result, detail;
    };
    const std::string read_only_content = WRITE_DESCRIPTION + " Refusé : ce projet est en lecture seule.";
    const std::vector<Case> cases = {
        {"yes", "read_write", false, {"yes"}, true, true, true, WRITE_DESCRIPTION, "fait", "Action autorisée"},
        {"no", "read_write", false, {"no"}, true, false, false, WRITE_DESCRIPTION,
         "Action refusée par l'utilisateur.", "Action refusée"},
        {"closed", "unrestricted", false, {"closed"}, true, false, false, WRITE_DESCRIPTION,
         "Action refusée par l'utilisateur.", "Action refusée"},
        {"auto", "unrestricted", true, {}, false, true, true, WRITE_DESCRIPTION, "fait", "Action autorisée"},
        {"read_only", "read_only", true, {"yes"}, false, false, false, read_only_content,
         "Action refusée : ce projet est en lecture seule.", "Action refusée (projet en lecture seule)"},
        {"other case", "Read_Only", false, {"yes"}, false, false, false, read_only_content,
         "Action refusée : ce projet est en lecture seule.", "Action refusée (projet en lecture seule)"},
        {"unknown kind", "archive_v2", false, {"yes"}, false, false, false, read_only_content,
         "Action refusée : ce projet est en lecture seule.", "Action refusée (projet en lecture seule)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Turn turn;
        turn.auto_approve = c.auto_approve;
        // The read-only rows get a "yes" too. With no dialog shown it is left unused, which proves
        // that the refusal comes from the project kind and not from an answer. The "read_only" row
        // also turns automatic approval on, and is still refused.
        turn.scripted.push_answers(c.answers);
        EXPECT_EQ(turn.run(tool_call("write_file", dump_json(WRITE_ARGS), "call_7"), c.kind), std::nullopt);

        std::vector<os::ShownDialog> expected_dialogs;
        if (c.dialog_shown) expected_dialogs.push_back({"yes_no", "Validation requise", WRITE_DESCRIPTION, {"Oui", "Non"}});
        EXPECT_EQ(turn.scripted.shown(), expected_dialogs);
        EXPECT_EQ(turn.executed.size(), c.runs ? 1u : 0u);
        // ASSERT rather than EXPECT, since the next checks index both entries and would read past
        // the end if one were missing.
        ASSERT_EQ(turn.stored.size(), 2u);
        // The call sent its arguments as text, but the approval stores them parsed, as an object.
        // A read-only refusal is stored as a decision too, with approved set to false.
        EXPECT_EQ(turn.stored[0], (SortedJson{{"role", "approval"},
                                              {"content", c.content},
                                              {"tool_call_id", "call_7"},
                                              {"name", "write_file"},
                                              {"arguments", WRITE_ARGS},
                                              {"approved", c.approved}}));
        // A refusal is a normal answer to the call, so is_error is false for refused writes as
        // well.
        EXPECT_EQ(turn.stored[1], (SortedJson{{"role", "tool"},
                                              {"tool_call_id", "call_7"},
                                              {"content", c.result},
                                              {"is_error", false}}));
        EXPECT_EQ(turn.events, (std::vector<std::pair<std::string, std::string>>{
                                   {"tool", "Exécution de l’outil write_file"},
                                   {"approval", c.detail},
                                   {"result", "Résultat reçu de write_file"}}));
        // The model's copy leaves out is_error; it has only the role, the call id and the content.
        EXPECT_EQ(turn.messages, (std::vector<SortedJson>{
                                     {{"role", "tool"}, {"tool_call_id", "call_7"}, {"content", c.result}}}));
        // A refused call counts as a tool call just like one that ran.
        EXPECT_EQ(turn.tool_call_count, 1u);
    }
}

TEST(ToolCallApproval, EveryDecisionAndResultIsStoredInOrder) {
    Turn turn;
    turn.scripted.push_answers({"yes", "no"});
    // Checks the order from inside the tool. For write_file the last stored message is its own
    // approval; for list_directory, which needs none, it is still the result of the call before.
    // create_directory never gets here because its answer is "no".
    turn.tool = [&turn](std::string_view name, const SortedJson&) {
        // The approval is already stored when the tool runs.
        EXPECT_EQ(turn.stored.empty() ? "" : turn.stored.back().value("role", ""), name == "write_file" ? "approval" : "tool");
        return ToolOutcome(ToolText{"fait " + std::string(name)});
    };
    EXPECT_EQ(turn.run(tool_call("write_file", dump_json(WRITE_ARGS), "a")), std::nullopt);
    EXPECT_EQ(turn.run(tool_call("list_directory", R"({"path":"."})", "b")), std::nullopt);
    EXPECT_EQ(turn.run(tool_call("create_directory", R"({"path":"out"})", "c")), std::nullopt);

    // Two messages for each of the two writes and one for the read in between. The read takes no
    // answer from the script, so the "no" is left for create_directory, whose decision lands at
    // index 3.
    EXPECT_EQ(turn.stored_roles(), (std::vector<std::string>{"approval", "tool", "tool", "approval", "tool"}));
    EXPECT_EQ(turn.stored[0].at("approved"), true);
    EXPECT_EQ(turn.stored[3].at("approved"), false);
    EXPECT_EQ(turn.stored[3].at("tool_call_id"), "c");
    EXPECT_EQ(turn.stored[4].at("content"), "Action refusée par l'utilisateur.");
    // Approvals never reach the model.
    ASSERT_EQ(turn.messages.size(), 3u);
    for (const auto& message : turn.messages) EXPECT_EQ(message.at("role"), "tool");
    EXPECT_EQ(turn.tool_call_count, 3u);
}

TEST(ToolCallApproval, CancellingWhileTheDialogIsOpenClosesItAndRefuses) {
    Turn turn;
    OpenDialogs open;
    turn.dialogs = &open;
    // Waiting for the question first matters: a flag set before it would refuse the write without
    // opening a dialog, and nothing would be there to close.
    std::thread canceller([&] {
        open.wait_until_asked();
        turn.cancelled = true;
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(turn.run(tool_call("write_file", dump_json(WRITE_ARGS))), std::nullopt);
    // Joined before the checks, because destroying a thread that is still joinable ends the whole
    // program.
    canceller.join();

    // Nobody answers this dialog, so only the cancel flag can end the wait. The bound of two
    // seconds shows that the flag is noticed while the question is open.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_GE(open.closed, 1);
    EXPECT_TRUE(turn.executed.empty());
    EXPECT_EQ(turn.stored_roles(), (std::vector<std::string>{"approval", "tool"}));
    // A question closed by cancellation is recorded as a refusal, with the same texts as a clicked
    // "no".
    EXPECT_EQ(turn.stored[0].at("approved"), false);
    EXPECT_EQ(turn.stored[1].at("content"), "Action refusée par l'utilisateur.");
    EXPECT_EQ(turn.events[1], (std::pair<std::string, std::string>{"approval", "Action refusée"}));
}

// Answers Yes, but the turn is cancelled while the question is open.
class YesThenCancelled : public os::ScriptedDialogs {
public:
    explicit YesThenCancelled(std::atomic<bool>& cancelled) : cancelled_(cancelled) {}
    // Sets the flag before returning, so the caller receives a Yes and a cancelled turn together.
    // That is the one moment where approval and permission to run differ, and it needs no second
    // thread. The script of the base class is not used.
    os::YesNo ask_yes_no(const std::string&, const std::string&) override {
        cancelled_ = true;
        return os::YesNo::Yes;
    }

private:
    std::atomic<bool>& cancelled_;
};

// The cancel flag has to be looked at twice: before asking, so that no dialog appears, and again
// after the decision, so that an approved write still does not start.
TEST(ToolCallApproval, NoWriteRunsAndNoQuestionIsAskedOnceCancelled) {
    {
        // The decision is stored as given; the cancelled turn still does not run the write.
        SCOPED_TRACE("approved, then found cancelled");
        Turn turn;
        YesThenCancelled dialogs(turn.cancelled);
        turn.dialogs = &dialogs;
        EXPECT_EQ(turn.run(tool_call("move_file", R"({"source":"a","destination":"b"})")), std::nullopt);
        EXPECT_TRUE(turn.executed.empty());
        // The approval keeps the user's real answer, while the tool result tells the model that
        // the action was refused. Both are expected here and should not be made to agree.
        EXPECT_EQ(turn.stored[0].at("approved"), true);
        EXPECT_EQ(turn.stored[1].at("content"), "Action refusée par l'utilisateur.");
        EXPECT_EQ(turn.events[1], (std::pair<std::string, std::string>{"approval", "Action autorisée"}));
    }
    struct Case {
        std::string label;
        bool auto_approve, approved;
        std::string detail;
    };
    // With automatic approval the decision is positive without any question, so it is stored as
    // approved even though the turn was already cancelled. Only the execution is held back.
    const std::vector<Case> cases = {
        {"cancelled before", false, false, "Action refusée"},
        {"cancelled before, writes approved automatically", true, true, "Action autorisée"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Turn turn;
        turn.auto_approve = c.auto_approve;
        turn.cancelled = true;
        // An answer is ready, so an empty list of shown dialogs means that the question was
        // skipped, not that the script had run out.
        turn.scripted.push_answers({"yes"});
        EXPECT_EQ(turn.run(tool_call("write_file", dump_json(WRITE_ARGS))), std::nullopt);
        EXPECT_TRUE(turn.scripted.shown().empty());
        EXPECT_TRUE(turn.executed.empty());
        EXPECT_EQ(turn.stored[0].at("approved"), c.approved);
        EXPECT_EQ(turn.stored[1].at("content"), "Action refusée par l'utilisateur.");
        EXPECT_EQ(turn.events[1], (std::pair<std::string, std::string>{"approval", c.detail}));
    }
}

// Missing arguments and a plain number both count as an empty object and the tool runs. Text that
// parses to something other than an object, such as "[1]", is an error result instead, and so is
// text that was cut off.
TEST(ToolCallArguments, TextObjectMissingAndWrongKinds) {
    struct Case {
        std::string label;
        SortedJson call;
        std::optional<std::string> finish_reason;
        std::optional<SortedJson> runs_with;  // none: an error result
        std::string error;
    };
    // The received length counts characters, not bytes: {"query":"été is 13 characters but 15
    // bytes in UTF-8. The second cut case, {'query'}, has its closing brace and 9 characters; it
    // is reported as cut because its finish reason is "length".
    const std::string general_advice =
        "découpe ce que tu veux écrire en plusieurs appels plus courts (par exemple un document par parties ou par "
        "sections).";
    SortedJson no_arguments = {{"id", "call_1"}, {"function", {{"name", "list_directory"}}}};
    const std::vector<Case> cases = {
        {"text", tool_call("list_directory", R"({"path":"docs"})"), std::nullopt, SortedJson{{"path", "docs"}}, ""},
        {"object", tool_call("list_directory", SortedJson{{"path", "docs"}}), std::nullopt,
         SortedJson{{"path", "docs"}}, ""},
        {"missing", no_arguments, std::nullopt, SortedJson::object(), ""},
        {"a number", tool_call("list_directory", 5), std::nullopt, SortedJson::object(), ""},
        {"array text", tool_call("list_directory", "[1]"), std::nullopt, std::nullopt,
         "Erreur : les arguments d’outil doivent être un objet JSON"},
        {"unfinished", tool_call("search_web", R"({"query":"été)"), std::nullopt, std::nullopt,
         "Erreur : ton appel à search_web a été coupé avant la fin : ses arguments (13 caractères reçus) dépassent "
         "la longueur maximale d'une réponse. Rien n'a été exécuté. Ne renvoie pas le même appel : " +
             general_advice},
        {"cut for length", tool_call("search_web", "{'query'}"), "length", std::nullopt,
         "Erreur : ton appel à search_web a été coupé avant la fin : ses arguments (9 caractères reçus) dépassent la "
         "longueur maximale d'une réponse. Rien n'a été exécuté. Ne renvoie pas le même appel : " + general_advice},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Turn turn;
        EXPECT_EQ(turn.run(c.call, "read_write", c.finish_reason), std::nullopt);
        // Neither tool used here asks for approval, so the result is the only stored message, for
        // errors too.
        ASSERT_EQ(turn.stored.size(), 1u);
        if (c.runs_with) {
            ASSERT_EQ(turn.executed.size(), 1u);
            // Compares the parsed arguments handed to the executor, so the text form and the
            // object form of the same path must arrive equal.
            EXPECT_EQ(turn.executed[0].second, *c.runs_with);
        } else {
            EXPECT_TRUE(turn.executed.empty());
            EXPECT_EQ(turn.stored[0].at("content"), c.error);
            EXPECT_EQ(turn.stored[0].at("is_error"), true);
        }
    }
}

// The arguments are parsed before anything is asked, so the user never has to approve a write
// whose content is incomplete. The 30 characters are the whole text received, up to and including
// "abc".
TEST(ToolCallArguments, ACutWriteAsksNothingAndGetsTheWriteAdvice) {
    Turn turn;
    turn.scripted.push_answers({"yes"});
    EXPECT_EQ(turn.run(tool_call("write_file", R"({"path":"a.txt","content":"abc)")), std::nullopt);
    EXPECT_TRUE(turn.scripted.shown().empty());
    EXPECT_EQ(turn.stored_roles(), std::vector<std::string>{"tool"});
    EXPECT_EQ(turn.stored[0].at("content"),
              "Erreur : ton appel à write_file a été coupé avant la fin : ses arguments (30 caractères reçus) "
              "dépassent la longueur maximale d'une réponse. Rien n'a été exécuté. Ne renvoie pas le même appel : "
              "écris le fichier en plusieurs appels de write_file de moins de 15 000 caractères chacun : le premier "
              "sans append, les suivants avec append = true.");

    // The same kind of broken text as the "cut for length" case, but with the finish reason
    // "stop". It is then plain invalid JSON, and the message no longer speaks of a cut. rfind with
    // position 0 tests for a prefix, which leaves the parser's own wording free.
    auto invalid = parse_tool_arguments(read_tool_call(tool_call("search_web", "{'query': 1}")), "stop");
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().rfind("arguments JSON invalides : ", 0), 0u) << invalid.error();

    // Every bracket is closed, so this text is well formed and only its depth can make it fail:
    // 100000 arrays inside one object, against a limit of 256 levels.
    const std::string deep = R"({"query":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    auto too_deep = parse_tool_arguments(read_tool_call(tool_call("search_web", deep)), "stop");
    ASSERT_FALSE(too_deep.ok());
    EXPECT_EQ(too_deep.error(), "arguments JSON invalides : JSON trop imbriqué (plus de 256 niveaux)");
}

// A marker is numbered only at the start of a line and when a space follows it. From 4, the first
// line takes S4 and the third S5; the marker inside the second line and "[S?]d" stay as they are,
// so next ends at 6.
TEST(SourceMarkers, LineStartsAreNumberedInOrder) {
    std::uint64_t next = 4;
    EXPECT_EQ(number_source_markers("[S?] a\ntexte [S?] b\n[S?] c\n[S?]d\n", next),
              "[S4] a\ntexte [S?] b\n[S5] c\n[S?]d\n");
    EXPECT_EQ(next, 6u);
    // Past 32 bits the numbers go on.
    next = highest_source_number("déjà cité [S4294967295].") + 1;
    EXPECT_EQ(number_source_markers("[S?] x\n[S?] y", next), "[S4294967296] x\n[S4294967297] y");
    EXPECT_EQ(next, 4294967298u);
}

// The numbers run on across five calls from 4294967296: two file headers, two search results, none
// for the error, one marker under the blank path, then a header and a marker for notes.txt. That
// uses seven numbers and leaves 4294967303 as the next.
TEST(SourceMarkers, ResultsAreAnnotatedByToolAndNumberedAcrossCalls) {
    Turn turn;
    turn.next_source = highest_source_number("[S4294967295]") + 1;
    turn.tool = [](std::string_view name, const SortedJson&) {
        if (name == "read_multiple_files") return ToolOutcome(ToolText{"=== a.txt ===\nun\n\n=== b.txt ===\ndeux"});
        if (name == "search_web") return ToolOutcome(ToolText{"[S?] Titre\nhttps://exemple.test\n[S?] Autre"});
        if (name == "read_web_page") return ToolOutcome(fail("[S?] page introuvable"));
        return ToolOutcome(ToolText{"[S?] déjà marqué\nligne"});
    };
    EXPECT_EQ(turn.run(tool_call("read_multiple_files", R"({"paths":["a.txt","b.txt"]})")), std::nullopt);
    EXPECT_EQ(turn.run(tool_call("search_web", R"({"query":"q"})")), std::nullopt);
    EXPECT_EQ(turn.run(tool_call("read_web_page", R"({"url":"https://exemple.test"})")), std::nullopt);
    EXPECT_EQ(turn.run(tool_call("read_text_file", R"({"path":"  "})")), std::nullopt);
    // The spaces around the path are trimmed for the header, which reads "notes.txt". The header
    // takes its number before the markers already in the text, because it stands above them.
    EXPECT_EQ(turn.run(tool_call("read_text_file", R"({"path":" notes.txt "})")), std::nullopt);

    ASSERT_EQ(turn.stored.size(), 5u);
    EXPECT_EQ(turn.stored[0].at("content"),
              "=== a.txt ===\n[S4294967296] a.txt\nun\n\n=== b.txt ===\n[S4294967297] b.txt\ndeux");
    EXPECT_EQ(turn.stored[1].at("content"), "[S4294967298] Titre\nhttps://exemple.test\n[S4294967299] Autre");
    // An error keeps its markers as they are.
    EXPECT_EQ(turn.stored[2].at("content"), "Erreur : [S?] page introuvable");
    EXPECT_EQ(turn.stored[2].at("is_error"), true);
    // A blank path gets no header, but markers already there are numbered.
    EXPECT_EQ(turn.stored[3].at("content"), "[S4294967300] déjà marqué\nligne");
    EXPECT_EQ(turn.stored[4].at("content"),
              "[S4294967301] notes.txt\n[S4294967302] déjà marqué\nligne");
    EXPECT_EQ(turn.next_source, 4294967303u);
    // The model must see the same numbers as the stored message, or its citations would not match
    // the history.
    EXPECT_EQ(turn.messages[4].at("content"), turn.stored[4].at("content"));
}

TEST(ToolCallResult, LongResultsAreStoredWholeAndCutForTheModel) {
    Turn turn;
    // 60000 characters against a limit of 50000 for the model: the first 50000 are kept and the
    // note counts the other 10000. ASCII is used so that size() equals the number of characters.
    turn.tool = [](std::string_view, const SortedJson&) { return ToolOutcome(ToolText{std::string(60000, 'x')}); };
    EXPECT_EQ(turn.run(tool_call("search_web", R"({"query":"q"})")), std::nullopt);
    EXPECT_EQ(turn.stored[0].at("content").get<std::string>().size(), 60000u);
    const std::string model = turn.messages[0].at("content");
    EXPECT_EQ(model, std::string(50000, 'x') +
                         "\n\n[Résultat tronqué pour le contexte du modèle : 10000 caractères supplémentaires conservés "
                         "uniquement dans l’audit.]");

    // A file read only in part: both forms say how much more there was.
    Turn partial;
    partial.tool = [](std::string_view, const SortedJson&) {
        // The second value is the number of characters that were never read. The text is exactly
        // at the limit, so nothing is cut and the note comes from the 7 alone. Here the stored
        // form carries the note too, since it does not hold the rest either.
        return ToolOutcome(ToolText{std::string(50000, 'y'), 7});
    };
    EXPECT_EQ(partial.run(tool_call("list_directory", R"({"path":"."})")), std::nullopt);
    EXPECT_EQ(partial.stored[0].at("content"), partial.messages[0].at("content"));
    EXPECT_NE(partial.messages[0].at("content").get<std::string>().find(" : 7 caractères supplémentaires"),
              std::string::npos);
}

TEST(ToolCallResult, StorageFailuresEndTheTurn) {
    {
        SCOPED_TRACE("approval");
        Turn turn;
        turn.auto_approve = true;
        // A decision that cannot be stored stops the call before the tool runs, so no write
        // happens without its trace. The store's own text comes back unchanged.
        turn.store = [](const SortedJson&) -> Status { return fail("historique local : disque plein"); };
        EXPECT_EQ(turn.run(tool_call("write_file", dump_json(WRITE_ARGS))), "historique local : disque plein");
        EXPECT_TRUE(turn.executed.empty());
        EXPECT_TRUE(turn.messages.empty());
    }
    {
        SCOPED_TRACE("result");
        Turn turn;
        turn.auto_approve = true;
        turn.store = [&turn](const SortedJson& message) -> Status {
            // Lets the approval through and fails only on the result, when the write has already
            // been done. The returned text therefore warns against running the action again.
            if (message.at("role") == "tool") return fail("conversation introuvable");
            turn.stored.push_back(message);
            return {};
        };
        EXPECT_EQ(turn.run(tool_call("write_file", dump_json(WRITE_ARGS))),
                  "L’outil write_file a terminé, mais son résultat n’a pas pu être enregistré : conversation "
                  "introuvable. Ne pas relancer automatiquement l’action.");
        EXPECT_EQ(turn.executed.size(), 1u);
        EXPECT_TRUE(turn.messages.empty());
        // The last event is still "approval": a result is announced, and added to the model's
        // messages, only after it has been stored.
        EXPECT_EQ(turn.events.back().first, "approval");
    }
}

// Runs the calls against the real conversation store instead of the vector, to show that it
// accepts both kinds of message and gives their fields back unchanged.
TEST(ToolCallResult, DecisionsAndResultsLandInTheConversation) {
    testing_support::HistoryWorld world;
    ProjectRef project = world.project("local");
    auto conversation = create_conversation(world.access, project);
    ASSERT_TRUE(conversation.ok()) << conversation.error();
    const std::string id = conversation->at("id");

    Turn turn;
    turn.store = [&](const SortedJson& message) -> Status {
        auto stored = store_message(world.access, project, id, message);
        // The store function returns a Status, so the result of store_message is reduced to its
        // error text; losing it here would hide a failed write.
        if (!stored) return fail(stored.error());
        return {};
    };
    turn.scripted.push_answers({"no"});
    EXPECT_EQ(turn.run(tool_call("write_file", dump_json(WRITE_ARGS), "w")), std::nullopt);
    EXPECT_EQ(turn.run(tool_call("search_web", R"({"query":"q"})", "s")), std::nullopt);

    auto stored = load_conversation(world.access, project, id);
    ASSERT_TRUE(stored.ok()) << stored.error();
    // An approval and a result for the refused write, then a single result for the search.
    ASSERT_EQ(stored->size(), 3u);
    EXPECT_EQ(stored->at(0).at("role"), "approval");
    EXPECT_EQ(stored->at(0).at("approved"), false);
    EXPECT_EQ(stored->at(0).at("arguments"), WRITE_ARGS);
    EXPECT_EQ(stored->at(1).at("tool_call_id"), "w");
    EXPECT_EQ(stored->at(1).at("content"), "Action refusée par l'utilisateur.");
    EXPECT_EQ(stored->at(2).at("tool_call_id"), "s");
    EXPECT_EQ(stored->at(2).at("is_error"), false);
}

}  // namespace
}  // namespace orvel
