#pragma once
// The records the history operations share: a project's reference, what one call reaches, the
// memory-only conversations and the forms a conversation takes on its way to the page.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "history/known_conversations.hpp"
#include "base/guarded.hpp"
#include "base/json.hpp"
#include "platform/platform_client.hpp"
#include "platform/session_info.hpp"

namespace orvel {

struct HistoryDb;  // local_history.hpp: the one history.db connection and its lock
struct Vault;      // vault.hpp

// ---- records -----------------------------------------------------------------------------------

// A conversation of a project kept in memory only (storage mode "none").
struct MemoryConversation {
    // The conversation object: {id, session_id, title (plain), created_at, updated_at,
    // message_count, estimated_cost_eur}, kept up to date as messages arrive.
    SortedJson record = SortedJson::object();
    // The stored message objects, unsealed, in storage order (`id` null, `created_at` set).
    std::vector<SortedJson> messages;
};

// The memory store: project id -> that project's conversations in creation order.
using MemoryStore = Guarded<std::map<std::string, std::vector<MemoryConversation>>>;

// A project's storage mode, parsed once from the platform's text when the reference is made
// (or the text replaced), so that no history operation compares the text again.
struct ProjectStorage {
    ProjectStorage(const std::string& text) : mode(parse_storage_mode(text)) {}
    ProjectStorage(const char* text) : mode(parse_storage_mode(text)) {}
    ProjectStorage(StorageMode mode) : mode(mode) {}
    StorageMode mode;
};

// What the history operations know of a project.
struct ProjectRef {
    std::string id;
    ProjectStorage storage;
    std::optional<std::string> wrapped_key;  // the project key sealed with the master key
};

// What the history operations reach for one call; borrowed, the AppState outlives it.
struct HistoryAccess {
    std::shared_ptr<const PlatformClient> platform;  // may be null for "local"/"none" projects
    std::string token;                               // the login token (bearer)
    std::shared_ptr<const Vault> vault;              // unlocked
    std::shared_ptr<HistoryDb> history_db;
    MemoryStore* memory = nullptr;                   // the application's memory-only conversations
    KnownConversations* known = nullptr;             // may be null: every check then lists
    // The running turn's cancel flag when a turn creates or reads its conversation: a stop gives
    // up that platform request instead of waiting on a silent platform. Stores are never given up
    // (what the turn produced, its stop included, is still written), but once the flag is set a
    // store waits only a short while for the platform. Null: nothing given up.
    const std::atomic<bool>* abort = nullptr;
};

// A message as returned to the page: written `role`, `content`, the other keys in ascending
// order, then `created_at` (a float, or null).
struct ChatMessage {
    std::string role;
    SortedJson content;                      // null when absent
    std::map<std::string, SortedJson> extra; // every other key, unchanged
    std::optional<double> created_at;
};

// One entry of a conversation list, as the page receives it (this field order).
struct ConversationInfo {
    std::string id;
    std::string title;
    double created_at = 0;
    double updated_at = 0;
    int64_t message_count = 0;
    double estimated_cost_eur = 0;
};

// The platform's answer about costs: conversation id -> estimated cost in euros.
struct Costs {
    std::map<std::string, double> costs;
};

}  // namespace orvel
