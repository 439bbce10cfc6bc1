#pragma once
// Sign-in through the organisation's web portal.
//
// The platform publishes its sign-in configuration at /auth/config. A portal sign-in opens a
// one-shot HTTP listener on 127.0.0.1 (a port chosen by the system, served on threads of its
// own), opens the portal's start page in the system browser with a PKCE S256 challenge and a
// random state, waits for the browser to come back to /callback with an authorisation code,
// exchanges the code at /auth/oidc/exchange for a LoginResult, and then signs the user in as the
// password sign-in does. The listener closes when the attempt ends, also after a failure.
//
// Threads: the whole attempt runs on one blocking worker. The listener's threads hand each
// request to that worker and wait for its answer; `wait_for_callback` takes the requests one at
// a time. `cancel_portal_login` only stores true in PORTAL_CANCEL, read at every pass of the wait.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "platform/platform_client.hpp"
#include "base/result.hpp"

namespace orvel {

// The platform's sign-in configuration.
struct AuthConfig {
    bool oidc = false;                             // portal sign-in offered
    bool legacy_password = true;                   // password sign-in still offered
    std::optional<std::string> desktop_start_url;  // the portal's start page for desktop clients
};

// Set by `cancel_portal_login`; cleared when a portal sign-in begins, so that a cancel left by an
// earlier attempt is forgotten while one pressed before the wait begins still counts.
extern std::atomic<bool> PORTAL_CANCEL;

inline constexpr const char* PORTAL_DISABLED_TEXT = "La connexion par le portail n'est pas activée sur ce serveur.";
inline constexpr const char* LOCAL_PORT_PREFIX = "ouverture du port local impossible : ";
inline constexpr const char* RANDOM_UNAVAILABLE_PREFIX = "générateur aléatoire indisponible : ";
inline constexpr const char* BROWSER_PREFIX = "ouverture du navigateur impossible : ";
inline constexpr const char* PORTAL_ADDRESS_REFUSED_TEXT =
    "ouverture du navigateur impossible : l’adresse du portail n’est pas une adresse http:// ou https://";
inline constexpr const char* PORTAL_CANCELLED_TEXT = "Connexion annulée.";
inline constexpr const char* PORTAL_TIMEOUT_TEXT =
    "Connexion abandonnée : délai dépassé. Clique de nouveau sur « Se connecter ».";
inline constexpr const char* LISTENER_STOPPED_PREFIX = "serveur local interrompu : ";
inline constexpr const char* LOGIN_TASK_PREFIX = "tâche de connexion : ";
inline constexpr const char* CONFIG_TASK_PREFIX = "tâche de configuration : ";

inline constexpr const char* CALLBACK_OK_TITLE = "Connexion réussie";
inline constexpr const char* CALLBACK_OK_MESSAGE =
    "Tu peux fermer cet onglet et revenir dans l'application orvel-desktopapp.";
inline constexpr const char* CALLBACK_REFUSED_TITLE = "Connexion refusée";
inline constexpr const char* CALLBACK_REFUSED_MESSAGE =
    "Cette réponse ne correspond pas à la connexion lancée par l'application. Recommence depuis l'application.";

// ---- configuration --------------------------------------------------------------------------

// Reads the body of /auth/config strictly: an object whose `oidc` and `legacy_password` are
// booleans and whose `desktop_start_url` is a text or null, each may be absent; other keys are
// ignored. A key given twice, another type or text after the object make it unreadable.
Result<AuthConfig> parse_auth_config(std::string_view body);
// GET /auth/config without a token, sent once. Never fails: a failed request, a status outside
// 2xx or an unreadable body give the default configuration.
AuthConfig fetch_auth_config(const PlatformClient& platform);

// ---- the attempt's pieces -------------------------------------------------------------------

// Base64url (URL-safe alphabet, no padding).
std::string base64url(std::string_view bytes);
// Base64url of `count` fresh random bytes, or RANDOM_UNAVAILABLE_PREFIX and the cause.
Result<std::string> random_token_b64url(size_t count);
// The PKCE S256 challenge: base64url of the SHA-256 digest of the verifier.
std::string pkce_challenge(std::string_view verifier);
// The start page to open: an empty or missing start address gives PORTAL_DISABLED_TEXT, an
// address that is not http(s) gives PORTAL_ADDRESS_REFUSED_TEXT.
Result<std::string> portal_start_address(const AuthConfig& config);
// The start address, then "?" ("&" when it already holds a query), "client=desktop&port=<port>
// &state=<state>&code_challenge=<challenge>". Nothing is escaped: the values are URL-safe.
std::string portal_browser_address(std::string_view start, int port, std::string_view state,
                                   std::string_view challenge);

// The `state` and `code` of a callback's query, as the wait reads them: pieces split at every
// "&", keys compared as sent, values percent-decoded ("+" stays "+"; a "%" without two hex
// digits stays), a value that is not valid UTF-8 counts as empty, a later key replaces an earlier.
struct CallbackQuery {
    std::optional<std::string> state;
    std::optional<std::string> code;
};
CallbackQuery read_callback_query(std::string_view query);
// Equality that compares every byte pair whatever the first difference (a length mismatch fails
// at once).
bool same_state(std::string_view given, std::string_view expected);

// The page shown in the browser after a callback.
std::string callback_page(std::string_view title, std::string_view message);

// ---- the sign-in ----------------------------------------------------------------------------

// POST /auth/oidc/exchange {code, code_verifier} without a token, sent once.
Result<LoginResult> exchange_code(const PlatformClient& platform, const std::string& code,
                                  const std::string& verifier);

// The whole attempt, from the configuration to the code exchange. The browser is opened with
// os::opener().
Result<LoginResult> portal_login_task(const PlatformClient& platform);

// ---- seams for tests ------------------------------------------------------------------------

struct PortalTimings {
    std::chrono::milliseconds deadline{600'000};  // how long the wait lasts without an accepted callback
    std::chrono::milliseconds poll{300};          // one pass of the wait
};
// Replaces the waits (nothing puts the real ones back).
void set_portal_timings_for_tests(std::optional<PortalTimings> timings);

// Fills a buffer with random bytes or gives the cause of the failure.
using RandomSource = std::function<Status(void* out, size_t size)>;
// Replaces the random generators (nullptr puts the system's back).
void set_portal_random_for_tests(RandomSource source);

// True for an address the program may hand to the system browser when it comes from the
// platform: "http://" or "https://" (scheme in any case) followed by something.
bool is_web_address(std::string_view address);

}  // namespace orvel
