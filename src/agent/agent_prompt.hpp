#pragma once
// The message list a chat turn sends the model: the system prompt chosen by the project's kind,
// the message of the running workflow with its current plan, the stored history translated into
// the model's form and cut to a token budget, and the new user message with its images. The
// running workflow is rebuilt from the stored conversation alone: nothing else keeps it between
// turns.
//
// Every operation is a plain function of its inputs, except `trim_history`, which also reads
// MODEL_CONTEXT_TOKENS, MODEL_MAX_OUTPUT_TOKENS and MODEL_HISTORY_TOKENS. None fails: missing
// or ill-typed keys of stored messages are read as absent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/turn.hpp"
#include "base/json.hpp"

namespace orvel {

// A message in the chat-completions form.
using ModelMessage = SortedJson;

inline constexpr uint64_t DEFAULT_HISTORY_TOKENS = 40000;
inline constexpr const char* WORKFLOW_POINTER_TEXT =
    "[Texte complet du workflow : voir « Workflow en cours » dans les instructions.]";

// The system prompt of a project kind ("discussion", "read_only", "unrestricted" compared
// exactly; any other kind gets the general prompt).
std::string build_system_prompt(std::string_view kind);

// The goal written in a workflow's "## Objectif" section, white space collapsed, at most 400
// characters; empty without such a section.
std::string workflow_goal(std::string_view workflow_text);

// The running workflow after the stored messages (the new user message last), or none.
std::optional<WorkflowPlan> restore_workflow_state(const std::vector<SortedJson>& stored_messages);

// The "system" message that shows the model the running workflow, its plan and its text.
ModelMessage build_workflow_message(const WorkflowPlan& workflow);

// A copy of the message with the workflow block replaced by a pointer, when it is the launch
// message of the workflow whose text is given; any other message unchanged.
SortedJson elide_workflow_text(const SortedJson& message, std::string_view workflow_text);

// The user message with its content turned into text and image parts when there are images.
ModelMessage build_user_content(const ModelMessage& message, const std::vector<std::string>& images);

// The stored history in the model's form: unanswered tool calls get the interrupted-turn note,
// results without a call are left out, images stay only on the three most recent user messages,
// long tool results are cut.
std::vector<ModelMessage> history_to_model_messages(const std::vector<SortedJson>& stored_messages);

// MODEL_HISTORY_TOKENS: decimal digits with an optional leading "+"; anything else gives 40000.
uint64_t model_history_tokens();

// The history messages to send, oldest first: older turns compacted (no tool traffic), whole
// turns taken from the newest back while they fit the budget. `fixed` are the turn's system
// message, workflow message (when present) and user message.
std::vector<ModelMessage> trim_history(const std::vector<ModelMessage>& fixed, const std::vector<ModelMessage>& history);

}  // namespace orvel
