#pragma once
// The one French sentence that tells the user what a write tool call wants to change: the text of
// the approval dialog and the start of the read-only refusal.
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace orvel {

inline constexpr const char* APPROVAL_DIALOG_TITLE = "Validation requise";
inline constexpr const char* READ_ONLY_REFUSAL_SUFFIX = " Refusé : ce projet est en lecture seule.";

// The sentence for a tool call. Values are read by key from the arguments object; a missing
// value or one of another JSON type reads "(non précisé)" for a text and 0 for a count. Paths are
// shown as the model wrote them. Never fails.
std::string describe_write_action(std::string_view tool_name, const SortedJson& arguments);

}  // namespace orvel
