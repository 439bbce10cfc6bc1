#pragma once
// Helpers shared by the conversation stores and the list; not for other modules.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "history/history_records.hpp"
#include "platform/platform_client.hpp"

namespace orvel::history_detail {

// Now, in seconds since 1970 with a fraction; 0 for a clock set before 1970.
double now();
// The parts of a HistoryAccess, or the text the guards would have given.
Result<const PlatformClient*> platform_of(const HistoryAccess& access);
Result<const Vault*> vault_of(const HistoryAccess& access);
Result<HistoryDb*> database_of(const HistoryAccess& access);
MemoryStore& memory_of(const HistoryAccess& access);

// "/sessions/{sid}/conversations" and ".../{cid}", each id encoded as one path segment.
std::string conversations_path(std::string_view session_id);
std::string conversation_path(std::string_view session_id, std::string_view conversation_id);
// A change the platform confirmed: any JSON answer, or a 2xx answer with nothing in it (204).
Status read_change_answer(const HttpResponse& answer);

// Whether `entry` is an object whose `id` is the string `id`.
bool is_string_id(const SortedJson& entry, std::string_view id);
// The first conversation of the list whose record has that id.
MemoryConversation* find_memory_conversation(std::vector<MemoryConversation>& list, std::string_view id);

// A conversation object made on this computer: fresh 32-hex id, "Nouvelle conversation", now.
SortedJson new_conversation_object(const ProjectRef& project);
// The message's string `role`, else "user".
std::string role_of(const SortedJson& message);

// A message on its way into a sealed store: its role, the message without metadata, and the
// sealed forms of the message and of the title when one is given.
struct SealedMessage {
    std::string role;
    SortedJson sealable;
    std::string sealed;
    std::optional<std::string> sealed_title;
};
Result<SealedMessage> seal_for_storage(const HistoryAccess& access, const ProjectRef& project,
                                       const SortedJson& message, const std::optional<std::string>& title);

// ---- the transfer form -------------------------------------------------------------------------

std::optional<std::string> string_at(const SortedJson& object, const char* key);
// A copy of the value under `key`, null when absent (or when `object` is no object).
SortedJson copy_at(const SortedJson& object, const char* key);
double number_at(const SortedJson& object, const char* key);
// The title as a sealed value: kept when it already is one, sealed otherwise.
Result<std::string> sealed_title(const Vault& vault, const ProjectRef& project, const std::string& title);
Result<std::string> seal_message_text(const Vault& vault, const ProjectRef& project, const SortedJson& message);
SortedJson transfer_conversation(SortedJson id, std::string title, SortedJson created_at, SortedJson updated_at,
                                 SortedJson messages);

}  // namespace orvel::history_detail
