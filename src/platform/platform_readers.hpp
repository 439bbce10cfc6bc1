#pragma once
// Readers of the platform's answers. They share one rule for the status so that the page reacts
// to the same words whatever the request was:
//  - 401: UNAUTHENTICATED ("non authentifié"), the body unread;
//  - another status outside 2xx: "<code> <reason> : <error>" where <error> is the text of the
//    body's top-level "error" key, or "erreur inconnue";
//  - 2xx: the body decoded, or "réponse de la gateway illisible : <cause>".
// `check_response` is the lenient one: an empty or non-JSON body is an empty object, and an
// error gives the platform's text without the status.
// Bodies are parsed strictly (a key given twice, trailing text... make them unreadable).
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "platform/platform_client.hpp"
#include "base/result.hpp"
#include "platform/session_info.hpp"

namespace orvel {

inline constexpr const char* UNREADABLE_REPLY_PREFIX = "réponse de la gateway illisible : ";
inline constexpr const char* UNKNOWN_ERROR_TEXT = "erreur inconnue";

Result<Json> read_platform_json(const HttpResponse& answer);
Result<LoginResult> read_login_result(const HttpResponse& answer);
Result<std::vector<SessionInfo>> read_session_list(const HttpResponse& answer);
Result<SessionInfo> read_session_info(const HttpResponse& answer);
Result<std::vector<Json>> read_message_list(const HttpResponse& answer);
Result<Json> check_response(const HttpResponse& answer);

// "404 Not Found": the code, a space and its standard reason phrase (the code alone when it has
// none).
std::string status_with_reason(uint16_t status);

}  // namespace orvel
