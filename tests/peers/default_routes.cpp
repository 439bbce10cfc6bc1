#include "default_routes.hpp"

#include <chrono>

namespace orvel::test_peers {
namespace {

double seconds_since_epoch() {
    using namespace std::chrono;
    return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

Response login(const RecordedRequest& request) {
    auto body = request.json();
    if (!body || !body->is_object()) return error_json(400, "corps illisible");
    const Json& fields = *body;
    bool known = fields.value("username", Json()) == DEFAULT_USER && fields.value("password", Json()) == DEFAULT_PASSWORD;
    if (!known) return error_json(401, "identifiants invalides");
    return json(200, Json{{"token", DEFAULT_TOKEN},
                          {"username", DEFAULT_USER},
                          {"expires_at", seconds_since_epoch() + DEFAULT_TOKEN_LIFETIME_S}});
}

Json account() {
    return Json{{"username", DEFAULT_USER},
                {"email", nullptr},
                {"needs_email", false},
                {"mail_enabled", false},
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

void install_default_routes(FakePlatform& platform) {
    platform.on("GET", "/auth/config", json(200, Json{{"oidc", false}, {"legacy_password", true}}));
    platform.on("POST", "/auth/login", login);
    platform.on("POST", "/auth/logout", signed_in(answer(json(200, Json::object()))));
    platform.on("GET", "/account", signed_in(answer(json(200, account()))));
    platform.on("GET", "/models", signed_in(answer(json(200, Json{{"models", default_models()}}))));
}

}  // namespace orvel::test_peers
