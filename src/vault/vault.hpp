#pragma once
// The key vault: the unlocked account key, its envelope, a prepared set-up, and the device key
// kept in the system credential store.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.hpp"
#include "base/guarded.hpp"
#include "base/result.hpp"

namespace orvel {


inline constexpr const char* VAULT_LOCKED = "conversations verrouillées";
inline constexpr const char* DEVICE_KEY_SERVICE = "com.pelmar.orvel-desktopapp.vault";

struct AccountKeyPair;        // the account's P-256 key pair, once loaded (organisation sharing)
struct OrganizationKeyState;  // the organisation key as this account knows it (organisation sharing)

// The unlocked account key in memory. Built once from its key id and master key, shared by
// handles (AppState.vault) and never changed in place: a new unlock builds a new Vault, and the
// keys go when the last handle does (every key held here is wiped on destruction).
// `kid` and the master key are fixed at construction and read without a lock; the project-key
// cache and the two organisation slots each have their own lock, held for one lookup, insert or
// replacement, never across a cipher operation.
struct Vault {
    Vault() = default;  // an empty kid and an all-zero key: for tests that only need a handle
    Vault(std::string kid, SecretKey master_key) : kid(std::move(kid)), master_key(std::move(master_key)) {}

    const std::string kid{};        // key id of the master key: 32 lower-case hex digits
    const SecretKey master_key{};   // 32 bytes

    // The project key cached for a session, if any.
    std::optional<SecretKey> cached_project_key(std::string_view session_id) const;
    // Caches a session's project key, replacing the one cached for that id. Entries are never removed.
    void cache_project_key(std::string_view session_id, const SecretKey& key) const;

    // Empty until the organisation sharing fills them.
    mutable Guarded<std::shared_ptr<const AccountKeyPair>> key_pair;
    mutable Guarded<std::shared_ptr<const OrganizationKeyState>> organization;

private:
    mutable Guarded<std::map<std::string, SecretKey, std::less<>>> project_keys_;
};

struct Envelope;      // the account key as kept on the platform (envelope.hpp)
struct PendingVault;  // a prepared envelope waiting for confirmation


}  // namespace orvel
