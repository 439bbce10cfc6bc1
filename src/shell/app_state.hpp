#pragma once
// The single application state, built last at start-up and reached by every command.
// Each field that changes sits behind a lock of its own (Guarded): a lock is held only to copy a
// value out, store one in or take one out, never across a call into another module.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/turn.hpp"
#include "base/guarded.hpp"
#include "files/fileops.hpp"
#include "history/history.hpp"
#include "history/history_transfer.hpp"
#include "history/local_history.hpp"
#include "platform/platform_client.hpp"
#include "documents/rag.hpp"
#include "base/result.hpp"
#include "platform/session_info.hpp"
#include "base/sqlite.hpp"
#include "vault/vault.hpp"

namespace orvel {

// A project opened before start-up's check of history.db had spoken: whatever a storage move cut
// short left of it on this computer is settled once the check has, in the background.
struct DeferredFinish {
    HistoryAccess access;
    ProjectRef project;
    uint64_t sign_in_generation = 0;  // the sign-in it was opened under; another one drops it
};
struct DeferredFinishes {
    std::map<std::string, DeferredFinish> waiting;  // by project id, from its latest opening
    std::set<std::string> deleted;                  // projects deleted meanwhile: their rows go
    bool waiter_running = false;                    // one worker waits for the verdict for all
};

struct AppState {
    // fixed after start-up
    std::filesystem::path config_dir;
    std::string version;
    WorkingDirCell working_dir;
    std::shared_ptr<HistoryDb> history_db;

    Guarded<std::shared_ptr<const PlatformClient>> platform;  // empty: not enrolled
    Guarded<std::optional<LoginResult>> login;
    // Raised before the signed-in state is cleared (sign-out, another user, another platform), so
    // that work begun under one sign-in can tell it has ended, even if the same user came back.
    std::atomic<uint64_t> sign_in_generation{0};
    Guarded<std::optional<SessionInfo>> current_session;  // name and folder already opened
    Guarded<std::optional<std::string>> current_conversation;
    Guarded<std::shared_ptr<AgentContext>> agent_context;
    // Raised (under agent_context's lock) each time the cached context is dropped, so that a turn
    // putting back the context it took never overwrites what was chosen while it ran.
    std::atomic<uint64_t> agent_context_generation{0};
    Guarded<std::shared_ptr<TurnCancel>> running_turn;
    Guarded<bool> encryption_running{false};  // taken and checked under running_turn's lock
    Guarded<std::optional<IndexJob>> indexing;
    Guarded<std::shared_ptr<Vault>> vault;
    Guarded<std::shared_ptr<const Envelope>> envelope;
    Guarded<std::shared_ptr<PendingVault>> pending_vault;
    Guarded<std::map<std::string, std::vector<MemoryConversation>>> memory_conversations;
    KnownConversations known_conversations;  // ids of the platform project listed last
    ProjectMoves project_moves;                // storage moves running on this computer
    Guarded<DeferredFinishes> deferred_finishes;
    // Raised by each project opening, in the order the page asked for them: an opening that
    // waited elsewhere opens its project only if no other was asked for meanwhile.
    Guarded<uint64_t> latest_opening{0};
    Guarded<bool> auto_approve_writes{false};
};

inline constexpr const char* REQUIRE_IDLE_TEXT =
    "L'assistant n'a pas fini de répondre : attends la fin de sa réponse, ou clique sur « ⏹ Arrêter », "
    "avant de changer de projet ou de conversation, ou de te déconnecter.";
inline constexpr const char* NO_PROJECT_TEXT = "Aucun projet ouvert.";
inline constexpr const char* CHOOSE_SESSION_TEXT = "Choisis d'abord une session de travail.";
inline constexpr const char* NO_FOLDER_TEXT = "Ce projet n'a pas de dossier associé.";
inline constexpr const char* NO_CONVERSATION_TEXT = "Aucune conversation ouverte.";
inline constexpr const char* BUSY_TEXT = "Un traitement est déjà en cours.";

// Guards: each locks one field, copies what it needs and returns it or the page's text.
Status require_idle(const AppState& state);
Result<std::string> require_token(const AppState& state);
Result<SessionInfo> require_session(const AppState& state);
Result<std::shared_ptr<const PlatformClient>> require_platform(const AppState& state);
Result<std::shared_ptr<Vault>> require_unlocked_vault(const AppState& state);

SessionInfo clone_session_info(const SessionInfo& info);
// Drops the cached agent context (the next turn builds a new one) and raises its generation.
void drop_agent_context(AppState& state);
// Drops the cached agent context when `project_id` is the open project.
void invalidate_agent_context(AppState& state, const std::string& project_id);

}  // namespace orvel
