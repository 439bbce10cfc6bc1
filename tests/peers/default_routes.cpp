#include "default_routes.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace orvel::test_peers {
namespace {

double seconds_since_epoch() {
    using namespace std::chrono;
    return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

Json alice_sign_in() {
    return Json{{"token", DEFAULT_TOKEN},
                {"username", DEFAULT_USER},
                {"expires_at", seconds_since_epoch() + DEFAULT_TOKEN_LIFETIME_S}};
}

// The request body as a JSON object, or nothing.
std::optional<Json> body_object(const RecordedRequest& request) {
    auto body = request.json();
    if (!body || !body->is_object()) return std::nullopt;
    return *body;
}

// The text at `key` of a JSON object, empty when it is missing or not a text.
std::string text_field(const Json& fields, const char* key) {
    auto it = fields.find(key);
    return it != fields.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Response login(const RecordedRequest& request) {
    auto fields = body_object(request);
    if (!fields) return error_json(400, "corps illisible");
    const std::string username = text_field(*fields, "username");
    if (username == LOCKED_USER) return error_json(403, "compte verrouillé");
    if (username != DEFAULT_USER || text_field(*fields, "password") != DEFAULT_PASSWORD)
        return error_json(401, "identifiants invalides");
    return json(200, alice_sign_in());
}

Response portal_exchange(const RecordedRequest& request) {
    auto fields = body_object(request);
    if (!fields) return error_json(400, "corps illisible");
    if (text_field(*fields, "code") != PORTAL_CODE || text_field(*fields, "code_verifier").empty())
        return error_json(401, "code du portail invalide");
    return json(200, alice_sign_in());
}

Response start_email(const RecordedRequest& request) {
    auto fields = body_object(request);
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
    if (!fields || text_field(*fields, "current_password") != DEFAULT_PASSWORD)
        return error_json(403, "mot de passe actuel incorrect");
    return json(200, Json::object());
}

Response change_settings(const RecordedRequest& request) {
    auto fields = body_object(request);
    if (!fields) return error_json(400, "corps illisible");
    return json(200, Json{{"default_storage", text_field(*fields, "default_storage")}});
}

Json account(bool needs_email) {
    return Json{{"username", DEFAULT_USER},
                {"email", nullptr},
                {"needs_email", needs_email},
                {"mail_enabled", needs_email},
                {"encryption", Json{{"default_storage", "server"}}}};
}

// Wraps a route that needs the signed-in user's token.
Handler signed_in(Handler handler) {
    return [handler = std::move(handler)](const RecordedRequest& request) {
        return has_default_token(request) ? handler(request) : unauthorized();
    };
}

}  // namespace

bool has_default_token(const RecordedRequest& request) {
    return request.header("Authorization") == std::string("Bearer ") + DEFAULT_TOKEN;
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
    platform.on("GET", "/account", signed_in(answer(json(200, account(options.needs_email)))));
    platform.on("POST", "/account/email", signed_in(start_email));
    platform.on("POST", "/account/email/verify", signed_in(verify_email));
    platform.on("POST", "/account/password", signed_in(change_password));
    platform.on("PATCH", "/account/settings", signed_in(change_settings));
    platform.on("GET", "/models", signed_in(answer(json(200, Json{{"models", default_models()}}))));
    // Problem reports are numbered from 41 in the order they arrive.
    auto next_report = std::make_shared<std::atomic<int>>(41);
    platform.on("POST", "/bug-reports", signed_in([next_report](const RecordedRequest& request) {
        if (!body_object(request)) return error_json(400, "corps illisible");
        return json(200, Json{{"id", next_report->fetch_add(1)}});
    }));
}

}  // namespace orvel::test_peers
