#include "shell/storage_mode.hpp"

#include <algorithm>
#include <exception>
#include <set>

#include "shell/commands.hpp"
#include "history/history.hpp"
#include "history/history_list.hpp"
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

bool kept_on_this_computer(StorageMode mode) { return mode == StorageMode::Local || mode == StorageMode::MemoryOnly; }

// The string ids of a list of conversation objects.
std::set<std::string> string_ids(const std::vector<SortedJson>& conversations) {
    std::set<std::string> ids;
    for (const auto& conversation : conversations) {
        auto id = conversation.find("id");
        if (id != conversation.end() && id->is_string()) ids.insert(id->get<std::string>());
    }
    return ids;
}

// Writes conversations from this computer into the platform. A conversation the platform already
// holds under the same id is an earlier copy that did not finish moving: it is replaced, so a
// second attempt neither doubles its messages nor loses those added here since.
Status copy_to_platform(const HistoryAccess& access, const ProjectRef& project, const std::vector<SortedJson>& exported) {
    if (exported.empty()) return {};
    auto platform_store = conversation_store(access, StorageMode::Server);
    const auto held_ids = string_ids(TRY(fetch_server_conversations(*access.platform, access.token, project.id)));
    for (const auto& id : string_ids(exported))
        if (held_ids.count(id)) TRY(platform_store->remove(project, id));
    return platform_store->import_all(project, exported);
}

Status move_to_platform(const HistoryAccess& access, const ProjectRef& project) {
    if (!kept_on_this_computer(project.storage.mode))
        return move_session_conversations(access, project, StorageMode::Server);
    const auto exported = TRY(export_session_conversations(access, project));
    return copy_to_platform(access, project, exported);
}

// Tells the platform the new mode after moving the conversations where that mode needs them.
// `accepted` receives the platform's record when the platform holds the new mode, even when a
// later step failed: the application state must then follow it.
Result<SessionInfo> change_mode(const HistoryAccess& access, const ProjectRef& project, const std::string& storage,
                                const std::string& old_storage, std::optional<SessionInfo>& accepted) {
    const PlatformClient& platform = *access.platform;
    const StorageMode target = parse_storage_mode(storage);
    if (target == StorageMode::Server) {
        SessionInfo changed = TRY(patch_session_storage(platform, access.token, project.id, storage));
        if (Status moved = move_to_platform(access, project); !moved) {
            // The conversations are still where the old mode keeps them: the platform is put
            // back on that mode so that they stay in sight. When it cannot be, the platform's mode
            // stands and a second attempt of the same change finishes the move.
            if (!patch_session_storage(platform, access.token, project.id, old_storage)) accepted = std::move(changed);
            return std::move(moved).take_error();
        }
        accepted = clone_session_info(changed);
        return changed;
    }
    if (target == StorageMode::Local) {
        TRY(move_session_conversations(access, project, storage));
        if (!access.history_db) return patch_session_storage(platform, access.token, project.id, storage);
        SessionInfo changed = TRY(undo_local_import(patch_session_storage(platform, access.token, project.id, storage),
                                                    project.storage, *access.history_db, project.id));
        accepted = clone_session_info(changed);
        return changed;
    }
    SessionInfo changed = TRY(patch_session_storage(platform, access.token, project.id, storage));
    accepted = clone_session_info(changed);
    return changed;
}

// Drops what this computer kept under the old mode.
Status remove_old_copies(const HistoryAccess& access, const ProjectRef& project) {
    return conversation_store(access, project.storage.mode)->discard_all(project);
}

// A project kept in history.db whose conversations are still on the platform: its move was undone
// because the platform's answer to the change was lost, though the platform took the change.
// Conversations history.db already holds are newer there (the project has been stored here since)
// and stay as they are; only the missing ones come over.
Status bring_back_from_platform(const HistoryAccess& access, const ProjectRef& project) {
    std::set<std::string> present;
    for (const auto& row : TRY(list_local_conversations(*access.history_db, project.id))) present.insert(row.id);
    const auto held = string_ids(TRY(fetch_server_conversations(*access.platform, access.token, project.id)));
    if (std::includes(present.begin(), present.end(), held.begin(), held.end())) return {};
    auto exported = TRY(export_session_conversations(access, ProjectRef{project.id, StorageMode::Server, project.wrapped_key}));
    std::erase_if(exported, [&](const SortedJson& conversation) {
        auto id = conversation.find("id");
        return id != conversation.end() && id->is_string() && present.count(id->get<std::string>());
    });
    return conversation_store(access, StorageMode::Local)->import_all(project, exported);
}

