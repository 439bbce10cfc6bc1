#pragma once
// One tool call of a model answer, from the call to its stored result: the call read leniently,
// writes refused in read-only projects and otherwise approved by the user (a native Yes/No
// dialog, unless writes are approved automatically), the tool run by the executor, the "[S?] "
// source markers of its result numbered, and every decision and result stored the moment it
// exists, so that a turn that stops early leaves a coherent history.
//
//   ToolCallHooks hooks{.execute = ..., .store = ..., .progress = ..., ...};
//   ToolCallCounters counters{next_source, tool_call_count};
//   if (auto end = run_tool_call(call, finish_reason, context.kind, counters, hooks, messages))
//       return *end;   // the turn ends with this text, unchanged
//
// Threads: runs on the turn's worker. The approval question waits on a thread of its own and is
// polled in 100 ms slices, so that a cancelled turn closes it within about 100 ms.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "os/dialogs.hpp"
#include "base/result.hpp"
#include "agent/tool_dispatch.hpp"
#include "agent/turn_support.hpp"

namespace orvel {

inline constexpr const char* READ_ONLY_REFUSAL_RESULT = "Action refusée : ce projet est en lecture seule.";
inline constexpr const char* USER_REFUSAL_RESULT = "Action refusée par l'utilisateur.";
inline constexpr const char* ARGUMENTS_NOT_OBJECT = "les arguments d’outil doivent être un objet JSON";
inline constexpr const char* INVALID_ARGUMENTS_PREFIX = "arguments JSON invalides : ";
inline constexpr const char* TOOL_ERROR_PREFIX = "Erreur : ";
inline constexpr const char* APPROVED_DETAIL = "Action autorisée";
inline constexpr const char* REFUSED_DETAIL = "Action refusée";
inline constexpr const char* READ_ONLY_REFUSED_DETAIL = "Action refusée (projet en lecture seule)";
inline constexpr std::chrono::milliseconds APPROVAL_POLL_SLICE{100};

// One element of an answer's `tool_calls`. A missing or non-text `id` or `name` reads as the
// empty text. `arguments` holds the JSON text as sent (a JSON string), or the object itself when
// the model sent an object; anything else reads as the text "{}".
struct ToolCall {
    std::string id;
    std::string name;
    SortedJson arguments = "{}";
};
ToolCall read_tool_call(const SortedJson& element);

// The arguments object of a call, or the error text for the model: the cut-call text when the
// answer stopped for length or the text ends before its value is complete, "arguments JSON
// invalides : ..." for other bad JSON, ARGUMENTS_NOT_OBJECT for JSON that is no object.
Result<SortedJson> parse_tool_arguments(const ToolCall& call, const std::optional<std::string>& finish_reason);

// The "[S?] " headers a tool adds to passages the model may cite: per file part for the batch
// readers, per page, sheet or slide for a document read with a non-blank `path`; other tools'
// texts are returned as they are.
std::string annotate_tool_result(std::string_view name, const SortedJson& arguments, std::string_view text);

// Every line that begins with "[S?] " gets the number `next_source`, which then grows by one;
// nothing else changes.
std::string number_source_markers(std::string_view text, std::uint64_t& next_source);

// The turn's counts that a tool call moves on.
struct ToolCallCounters {
    std::uint64_t& next_source;      // the number of the next "[S?] " marker
    std::uint64_t& tool_call_count;  // tool calls handled in the turn, whatever their outcome
};

// What a tool call reaches outside itself; the turn wires these.
struct ToolCallHooks {
    // Runs the tool (the turn's executor: `execute_tool_call`); empty: every name is unknown.
    std::function<ToolOutcome(std::string_view name, const SortedJson& arguments)> execute;
    // Required: stores one message at the end of the conversation (`store_message`); an error ends
    // the turn.
    std::function<Status(const SortedJson& message)> store;
    // "agent-progress" events.
    ProgressFn progress;
    // Reads AppState.auto_approve_writes (under its lock); empty: off.
    std::function<bool()> auto_approve_writes;
    // The dialogs that ask the user; null: os::dialogs().
    os::Dialogs* dialogs = nullptr;
    // The turn's cancel flag; null: the turn cannot be cancelled.
    const std::atomic<bool>* cancelled = nullptr;
};

// The user's answer to the approval question of a write: true for Yes only. The question is not
// asked when the turn is already cancelled; a cancellation seen while it is open closes it and
// refuses. A Yes given before the cancellation was seen stays a Yes.
bool ask_write_approval(os::Dialogs& dialogs, const std::string& description, const std::atomic<bool>* cancelled);

// Handles one tool call: nothing when the turn may go on (the result was stored and appended to
// `messages` in its model form), or the text that ends the turn (a storage failure). Writes are
// refused outright unless `project_kind` is one of the kinds that may write (is_read_only_kind).
std::optional<std::string> run_tool_call(const SortedJson& element, const std::optional<std::string>& finish_reason,
                                         std::string_view project_kind, ToolCallCounters counters, const ToolCallHooks& hooks,
                                         std::vector<SortedJson>& messages);

}  // namespace orvel
