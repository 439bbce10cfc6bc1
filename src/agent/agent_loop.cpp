// The agent loop of one chat turn: model call, tool calls, results back to the model, until the
// model answers without tools or the turn has to stop. Everything the turn produces is stored the
// moment it exists, so that a turn cut short leaves a coherent history.
#include "agent/agent_loop.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent_prompt.hpp"
#include "agent/fs_tools.hpp"
#include "history/history.hpp"
#include "agent/model_call.hpp"
#include "os/dialogs.hpp"
#include "base/text.hpp"
#include "agent/tool_calls.hpp"
#include "agent/tool_dispatch.hpp"
#include "agent/turn_support.hpp"
#include "agent/workflow_plan.hpp"

namespace orvel {

namespace {

// How the loop ends when it does not end with a final answer.
struct LoopEnd {
    std::string text;
    bool record = true;  // store the text as a turn error; false: a storage failure, returned as is
};

bool is_cancelled(const std::atomic<bool>& cancelled) { return cancelled.load(); }

bool is_non_blank_text(const SortedJson& value) {
    return value.is_string() && !is_blank_unicode(value.get_ref<const std::string&>());
}

enum class AnswerKind { ToolCalls, Final, Empty };

// Tool calls win over any text beside them. Blank text counts as empty, and a list of parts needs
// at least one part with non-blank text. For example, an empty `tool_calls` list with the content
// "  " is Empty, while content that is neither null, text nor a list, such as a number, is taken
// as Final.
AnswerKind classify_answer(const SortedJson& message) {
    if (!message.is_object()) return AnswerKind::Empty;
    auto calls = message.find("tool_calls");
    if (calls != message.end() && calls->is_array() && !calls->empty()) return AnswerKind::ToolCalls;
    auto content = message.find("content");
    if (content == message.end() || content->is_null()) return AnswerKind::Empty;
    if (content->is_string()) return is_non_blank_text(*content) ? AnswerKind::Final : AnswerKind::Empty;
    if (content->is_array()) {
        for (const auto& part : *content) {
            if (!part.is_object()) continue;
            auto text = part.find("text");
            if (text != part.end() && is_non_blank_text(*text)) return AnswerKind::Final;
        }
        return AnswerKind::Empty;
    }
    return AnswerKind::Final;
}

// The first source number of this turn: one past the highest marker already in the list.
// The numbering continues the conversation's markers. System messages are left out: the prompt's
// own citation examples ("[S4][S7]") would otherwise make every conversation start at [S8].
std::uint64_t first_source_number(const std::vector<SortedJson>& messages) {
    // Zero stands for no marker found, so a conversation without markers starts at 1, and one
    // whose highest marker is 3 goes on at 4.
    std::uint64_t highest = 0;
    for (const auto& message : messages) {
        if (!message.is_object()) continue;
        if (auto role = message.find("role"); role != message.end() && *role == "system") continue;
        auto content = message.find("content");
        if (content == message.end() || !content->is_string()) continue;
        highest = std::max(highest, highest_source_number(content->get_ref<const std::string&>()));
    }
    return highest + 1;
}

// The list sent to the model: while a workflow runs, its system message (second in the list)
// shows the plan as it stands now.
std::vector<SortedJson> messages_for_call(const std::vector<SortedJson>& messages,
                                          const std::optional<WorkflowPlan>& workflow) {
    if (!workflow || messages.size() < 2 || !messages[1].is_object()) return messages;
    auto role = messages[1].find("role");
    if (role == messages[1].end() || *role != "system") return messages;
    // The plan is put into a copy, so the loop's own list keeps its original workflow message and
    // the next call starts again from that.
    std::vector<SortedJson> copy = messages;
    copy[1] = build_workflow_message(*workflow);
    return copy;
}

// Worked out anew for each model call, because the tool calls in between can exhaust a tool or
// change the workflow. The plan tool is added after the filter, so the filter never removes it.
std::vector<ToolDefinition> tools_for_call(const AgentContext& context, const TurnState& turn) {
    std::vector<ToolDefinition> tools = filter_exhausted_tools(context.tools, turn.refusals.exhausted_tools);
    if (turn.workflow) tools.push_back(build_update_plan_tool());
    return tools;
}

struct ReadAnswer {
    SortedJson message;
    std::optional<std::string> finish_reason;
};

// Reads the first choice only. A wrong shape at any level gives nothing, which ends the turn,
// whereas a missing or non-text `finish_reason` is merely left empty. The message itself may be of
// any JSON type; `classify_answer` sorts that out.
std::optional<ReadAnswer> read_answer(const SortedJson& answer) {
    if (!answer.is_object()) return std::nullopt;
    auto choices = answer.find("choices");
    if (choices == answer.end() || !choices->is_array() || choices->empty()) return std::nullopt;
    const SortedJson& first = choices->front();
    if (!first.is_object() || !first.contains("message")) return std::nullopt;
    ReadAnswer read{first.at("message"), std::nullopt};
    auto reason = first.find("finish_reason");
    if (reason != first.end() && reason->is_string()) read.finish_reason = reason->get<std::string>();
    return read;
}

// Runs one turn over a message list it owns. Everything else is held by reference, so the context,
// token, cancellation flag, storage, state and counts must outlive the loop. Cancellation is only
// polled here, between steps, which is why the same test comes back after each one that can take
// time.
class AgentLoop {
public:
    AgentLoop(const AgentContext& context, std::vector<SortedJson> messages, const std::string& token,
              const std::atomic<bool>& cancelled, const TurnApp& app, const ConversationStorage& storage,
              TurnState& turn, TurnCounts& counts)
        : context_(context), messages_(std::move(messages)), token_(token), cancelled_(cancelled), app_(app),
          storage_(storage), turn_(turn), counts_(counts), progress_(agent_progress_to(app.events)) {}

