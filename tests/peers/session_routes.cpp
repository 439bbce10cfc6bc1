/*
 * Serves the project records over the fake platform's HTTP routes from one shared vector. Each
 * handler resolves the account from the request, validates the body where there is one, then takes
 * the state's lock for the search and the change together. Renaming and changing the model share
 * one template that finds the record and lets a small callback edit it in place. The owner mark
 * stays in the stored records and is stripped from copies on the way out, so a handler must answer
 * through the helpers that remove it.
 */
#include "session_routes.hpp"

#include <algorithm>

#include "default_routes.hpp"
#include "base/text.hpp"

namespace orvel::test_peers {
namespace {


// Segment `index` of the raw request target (without its query), percent-decoded.
std::string target_segment(const RecordedRequest& request, size_t index) {
    // The split comes before the decoding, so an encoded slash stays inside its segment:
    // "/sessions/a%2Fb/model?x=1" gives "a/b" for index 1. Counting starts after the leading
    // slash, and an index past the end gives an empty text.
    std::string_view path = request.target;
    path = path.substr(0, path.find('?'));
    std::vector<std::string_view> segments;
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        segments.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return index < segments.size() ? orvel::percent_decode(segments[index]) : std::string();
}

// A field of another type counts as absent, so callers need a single test to refuse both cases.
std::optional<std::string> text_at(const Json& fields, const char* key) {
    auto it = fields.find(key);
    if (it == fields.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

Response not_found() { return error_json(404, "session introuvable"); }

constexpr const char* OWNER_KEY = "_owner";

// A record without the mark belongs to DEFAULT_USER, which is why create() writes the mark for
// other accounts only.
bool owned_by(const Json& record, const std::string& account) {
    return record.value(OWNER_KEY, std::string(DEFAULT_USER)) == account;
}

// A record as the platform sends it.
Json sent(Json record) {
    record.erase(OWNER_KEY);
    return record;
}

// Reads the state without locking, as both callers already hold the mutex; std::mutex cannot be
// locked twice by one thread.
Response done(const SessionRouteState& state, Json answer) {
    if (state.empty_success_answers) return empty(204);
    return json(200, sent(std::move(answer)));
}

Response list(SessionRouteState& state, const RecordedRequest& request) {
    auto account = signed_in_account(request);
    if (!account) return unauthorized();
    const bool all = request.param("kinds") == std::optional<std::string>("all");
    std::lock_guard lock(state.mutex);
    Json out = Json::array();
    // A record without a kind is looked up as the empty text, so it is listed unless that text is
    // itself among the unlisted kinds.
    for (const auto& record : state.sessions)
        if (owned_by(record, *account) && (all || !state.unlisted_kinds.count(record.value("kind", std::string()))))
            out.push_back(sent(record));
    return json(200, out);
}

Response create(SessionRouteState& state, const RecordedRequest& request) {
    auto account = signed_in_account(request);
    if (!account) return unauthorized();
    auto body = request.json();
    if (!body || !body->is_object()) return error_json(400, "corps illisible");
    // Every text dereferenced further down is checked here first; the later `*text_at` calls rely
    // on it.
    for (const char* key : {"id", "name", "working_dir", "kind", "model", "wrapped_key", "key_check"})
        if (!text_at(*body, key)) return error_json(400, std::string("champ manquant : ") + key);
    // An absent storage falls back to the default, while one that is present but not a text is
    // refused.
    auto storage = body->contains("storage") ? text_at(*body, "storage") : std::optional<std::string>();
    if (body->contains("storage") && !storage) return error_json(400, "storage invalide");
    std::lock_guard lock(state.mutex);
    const std::string id = *text_at(*body, "id");
    // Ids are unique across accounts, so an id held by a colleague also answers 409. The search
    // and the insertion share one lock, so two simultaneous creations with the same id cannot both
    // pass.
    for (const auto& existing : state.sessions)
        if (existing["id"] == id) return error_json(409, "identifiant déjà utilisé");
    Json record = session_record(id, *text_at(*body, "name"), *text_at(*body, "working_dir"), *text_at(*body, "kind"),
                            storage.value_or(state.default_storage), *text_at(*body, "wrapped_key"),
                            *text_at(*body, "model"), state.clock.stamp());
    // session_record() does not set this key, so it is added to the finished record.
    record["key_check"] = *text_at(*body, "key_check");
    if (*account != DEFAULT_USER) record[OWNER_KEY] = *account;
    state.sessions.push_back(record);
    return json(200, sent(record));
}

// Applies `change` to the record named by the target's second segment.
template <class Change>
Response update(SessionRouteState& state, const RecordedRequest& request, Change change) {
    auto account = signed_in_account(request);
    if (!account) return unauthorized();
    auto body = request.json();
    if (!body || !body->is_object()) return error_json(400, "corps illisible");
    const std::string id = target_segment(request, 1);
    std::lock_guard lock(state.mutex);
    for (auto& record : state.sessions) {
        // A record of another account is passed over like an unknown id, so the caller gets 404 in
        // both cases.
        if (record["id"] != id || !owned_by(record, *account)) continue;
        // The callback edits the stored record directly and returns a response only to refuse, so
        // it must validate before it writes. The answer is built from a copy, which leaves the
        // owner mark in the store.
        if (auto refused = change(record, *body)) return *refused;
        return done(state, record);
    }
    return not_found();
}

Response remove(SessionRouteState& state, const RecordedRequest& request) {
    auto account = signed_in_account(request);
    if (!account) return unauthorized();
    const std::string id = target_segment(request, 1);
    std::lock_guard lock(state.mutex);
    auto it = std::find_if(state.sessions.begin(), state.sessions.end(),
                           [&](const Json& record) { return record["id"] == id && owned_by(record, *account); });
    if (it == state.sessions.end()) return not_found();
    state.sessions.erase(it);
    return done(state, Json::object());
}

}  // namespace

void SessionRouteState::add(Json record) {
    std::lock_guard lock(mutex);
    sessions.push_back(std::move(record));
}

// Looks through the records of all accounts and returns a copy with the owner mark still on it;
// later changes to the store do not reach that copy.
std::optional<Json> SessionRouteState::find(const std::string& id) const {
    std::lock_guard lock(mutex);
    for (const auto& record : sessions)
        if (record["id"] == id) return record;
    return std::nullopt;
}

std::vector<Json> SessionRouteState::snapshot() const {
    std::lock_guard lock(mutex);
    return sessions;
}

Json session_record(const std::string& id, const std::string& name, const std::string& working_dir,
                    const std::string& kind, const std::string& storage,
                    const std::optional<std::string>& wrapped_key, const std::string& model, double created_at) {
    Json record = Json::object();
    record["id"] = id;
    record["name"] = name;
    record["working_dir"] = working_dir;
    record["kind"] = kind;
    record["created_at"] = created_at;
    record["estimated_cost_eur"] = 0.0;
    record["model"] = model;
    record["storage"] = storage;
    // Without a wrapped key the field is still present, as null, so the record keeps the same set
    // of keys.
    record["wrapped_key"] = wrapped_key ? Json(*wrapped_key) : Json(nullptr);
    return record;
}

// The handlers capture the state by reference, so it must outlive every request the platform may
// still serve.
void install_session_routes(FakePlatform& platform, SessionRouteState& state) {
    platform.on("GET", "/sessions", [&state](const RecordedRequest& r) { return list(state, r); });
    platform.on("POST", "/sessions", [&state](const RecordedRequest& r) { return create(state, r); });
    platform.on("PATCH", "/sessions/:id", [&state](const RecordedRequest& r) {
        return update(state, r, [](Json& record, const Json& body) -> std::optional<Response> {
            auto name = text_at(body, "name");
            if (!name) return error_json(400, "name manquant");
            record["name"] = *name;
            return std::nullopt;
        });
    });
    platform.on("PATCH", "/sessions/:id/model", [&state](const RecordedRequest& r) {
        return update(state, r, [](Json& record, const Json& body) -> std::optional<Response> {
            auto model = text_at(body, "model");
            if (!model) return error_json(400, "model manquant");
            record["model"] = *model;
            return std::nullopt;
        });
    });
    platform.on("DELETE", "/sessions/:id", [&state](const RecordedRequest& r) { return remove(state, r); });
}

}  // namespace orvel::test_peers
