#pragma once
// The search_project_documents branch of a turn: the per-turn repeat and limit rules, then the
// search of the project's index (documents/document_search).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agent/tool_usage.hpp"
#include "agent/turn.hpp"
#include "agent/model_call.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace orvel {

inline constexpr std::uint64_t MAX_DOCUMENT_SEARCHES = 12;

// The search once accepted: the context, the raw query and the token.
using DocumentSearchBody =
    std::function<Result<std::string>(const AgentContext& context, std::string_view query, std::string_view token)>;

// The search of the project's index through the platform's embeddings route; `control` gives the
// wait before the one extra request after a cut connection.
DocumentSearchBody index_search_body(const TurnCallControl& control);

// Refuses a repeated query (same text once trimmed and lower-cased) and any search past the 12th
// of the turn, withdraws the tool once 12 were accepted, then runs `body`. A failed search gives
// its key back, so that the same query may be tried again.
Result<std::string> execute_search_project_documents(const AgentContext& context, std::string_view token,
                                                     ToolUsage& searches, ToolRefusals& refusals,
                                                     const SortedJson& arguments, const DocumentSearchBody& body);

}  // namespace orvel
