#pragma once
// Sign-in with a password, sign-out, and what every sign-in shares: storing the new user and
// forgetting everything that belonged to the previous one.
#include <string>
#include <string_view>

#include "shell/app_state.hpp"
#include "base/json.hpp"
#include "platform/platform_client.hpp"
#include "base/result.hpp"

namespace orvel {

// Forgets everything that belonged to the signed-in user, each field under its own lock and
// never two at once: the running indexing is told to stop, then the unlocked vault, the cached
// envelope, the exchange log, the pending vault set-up, the memory-only conversations, the
// sign-in, the current project, the current conversation, the agent context and the working
// folder are emptied, in that order. The enrolment (`platform`), `auto_approve_writes` and
// config.json stay. Used by `logout` and by `enroll` when the platform address changes.
void clear_signed_in_state(AppState& state);

// Sets the cancel flag of the running indexing, if any; its entry stays (the job ends by itself).
void cancel_running_indexing(AppState& state);

// Makes `login` the signed-in user, as both sign-ins do once the platform has answered: when
// another user is signed in, their state is cleared first (clear_signed_in_state); then
// config.json's `last_username` is set to the platform's spelling of the name (a failure to
// write is ignored, an unreadable file is left alone), then `AppState.login` is replaced.
void store_sign_in(AppState& state, const LoginResult& login);

// {"username", "expires_at"} in that order; `expires_at` is null when it is not finite.
Json login_reply(const LoginResult& login);

// POST /auth/login {username, password} without a token, read with `read_login_result`.
Result<LoginResult> sign_in_with_password(const PlatformClient& platform, const std::string& username,
                                          const std::string& password);

// Writes one diagnostic line of the sign-in ("[login] ...") to standard error.
void write_sign_in_line(std::string_view line);

}  // namespace orvel
