#pragma once
// The key vault: the unlocked account key, its envelope, a prepared set-up, and the device key
// kept in the system credential store.
#include <optional>
#include <string>

#include "result.hpp"

namespace orvel {

struct AppState;

inline constexpr const char* VAULT_LOCKED = "conversations verrouillées";
inline constexpr const char* DEVICE_KEY_SERVICE = "com.pelmar.orvel-desktopapp.vault";

// The unlocked account key in memory.
struct Vault {
    std::string kid;
};
struct Envelope;      // the account key as kept on the platform
struct PendingVault;  // a prepared envelope waiting for confirmation

// The account whose device key is meant: the signed-in user, else the last user of config.json.
std::optional<std::string> device_key_username(const AppState& state);
// Whether the credential store holds a device key for that account (never fails).
bool device_key_remembered(const AppState& state);
// Deletes the account's device key; false only when no account is known.
bool forget_device_key(const AppState& state);

}  // namespace orvel
