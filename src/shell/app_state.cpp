/*
 * Turns the shared state into answers a command can act on. Each guard reads one field under that
 * field's lock and returns either a copy of the value or a refusal text, so the caller keeps
 * working with what it got even if the field is emptied later. Dropping the agent context changes
 * two things together, the slot and its generation, under the slot's lock.
 */
#include "shell/app_state.hpp"

#include <utility>

namespace orvel {

Status require_idle(const AppState& state) {
    auto turn = state.running_turn.get();
    // A cancelled turn counts as idle although it may still be finishing and still sit in
    // running_turn.
    if (turn && !turn->cancelled.load()) return fail(REQUIRE_IDLE_TEXT);
    return {};
}

Result<std::string> require_token(const AppState& state) {
    auto login = state.login.get();
    if (!login) return fail(UNAUTHENTICATED);
    return login->token;
}

Result<SessionInfo> require_session(const AppState& state) {
    auto session = state.current_session.get();
    if (!session) return fail(NO_PROJECT_TEXT);
    return clone_session_info(*session);
}

Result<std::shared_ptr<const PlatformClient>> require_platform(const AppState& state) {
    auto platform = state.platform.get();
    if (!platform) return fail(NOT_ENROLLED_TEXT);
    return platform;
}

Result<std::shared_ptr<Vault>> require_unlocked_vault(const AppState& state) {
    auto vault = state.vault.get();
    if (!vault) return fail(VAULT_LOCKED);
    return vault;
}

SessionInfo clone_session_info(const SessionInfo& info) { return info; }

void drop_agent_context(AppState& state) {
    // Both under the slot's lock, where turns take and put back their context: a turn sees either
    // the old cache with the old generation, or the new generation.
    std::shared_ptr<AgentContext> dropped;
    // The old context moves into `dropped`, declared outside the lambda, so if this was its last
    // handle it is destroyed after the lock is released.
    state.agent_context.with([&](std::shared_ptr<AgentContext>& slot) {
        state.agent_context_generation.fetch_add(1);
        dropped = std::exchange(slot, nullptr);
    });
}

void invalidate_agent_context(AppState& state, const std::string& project_id) {
    auto session = state.current_session.get();
    if (!session || session->id != project_id) return;
    drop_agent_context(state);
}

}  // namespace orvel
