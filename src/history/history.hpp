#pragma once
// Where a project's conversations live, decided once by its storage mode:
//   "local"  history.db on this computer (local_store.hpp), sealed;
//   "none"   the memory store (AppState.memory_conversations, memory_store.hpp), unsealed, lost
//            at logout and exit;
//   other    the platform (platform_store.hpp: "server", the legacy "plain", anything else),
//            sealed.
// (Creation for "plain" and unknown values keeps the conversation in the memory store while
// storing and loading go to the platform: that is the routing the platform expects of projects
// not encrypted yet.)
//
// The functions below take a ProjectRef and go to the store its mode names.
//
// Every operation runs on the calling thread; locks (history.db, memory store) are taken only
// around their own statements or copies, never across a platform request or a sealing.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "history/conversation_store.hpp"
#include "history/history_list.hpp"
#include "history/history_records.hpp"
#include "history/memory_store.hpp"
#include "history/message_forms.hpp"
#include "platform/session_info.hpp"

namespace orvel {

// The history schema run on every history database at start-up (624 bytes).
extern const char* const HISTORY_SCHEMA;

// The project's reference from its record (its storage text parsed here, once).
ProjectRef copy_project_ref(const SessionInfo& session);

// The store that keeps the conversations of projects in `mode`.
std::unique_ptr<ConversationStore> conversation_store(const HistoryAccess& access, StorageMode mode);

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

// The project's conversation objects in list order, titles opened ("🔒 (illisible)" when a sealed
// title does not open). "local": history.db, newest first, costs asked of the platform. "none":
// memory records, by numeric `updated_at` descending (stable, entries without one last), costs
// asked. Other: the platform's list and order, no costs request.
Result<std::vector<SortedJson>> collect_conversations(const HistoryAccess& access, const ProjectRef& project);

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

}  // namespace orvel
