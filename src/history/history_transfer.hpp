#pragma once
// Moving a project's conversations from one store to another when its storage mode changes.
//
// Every conversation travels in the transfer form of conversation_store.hpp: the export reads the
// old store, the import writes into the new one ("local": history.db; "server": the platform's
// import, 20 conversations per request). Neither removes anything from the old store: the caller
// drops old copies (ConversationStore::discard_all) once the platform holds the new mode.
//
// Everything runs on the calling worker; the memory store's lock is held only to copy a project's
// list, the history.db lock only per statement, and no lock across a request or a sealing.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "history/history.hpp"
#include "history/platform_store.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/session_info.hpp"

namespace orvel {

// The projects whose conversations a move (a mode change, or the finishing of one cut short) is
// carrying on this computer: one move per project at a time, so that two never read the same
// list before either has written and both write it.
class ProjectMoves {
public:
    // Held for the project while it lives.
    class Claim {
    public:
        Claim(ProjectMoves& owner, std::string project_id) : owner_(&owner), project_id_(std::move(project_id)) {}
        Claim(Claim&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), project_id_(std::move(other.project_id_)) {}
        Claim& operator=(Claim&&) = delete;
        ~Claim() {
            if (owner_) owner_->release(project_id_);
        }

    private:
        ProjectMoves* owner_;
        std::string project_id_;
    };

    // Waits while another move of the project runs.
    Claim claim(const std::string& project_id) {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [&] { return !running_.count(project_id); });
        running_.insert(project_id);
        return Claim(*this, project_id);
    }
    // None while another move of the project runs.
    std::optional<Claim> try_claim(const std::string& project_id) {
        std::lock_guard lock(mutex_);
        if (!running_.insert(project_id).second) return std::nullopt;
        return Claim(*this, project_id);
    }

private:
    void release(const std::string& project_id) {
        {
            std::lock_guard lock(mutex_);
            running_.erase(project_id);
        }
        released_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable released_;
    std::set<std::string> running_;
};

// Every conversation of the project from the store its (old) storage mode names, in transfer
// form. "none": memory conversations that hold at least one message, in list order; "local":
// history.db, newest first; any other mode: the platform's list and order. Titles and messages
// already sealed are kept byte for byte; the others are sealed here. The first failure (a read,
// a sealing) is the result.
Result<std::vector<SortedJson>> export_session_conversations(const HistoryAccess& access, const ProjectRef& project);

// Exports the project's conversations from its old store and writes them into `target`:
// "local" writes them into history.db in one transaction (all or none; a conversation of the
// project already there under the same id is replaced, messages included); "server" posts them to
// the platform's import in batches of 20, one after the other (batches accepted before a failure
// stay there); any other target writes nothing. The first failure ends the move.
Status move_session_conversations(const HistoryAccess& access, const ProjectRef& project, ProjectStorage target);

// PATCH /sessions/{id}/storage {storage}: the only request that changes a project's mode on the
// platform. The platform's record, or its refusal / the transport failure as a text; `answered`,
// when given, tells whether any answer came (false: the change may or may not have been taken).
Result<SessionInfo> patch_session_storage(const PlatformClient& platform, std::string_view token,
                                          std::string_view session_id, std::string_view storage,
                                          bool* answered = nullptr);

// After a move into "local" whose mode change then came back as `result`: when the platform
// refused, the project's rows in history.db (the copies just written: the project was not kept
// there) are removed again; a failure of that removal is not reported. Gives `result` unchanged.
Result<SessionInfo> undo_local_import(Result<SessionInfo> result, ProjectStorage old_storage, HistoryDb& db,
                                      std::string_view session_id);

// ---- finishing a move that stopped half-way -----------------------------------------------------

// Writes conversations from another store into the store of `target`, never losing what that
// store already holds: a conversation it holds under the same id is replaced only when its
// messages all open to the first ones of the incoming copy (an earlier copy of the same move),
// left as it is when it already holds every incoming message, and otherwise kept beside the
// incoming copy, which then takes an id derived from its own (the same each time, so a second
// run finds it). "local", "server" and "none" (this run's memory); any other target writes nothing.
Status merge_into_store(const HistoryAccess& access, const ProjectRef& project, StorageMode target,
                        const std::vector<SortedJson>& incoming);

// How far a finishing may go.
struct MoveFinishing {
    // The user asked for "none" (now, or in the move recorded): what this computer keeps on disk
    // of a project in that mode is dropped. Otherwise it goes into this run's memory: in sight
    // until the program ends, and never left in history.db.
    bool drop_unkept = false;
    // For "local": what the platform still holds comes over where history.db lacks it or holds
    // less of it (a move from the platform cut short, or whose answer was lost).
    bool from_platform = false;
};

// Settles a project whose conversations sit where its mode (as `project` carries it, from the
// platform) no longer looks: what history.db or the memory store holds of it goes to the
// project's store ("server", "local", "none") and is dropped here only once written there. A project in
// another mode is left alone. Idempotent: a second run finds nothing left to move.
Status finish_session_move(const HistoryAccess& access, const ProjectRef& project, const MoveFinishing& how);

// At the opening of a project: finishes a move recorded in history.db and not known to have
// ended, or conversations found left behind on this computer, then forgets the record. Costs one
// history.db lookup when there is nothing to do.
Status finish_pending_move(const HistoryAccess& access, const ProjectRef& project);

}  // namespace orvel
