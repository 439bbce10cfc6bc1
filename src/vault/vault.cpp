#include "vault/vault.hpp"

#include "shell/app_state.hpp"
#include "vault/sealed.hpp"

namespace orvel {

std::optional<SecretKey> Vault::cached_project_key(std::string_view session_id) const {
    return project_keys_.with([&](const auto& keys) -> std::optional<SecretKey> {
        auto found = keys.find(session_id);
        if (found == keys.end()) return std::nullopt;
        return found->second;
    });
}

void Vault::cache_project_key(std::string_view session_id, const SecretKey& key) const {
    project_keys_.with([&](auto& keys) { keys.insert_or_assign(std::string(session_id), key); });
}

SessionInfo open_session_info(const Vault& vault, SessionInfo info) {
    info.name = open_project_text(vault, info.id, info.wrapped_key, info.name, UNREADABLE_PROJECT_NAME);
    info.working_dir = open_project_text(vault, info.id, info.wrapped_key, info.working_dir, "");
    return info;
}

}  // namespace orvel
