/*
 * These functions judge sign-ins by two values of the shared state, the login and a sign-out
 * counter, which are read one after the other, not under one lock. A command takes both as a
 * `SignIn` when it begins and hands it back later to be compared with the state of now.
 * `unlock_vault` relies on this: it compares first, settles the device key, then stores envelope
 * and vault, each store comparing again before and after its exchange.
 */
#include "shell/vault_session.hpp"

#include <utility>

#include "os/credentials.hpp"
#include "shell/config.hpp"
#include "vault/envelope.hpp"

namespace orvel {

// ---- who is signed in -----------------------------------------------------------------------------

std::optional<std::string> signed_in_user(const AppState& state) {
    return state.login.with(
        [](const std::optional<LoginResult>& login) -> std::optional<std::string> {
            if (!login) return std::nullopt;
            return login->username;
        });
}

SignIn current_sign_in(const AppState& state) {
    // The generation before the user: a sign-out clears the user only after raising it.
    SignIn sign_in;
    sign_in.generation = state.sign_in_generation.load();
    sign_in.user = signed_in_user(state);
    return sign_in;
}

bool still_signed_in(const AppState& state, const SignIn& started) {
    // The name alone can't tell two sign-ins of one user apart: begun as "ana" at generation 4,
    // then signed out and in again at 5, the names match but 5 != 4 gives false. The generation is
    // read last, so a sign-out that starts after the name was compared still shows.
    if (!started.user || signed_in_user(state) != started.user) return false;
    return state.sign_in_generation.load() == started.generation;
}

bool no_sign_out_since(const AppState& state, const SignIn& started) {
    if (started.user) return still_signed_in(state, started);
    return state.sign_in_generation.load() == started.generation;
}

Result<std::string> current_username(const AppState& state) {
    auto user = signed_in_user(state);
    if (!user) return fail(UNAUTHENTICATED);
    return *user;
}

std::optional<std::string> device_key_username(const AppState& state) {
    if (auto user = signed_in_user(state)) return user;
    return load_config(state.config_dir).last_username;
}

bool device_key_remembered(const AppState& state) {
    auto user = device_key_username(state);
    if (!user) return false;
    auto secret = os::credentials().read(DEVICE_KEY_SERVICE, *user);
    // A failed read and an absent entry both count as not remembered.
    if (!secret || !secret->has_value()) return false;
    // The key was read just to learn that it exists, so this copy is wiped at once.
    wipe(**secret);
    return true;
}

bool forget_device_key(const AppState& state) {
    auto user = device_key_username(state);
    if (!user) return false;
    delete_device_key(*user);
    return true;
}

// ---- installing the vault -------------------------------------------------------------------------

void set_unlocked_vault(AppState& state, std::shared_ptr<Vault> vault) {
    auto old = state.vault.with([&](std::shared_ptr<Vault>& slot) { return std::exchange(slot, std::move(vault)); });
    old.reset();
}

Status unlock_vault(AppState& state, const SecretKey& master_key, const Envelope& envelope, bool remember,
                    const SignIn& started) {
    if (!still_signed_in(state, started)) return fail(UNAUTHENTICATED);
    // `still_signed_in` refuses a `started` without a user, so a name is present here.
    const std::string& user = *started.user;
    // Without `remember`, a key kept by an earlier unlock is removed: the latest choice decides.
    if (remember)
        remember_on_this_workstation(user, master_key);
    else
        delete_device_key(user);
    // Stored first, so no Vault is built when the sign-in has ended by here.
    if (!store_for_sign_in(state, started, state.envelope, std::make_shared<const Envelope>(envelope)))
        return fail(UNAUTHENTICATED);
    auto vault = std::make_shared<Vault>(key_id(master_key), master_key);
    if (!store_for_sign_in(state, started, state.vault, std::move(vault))) return fail(UNAUTHENTICATED);
    return {};
}

}  // namespace orvel