    // Nothing on a final answer; otherwise how the turn ends.
    std::optional<LoopEnd> run() {
        // Taken once, before the first model call, so that markers added during the turn follow on
        // from those already in the conversation.
        counts_.next_source = first_source_number(messages_);
        if (is_cancelled(cancelled_)) return LoopEnd{TURN_CANCELLED_TEXT};
        while (true) {
            bool go_on = false;
            // An end is a failure to report. Without one, `go_on` separates a final answer (false)
            // from a round whose results have to go back to the model (true).
            if (auto end = iterate(go_on)) return end;
            if (!go_on) return std::nullopt;
        }
    }

    // Leaves the loop without its messages, so it has to be the last call made on it.
    std::vector<SortedJson> take_messages() { return std::move(messages_); }

private:
    // One model call and what follows from its answer; `go_on` tells whether another one comes.
    std::optional<LoopEnd> iterate(bool& go_on) {
        // Tested before the count goes up: with a limit of 3, three calls are made and the fourth
        // round ends the turn.
        if (counts_.model_call_count >= MAX_MODEL_CALLS_PER_TURN) return LoopEnd{MODEL_CALL_LIMIT_TEXT};
        std::uint64_t call_number = ++counts_.model_call_count;
        progress_("model", model_request_detail(call_number));

        bool over_limit = turn_.refusals.refused_calls >= REFUSED_CALLS_LIMIT;
        // Once refusals reach their limit the model still gets a few calls to conclude, each made
        // with `over_limit` set. The counter moves only in that state, thanks to the `&&`. With an
        // allowance of 2, the third such round ends the turn before calling the model.
        if (over_limit && ++turn_.refusals.calls_after_limit > MODEL_CALLS_AFTER_REFUSAL_LIMIT)
            return LoopEnd{MODEL_CANNOT_CONCLUDE_TEXT};

        TurnCallControl control{&cancelled_, app_.wait};
        auto answer = call_model(context_, messages_for_call(messages_, turn_.workflow), token_,
                                 tools_for_call(context_, turn_), over_limit, control);
        if (!answer) return LoopEnd{answer.error()};
        auto read = read_answer(*answer);
        if (!read) return LoopEnd{ANSWER_WITHOUT_MESSAGE_TEXT};
        progress_("model-response", model_response_detail(call_number));

        AnswerKind kind = classify_answer(read->message);
        // An empty answer is neither stored nor added to the list before the retry. After a
        // cancellation no retry starts: the answer goes on to be stored and the turn ends as
        // cancelled.
        if (kind == AnswerKind::Empty && !is_cancelled(cancelled_)) return retry_empty(read->finish_reason, go_on);

        // Storing comes before the cancellation test, so an answer already received reaches the
        // history even when the turn stops right after. A storage failure ends the turn with its
        // own text, without trying to write a turn error as well.
        if (auto stored = store(read->message); !stored) return LoopEnd{stored.error(), false};
        messages_.push_back(read->message);
        if (is_cancelled(cancelled_)) return LoopEnd{TURN_CANCELLED_TEXT};
        if (kind != AnswerKind::ToolCalls) return std::nullopt;

        // `at` cannot fail here, since this kind is given only to a message with a non-empty
        // `tool_calls` list.
        if (auto end = run_tool_calls(read->message.at("tool_calls"), read->finish_reason)) return end;
        if (is_cancelled(cancelled_)) return LoopEnd{TURN_CANCELLED_TEXT};
        go_on = true;
        return std::nullopt;
    }

