/*
 * Looks up and stores per-session project keys in the vault's guarded map; each call works under
 * the lock, and a lookup returns a copy that outlives it.
 */
#include "vault/vault.hpp"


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

}  // namespace orvel
