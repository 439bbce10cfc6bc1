/*
 * Stores workflow records in memory for several accounts and answers the create, list, change,
 * delete and draft requests on them. A request goes from its bearer token to an account name, then
 * through the body check, then to a method of the state that does its whole search and change
 * under one lock. Records leave through view(), which turns the stored form with its private keys
 * into what the account may see. A draft takes another path: it is noted in the state, then sent
 * as a chat request to the same platform, and stores no record.
 */
#include "workflow_routes.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "os/atomic_file.hpp"
#include "default_routes.hpp"
#include "model_routes.hpp"
#include "platform/platform_client.hpp"

namespace orvel::test_peers {

namespace {

constexpr std::string_view WORKFLOW_PREFIX = "/workflows/";

Response not_signed_in() { return error_json(401, "jeton invalide ou expiré"); }
Response not_found() { return error_json(404, "workflow introuvable"); }

// The three texts of a create or update body, or nothing.
std::optional<Json> workflow_fields(const RecordedRequest& request) {
    // Empty texts pass. The whole body is returned, not just the three texts, so that update() can
    // still find an optional "key_version" in it.
    auto body = request.json();
    if (!body || !body->is_object()) return std::nullopt;
    for (const char* key : {"title", "kind", "content"}) {
        auto it = body->find(key);
        if (it == body->end() || !it->is_string()) return std::nullopt;
    }
    return *body;
}

std::string id_in_path(const RecordedRequest& request) { return request.path.substr(WORKFLOW_PREFIX.size()); }

// The platform's model, reached like any client of this platform would reach it.
std::optional<std::string> ask_model(const FakePlatform& platform, const Json& draft_request) {
    HttpClientOptions options;
    // Certificate and key go into one PEM text. A file that can't be read adds an empty text here
    // instead of stopping the draft at this point.
    options.identity_pem = read_whole_file(platform.client_cert_path()).value_or("") +
                           read_whole_file(platform.client_key_path()).value_or("");
    options.extra_roots_pem = read_whole_file(platform.ca_pem_path()).value_or("");
    auto client = HttpClient::create(std::move(options));
    if (!client) return std::nullopt;
    Json chat{{"model", "modele-de-redaction"},
              {"messages", Json::array({Json{{"role", "system"},
                                             {"content", "Rédige ou retravaille le workflow demandé ; réponds en JSON "
                                                         "{\"title\", \"content\"}."}},
                                        Json{{"role", "user"}, {"content", draft_request.dump()}}})}};
    // The call carries the default account's token, whichever account asked for the draft.
    HttpRequest request{"POST", platform.base_url() + CHAT_ROUTE,
                        {{"Authorization", std::string("Bearer ") + DEFAULT_TOKEN},
                         {"Content-Type", "application/json"}},
                        chat.dump()};
    auto outcome = (*client)->send(request);
    // A failed connection, a status other than 200 and, below, an answer of another shape or with
    // an empty text all end as nothing, which the draft route turns into 502.
    if (!outcome.ok() || outcome.value().status != 200) return std::nullopt;
    auto answer = parse_json(outcome.value().body);
    if (!answer || !answer->is_object()) return std::nullopt;
    // Copies: reading an absent key of a mutable value gives null instead of failing.
    Json choices = (*answer)["choices"];
    if (!choices.is_array() || choices.empty() || !choices[0].is_object()) return std::nullopt;
    Json message = choices[0]["message"];
    if (!message.is_object()) return std::nullopt;
    Json content = message["content"];
    if (!content.is_string() || content.get<std::string>().empty()) return std::nullopt;
    return content.get<std::string>();
}

Json draft_answer(const Json& request, const std::string& model_text) {
    auto parsed = parse_json(model_text);
    // Both keys must be there, but their types are not checked; other keys are dropped. Otherwise
    // the raw text is the content: for a request titled "Bilan" and the model text "Bonjour", the
    // answer is {"title": "Bilan", "content": "Bonjour"}. A request without a text title gives an
    // empty one.
    if (parsed && parsed->is_object() && parsed->contains("title") && parsed->contains("content"))
        return Json{{"title", (*parsed)["title"]}, {"content", (*parsed)["content"]}};
    Json title = request.contains("title") && request["title"].is_string() ? request["title"] : Json("");
    return Json{{"title", title}, {"content", model_text}};
}

}  // namespace

WorkflowRouteState::WorkflowRouteState() { accounts_[DEFAULT_TOKEN] = DEFAULT_USER; }

void WorkflowRouteState::add_account(const std::string& token, const std::string& username) {
    std::lock_guard lock(mutex_);
    accounts_[token] = username;
}

std::optional<std::string> WorkflowRouteState::account_of(const RecordedRequest& request) const {
    auto header = request.header("Authorization");
    const std::string prefix = "Bearer ";
    // rfind from position 0 matches only at the start, so this is a case-sensitive prefix test.
    if (!header || header->rfind(prefix, 0) != 0) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto found = accounts_.find(header->substr(prefix.size()));
    if (found == accounts_.end()) return std::nullopt;
    return found->second;
}

// Kept as given, with no id or time added. The record must have an "id", since the lookups read
// that key without testing for it.
void WorkflowRouteState::add(Json record) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
}

std::vector<Json> WorkflowRouteState::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::optional<Json> WorkflowRouteState::find(const std::string& id) const {
    std::lock_guard lock(mutex_);
    for (const auto& record : records_)
        if (record["id"] == id) return record;
    return std::nullopt;
}

std::vector<Json> WorkflowRouteState::draft_requests() const {
    std::lock_guard lock(mutex_);
    return drafts_;
}