    // Allows one retry per turn, as `retried_empty` is never set back in the loop. An answer cut
    // off with "length" is not retried and ends the turn at once.
    std::optional<LoopEnd> retry_empty(const std::optional<std::string>& finish_reason, bool& go_on) {
        if (counts_.retried_empty || finish_reason == "length") return LoopEnd{empty_answer_error(finish_reason)};
        progress_("model", EMPTY_ANSWER_RETRY_DETAIL);
        // The request joins the list sent to the model but is not stored, so the conversation's
        // history does not show it.
        messages_.push_back(SortedJson{{"role", "user"}, {"content", EMPTY_ANSWER_RETRY_REQUEST}});
        counts_.retried_empty = true;
        if (is_cancelled(cancelled_)) return LoopEnd{TURN_CANCELLED_TEXT};
        go_on = true;
        return std::nullopt;
    }

    std::optional<LoopEnd> run_tool_calls(const SortedJson& calls, const std::optional<std::string>& finish_reason) {
        ToolCallHooks hooks;
        // The hooks capture `this` and point to the loop's cancellation flag, so they must not be
        // kept beyond the loop. They are built once and serve all the calls of the answer.
        hooks.execute = [this](std::string_view name, const SortedJson& arguments) {
            return execute_tool_call(turn_, name, arguments, progress_);
        };
        hooks.store = [this](const SortedJson& message) { return store(message); };
        hooks.progress = progress_;
        hooks.auto_approve_writes = app_.auto_approve_writes;
        hooks.dialogs = app_.dialogs;
        hooks.cancelled = &cancelled_;
        for (const auto& call : calls) {
            // Both tests come before each call, not once per answer, so an answer with several
            // calls can stop partway. The calls already run keep their results.
            if (is_cancelled(cancelled_)) return LoopEnd{TURN_CANCELLED_TEXT};
            if (counts_.tool_call_count >= MAX_TOOL_CALLS_PER_TURN) return LoopEnd{TOOL_CALL_LIMIT_TEXT};
            ToolCallCounters counters{counts_.next_source, counts_.tool_call_count};
            // A text returned here ends the turn unrecorded, like a storage failure in `iterate`.
            if (auto end = run_tool_call(call, finish_reason, context_.kind, counters, hooks, messages_))
                return LoopEnd{*end, false};
        }
        return std::nullopt;
    }

    // Keeps only success or the error text; whatever else the storage returns on success is
    // dropped.
    Status store(const SortedJson& message) {
        auto stored = store_message(*storage_.access, *storage_.project, storage_.conversation_id, message);
        if (!stored) return std::move(stored).take_error();
        return {};
    }

