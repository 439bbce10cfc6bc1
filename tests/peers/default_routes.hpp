#pragma once
// A minimal platform for manual trials and for tests that only need a signed-in user:
//   GET  /auth/config          -> {"oidc": false, "legacy_password": true}
//                                 (portal: {"oidc": true, "legacy_password": false,
//                                 "desktop_start_url": <base>/auth/desktop/start})
//   POST /auth/login           -> {"token", "username", "expires_at"} for alice / secret and for
//                                 a colleague / secret (their own token);
//                                 403 {"error": "compte verrouillé"} for LOCKED_USER;
//                                 else 401 {"error": "identifiants invalides"}
//   POST /auth/oidc/exchange   -> (portal only) alice's sign-in for PORTAL_CODE and any
//                                 non-empty code_verifier, else 401
//   POST /auth/logout          -> {}
//   GET  /account              -> the caller's account record (no address; with needs_email it
//                                 asks for one and says mail is enabled)
//   POST /account/email        -> {"sent": true} for an address with "@", else 400
//   POST /account/email/verify -> {"verified": true} for EMAIL_CODE, else 400 {"error": "code invalide"}
//   POST /account/password     -> {} when current_password is alice's, else 403
//   PATCH /account/settings    -> {"default_storage": <the value sent>}
//   GET  /models               -> {"models": [{"id", "owned_by", "label"}, ...]}
// Every route but /auth/config, /auth/login and /auth/oidc/exchange wants the bearer token of a
// known account (DEFAULT_TOKEN, or a colleague's) and answers 401 {"error": "jeton invalide ou
// expiré"} otherwise. Nothing is remembered between requests.
#include <optional>
#include <string>

#include "fake_platform.hpp"

namespace orvel::test_peers {

inline constexpr const char* DEFAULT_USER = "alice";
inline constexpr const char* DEFAULT_PASSWORD = "secret";
inline constexpr const char* DEFAULT_TOKEN = "jeton-de-test-alice";
inline constexpr double DEFAULT_TOKEN_LIFETIME_S = 8 * 3600;
inline constexpr const char* LOCKED_USER = "bob";
inline constexpr const char* PORTAL_CODE = "code-portail";
inline constexpr const char* EMAIL_CODE = "123456";

struct DefaultRouteOptions {
    bool portal = false;       // sign-in through the portal instead of the password
    bool needs_email = false;  // alice's account asks for an e-mail address
};

// Whether the request carries "Authorization: Bearer <DEFAULT_TOKEN>".
bool has_default_token(const RecordedRequest& request);

// Colleagues: accounts besides alice that sign in with DEFAULT_PASSWORD, each with a token of its
// own (colleague_token). They are known to every route set of the process that asks
// signed_in_account; only the fake_platform program adds any (--colleague), so that the unit
// tests' platforms keep alice alone.
void add_colleague(const std::string& username);
std::string colleague_token(const std::string& username);
// The account whose bearer token the request carries: alice for DEFAULT_TOKEN, a colleague for
// theirs, else nothing.
std::optional<std::string> signed_in_account(const RecordedRequest& request);

// The models list that GET /models answers.
Json default_models();

void install_default_routes(FakePlatform& platform, const DefaultRouteOptions& options = {});

}  // namespace orvel::test_peers