// `change` runs while the mutex is held, so it must not call back into this state: the mutex is
// not recursive and the call would lock up. If several records have the id, only the first is
// changed.
bool WorkflowRouteState::modify(const std::string& id, const std::function<void(Json&)>& change) {
    std::lock_guard lock(mutex_);
    for (auto& record : records_) {
        if (record["id"] != id) continue;
        change(record);
        return true;
    }
    return false;
}

namespace {

// Records added by a test without an owner are alice's.
std::string owner_of(const Json& record) { return record.value("_owner", std::string(DEFAULT_USER)); }
bool is_shared(const Json& record) { return record.value("_shared", false); }

}  // namespace

// Works on its own copy, so the stored record keeps its "_" keys. It takes no lock, which lets
// methods already holding the mutex call it. For alice, {"id": "wf-1", "_owner": "bob", "_shared":
// true} becomes {"id": "wf-1", "mine": false, "shared": true, "author": "bob"}. A record without
// "_owner" gets no "mine".
Json WorkflowRouteState::view(Json record, const std::string& account) {
    const std::string owner = owner_of(record);  // read before the "_" keys go
    const bool owned = owner == account;
    const bool shared = is_shared(record);
    const bool made_here = record.contains("_owner");
    for (auto it = record.begin(); it != record.end();) {
        if (it.key().rfind("_", 0) == 0)
            it = record.erase(it);
        else
            ++it;
    }
    if (made_here) record["mine"] = owned;
    if (shared) {
        record["shared"] = true;
        record["author"] = owner;
    }
    return record;
}

std::vector<Json> WorkflowRouteState::personal(const std::string& account) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& record : records_)
        if (!is_shared(record) && owner_of(record) == account) out.push_back(view(record, account));
    return out;
}

Json WorkflowRouteState::create(const Json& fields, const std::string& owner) {
    std::lock_guard lock(mutex_);
    // Read once, so that both times of a new record are equal.
    const double now = clock_.stamp();
    // The counter only grows, so removing wf-2 does not make that id free for the next record.
    Json record{{"id", "wf-" + std::to_string(next_id_++)},
                {"title", fields["title"]},
                {"kind", fields["kind"]},
                {"content", fields["content"]},
                {"created_at", now},
                {"updated_at", now},
                {"_owner", owner}};
    records_.push_back(record);
    return view(record, owner);
}

std::optional<Json> WorkflowRouteState::update(const std::string& id, const Json& fields, const std::string& account) {
    std::lock_guard lock(mutex_);
    for (auto& record : records_) {
        if (record["id"] != id) continue;
        // Another account's record gives the same result as an unknown id, so the caller sees 404
        // for both.
        if (owner_of(record) != account) return std::nullopt;
        // `fields` must hold the three keys, as workflow_fields() has checked. A "key_version"
        // already stored stays when the body has none.
        for (const char* key : {"title", "kind", "content"}) record[key] = fields[key];
        if (fields.contains("key_version")) record["key_version"] = fields["key_version"];
        record["updated_at"] = clock_.stamp();
        return view(record, account);
    }
    return std::nullopt;
}

bool WorkflowRouteState::remove(const std::string& id, const std::string& account) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(records_.begin(), records_.end(),
                           [&](const Json& r) { return r["id"] == id && owner_of(r) == account; });
    if (it == records_.end()) return false;
    records_.erase(it);
    return true;
}

void WorkflowRouteState::record_draft(Json body) {
    std::lock_guard lock(mutex_);
    drafts_.push_back(std::move(body));
}

void install_workflow_routes(FakePlatform& platform, std::shared_ptr<WorkflowRouteState> state) {
    platform.on("GET", "/workflows", [state](const RecordedRequest& r) {
        auto account = state->account_of(r);
        if (!account) return not_signed_in();
        Json list = Json::array();
        // Moves out of the copies personal() returned; the store is untouched.
        for (auto& record : state->personal(*account)) list.push_back(std::move(record));
        return json(200, list);
    });
    platform.on("POST", "/workflows", [state](const RecordedRequest& r) {
        auto account = state->account_of(r);
        if (!account) return not_signed_in();
        auto fields = workflow_fields(r);
        if (!fields) return error_json(400, "titre, type et contenu attendus");
        return json(201, state->create(*fields, *account));
    });
    platform.on("PATCH", "/workflows/*", [state](const RecordedRequest& r) {
        auto account = state->account_of(r);
        if (!account) return not_signed_in();
        auto fields = workflow_fields(r);
        // The body is judged before the id, so a bad body for an unknown id gets 400, not 404.
        if (!fields) return error_json(400, "titre, type et contenu attendus");
        auto updated = state->update(id_in_path(r), *fields, *account);
        return updated ? json(200, *updated) : not_found();
    });
    platform.on("DELETE", "/workflows/*", [state](const RecordedRequest& r) {
        auto account = state->account_of(r);
        if (!account) return not_signed_in();
        return state->remove(id_in_path(r), *account) ? json(200, Json{{"deleted", true}}) : not_found();
    });
    // Holds the platform by reference, so the platform must outlive every call of this handler.
    // The handler waits for a second request to that same platform, which therefore has to be
    // served while this one is still open.
    platform.on("POST", "/workflows/draft", [state, &platform](const RecordedRequest& r) {
        if (!state->account_of(r)) return not_signed_in();
        auto body = r.json();
        if (!body || !body->is_object()) return error_json(400, "demande de rédaction illisible");
        // Noted before the model is asked, so a draft that ends in 502 still shows in
        // draft_requests(), while a body that is not an object never does.
        state->record_draft(*body);
        auto text = ask_model(platform, *body);
        if (!text) return error_json(502, "le modèle n'a pas répondu");
        return json(200, draft_answer(*body, *text));
    });
}

}  // namespace orvel::test_peers
