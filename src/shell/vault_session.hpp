#pragma once
// The key vault as part of the signed-in session: who is signed in, the device key of that
// account, and the installing of an unlocked vault in the application state.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "shell/app_state.hpp"
#include "vault/vault_state.hpp"

namespace orvel {

// ---- who is signed in -----------------------------------------------------------------------------

// The signed-in user's name, or "non authentifié".
Result<std::string> current_username(const AppState& state);
// The user signed in now, if any. (`device_key_username` in vault.hpp falls back on config.json.)
std::optional<std::string> signed_in_user(const AppState& state);

// The sign-in a piece of work began under: its user (none when signed out) and its generation.
struct SignIn {
    std::optional<std::string> user;
    uint64_t generation = 0;
};
SignIn current_sign_in(const AppState& state);
// Whether `started` is still the sign-in of now: signed in, and no sign-out or change of user
// since (a sign-out followed by a new sign-in of the same user is another sign-in).
bool still_signed_in(const AppState& state, const SignIn& started);

// Whether nothing begun at `started` has been ended by a sign-out: work begun under a sign-in
// needs that sign-in still (`still_signed_in`); work begun signed out needs no sign-out since (a
// sign-in meanwhile is no end: what was begun then goes to it, as if begun after it).
bool no_sign_out_since(const AppState& state, const SignIn& started);

// Stores `value` in `slot` while `still_valid()` holds. Nothing is stored once it fails; when it
// fails while storing, the value is taken back out (unless it was replaced meanwhile), so that
// nothing of it outlives the sign-out. False when nothing stays stored.
template <class T, class StillValid>
bool store_while(Guarded<std::shared_ptr<T>>& slot, std::shared_ptr<T> value, StillValid still_valid) {
    if (!still_valid()) return false;
    const T* stored = value.get();
    auto replaced = slot.with([&](std::shared_ptr<T>& held) { return std::exchange(held, std::move(value)); });
    replaced.reset();
    if (still_valid()) return true;
    auto taken_back = slot.with([&](std::shared_ptr<T>& held) {
        return held.get() == stored ? std::exchange(held, nullptr) : std::shared_ptr<T>();
    });
    return false;
}

// Stores `value` in `slot` for the sign-in `started` (store_while with still_signed_in).
template <class T>
bool store_for_sign_in(AppState& state, const SignIn& started, Guarded<std::shared_ptr<T>>& slot,
                       std::shared_ptr<T> value) {
    return store_while(slot, std::move(value), [&] { return still_signed_in(state, started); });
}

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
// `started` is the sign-in the command began under: when it has ended by now (or ends while the
// key is being stored), nothing stays stored and the reply is "non authentifié", so that a key
// never outlives the sign-out that happened while it was being opened.
Status unlock_vault(AppState& state, const SecretKey& master_key, const Envelope& envelope, bool remember,
                    const SignIn& started);

}  // namespace orvel
