#include "shell/auth_commands.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>

#include "shell/commands.hpp"
#include "shell/config.hpp"
#include "documents/passage_index.hpp"
#include "platform/exchange_log.hpp"
#include "os/opener.hpp"
#include "platform/platform_readers.hpp"
#include "platform/platform_requests.hpp"
#include "platform/portal_login.hpp"

namespace orvel {

namespace {

// The vault wipes its keys when its last handle goes. It is taken out of the state first, so that
// the state's handle is dropped here, outside the field's lock.
void forget_unlocked_vault(std::shared_ptr<Vault> vault) { vault.reset(); }

// Tells the platform the session ends and opens the sign-out address it may give. Nothing of it
// can stop the sign-out: a failed request or an unreadable answer is ignored.
void sign_out_on_platform(const PlatformClient& platform, const std::string& token) {
    auto answer = send_platform(platform, {"POST", "/auth/logout", token, std::nullopt});
    if (!answer) return;
    auto body = parse_json(answer->body);
    if (!body || !body->is_object()) return;
    auto url = body->find("end_session_url");
    if (url == body->end() || !url->is_string()) return;
    // The address comes from the platform: only a web page is handed to the system, never a
    // file, a share or another program's scheme.
    const auto& address = url->get_ref<const std::string&>();
    if (!is_web_address(address)) return;
    (void)os::opener().open_url(address);
}

}  // namespace

void cancel_running_indexing(AppState& state) {
    state.indexing.with([](std::optional<IndexJob>& job) {
        if (job && job->cancel) job->cancel->store(true);
    });
}

void clear_signed_in_state(AppState& state) {
    // The generation first: work begun under this sign-in sees it ended before anything is cleared.
    state.sign_in_generation.fetch_add(1);
    cancel_running_indexing(state);
    forget_unlocked_vault(state.vault.take());
    (void)state.envelope.take();
    clear_exchanges();
    (void)state.pending_vault.take();
    (void)state.memory_conversations.take();
    (void)state.login.take();
    (void)state.current_session.take();
    (void)state.current_conversation.take();
    drop_agent_context(state);
    rag::drop_passage_cache();
    if (state.working_dir) state.working_dir->set(std::nullopt);
}

void store_sign_in(AppState& state, const LoginResult& login) {
    auto previous = state.login.get();
    // A new user must not inherit the unlocked vault, the open project or the memory-only
    // conversations of the one before.
    if (previous && previous->username != login.username) clear_signed_in_state(state);
    (void)remember_last_username(state.config_dir, login.username);
    state.login.set(login);
}

Json login_reply(const LoginResult& login) {
    Json reply = Json::object();
    reply["username"] = login.username;
    if (std::isfinite(login.expires_at))
        reply["expires_at"] = login.expires_at;
    else
        reply["expires_at"] = nullptr;
    return reply;
}

Result<LoginResult> sign_in_with_password(const PlatformClient& platform, const std::string& username,
                                          const std::string& password) {
    SortedJson body{{"username", username}, {"password", password}};
    auto answer = TRY(send_platform(platform, {"POST", "/auth/login", std::nullopt, body}));
    return read_login_result(answer);
}

void write_sign_in_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace orvel

namespace orvel::commands {

Result<Json> login(CommandCall& call) {
    AppState& state = call.state();
    const std::string& username = call.args.str("username");
    const std::string& password = call.args.str("password");
    const bool enrolled = state.platform.get() != nullptr;
    write_sign_in_line("[login] tentative pour " + username + ", poste enrôlé = " + (enrolled ? "true" : "false"));
    TRY(call.check(Guard::Platform));
    auto signed_in = sign_in_with_password(call.platform(), username, password);
    if (!signed_in) {
        write_sign_in_line("[login] échec : " + signed_in.error());
        return std::move(signed_in).take_error();
    }
    write_sign_in_line("[login] succès pour " + username);
    store_sign_in(state, *signed_in);
    return login_reply(*signed_in);
}

Result<Json> logout(CommandCall& call) {
    AppState& state = call.state();
    cancel_running_indexing(state);
    auto login = state.login.get();
    auto platform = state.platform.get();
    if (login && platform) sign_out_on_platform(*platform, login->token);
    clear_signed_in_state(state);
    return Json(nullptr);
}

Result<Json> get_current_user(CommandCall& call) {
    auto login = call.state().login.get();
    if (!login) return Json(nullptr);
    return login_reply(*login);
}

Result<Json> cancel_portal_login(CommandCall&) {
    PORTAL_CANCEL.store(true, std::memory_order_relaxed);
    return Json(nullptr);
}

Result<Json> cancel_message(CommandCall& call) {
    call.state().running_turn.with([](std::shared_ptr<TurnCancel>& turn) {
        if (turn) turn->cancelled.store(true);
    });
    return Json(nullptr);
}

Result<Json> set_auto_approve_writes(CommandCall& call) {
    call.state().auto_approve_writes.set(call.args.boolean("enabled"));
    return Json(nullptr);
}

// ---- the organisation's web portal ----

Result<Json> auth_config(CommandCall& call) {
    AuthConfig config;
    try {
        config = fetch_auth_config(call.platform());
    } catch (const std::exception& e) {
        return fail(std::string(CONFIG_TASK_PREFIX) + e.what());
    }
    // The start page's address stays in the core.
    SortedJson reply{{"oidc", config.oidc}, {"legacy_password", config.legacy_password}};
    return Json(reply);
}

Result<Json> portal_login(CommandCall& call) {
    AppState& state = call.state();
    std::optional<Result<LoginResult>> outcome;
    try {
        outcome = portal_login_task(call.platform());
    } catch (const std::exception& e) {
        return fail(std::string(LOGIN_TASK_PREFIX) + e.what());
    }
    Result<LoginResult>& signed_in = *outcome;
    if (!signed_in) {
        write_sign_in_line("[login] portail : " + signed_in.error());
        return std::move(signed_in).take_error();
    }
    write_sign_in_line("[login] portail : succès pour " + signed_in->username);
    store_sign_in(state, *signed_in);
    return login_reply(*signed_in);
}

}  // namespace orvel::commands
