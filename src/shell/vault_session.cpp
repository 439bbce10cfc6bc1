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
    if (!secret || !secret->has_value()) return false;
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
                    const std::optional<std::string>& started_as) {
    std::string user = TRY(current_username(state));
    if (started_as != user) return fail(UNAUTHENTICATED);
    std::string kid = key_id(master_key);
    if (remember)
        remember_on_this_workstation(user, master_key);
    else
        delete_device_key(user);
    state.envelope.set(std::make_shared<const Envelope>(envelope));
    set_unlocked_vault(state, std::make_shared<Vault>(std::move(kid), master_key));
    return {};
}

}  // namespace orvel
