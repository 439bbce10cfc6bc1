#pragma once
// Enrolment, account and model-catalogue requests: the records and blocking bodies behind the
// commands declared in commands.hpp.
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "platform/platform_client.hpp"
#include "base/result.hpp"

namespace orvel {

// ---- enrolment ------------------------------------------------------------------------------

inline constexpr const char* EMPTY_ADDRESS_TEXT = "L'adresse du serveur ne peut pas être vide.";
inline constexpr const char* ADDRESS_SCHEME_TEXT =
    "L'adresse doit commencer par https:// (ou http:// pour un test local).";
// Plain http would carry the password, the tokens and the account changes in clear: it is kept
// for a test server on this computer.
inline constexpr const char* REMOTE_HTTP_TEXT =
    "L'adresse http:// n'est acceptée que pour un serveur de test sur ce poste (localhost, 127.x.x.x "
    "ou [::1]) : le mot de passe et les jetons circuleraient en clair. Utilise https://.";
inline constexpr const char* ADDRESS_NUL_TEXT = "L'adresse du serveur contient un caractère nul.";
inline constexpr const char* CONFIG_WRITE_PREFIX = "écriture de la configuration du poste : ";

// True for an "http://" address whose host is on this computer: 127.0.0.0/8 written as four
// decimal numbers, "localhost" (any case) or "[::1]", with an optional numeric port. An address
// with user information ("@") or a backslash before its path is never counted as local, since
// readers of addresses disagree on where its host is.
bool is_loopback_http_address(std::string_view address);
// The address that `enroll` stores for `typed`: trimmed, non-empty, https, or http to a loopback
// host, without NUL. The error is the page's text.
Result<std::string> checked_enrolment_address(std::string_view typed);

// ---- model catalogue ------------------------------------------------------------------------

struct ModelInfo {
    std::string id;
    std::string owned_by;  // empty when the platform gives none
    std::string label;     // empty when the platform gives none
};

struct ModelsResponse {
    std::vector<ModelInfo> models;
};

// Strict decoding of GET /models: `models` required, each entry an object with a text `id`;
// `owned_by` and `label` may be absent but not null; other keys are ignored. The error names the
// decoding failure ("missing field `id`").
Result<ModelsResponse> decode_models_response(const Json& value);
// The reply of GET /models: the usual status rule, then the body decoded into ModelsResponse.
Result<ModelsResponse> read_models_response(const HttpResponse& answer);
// {id, owned_by, label} in that order.
Json model_info_json(const ModelInfo& model);

// ---- blocking bodies ------------------------------------------------------------------------

// GET /account: the platform's account record.
Result<Json> get_account_blocking(const PlatformClient& platform, const std::string& token);
// POST /account/email {email}: the platform's answer.
Result<Json> start_email_verification_blocking(const PlatformClient& platform, const std::string& token,
                                               const std::string& email);
// POST /account/email/verify {code}: the platform's answer.
Result<Json> verify_email_blocking(const PlatformClient& platform, const std::string& token,
                                   const std::string& code);

}  // namespace orvel
