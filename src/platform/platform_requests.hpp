#pragma once
// How platform requests are formed and sent, the retry when the platform cannot be reached, and
// the French texts that a failed request turns into.
//
// Every request: address = the trimmed base address + the route's path (ids in the path go
// through `path_segment`), the route's method, "Authorization: Bearer <token>" except on the
// sign-in routes, a JSON body written compact with sorted keys, sent through `logged_send`.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "platform/platform_client.hpp"
#include "base/result.hpp"
#include "platform/session_info.hpp"

namespace orvel {

// Subject of most platform requests in error texts.
inline constexpr const char* GATEWAY_SUBJECT = "connexion à la gateway";

inline constexpr const char* UNREACHABLE_CLASS_TEXT =
    " — la plateforme est injoignable (redémarrage en cours ou connexion internet coupée ?) ; réessaie dans un instant";
inline constexpr const char* CUT_CLASS_TEXT =
    " — la connexion à la plateforme a été coupée en cours de route (réseau instable : Wi-Fi, VPN, mise en veille ?) ; "
    "vérifie ta connexion puis réessaie";
inline constexpr const char* TIMEOUT_CLASS_TEXT = " — la plateforme n'a pas répondu à temps ; réessaie dans un instant";

// ---- forming requests -----------------------------------------------------------------------

// Percent-encodes a text as ONE path segment: letters, digits and "-._~" stay, every other byte
// (including "/", "?", "#", "%" and spaces) becomes %XX, and a segment that is only "." or ".."
// is encoded whole. Every id placed into a route's path goes through it:
// "/sessions/" + path_segment(id).
std::string path_segment(std::string_view text);

// Form encoding of a query value: letters, digits and "*-._" stay, a space becomes "+", every
// other byte becomes %XX.
std::string form_encode(std::string_view text);

// One platform route call.
struct PlatformRoute {
    std::string method;                  // GET, POST, PUT, PATCH, DELETE
    std::string path;                    // begins with "/"; ids already through path_segment
    std::optional<std::string> token;    // "Authorization: Bearer <token>" when present
    std::optional<SortedJson> body;      // sent compact as application/json when present
    HttpHeaders headers = {};            // extra headers (X-Session-Id...)
    std::optional<std::chrono::milliseconds> time_limit = {};  // replaces the client's for this request
    const std::atomic<bool>* abort = nullptr;  // when set, the request in flight is given up (a stopped turn)
};

// The address of a route: the base address trimmed of white space at both ends, then the path.
std::string platform_url(std::string_view base_url, std::string_view path);

// The HTTP request of a route on a platform.
HttpRequest make_platform_request(const PlatformClient& platform, const PlatformRoute& route);

// ---- sending --------------------------------------------------------------------------------

// Sends a route once with `logged_send`. A transport failure becomes
// `describe_platform_error(subject, failure)`; an answer (any status) is returned for a reader:
//   auto answer = TRY(send_platform(platform, route));
//   return read_platform_json(answer);
Result<HttpResponse> send_platform(const PlatformClient& platform, const PlatformRoute& route,
                                   std::string_view subject = GATEWAY_SUBJECT);
// The same with `send_with_reach_retry`.
Result<HttpResponse> send_platform_with_retry(const PlatformClient& platform, const PlatformRoute& route,
                                              std::string_view subject = GATEWAY_SUBJECT);

// Builds the request anew for each attempt.
using RequestMaker = std::function<HttpRequest()>;

// Sends with `logged_send`; on a connect failure sends again after 2, 4 and then 6 seconds (at
// most four attempts, each journaled). An answer of any status, or another failure, ends it; so
// does the request's abort flag, which also cuts a wait short.
HttpOutcome send_with_reach_retry(const HttpClient& client, const RequestMaker& make);

// The wait between attempts; tests replace it (nullptr puts the real sleep back).
using RetryWait = std::function<void(std::chrono::milliseconds)>;
void set_retry_wait_for_tests(RetryWait wait);

// ---- classifying and describing failures ---------------------------------------------------

bool is_connect_failure(const HttpError& failure);
// An established exchange broke off (reset, aborted, broken pipe, socket time-out, an answer
// that stopped half-way); never true when a cause is a connect failure.
bool is_connection_cut(const HttpError& failure);
bool is_timeout(const HttpError& failure);

// subject + " : " + description [+ " (cause : a ; b)"] [+ class text].
std::string describe_platform_error(std::string_view subject, const HttpError& failure);

// Texts for error statuses of the model, embeddings, web-search and web-page requests.
std::string describe_http_status(std::string_view subject, uint16_t status, std::string_view body);
// The platform's explanation in an error body: "error", "error"."message", "detail" or
// "message" (first non-blank text, trimmed); else the text itself (trimmed, cut to 300
// characters + "…"), nothing for an HTML page or a blank text.
std::optional<std::string> extract_error_detail(std::string_view body);

// ---- requests of this module ----------------------------------------------------------------

// What the web requests need of the agent context.
struct WebRequestTarget {
    std::shared_ptr<const HttpClient> client;
    std::string base_url;         // the platform address (trimmed when the address is formed)
    std::string session_id;       // X-Session-Id of the web search
    std::string conversation_id;  // X-Conversation-Id of the web search
    const std::atomic<bool>* abort = nullptr;  // the turn's cancel flag: stops a request in flight
};

// GET <base>/v1/search?q=<query, form-encoded> with the bearer token, X-Session-Id and
// X-Conversation-Id; retried while unreachable. The answer is returned unread.
HttpOutcome query_web_search(const WebRequestTarget& target, std::string_view token, std::string_view query);
// GET <base>/v1/fetch?url=<trimmed url>&start=<n> with the bearer token; retried while
// unreachable. The answer is returned unread.
HttpOutcome fetch_web_page(const WebRequestTarget& target, std::string_view token, std::string_view url,
                           uint64_t start);

// GET /sessions, respectively /sessions?kinds=all, sent once and read with `read_session_list`.
Result<std::vector<SessionInfo>> fetch_work_sessions(const PlatformClient& platform, std::string_view token);
Result<std::vector<SessionInfo>> fetch_all_sessions(const PlatformClient& platform, std::string_view token);

}  // namespace orvel
