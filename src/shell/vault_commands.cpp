// The vault commands: the vault's state, its set-up, unlock, recovery and change of passphrase,
// and the device key. The asynchronous ones already run on a blocking worker, where the key
// derivations and platform requests happen; a failure escaping that work is reported under
// "tâche de clé : " ("tâche de vérification : " for the check of data kept in the clear).
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "shell/app_state.hpp"
#include "shell/commands.hpp"
#include "shell/vault_session.hpp"
#include "platform/platform_client.hpp"
#include "vault/vault.hpp"
#include "vault/vault_state.hpp"

namespace orvel::commands {

namespace {

template <class Work>
auto run_task(const char* prefix, Work&& work) -> decltype(work()) {
    try {
        return work();
    } catch (const std::exception& e) {
        return fail(prefix + std::string(e.what()));
    } catch (...) {
        return fail(prefix + std::string("échec inattendu"));
    }
}

Json state_reply(const char* state) {
    Json reply = Json::object();
    reply["state"] = state;
    return reply;
}

Result<std::shared_ptr<const Envelope>> require_cached_envelope(const AppState& state) {
    auto envelope = state.envelope.get();
    if (!envelope) return fail(ENVELOPE_NOT_CACHED);
    return envelope;
}

// A set-up waiting for confirmation and the recovery code to show once.
struct Prepared {
    std::shared_ptr<PendingVault> pending;
    std::string recovery_code;
};

std::mutex key_making_hook_mutex;
std::function<void()> key_making_hook;

std::function<void()> current_key_making_hook() {
    std::lock_guard lock(key_making_hook_mutex);
    return key_making_hook;
}

Prepared prepare(const SecretKey& master_key, const std::string& passphrase, bool remember, bool replace) {
    if (auto hook = current_key_making_hook()) hook();
    BuiltEnvelope built = build_envelope(master_key, passphrase, vault_kdf_costs());
    auto pending = std::make_shared<PendingVault>(PendingVault{std::move(built.envelope), master_key, remember, replace});
    return Prepared{std::move(pending), std::move(built.recovery_code)};
}

// After a failed upload the set-up goes back for a later confirmation, unless a newer set-up was
// prepared meanwhile (its code is the one the user saw last) or the user who confirmed has
// signed out (their key must not outlive the sign-out).
void put_back(AppState& state, std::shared_ptr<PendingVault> pending, const SignIn& started) {
    if (!still_signed_in(state, started)) return;
    const PendingVault* put = pending.get();
    bool stored = state.pending_vault.with([&](std::shared_ptr<PendingVault>& slot) {
        if (slot) return false;
        slot = std::move(pending);
        return true;
    });
    if (!stored || still_signed_in(state, started)) return;
    auto taken_back = state.pending_vault.with([&](std::shared_ptr<PendingVault>& slot) {
        return slot.get() == put ? std::exchange(slot, nullptr) : nullptr;
    });
}

}  // namespace

Result<Json> vault_status(CommandCall& call) {
    AppState& state = call.state();
    const std::string& token = call.token();
    const PlatformClient& platform = call.platform();
    const SignIn started = current_sign_in(state);
    if (!started.user) return fail(UNAUTHENTICATED);
    const std::string& user = *started.user;

    auto envelope = TRY(run_task(KEY_TASK_PREFIX, [&] { return fetch_envelope(platform, token); }));
    if (!envelope) {
        if (!still_signed_in(state, started)) return fail(UNAUTHENTICATED);
        set_unlocked_vault(state, nullptr);
        return state_reply("setup");
    }

    auto vault = state.vault.get();
    const bool keep = vault && vault->kid == envelope->kid;  // a matching vault keeps its caches
    if (!keep) {
        vault.reset();
        if (auto key = remembered_master_key(user, envelope->kid)) vault = std::make_shared<Vault>(envelope->kid, *key);
    }
    // Nothing is stored for a sign-in that ended while the envelope or the device key was read.
    if (!keep && vault && !store_for_sign_in(state, started, state.vault, vault)) return fail(UNAUTHENTICATED);
    if (!keep && !vault) {
        if (!still_signed_in(state, started)) return fail(UNAUTHENTICATED);
        set_unlocked_vault(state, nullptr);
    }
    if (!store_for_sign_in(state, started, state.envelope, std::make_shared<const Envelope>(std::move(*envelope))))
        return fail(UNAUTHENTICATED);
    if (!vault) return state_reply("locked");
    vault.reset();

    bool needed = TRY(run_task(CHECK_TASK_PREFIX, [&] { return scan_unencrypted_data(platform, token); }));
    Json reply = state_reply("unlocked");
    reply["migration_needed"] = needed;
    return reply;
}

// Needs neither a sign-in nor an enrolled workstation: the set-up waits for `vault_confirm`, which
// needs both. A sign-out while the key is made (of the user who asked, or after a set-up asked
// signed out) leaves nothing behind.
Result<Json> vault_prepare_setup(CommandCall& call) {
    AppState& state = call.state();
    const std::string& passphrase = call.args.str("passphrase");
    TRY(validate_passphrase(passphrase, call.args.str("confirmation")));
    const SignIn started = current_sign_in(state);
    const bool remember = call.args.boolean("remember");
    Prepared prepared = TRY(run_task(KEY_TASK_PREFIX, [&]() -> Result<Prepared> {
        return prepare(SecretKey::random(), passphrase, remember, false);
    }));
    if (!store_while(state.pending_vault, std::move(prepared.pending),
                     [&] { return no_sign_out_since(state, started); }))
        return fail(UNAUTHENTICATED);
    return Json(prepared.recovery_code);
}

Result<Json> vault_prepare_recovery(CommandCall& call) {
    AppState& state = call.state();
    const std::string& passphrase = call.args.str("passphrase");
    TRY(validate_passphrase(passphrase, call.args.str("confirmation")));
    const SignIn started = current_sign_in(state);
    auto envelope = TRY(require_cached_envelope(state));
    // The key is kept on this workstation only when the user asks for it, as at unlock.
    const bool remember = call.args.opt_bool("remember").value_or(false);
    const std::string& code = call.args.str("code");
    Prepared prepared = TRY(run_task(KEY_TASK_PREFIX, [&]() -> Result<Prepared> {
        SecretKey master_key = TRY(unwrap_account_key(*envelope, code, UnwrapWith::recovery_code));
        return prepare(master_key, passphrase, remember, true);
    }));
    // The account's key is not left behind for a user who signed out while it was being opened.
    if (!store_for_sign_in(state, started, state.pending_vault, std::move(prepared.pending)))
        return fail(UNAUTHENTICATED);
    return Json(prepared.recovery_code);
}

Result<Json> vault_confirm(CommandCall& call) {
    AppState& state = call.state();
    const SignIn started = current_sign_in(state);
    if (!started.user) return fail(UNAUTHENTICATED);
    std::shared_ptr<PendingVault> pending = state.pending_vault.take();
    if (!pending) return fail(NOTHING_TO_CONFIRM);

    // A failure of the task itself drops the set-up; a refused upload keeps it for another try.
    Status uploaded = TRY(run_task(KEY_TASK_PREFIX, [&]() -> Result<Status> {
        return Result<Status>(upload_envelope(call.platform(), call.token(), pending->envelope, pending->replace));
    }));
    if (!uploaded) {
        put_back(state, std::move(pending), started);
        return std::move(uploaded).take_error();
    }
    TRY(unlock_vault(state, pending->master_key, pending->envelope, pending->remember, started));
    return Json(nullptr);
}

Result<Json> vault_unlock(CommandCall& call) {
    AppState& state = call.state();
    const SignIn started = current_sign_in(state);
    auto envelope = TRY(require_cached_envelope(state));
    const std::string& passphrase = call.args.str("passphrase");
    SecretKey master_key = TRY(run_task(KEY_TASK_PREFIX, [&] {
        return unwrap_account_key(*envelope, passphrase, UnwrapWith::passphrase);
    }));
    TRY(unlock_vault(state, master_key, *envelope, call.args.boolean("remember"), started));
    return Json(nullptr);
}

Result<Json> vault_change_passphrase(CommandCall& call) {
    AppState& state = call.state();
    const std::string& passphrase = call.args.str("passphrase");
    TRY(validate_passphrase(passphrase, call.args.str("confirmation")));
    for (Guard guard : {Guard::Token, Guard::Platform}) TRY(call.check(guard));
    const SignIn started = current_sign_in(state);
    if (!started.user) return fail(UNAUTHENTICATED);
    auto envelope = TRY(require_cached_envelope(state));
    const std::string& current = call.args.str("current");

    BuiltEnvelope built = TRY(run_task(KEY_TASK_PREFIX, [&]() -> Result<BuiltEnvelope> {
        SecretKey master_key = TRY(unwrap_account_key(*envelope, current, UnwrapWith::passphrase));
        BuiltEnvelope rebuilt = build_envelope(master_key, passphrase, vault_kdf_costs());
        TRY(upload_envelope(call.platform(), call.token(), rebuilt.envelope, true));
        return rebuilt;
    }));
    // The platform holds the new envelope by now: the new code is the reply even when the user
    // signed out meanwhile, only the cache of a signed-out user is not refilled.
    (void)store_for_sign_in(state, started, state.envelope, std::make_shared<const Envelope>(std::move(built.envelope)));
    return Json(built.recovery_code);
}

void set_key_making_hook_for_tests(std::function<void()> hook) {
    std::lock_guard lock(key_making_hook_mutex);
    key_making_hook = std::move(hook);
}

Result<Json> device_key_remembered(CommandCall& call) { return Json(orvel::device_key_remembered(call.state())); }

Result<Json> forget_device_key(CommandCall& call) { return Json(orvel::forget_device_key(call.state())); }

}  // namespace orvel::commands
