/*
 * Finds which account's device key is meant, looks that key up in the credential store or deletes
 * it, and swaps sealed project texts in session records for fallbacks. Both store operations take
 * their account from device_key_username, so they still work after sign-out, through the last
 * username in the config.
 */
#include "vault.hpp"
#include <cctype>

#include "app_state.hpp"
#include "config.hpp"
#include "os/credentials.hpp"

namespace orvel {

namespace {

constexpr std::string_view SEALED_PREFIX = "orve1:";

// "orve1:" followed only by base64 characters; anything else is plain text.
bool looks_sealed(std::string_view value) {
    // A bare "orve1:" is plain text, and so is "orve1:a b" because of its space; "orve1:QUJD"
    // counts as sealed.
    if (value.size() <= SEALED_PREFIX.size() || value.substr(0, SEALED_PREFIX.size()) != SEALED_PREFIX) return false;
    for (char c : value.substr(SEALED_PREFIX.size()))
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) return false;
    return true;
}

// Until project keys exist in this build, a sealed value cannot be opened: it takes its fallback.
std::string open_project_text_or(std::string value, std::string_view fallback) {
    return looks_sealed(value) ? std::string(fallback) : value;
}

}  // namespace

SessionInfo open_session_info(const Vault&, SessionInfo info) {
    info.name = open_project_text_or(std::move(info.name), UNREADABLE_PROJECT_NAME);
    info.working_dir = open_project_text_or(std::move(info.working_dir), "");
    return info;
}

std::optional<std::string> device_key_username(const AppState& state) {
    if (auto login = state.login.get()) return login->username;
    return load_config(state.config_dir).last_username;
}

bool device_key_remembered(const AppState& state) {
    auto user = device_key_username(state);
    if (!user) return false;
    auto secret = os::credentials().read(DEVICE_KEY_SERVICE, *user);
    // A store that fails to answer counts as holding no key.
    return secret.ok() && secret->has_value();
}

bool forget_device_key(const AppState& state) {
    auto user = device_key_username(state);
    if (!user) return false;
    (void)os::credentials().remove(DEVICE_KEY_SERVICE, *user);
    return true;
}

}  // namespace orvel
