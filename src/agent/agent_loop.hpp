#pragma once
// One chat turn as a loop of model calls and tool calls.
#include <atomic>
#include <string>
#include <vector>

#include "agent/turn.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace orvel {

// The `update_plan` definition offered to every model call while a workflow runs.
ToolDefinition build_update_plan_tool();

// One turn from the user message already stored: model calls and tool calls until a final
// answer, a cancellation, a limit or a failure. Every message the turn produces is stored the
// moment it exists; an ending other than a final answer is stored as an "error" message (except
// a storage failure) and its text returned. `messages` is the list sent to the model.
Status start_agent_turn(const AgentContext& context, std::vector<SortedJson> messages, const std::string& token,
                        const std::atomic<bool>& cancelled, const TurnApp& app, const ConversationStorage& storage);

// The loop itself, on a turn state already made: the final message list, or the text that ends
// the turn (already stored where it must be).
Result<std::vector<SortedJson>> run_agent_loop(const AgentContext& context, std::vector<SortedJson> messages,
                                               const std::string& token, const std::atomic<bool>& cancelled,
                                               const TurnApp& app, const ConversationStorage& storage,
                                               TurnState& turn, TurnCounts& counts);

}  // namespace orvel
