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

bool kept_on_this_computer(StorageMode mode) { return mode == StorageMode::Local || mode == StorageMode::MemoryOnly; }

Status move_to_platform(const HistoryAccess& access, const ProjectRef& project) {
    if (!kept_on_this_computer(project.storage.mode))
        return move_session_conversations(access, project, StorageMode::Server);
    // A conversation the platform already holds under the same id is an earlier copy that did not
    // finish moving: merged, so that a second attempt neither doubles its messages nor loses any.
    const auto exported = TRY(export_session_conversations(access, project));
    return merge_into_store(access, project, StorageMode::Server, exported);
}

// What became of a mode change that failed.
struct ChangeOutcome {
    std::optional<SessionInfo> accepted;  // the platform holds the new mode
    bool unanswered = false;              // nobody knows whether it does
};

// Tells the platform the new mode. When no answer comes back, the project list says whether the
// change was taken; when that cannot be read either, the change is left to the next opening.
Result<SessionInfo> tell_platform(const HistoryAccess& access, const ProjectRef& project, const std::string& storage,
                                  ChangeOutcome& outcome) {
    bool answered = true;
    auto changed = patch_session_storage(*access.platform, access.token, project.id, storage, &answered);
    if (changed || answered) return changed;
    auto sessions = fetch_work_sessions(*access.platform, access.token);
    if (!sessions) {
        outcome.unanswered = true;
        return fail(STORAGE_ANSWER_LOST);
    }
    auto listed = find_session(*sessions, project.id);
    if (listed && parse_storage_mode(listed->storage) == parse_storage_mode(storage)) return std::move(*listed);
    return changed;
}

// Tells the platform the new mode after moving the conversations where that mode needs them.
// `outcome.accepted` receives the platform's record when the platform holds the new mode, even
// when a later step failed: the application state must then follow it.
Result<SessionInfo> change_mode(const HistoryAccess& access, const ProjectRef& project, const std::string& storage,
                                const std::string& old_storage, ChangeOutcome& outcome) {
    const PlatformClient& platform = *access.platform;
    const StorageMode target = parse_storage_mode(storage);
    if (target == StorageMode::Server) {
        SessionInfo changed = TRY(tell_platform(access, project, storage, outcome));
        if (Status moved = move_to_platform(access, project); !moved) {
            // The conversations are still where the old mode keeps them: the platform is put
            // back on that mode so that they stay in sight. When it cannot be, the platform's mode
            // stands and the next opening of the project finishes the move.
            if (!patch_session_storage(platform, access.token, project.id, old_storage))
                outcome.accepted = std::move(changed);
            return std::move(moved).take_error();
        }
        outcome.accepted = clone_session_info(changed);
        return changed;
    }
    if (target == StorageMode::Local) {
        TRY(move_session_conversations(access, project, storage));
        auto told = tell_platform(access, project, storage, outcome);
        // Unanswered: the copies stay until the next opening knows which mode holds.
        if (!told && outcome.unanswered) return told;
        if (!access.history_db) return told;
        SessionInfo changed = TRY(undo_local_import(std::move(told), project.storage, *access.history_db, project.id));
        outcome.accepted = clone_session_info(changed);
        return changed;
    }
    SessionInfo changed = TRY(tell_platform(access, project, storage, outcome));
    outcome.accepted = clone_session_info(changed);
    return changed;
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

// A project that took "none" keeps nothing in history.db: what an earlier move cut short left
// there (its old mode was not "local", so the removal above did not reach it) goes into this run's
// memory, in sight until the program ends.
Status keep_nothing_on_disk(const HistoryAccess& access, const ProjectRef& project, const SessionInfo& changed) {
    if (parse_storage_mode(changed.storage) != StorageMode::MemoryOnly) return {};
    const ProjectRef in_none{project.id, StorageMode::MemoryOnly, project.wrapped_key};
    return finish_session_move(access, in_none, MoveFinishing{});
}

bool history_in_memory(const AppState& state) { return state.history_db && history_runs_in_memory(*state.history_db); }

}  // namespace

bool is_storage_mode(std::string_view storage) {
    const StorageMode mode = parse_storage_mode(storage);
    return mode == StorageMode::Server || mode == StorageMode::Local || mode == StorageMode::MemoryOnly;
}

Result<SessionInfo> apply_storage_mode(AppState& state, std::shared_ptr<const PlatformClient> platform,
                                       const std::string& token, const std::string& session_id,
                                       const std::string& storage, std::shared_ptr<const Vault> vault,
                                       std::optional<SessionInfo>* accepted_record) {
    // A finishing of the same project (an opening) runs first: the mode is read after it.
    const ProjectMoves::Claim claim = state.project_moves.claim(session_id);
    auto sessions = TRY(fetch_work_sessions(*platform, token));
    auto found = find_session(sessions, session_id);
    if (!found) return fail(PROJECT_NOT_FOUND);
    const HistoryAccess access = access_for(state, platform, token, vault);
    const ProjectRef project = copy_project_ref(*found);
    if (parse_storage_mode(found->storage) == parse_storage_mode(storage)) {
        // Asked again: whatever an earlier change left behind is settled as that change meant.
        TRY(finish_session_move(access, project, MoveFinishing{.drop_unkept = true, .from_platform = true}));
        if (access.history_db) TRY(clear_pending_move(*access.history_db, project.id));
        return open_project_record(*vault, std::move(*found), true);
    }

    // Recorded before the first step: a move cut short from here on is finished at the next
    // opening of the project.
    if (access.history_db) TRY(record_pending_move(*access.history_db, project.id, storage));
    ChangeOutcome outcome;
    auto changed = change_mode(access, project, storage, found->storage, outcome);
    Status removed = changed ? remove_old_copies(access, project) : Status{};
    if (outcome.accepted && accepted_record)
        *accepted_record = open_project_record(*vault, std::move(*outcome.accepted), false);
    // Ended in a known state: done, or refused with every conversation where the old mode looks.
    const bool settled = changed ? removed.ok() : !outcome.accepted && !outcome.unanswered;
    if (settled && access.history_db) (void)clear_pending_move(*access.history_db, project.id);
    if (!changed) return std::move(changed).take_error();
    TRY(std::move(removed));
    TRY(keep_nothing_on_disk(access, project, *changed));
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
