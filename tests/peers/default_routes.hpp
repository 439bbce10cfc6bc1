#pragma once
// A minimal platform for manual trials and for tests that only need a signed-in user:
//   GET  /auth/config   -> {"oidc": false, "legacy_password": true}
//   POST /auth/login    -> {"token", "username", "expires_at"} for alice / secret,
//                          else 401 {"error": "identifiants invalides"}
//   POST /auth/logout   -> {}
//   GET  /account       -> alice's account record
//   GET  /models        -> {"models": [{"id", "owned_by", "label"}, ...]}
// Every route but /auth/config and /auth/login wants "Authorization: Bearer <DEFAULT_TOKEN>"
// and answers 401 {"error": "jeton invalide ou expiré"} otherwise.
#include "fake_platform.hpp"

namespace orvel::test_peers {

inline constexpr const char* DEFAULT_USER = "alice";
inline constexpr const char* DEFAULT_PASSWORD = "secret";
inline constexpr const char* DEFAULT_TOKEN = "jeton-de-test-alice";
inline constexpr double DEFAULT_TOKEN_LIFETIME_S = 8 * 3600;

// Whether the request carries "Authorization: Bearer <DEFAULT_TOKEN>".
bool has_default_token(const RecordedRequest& request);

// The models list that GET /models answers.
Json default_models();

void install_default_routes(FakePlatform& platform);

}  // namespace orvel::test_peers
