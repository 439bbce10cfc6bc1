#pragma once
// Where the user's data lives: what the platform says it keeps (its own account-data answer),
// a readable name for each project id, and six rows about this computer, measured on the spot.
// The command body is declared in commands.hpp; it changes nothing.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_state.hpp"
#include "base/json.hpp"
#include "platform/platform_client.hpp"
#include "base/result.hpp"
#include "platform/session_info.hpp"

namespace orvel {

inline constexpr const char* LOCAL_INVENTORY_TITLE = "Sur ce poste";
inline constexpr const char* INVENTORY_TASK_PREFIX = "tâche d'inventaire : ";

// GET /account/data with the bearer token: the platform's JSON answer, or its French error text.
Result<Json> fetch_account_data(const PlatformClient& platform, std::string_view token);

// {where, what, form}.
Json stored_item_json(std::string_view where, std::string_view what, std::string_view form);

// What a folder holds, as the index row shows it: every entry a listing returns, and the lengths
// of its regular files (folders and links count nothing). A folder that cannot be listed: 0, 0.
struct FolderUsage {
    int64_t entries = 0;
    uintmax_t bytes = 0;
};
FolderUsage measure_folder(const std::filesystem::path& folder);

// The six rows about this computer, in order: history, credential store, document indexes,
// configuration, application memory, project folders.
Json local_inventory(AppState& state);

// What history.db keeps of projects the platform no longer lists (deleted there, from this
// computer or another, while a move was under way): conversations unreadable without their keys,
// which nothing else would ever remove.
struct UnlistedHistory {
    std::vector<std::string> projects;  // ascending
    int64_t conversations = 0;
    int64_t messages = 0;
};
Result<UnlistedHistory> unlisted_history(HistoryDb& db, const std::vector<SessionInfo>& listed);

}  // namespace orvel