    const AgentContext& context_;
    std::vector<SortedJson> messages_;
    const std::string& token_;
    const std::atomic<bool>& cancelled_;
    const TurnApp& app_;
    const ConversationStorage& storage_;
    TurnState& turn_;
    // Owned by the caller, who can still read the counts once the loop has ended.
    TurnCounts& counts_;
    ProgressFn progress_;
};

}  // namespace

ToolDefinition build_update_plan_tool() {
    // In these braces, a list made up only of pairs that start with a text becomes a JSON object,
    // and other lists become arrays. So {"title", "status"} gives an array of two names, while the
    // pairs around it give an object.
    SortedJson step{
        {"type", "object"},
        {"properties",
         {{"title", {{"type", "string"}, {"description", "Intitulé court de l'étape"}}},
          {"status",
           {{"type", "string"}, {"enum", {"pending", "in_progress", "done", "blocked", "skipped"}}}}}},
        {"required", {"title", "status"}}};
    // Only `steps` is required here, so the model may send a plan without a goal; within a step,
    // both the title and the status are required.
    SortedJson parameters{
        {"type", "object"},
        {"properties",
         {{"goal",
           {{"type", "string"},
            {"description", "Objectif du workflow en une phrase (facultatif : par défaut, celui du workflow)"}}},
          {"steps", {{"type", "array"}, {"description", "Toutes les étapes, dans l'ordre"}, {"items", step}}}}},
        {"required", {"steps"}}};
    return SortedJson{
        {"type", "function"},
        {"function",
         {{"name", UPDATE_PLAN_TOOL},
          {"description",
           "Enregistre le plan d'exécution du workflow en cours : la liste COMPLÈTE de ses étapes avec leur statut "
           "(remplace le plan précédent), et éventuellement son objectif. Appelle-le avant de commencer le "
           "workflow, puis à chaque changement de statut d'une étape. Une seule étape in_progress à la fois. "
           "Statuts : pending (à faire), in_progress (en cours), done (réellement effectuée), blocked (information "
           "manquante : pose ta question à l'utilisateur et arrête-toi), skipped (devenue sans objet)."},
          {"parameters", parameters}}}};
}

Result<std::vector<SortedJson>> run_agent_loop(const AgentContext& context, std::vector<SortedJson> messages,
                                               const std::string& token, const std::atomic<bool>& cancelled,
                                               const TurnApp& app, const ConversationStorage& storage,
                                               TurnState& turn, TurnCounts& counts) {
    // `messages` is moved into the loop, so the list can be had back only through `take_messages`,
    // and only on success; on failure it is lost with the loop.
    AgentLoop loop(context, std::move(messages), token, cancelled, app, storage, turn, counts);
    std::optional<LoopEnd> end = loop.run();
    if (!end) return loop.take_messages();
    if (!end->record) return fail(std::move(end->text));
    // The error returned is the text `record_turn_error` gives back, not necessarily the loop's
    // own.
    return fail(record_turn_error(*storage.access, *storage.project, storage.conversation_id, end->text));
}

// Sets up the state and counts of a single turn, both fresh, and runs the loop on them. The final
// message list is dropped, because answers were stored as they came; the caller learns only
// whether the turn succeeded or with which text it failed.
Status start_agent_turn(const AgentContext& context, std::vector<SortedJson> messages, const std::string& token,
                        const std::atomic<bool>& cancelled, const TurnApp& app, const ConversationStorage& storage) {
    ToolBackends backends = app.backends ? *app.backends : ToolBackends{};
    // Set on a copy of the application's backends, so tools follow this turn's cancellation flag
    // and the shared backends stay unchanged. It must come before the move into
    // `start_turn_state`.
    backends.control = TurnCallControl{&cancelled, app.wait};
    TurnState turn = start_turn_state(context, token, std::move(backends));
    TurnCounts counts;
    auto outcome = run_agent_loop(context, std::move(messages), token, cancelled, app, storage, turn, counts);
    if (!outcome) return std::move(outcome).take_error();
    return {};
}

}  // namespace orvel
