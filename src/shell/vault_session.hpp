#pragma once
// The key vault as part of the signed-in session: who is signed in, the device key of that
// account, and the installing of an unlocked vault in the application state.
#include <memory>
#include <optional>
#include <string>

#include "shell/app_state.hpp"
#include "vault/vault_state.hpp"

namespace orvel {

// ---- who is signed in -----------------------------------------------------------------------------

// The signed-in user's name, or "non authentifié".
Result<std::string> current_username(const AppState& state);
// The user signed in now, if any. (`device_key_username` in vault.hpp falls back on config.json.)
std::optional<std::string> signed_in_user(const AppState& state);

// The account whose device key is meant: the signed-in user, else the last user of config.json.
std::optional<std::string> device_key_username(const AppState& state);
// Whether the credential store holds a device key for that account (never fails).
bool device_key_remembered(const AppState& state);
// Deletes the account's device key; false only when no account is known.
bool forget_device_key(const AppState& state);

// ---- installing the vault -------------------------------------------------------------------------

// Replaces the state's vault (a null handle empties it). The old handle is dropped after the
// slot's lock is released; its keys are wiped once its last holder lets it go.
void set_unlocked_vault(AppState& state, std::shared_ptr<Vault> vault);

// Installs the unlocked master key: the device key is remembered (a failure only writes one
// "[vault] " line to standard error) or deleted, then the envelope and a new Vault are stored.
// `started_as` is the user signed in when the command began: when somebody else, or nobody, is
// signed in by now, nothing is stored and the reply is "non authentifié", so that a key never
// outlives the sign-out that happened while it was being opened.
Status unlock_vault(AppState& state, const SecretKey& master_key, const Envelope& envelope, bool remember,
                    const std::optional<std::string>& started_as);

}  // namespace orvel
