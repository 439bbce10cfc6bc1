#pragma once
// Where a project's conversations live, and the forms of a message.
//
// A project keeps its conversations in one of three places, chosen by its storage mode
// (`SessionInfo.storage`, compared byte for byte):
//   "local"  history.db on this computer (statements in local_history.hpp), sealed;
//   "none"   the memory store (AppState.memory_conversations), unsealed, lost at logout and exit;
//   other    the platform ("server", the legacy "plain", anything else), sealed.
// (Creation for "plain" and unknown values keeps the conversation in the memory store while
// storing and loading go to the platform: that is the routing the platform expects of projects
// not encrypted yet.)
//
// A message object is a free-form JSON object (`SortedJson`, keys in ascending byte order) with at
// least `role` and `content`; the producers' other keys are kept as they are. `id`, `created_at`
// and `feedback` are storage metadata and are never sealed. The sealed form is the compact JSON
// of the message without them, sealed with the project key (seal_project_text).
//
// Every operation runs on the calling thread; locks (history.db, memory store) are taken only
// around their own statements or copies, never across a platform request or a sealing.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/history_records.hpp"
#include "base/json.hpp"
#include "platform/platform_client.hpp"
#include "base/result.hpp"
#include "platform/session_info.hpp"

namespace orvel {

struct Vault;  // vault.hpp

// The history schema run on every history database at start-up (624 bytes).
extern const char* const HISTORY_SCHEMA;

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

// The project's reference from its record.
ProjectRef copy_project_ref(const SessionInfo& session);

// ---- message forms ---------------------------------------------------------------------------

// A copy without `id`, `created_at` and `feedback`; a non-object gives {}.
SortedJson strip_message_meta(const SortedJson& message);
// Reads each message object into a ChatMessage; the first bad element fails the whole list with
// "historique illisible : <detail>" (not an object, `role` missing or not a string, `created_at`
// neither a number nor null).
Result<std::vector<ChatMessage>> to_chat_messages(const std::vector<SortedJson>& messages);
// The compact JSON array of the records ("[]" when empty). Non-finite numbers are written null.
std::string messages_to_json(std::vector<ChatMessage> messages);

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

// ---- one conversation, by storage mode --------------------------------------------------------

// A new empty conversation. "server": POST /sessions/{id}/conversations {} (retried while the
// platform is unreachable), the platform's answer. Otherwise the conversation object made here
// (fresh 32-hex id, title "Nouvelle conversation", now), inserted in history.db ("local") or
// appended to the memory store (any other mode). The caller requires a string `id` in it.
Result<SortedJson> create_conversation(const HistoryAccess& access, const ProjectRef& project);

// Stores one message at the end of a conversation, with the automatic title when `title` is
// given (first user message only). Gives the message as the page sees it: without metadata,
// plus `id` (row id, null in memory, the platform's id) and `created_at`.
//  "none": memory store, unsealed; "conversation introuvable" when the conversation is not there.
//  "local": one transaction: message row, `updated_at`, and the sealed title where auto_title is
//           still 1; "conversation introuvable" when the id is no conversation of this project.
//  other: POST /sessions/{sid}/conversations/{cid}/messages {role, enc[, title][, workflow_id]}.
// Messages kept on this computer get an exchange-log entry (record_local_storage) once stored.
// On failure nothing is stored.
Result<SortedJson> store_message(const HistoryAccess& access, const ProjectRef& project,
                                 std::string_view conversation_id, const SortedJson& message,
                                 const std::optional<std::string>& title = std::nullopt);

// The conversation's messages, oldest first, opened (unreadable ones become the placeholder).
// "local" and "none": an id that is no conversation of the project gives an empty list.
Result<std::vector<SortedJson>> load_conversation(const HistoryAccess& access, const ProjectRef& project,
                                                  std::string_view conversation_id);

// GET /sessions/{sid}/conversations/{cid}/messages, read with read_message_list (unopened).
Result<std::vector<SortedJson>> fetch_server_messages(const PlatformClient& platform, std::string_view token,
                                                      std::string_view session_id,
                                                      std::string_view conversation_id);

// ---- the conversation list ---------------------------------------------------------------------

// The project's conversation objects in list order, titles opened ("🔒 (illisible)" when a sealed
// title does not open). "local": history.db, newest first, costs asked of the platform. "none":
// memory records, by numeric `updated_at` descending (stable, entries without one last), costs
// asked. Other: the platform's list and order, no costs request.
Result<std::vector<SortedJson>> collect_conversations(const HistoryAccess& access, const ProjectRef& project);
// Strict reading into records; the first bad entry fails the whole list with
// "conversations illisibles : <detail>".
Result<std::vector<ConversationInfo>> read_conversation_infos(const std::vector<SortedJson>& entries);
// The compact JSON array: {id, title, created_at, updated_at, message_count, estimated_cost_eur}
// in that order, floats for the three numbers, null for a non-finite one.
std::string conversation_info_to_json(const std::vector<ConversationInfo>& infos);
// The same as a value (a command reply).
Json conversation_infos_json(const std::vector<ConversationInfo>& infos);

// GET /sessions/{id}/conversations, read with read_message_list (titles not opened).
Result<std::vector<SortedJson>> fetch_server_conversations(const PlatformClient& platform, std::string_view token,
                                                           std::string_view session_id);
// One GET /sessions/{id}/costs?ids=a%2Cb for every string id of the list; writes each entry's
// `estimated_cost_eur` (0 when the answer lacks it). Any failure leaves the list as it came;
// an empty list or one without ids sends nothing. Never fails.
std::vector<SortedJson> fetch_conversation_costs(const PlatformClient* platform, std::string_view token,
                                                 std::string_view session_id, std::vector<SortedJson> entries);
// Reads a costs answer body: {"costs": {id: number}} (or [{...}]); strict (duplicate `costs`,
// a non-number cost -> error).
Result<Costs> read_costs(const HttpResponse& answer);

// ---- rename and delete ---------------------------------------------------------------------------

// Removes one conversation where the project keeps it. "local": its messages then its row, only
// rows of this project; "none": from the project's memory list; other: DELETE
// /sessions/{sid}/conversations/{cid} (an empty 2xx answer is a success). An unknown id succeeds
// for "local" and "none"; the platform's answer decides otherwise.
Status remove_conversation(const HistoryAccess& access, const ProjectRef& project, std::string_view conversation_id);

// Renames a conversation with a title already trimmed and checked non-empty (the command trims
// and refuses an empty one with EMPTY_TITLE_TEXT). "local": sealed, rename statement (only a
// conversation of this project; an unknown id changes nothing); "none": plain title in the
// memory record; other: sealed and sent with patch_conversation_title.
Status rename_conversation_title(const HistoryAccess& access, const ProjectRef& project,
                                 std::string_view conversation_id, std::string_view title);

// PATCH /sessions/{sid}/conversations/{cid} {title} with the title exactly as given (sealed by the
// caller); an empty 2xx answer is a success.
Status patch_conversation_title(const PlatformClient& platform, std::string_view token, std::string_view session_id,
                                std::string_view conversation_id, std::string_view sealed_title);

// Removes a project's whole entry from the memory store. Never fails.
void forget_memory_conversations(MemoryStore& memory, std::string_view session_id);

}  // namespace orvel
