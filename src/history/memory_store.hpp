#pragma once
// The conversations of "none" projects: kept unsealed in this run's memory (AppState's memory
// store), lost at logout and exit, never sent anywhere to be kept.
#include <memory>
#include <string_view>

#include "history/conversation_store.hpp"
#include "history/history_records.hpp"

namespace orvel {

// Creating keeps the conversation in the memory store; storing into a conversation that is not
// there fails with "conversation introuvable"; an unknown id loads an empty list and is removed
// or renamed without error. The list is ordered by numeric `updated_at` descending (stable,
// entries without one last), costs asked of the platform. The export holds the conversations
// with at least one message, in list order, titles and messages sealed here.
std::unique_ptr<ConversationStore> memory_conversation_store(const HistoryAccess& access);

// One memory-only message in transfer form: `role` (the string, else "user"), `enc` (the message
// without its metadata, compact JSON, sealed) and `created_at` (the number, else 0; null when not
// finite).
Result<SortedJson> seal_memory_message(const Vault& vault, const ProjectRef& project, const SortedJson& message);

// Removes a project's whole entry from the memory store. Never fails.
void forget_memory_conversations(MemoryStore& memory, std::string_view session_id);

}  // namespace orvel
