#pragma once
// The forms of a message (stored, opened, as the page receives it) and automatic titles.
//
// A message object is a free-form JSON object (`SortedJson`, keys in ascending byte order) with at
// least `role` and `content`; the producers' other keys are kept as they are. `id`, `created_at`
// and `feedback` are storage metadata and are never sealed. The sealed form is the compact JSON
// of the message without them, sealed with the project key (seal_project_text).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "history/history_records.hpp"

namespace orvel {

// ---- texts -----------------------------------------------------------------------------------
inline constexpr const char* DEFAULT_CONVERSATION_TITLE = "Nouvelle conversation";
inline constexpr const char* UNREADABLE_MESSAGE_TEXT = "Message illisible (clé du projet incorrecte).";
inline constexpr const char* UNREADABLE_HISTORY_PREFIX = "historique illisible : ";
inline constexpr const char* UNREADABLE_CONVERSATIONS_PREFIX = "conversations illisibles : ";
inline constexpr const char* CREATE_CONVERSATION_SUBJECT = "création de la conversation";
inline constexpr const char* STORE_HISTORY_SUBJECT = "enregistrement de l’historique";
inline constexpr const char* IMAGE_TITLE = "🖼 Image";
inline constexpr const char* WORKFLOW_TITLE_MARK = "▶ ";
inline constexpr const char* EMPTY_TITLE_TEXT = "Le titre ne peut pas être vide.";

// ---- message forms ---------------------------------------------------------------------------

// A copy without `id`, `created_at` and `feedback`; a non-object gives {}.
SortedJson strip_message_meta(const SortedJson& message);
// Reads each message object into a ChatMessage; the first bad element fails the whole list with
// "historique illisible : <detail>" (not an object, `role` missing or not a string, `created_at`
// neither a number nor null).
Result<std::vector<ChatMessage>> to_chat_messages(const std::vector<SortedJson>& messages);
// The compact JSON array of the records ("[]" when empty). Non-finite numbers are written null.
std::string messages_to_json(std::vector<ChatMessage> messages);
// The page's message list from stored messages: to_chat_messages, then messages_to_json as a
// value.
Result<Json> chat_messages_reply(const std::vector<SortedJson>& stored);

// Opens one stored message: project key (load_project_key), open_value under the project-text
// label, JSON object. Any failure gives {role: "error", content: UNREADABLE_MESSAGE_TEXT}. Then
// `content` null is added when missing, `id` = id, `created_at` = the time (null when not finite),
// and `feedback` when given. Never fails.
SortedJson open_stored_message(const Vault& vault, const ProjectRef& project, std::string_view sealed,
                               const SortedJson& id, double created_at,
                               const std::optional<SortedJson>& feedback = std::nullopt);

// ---- automatic titles -------------------------------------------------------------------------

// "▶ " + `workflow_title` when the message has a string one; "🖼 Image" when the text is blank
// and images are attached; else the text. Then shortened.
std::string derive_auto_title(const SortedJson& message, std::string_view text,
                              const std::vector<std::string>& images);
// First non-blank line, white-space runs made single spaces; "Nouvelle conversation" when
// nothing is left; over 60 characters: cut at the last space within the first 60 (unless it is
// the first character), trailing " ,.:;" removed, then "…".
std::string shorten_title(std::string_view text);

}  // namespace orvel
