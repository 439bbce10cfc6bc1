/*
 * Keeps one envelope per account and two lists behind a single mutex, and serves them as routes of
 * the fake platform. A handler first settles who is asking, then checks the body if the route
 * takes one, and only then reads or changes the state. The getters return copies, so an answer is
 * built without holding the lock. The handlers share ownership of the state with the caller, who
 * can go on changing it between requests.
 */
#include "vault_routes.hpp"

#include <utility>

#include "default_routes.hpp"

namespace orvel::test_peers {

std::optional<Json> VaultRouteState::envelope(const std::string& account) const {
    std::lock_guard lock(mutex_);
    auto found = envelopes_.find(account);
    if (found == envelopes_.end()) return std::nullopt;
    return found->second;
}

// Passing nothing forgets the account's envelope: its next GET answers 404 and a POST is accepted
// again. Erasing an account that has none changes nothing.
void VaultRouteState::set_envelope(std::optional<Json> envelope, const std::string& account) {
    std::lock_guard lock(mutex_);
    if (envelope)
        envelopes_[account] = std::move(*envelope);
    else
        envelopes_.erase(account);
}

void VaultRouteState::set_sessions(Json sessions) {
    std::lock_guard lock(mutex_);
    sessions_ = std::move(sessions);
}

void VaultRouteState::set_workflows(Json workflows) {
    std::lock_guard lock(mutex_);
    workflows_ = std::move(workflows);
}

Json VaultRouteState::sessions_json() const {
    std::lock_guard lock(mutex_);
    return sessions_;
}

Json VaultRouteState::workflows_json() const {
    std::lock_guard lock(mutex_);
    return workflows_;
}

namespace {

Response not_signed_in() { return error_json(401, "jeton invalide ou expiré"); }

// The envelope object of an upload body, or nothing.
std::optional<Json> uploaded_envelope(const RecordedRequest& request) {
    // The body's type is tested before the lookup, and an "envelope" that is a text, a list or
    // null counts as missing. What the object holds is not looked at.
    auto body = request.json();
    if (!body || !body->is_object()) return std::nullopt;
    auto envelope = body->find("envelope");
    if (envelope == body->end() || !envelope->is_object()) return std::nullopt;
    return *envelope;
}

}  // namespace

void install_vault_routes(FakePlatform& platform, std::shared_ptr<VaultRouteState> state) {
    platform.on("GET", "/account/key", [state](const RecordedRequest& r) {
        auto account = signed_in_account(r);
        if (!account) return not_signed_in();
        auto envelope = state->envelope(*account);
        if (!envelope) return error_json(404, "aucune clé pour ce compte");
        return json(200, Json{{"envelope", *envelope}});
    });
    platform.on("POST", "/account/key", [state](const RecordedRequest& r) {
        auto account = signed_in_account(r);
        if (!account) return not_signed_in();
        auto envelope = uploaded_envelope(r);
        if (!envelope) return error_json(400, "enveloppe manquante");
        // Comes after the body check, so a POST without an envelope gets 400 even when a key is
        // already kept.
        if (state->envelope(*account)) return error_json(409, "une clé existe déjà pour ce compte");
        state->set_envelope(std::move(envelope), *account);
        return json(201, Json::object());
    });
    platform.on("PUT", "/account/key", [state](const RecordedRequest& r) {
        auto account = signed_in_account(r);
        if (!account) return not_signed_in();
        auto envelope = uploaded_envelope(r);
        if (!envelope) return error_json(400, "enveloppe manquante");
        if (!state->envelope(*account)) return error_json(404, "aucune clé à remplacer");
        state->set_envelope(std::move(envelope), *account);
        return json(200, Json::object());
    });
    platform.on("GET", "/sessions", [state](const RecordedRequest& r) {
        // The two lists are not kept per account: a colleague's token, good for the key routes,
        // gets 401 here.
        if (!has_default_token(r)) return not_signed_in();
        return json(200, state->sessions_json());
    });
    platform.on("GET", "/workflows", [state](const RecordedRequest& r) {
        if (!has_default_token(r)) return not_signed_in();
        return json(200, state->workflows_json());
    });
}

}  // namespace orvel::test_peers
