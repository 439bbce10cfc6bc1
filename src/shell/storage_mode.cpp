#include "shell/storage_mode.hpp"

#include <exception>

#include "shell/commands.hpp"
#include "history/history.hpp"
#include "history/history_transfer.hpp"
#include "history/local_history.hpp"
#include "platform/platform_requests.hpp"
#include "shell/work_sessions.hpp"

namespace orvel {

namespace {

HistoryAccess access_for(AppState& state, std::shared_ptr<const PlatformClient> platform, const std::string& token,
                         std::shared_ptr<const Vault> vault) {
    HistoryAccess access;
    access.platform = std::move(platform);
    access.token = token;
    access.vault = std::move(vault);
    access.history_db = state.history_db;
    access.memory = &state.memory_conversations;
    access.known = &state.known_conversations;
    return access;
}

// Tells the platform the new mode after moving the conversations where that mode needs them.
Result<SessionInfo> change_mode(const HistoryAccess& access, const ProjectRef& project, const std::string& storage) {
    const PlatformClient& platform = *access.platform;
    const StorageMode target = parse_storage_mode(storage);
    if (target == StorageMode::Server) {
        SessionInfo changed = TRY(patch_session_storage(platform, access.token, project.id, storage));
        TRY(move_session_conversations(access, project, storage));
        return changed;
    }
    if (target == StorageMode::Local) {
        TRY(move_session_conversations(access, project, storage));
        if (!access.history_db) return patch_session_storage(platform, access.token, project.id, storage);
        return undo_local_import(patch_session_storage(platform, access.token, project.id, storage), project.storage,
                                 *access.history_db, project.id);
    }
    return patch_session_storage(platform, access.token, project.id, storage);
}

// Drops what this computer kept under the old mode.
Status remove_old_copies(const HistoryAccess& access, const ProjectRef& project) {
    return conversation_store(access, project.storage.mode)->discard_all(project);
}

// Makes `updated` the open project when it is the one open; the next message then starts a new
// conversation in the new place.
void refresh_current_project(AppState& state, const SessionInfo& updated) {
    state.current_session.with([&](std::optional<SessionInfo>& current) {
        if (!current || current->id != updated.id) return;
        current = clone_session_info(updated);
        state.current_conversation.set(std::nullopt);
    });
}

}  // namespace

bool is_storage_mode(std::string_view storage) {
    const StorageMode mode = parse_storage_mode(storage);
    return mode == StorageMode::Server || mode == StorageMode::Local || mode == StorageMode::MemoryOnly;
}

Result<SessionInfo> apply_storage_mode(AppState& state, std::shared_ptr<const PlatformClient> platform,
                                       const std::string& token, const std::string& session_id,
                                       const std::string& storage, std::shared_ptr<const Vault> vault) {
    auto sessions = TRY(fetch_work_sessions(*platform, token));
    auto found = find_session(sessions, session_id);
    if (!found) return fail(PROJECT_NOT_FOUND);
    if (parse_storage_mode(found->storage) == parse_storage_mode(storage))
        return open_project_record(*vault, std::move(*found), true);

    const HistoryAccess access = access_for(state, platform, token, vault);
    const ProjectRef project = copy_project_ref(*found);
    SessionInfo changed = TRY(change_mode(access, project, storage));
    TRY(remove_old_copies(access, project));
    return open_project_record(*vault, std::move(changed), true);
}

namespace commands {

Result<Json> set_project_storage(CommandCall& call) {
    AppState& state = call.state();
    const std::string& storage = call.args.str("storage");
    if (!is_storage_mode(storage)) return fail(UNKNOWN_STORAGE_MODE);
    for (Guard guard : {Guard::Idle, Guard::Token, Guard::Platform, Guard::Vault}) TRY(call.check(guard));

    // The body already runs on a blocking worker: the job runs here, and what escapes it is
    // answered as the job's own failure.
    std::optional<Result<SessionInfo>> outcome;
    try {
        outcome.emplace(apply_storage_mode(state, call.platform_ptr(), call.token(), call.args.str("sessionId"), storage, call.vault()));
    } catch (const std::exception& e) {
        return fail(STORAGE_TASK_PREFIX + std::string(e.what()));
    }
    SessionInfo updated = TRY(std::move(*outcome));
    refresh_current_project(state, updated);
    return serialize_session_info(updated);
}

}  // namespace commands

}  // namespace orvel
