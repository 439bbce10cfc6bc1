#pragma once
// Small pieces a chat turn leans on: the live "agent-progress" events the page shows while a turn
// runs, the storing of the text that ends a turn, the cut of a history into turns, the note put in
// place of a tool result that was never stored, the content parts of a message with images, and
// the workflow text of a launch message.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "history/history.hpp"
#include "base/json.hpp"
#include "base/events.hpp"

namespace orvel {

inline constexpr const char* INTERRUPTED_TURN_NOTE =
    "Tour interrompu : résultat non enregistré, exécution inconnue. Ne pas supposer que l’action a réussi ni la "
    "rejouer automatiquement.";
inline constexpr const char* BLANK_IMAGE_TEXT = "Voici l’image jointe.";

inline constexpr const char* AGENT_PROGRESS_EVENT = "agent-progress";
inline constexpr const char* EMPTY_ANSWER_RETRY_DETAIL = "Réponse vide du modèle : nouvelle tentative…";
inline constexpr const char* TURN_ERROR_NOT_SAVED_PREFIX =
    "\n\n(Cette erreur n'a pas pu être enregistrée dans l'historique du projet : ";

// Where a turn reports its progress: (stage, detail). Reporting never fails the turn.
using ProgressFn = std::function<void(const std::string& stage, const std::string& detail)>;

// The payload {"detail", "stage"} of one "agent-progress" event.
Json agent_progress_payload(std::string_view stage, std::string_view detail);
// Sends one "agent-progress" event to the page. A missing sink, or one that fails, is ignored.
void emit_agent_progress(EventSink* sink, std::string_view stage, std::string_view detail);
// A progress callback that sends to `sink` (which must outlive it; null: reports go nowhere).
ProgressFn agent_progress_to(EventSink* sink);

// "Envoi de la requête au modèle (appel n°{k})" and "Réponse reçue du modèle (appel n°{k})".
std::string model_request_detail(std::uint64_t call_number);
std::string model_response_detail(std::uint64_t call_number);

// Stores {"content": text, "role": "error"} at the end of the conversation and gives the text to
// show; when storing fails, the text followed by a note that it could not be saved. Never fails.
std::string record_turn_error(const HistoryAccess& access, const ProjectRef& project,
                              std::string_view conversation_id, const std::string& text);

// The list cut just before every message, other than the first, whose `role` is exactly "user";
// an empty list gives no turn.
std::vector<std::vector<SortedJson>> split_turns(const std::vector<SortedJson>& messages);

// Appends, per id in order, the tool message saying the call's result was never stored; empties
// the ids.
void interrupted_turn_note(std::vector<SortedJson>& messages, std::vector<std::string>& pending_ids);

// [{"text", "type": "text"}, {"image_url": {"url"}, "type": "image_url"}...]: the text as given,
// or "Voici l’image jointe." when it is blank, then one part per image in order.
SortedJson image_content_parts(std::string_view text, const std::vector<std::string>& images);

// The text between the first "<workflow>" and the first "</workflow>" after it, less one line
// feed right after the opening and one right before the closing; empty when a marker is missing.
std::string extract_workflow_text(std::string_view text);

}  // namespace orvel
