#pragma once
// Helpers shared by the history's source files (history.cpp, history_list.cpp); not for other modules.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "history/history_records.hpp"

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

// Whether `entry` is an object whose `id` is the string `id`.
bool is_string_id(const SortedJson& entry, std::string_view id);
// The first conversation of the list whose record has that id.
MemoryConversation* find_memory_conversation(std::vector<MemoryConversation>& list, std::string_view id);

}  // namespace orvel::history_detail
