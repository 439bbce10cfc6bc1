#pragma once
// The conversations of "local" projects: history.db on this computer (statements in
// local_history.hpp), titles and messages sealed with the project key.
#include <memory>

#include "history/conversation_store.hpp"
#include "history/history_records.hpp"

namespace orvel {

// Only rows of the project are read, renamed or removed: an id that is no conversation of the
// project loads an empty list, renames and removes nothing, and fails a store with
// "conversation introuvable". Storing is one transaction (message row, `updated_at`, the sealed
// title where auto_title is still 1). The list is newest first, costs asked of the platform. The
// import inserts each conversation (one already there keeps its row, its messages are added
// again).
std::unique_ptr<ConversationStore> local_conversation_store(const HistoryAccess& access);

}  // namespace orvel