// The platform already holds the chosen mode, yet an earlier change may have stopped half-way
// and left conversations where that mode no longer looks: on this computer (moved, or for "none"
// dropped as that change meant) or, for "local", on the platform (brought into history.db).
Status finish_interrupted_change(const HistoryAccess& access, const ProjectRef& project) {
    const StorageMode target = project.storage.mode;
    for (StorageMode source : {StorageMode::Local, StorageMode::MemoryOnly}) {
        if (source == target) continue;
        if (source == StorageMode::Local && !access.history_db) continue;
        ProjectRef left_behind{project.id, source, project.wrapped_key};
        const auto exported = TRY(export_session_conversations(access, left_behind));
        if (exported.empty()) continue;
        if (target == StorageMode::Server) TRY(copy_to_platform(access, project, exported));
        if (target == StorageMode::Local) TRY(conversation_store(access, target)->import_all(project, exported));
        TRY(remove_old_copies(access, left_behind));
    }
    if (target == StorageMode::Local && access.history_db) TRY(bring_back_from_platform(access, project));
    return {};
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

bool history_in_memory(const AppState& state) { return state.history_db && state.history_db->in_memory; }

}  // namespace

bool is_storage_mode(std::string_view storage) {
    const StorageMode mode = parse_storage_mode(storage);
    return mode == StorageMode::Server || mode == StorageMode::Local || mode == StorageMode::MemoryOnly;
}

Result<SessionInfo> apply_storage_mode(AppState& state, std::shared_ptr<const PlatformClient> platform,
                                       const std::string& token, const std::string& session_id,
                                       const std::string& storage, std::shared_ptr<const Vault> vault,
                                       std::optional<SessionInfo>* accepted_record) {
    auto sessions = TRY(fetch_work_sessions(*platform, token));
    auto found = find_session(sessions, session_id);
    if (!found) return fail(PROJECT_NOT_FOUND);
    const HistoryAccess access = access_for(state, platform, token, vault);
    const ProjectRef project = copy_project_ref(*found);
    if (parse_storage_mode(found->storage) == parse_storage_mode(storage)) {
        TRY(finish_interrupted_change(access, project));
        return open_project_record(*vault, std::move(*found), true);
    }

    std::optional<SessionInfo> accepted;
    auto changed = change_mode(access, project, storage, found->storage, accepted);
    Status removed = changed ? remove_old_copies(access, project) : Status{};
    if (accepted && accepted_record) *accepted_record = open_project_record(*vault, std::move(*accepted), false);
    if (!changed) return std::move(changed).take_error();
    TRY(std::move(removed));
    return open_project_record(*vault, std::move(*changed), true);
}

namespace commands {

Result<Json> set_project_storage(CommandCall& call) {
    AppState& state = call.state();
    const std::string& storage = call.args.str("storage");
    if (!is_storage_mode(storage)) return fail(UNKNOWN_STORAGE_MODE);
    for (Guard guard : {Guard::Idle, Guard::Token, Guard::Platform, Guard::Vault}) TRY(call.check(guard));
    // A history.db that could not be opened runs in memory: conversations moved there would
    // vanish at exit without a word.
    if (parse_storage_mode(storage) == StorageMode::Local && history_in_memory(state)) return fail(LOCAL_HISTORY_IN_MEMORY);

    // The body already runs on a blocking worker: the job runs here, and what escapes it is
    // answered as the job's own failure.
    std::optional<Result<SessionInfo>> outcome;
    std::optional<SessionInfo> accepted;
    try {
        outcome.emplace(apply_storage_mode(state, call.platform_ptr(), call.token(), call.args.str("sessionId"), storage,
                                           call.vault(), &accepted));
    } catch (const std::exception& e) {
        return fail(STORAGE_TASK_PREFIX + std::string(e.what()));
    }
    if (!*outcome) {
        // The platform took the new mode before a later step failed: the open project follows
        // what is really stored, and the same change asked again finishes the move.
        if (accepted) refresh_current_project(state, *accepted);
        return std::move(*outcome).take_error();
    }
    SessionInfo updated = std::move(**outcome);
    refresh_current_project(state, updated);
    return serialize_session_info(updated);
}

}  // namespace commands

}  // namespace orvel
