#pragma once
// The conversations of the open project (list, open, start, rename, delete), the rating of one
// answer, and the note that the user stopped a running workflow. The conversations themselves are
// kept by the history (history.hpp) where the project's storage mode says; these commands pick
// the project, check sign-in and vault, and keep AppState.current_conversation in step.
// The command bodies are declared in commands.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "history/history.hpp"
#include "base/json.hpp"
#include "platform/platform_client.hpp"
#include "base/result.hpp"

namespace orvel {

inline constexpr const char* FEEDBACK_SUBJECT = "enregistrement de l’avis";
inline constexpr const char* CONVERSATION_NOT_IN_PROJECT = "Cette conversation n'appartient pas au projet ouvert.";

// "Workflow « <title> » arrêté." as the user message that records the stop.
SortedJson workflow_stop_message(std::string_view title);

// Whether `conversation_id` names a conversation of the project, where the project keeps its
// conversations (history.db, the memory store, or the platform's list).
Result<bool> is_project_conversation(const HistoryAccess& access, const ProjectRef& project,
                                     std::string_view conversation_id);

// PATCH /sessions/{sid}/messages/{mid}/feedback {rating}, `rating` null to withdraw a rating.
Status send_message_rating(const PlatformClient& platform, const std::string& token, std::string_view session_id,
                           int64_t message_id, const std::optional<std::string>& rating);

}  // namespace orvel
