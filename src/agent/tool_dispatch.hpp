#pragma once
// The tool executor of a chat turn: runs one tool call of a model answer by its name, keeps the
// turn-wide count of refused calls (past its limit no tool but update_plan runs any more), hides
// withdrawn tools from the next model call, and cuts long results before the model sees them.
//
// Threads: the executor runs on the turn's one worker thread, one call after another; the
// `TurnState` it is given belongs to that turn alone. Only read_files_batch starts threads of its
// own, which never touch the `TurnState`.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/turn.hpp"
#include "agent/batch_reader.hpp"
#include "agent/fs_tools.hpp"
#include "base/json.hpp"
#include "agent/model_call.hpp"
#include "agent/office_tools.hpp"
#include "base/result.hpp"
#include "agent/tool_usage.hpp"

namespace orvel {

// From this many refused calls on, every tool call of the turn but update_plan is answered with
// REFUSED_CALLS_LIMIT_TEXT.
inline constexpr std::uint64_t REFUSED_CALLS_LIMIT = 4;
inline constexpr const char* REFUSED_CALLS_LIMIT_TEXT =
    "Plusieurs de tes appels d'outils ont été refusés dans cette réponse (appels répétés ou limites atteintes) : "
    "tu as atteint la limite d'actions pour cette question. N'appelle plus aucun outil : réponds maintenant à ma "
    "question avec les informations déjà réunies, en citant tes sources et en précisant ce qui reste incertain ou "
    "n'a pas pu être vérifié.";
inline constexpr const char* SEARCH_DOCUMENTS_TOOL = "search_project_documents";

// The result of one tool call: the text (with what was counted but not kept of a long file), or
// the error text for the model.
using ToolOutcome = Result<ToolText>;

struct TurnState;

// The project-document search tool: the turn, the call's arguments and the progress sink.
using DocumentSearchTool =
    std::function<Result<std::string>(TurnState& turn, const SortedJson& arguments, const ToolProgress& progress)>;

// What the tools reach outside the process with; tests replace them.
struct ToolBackends {
    OfficeReader office_reader = worker_office_reader();
    OfficeWriter office_writer = worker_office_writer();
    DocumentSearchTool document_search;  // empty: the search of the project's index
    TurnCallControl control;             // cancel flag and waits of the web tools
};

// Everything one user turn keeps from one tool call to the next; created empty for each turn.
struct TurnState {
    AgentContext context;
    std::string token;
    // exhausted_tools, refused_calls, calls_after_limit: only ever grow during the turn.
    ToolRefusals refusals;
    ToolUsage web_searches;
    ToolUsage page_reads;
    ToolUsage document_searches;
    // The running workflow and its plan; none when no workflow runs.
    std::optional<WorkflowPlan> workflow;
    ToolBackends backends;
};

// The turn's state at its start: counts at 0, empty sets, the workflow taken from the context.
TurnState start_turn_state(AgentContext context, std::string token, ToolBackends backends = {});

// Runs one tool call. Every problem is an error text; nothing else fails.
ToolOutcome execute_tool_call(TurnState& turn, std::string_view name, const SortedJson& arguments,
                              const ToolProgress& progress);

// The tool definitions whose name (at function.name; a definition without it has the empty
// name) is not in `exhausted`, in their order.
std::vector<ToolDefinition> filter_exhausted_tools(const std::vector<ToolDefinition>& tools,
                                                   const std::set<std::string>& exhausted);

// The text unchanged up to TOOL_RESULT_MAX_CHARS characters (Unicode scalar values); otherwise
// its first TOOL_RESULT_MAX_CHARS characters and a note of how many more are kept only in the
// audit. `unread_chars` are characters that follow `text` in the result without being held.
std::string truncate_tool_result(std::string_view text, std::uint64_t unread_chars = 0);
std::string truncate_tool_result(const ToolText& result);

}  // namespace orvel
