/*
 * Answers the account side of a platform with fixed data: sign-in, account record, e-mail check,
 * settings, models and problem reports. install_default_routes binds the handlers to a
 * FakePlatform; those wrapped by signed_in run only once signed_in_account has matched the bearer
 * token to alice or to a registered colleague. Login hands out the same token texts that this
 * check recognizes, so no session is stored. The colleague registry is shared by the whole
 * process, and a colleague must be in it before login or a token check can succeed.
 */
#include "default_routes.hpp"

#include "platform_clock.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace orvel::test_peers {
namespace {

// `names` is read and written only with `mutex` held; is_colleague and add_colleague each take the
// lock themselves.
struct Colleagues {
    std::mutex mutex;
    std::set<std::string> names;
};

// The static is built on the first call, and C++ makes that safe between threads, so a colleague
// can be added before a platform exists.
Colleagues& colleagues() {
    static Colleagues registry;
    return registry;
}

bool is_colleague(const std::string& username) {
    auto& registry = colleagues();
    std::lock_guard lock(registry.mutex);
    return registry.names.count(username) > 0;
}

// `expires_at` is an absolute time: with the clock at 1000 it is 1000 + 28800 = 29800.
// signed_in_account compares the token text and does not consult it.
Json sign_in_of(const std::string& username, const std::string& token) {
    return Json{{"token", token},
                {"username", username},
                {"expires_at", seconds_since_epoch() + DEFAULT_TOKEN_LIFETIME_S}};
}

Json alice_sign_in() { return sign_in_of(DEFAULT_USER, DEFAULT_TOKEN); }

// The request body as a JSON object, or nothing.
std::optional<Json> body_object(const RecordedRequest& request) {
    // An array or a bare number is valid JSON but has no fields, so it is refused too; text_field
    // can then count on an object.
    auto body = request.json();
    if (!body || !body->is_object()) return std::nullopt;
    return *body;
}

// The text at `key` of a JSON object, empty when it is missing or not a text.
std::string text_field(const Json& fields, const char* key) {
    // The end check must come first, since the end iterator can't be read. Handlers compare the
    // empty result with the expected constant, so a missing field fails like a wrong one.
    auto it = fields.find(key);
    return it != fields.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Response login(const RecordedRequest& request) {
    auto fields = body_object(request);
    if (!fields) return error_json(400, "corps illisible");
    const std::string username = text_field(*fields, "username");
    // Tested before the password, so this account gets 403 whatever password comes with it.
    if (username == LOCKED_USER) return error_json(403, "compte verrouillé");
    const bool known = username == DEFAULT_USER || is_colleague(username);
    if (!known || text_field(*fields, "password") != DEFAULT_PASSWORD)
        return error_json(401, "identifiants invalides");
    // A colleague's token must carry their own name, because signed_in_account reads the account
    // back from it.
    if (username != DEFAULT_USER) return json(200, sign_in_of(username, colleague_token(username)));
    return json(200, alice_sign_in());
}

Response portal_exchange(const RecordedRequest& request) {
    auto fields = body_object(request);
    if (!fields) return error_json(400, "corps illisible");
    if (text_field(*fields, "code") != PORTAL_CODE || text_field(*fields, "code_verifier").empty())
        return error_json(401, "code du portail invalide");
    // Gives the same token as a password login, so the routes behind signed_in need no portal
    // case.
    return json(200, alice_sign_in());
}

Response start_email(const RecordedRequest& request) {
    auto fields = body_object(request);
    // A missing address reads as empty text, which has no "@", and so takes the same 400.
    if (!fields || text_field(*fields, "email").find('@') == std::string::npos)
        return error_json(400, "adresse e-mail invalide");
    return json(200, Json{{"sent", true}});
}

Response verify_email(const RecordedRequest& request) {
    auto fields = body_object(request);
    if (!fields || text_field(*fields, "code") != EMAIL_CODE) return error_json(400, "code invalide");
    return json(200, Json{{"verified", true}});
}

Response change_password(const RecordedRequest& request) {
    auto fields = body_object(request);
    // 403 keeps a wrong password distinct from a refused token, which signed_in has already
    // answered through unauthorized().
    if (!fields || text_field(*fields, "current_password") != DEFAULT_PASSWORD)
        return error_json(403, "mot de passe actuel incorrect");
    return json(200, Json::object());
}

Response change_settings(const RecordedRequest& request) {
    auto fields = body_object(request);
    if (!fields) return error_json(400, "corps illisible");
    // Echoes the value without storing it: GET /account goes on saying "server". A missing field
    // comes back as empty text.
    return json(200, Json{{"default_storage", text_field(*fields, "default_storage")}});
}

Json account(const std::string& username, bool needs_email) {
    return Json{{"username", username},
                {"email", nullptr},
                {"needs_email", needs_email},
                {"mail_enabled", needs_email},
                {"encryption", Json{{"default_storage", "server"}}}};
}

// Wraps a route that needs the token of a signed-in account.
Handler signed_in(Handler handler) {
    // The token is checked at each request, not at installation, so a colleague added later is
    // accepted at once.
    return [handler = std::move(handler)](const RecordedRequest& request) {
        return signed_in_account(request) ? handler(request) : unauthorized();
    };
}

}  // namespace

bool has_default_token(const RecordedRequest& request) {
    // An absent header compares unequal to the text, so it needs no test of its own.
    return request.header("Authorization") == std::string("Bearer ") + DEFAULT_TOKEN;
}

void add_colleague(const std::string& username) {
    auto& registry = colleagues();
    std::lock_guard lock(registry.mutex);
    registry.names.insert(username);
}

// signed_in_account undoes this by cutting off the prefix, which it obtains by passing an empty
// name. A change of format must keep the name at the end.
std::string colleague_token(const std::string& username) { return "jeton-de-test-" + username; }

std::optional<std::string> signed_in_account(const RecordedRequest& request) {
    // alice's token has the colleagues' prefix too, so without this line her name would be looked
    // up in the registry, where she need not be.
    if (has_default_token(request)) return std::string(DEFAULT_USER);
    auto header = request.header("Authorization");
    const std::string prefix = "Bearer " + colleague_token("");
    if (!header || header->rfind(prefix, 0) != 0) return std::nullopt;
    // "Bearer jeton-de-test-carol" leaves "carol"; the registry then decides whether that account
    // exists.
    std::string username = header->substr(prefix.size());
    if (!is_colleague(username)) return std::nullopt;
    return username;
}

Json default_models() {
    return Json::array({
        Json{{"id", "deepseek-v4.1-flash"}, {"owned_by", "plateforme"}, {"label", "Modèle rapide"}},
        Json{{"id", "modele-raisonnement"}, {"owned_by", "plateforme"}, {"label", "Modèle de raisonnement"}},
        Json{{"id", "modele-local"}, {"owned_by", "organisation"}, {"label", "Modèle de l’organisation"}},
    });
}

void install_default_routes(FakePlatform& platform, const DefaultRouteOptions& options) {
    if (options.portal) {
        // The reply is built here, once, so base_url() must already give the final address when
        // the routes are installed.
        platform.on("GET", "/auth/config",
                    json(200, Json{{"oidc", true},
                                   {"legacy_password", false},
                                   {"desktop_start_url", platform.base_url() + "/auth/desktop/start"}}));
        platform.on("POST", "/auth/oidc/exchange", portal_exchange);
    } else {
        platform.on("GET", "/auth/config", json(200, Json{{"oidc", false}, {"legacy_password", true}}));
    }
    platform.on("POST", "/auth/login", login);
    platform.on("POST", "/auth/logout", signed_in(answer(json(200, Json::object()))));
    // The flag is copied because `options` may be gone when a request arrives. The account can be
    // dereferenced unchecked: signed_in has just found it, and names are never removed from the
    // registry.
    platform.on("GET", "/account", signed_in([needs_email = options.needs_email](const RecordedRequest& request) {
                    return json(200, account(*signed_in_account(request), needs_email));
                }));
    platform.on("POST", "/account/email", signed_in(start_email));
    platform.on("POST", "/account/email/verify", signed_in(verify_email));
    platform.on("POST", "/account/password", signed_in(change_password));
    platform.on("PATCH", "/account/settings", signed_in(change_settings));
    platform.on("GET", "/models", signed_in(answer(json(200, Json{{"models", default_models()}}))));
    // Problem reports are numbered from 41 in the order they arrive.
    auto next_report = std::make_shared<std::atomic<int>>(41);
    // The shared pointer keeps the counter alive in the handler after this function returns.
    // fetch_add gives the value before the increment, so the first report gets 41 and the next 42;
    // a refused body uses up no number.
    platform.on("POST", "/bug-reports", signed_in([next_report](const RecordedRequest& request) {
        if (!body_object(request)) return error_json(400, "corps illisible");
        return json(200, Json{{"id", next_report->fetch_add(1)}});
    }));
}

}  // namespace orvel::test_peers
