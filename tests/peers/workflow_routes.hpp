#pragma once
// The platform's workflow store, kept in memory, with its model behind the draft route:
//   GET    /workflows        -> every stored record, in the order of creation
//   POST   /workflows        -> stores {title, kind, content} (three texts, else 400) as a new
//                               record of the signed-in account and answers 201 with it
//   PATCH  /workflows/{id}   -> replaces title, kind and content (texts, else 400), raises
//                               updated_at, answers the record; 404 {"error": "workflow
//                               introuvable"} for an unknown id
//   DELETE /workflows/{id}   -> removes the record, answers {"deleted": true}; 404 when unknown
//   POST   /workflows/draft  -> asks the platform's model (POST /v1/chat/completions on this same
//                               platform, so a ScriptedModel answers) to write the workflow, and
//                               answers {"title", "content"}: the model's text read as a JSON
//                               object with those keys, else the request's title and the text as
//                               content; 502 {"error": "le modèle n'a pas répondu"} when the
//                               model's answer is an error or has no text
// Several accounts may use the store (add_account): each sees its own records at GET /workflows,
// and "mine" tells whether the caller owns a record. Records shared inside an organisation are
// served by the organisation routes (org_routes.hpp); without them GET /workflows/shared is not
// served (404).
// Every route wants the bearer token of a known account (DEFAULT_TOKEN is alice's) and answers
// 401 otherwise. The ids are the decoded path after "/workflows/", so an id holding "/" is found
// whole when it was sent as one encoded segment.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_platform.hpp"
#include "platform_clock.hpp"
#include "base/json.hpp"

namespace orvel::test_peers {

struct WorkflowRouteState {
    WorkflowRouteState();
    // Another account of the platform, signed in with `token`.
    void add_account(const std::string& token, const std::string& username);
    // The account whose bearer token the request carries, or nothing.
    std::optional<std::string> account_of(const RecordedRequest& request) const;

    // A record as the platform keeps it: {id, title, kind, content, created_at, updated_at} and
    // any key a test adds. Records made through the routes also carry "_owner" (the account) and,
    // once shared, "_shared" (true), "key_version" and "withdrawn"; keys beginning with "_" are
    // never sent.
    void add(Json record);
    std::vector<Json> records() const;
    std::optional<Json> find(const std::string& id) const;
    // Applies `change` to the record of that id under the store's lock; false when unknown.
    bool modify(const std::string& id, const std::function<void(Json&)>& change);
    // A record as `account` receives it: "_" keys dropped, "mine" and, for a shared record,
    // "shared" and "author" set.
    static Json view(Json record, const std::string& account);
    // The account's own records that are not shared.
    std::vector<Json> personal(const std::string& account) const;
    // Every draft request body received, in order.
    std::vector<Json> draft_requests() const;

    // Used by the routes.
    Json create(const Json& fields, const std::string& owner);
    // Replaces title, kind and content (and key_version when the body has one) of the account's
    // own record; nothing for another's, shared or not.
    std::optional<Json> update(const std::string& id, const Json& fields, const std::string& account);
    bool remove(const std::string& id, const std::string& account);
    void record_draft(Json body);

private:
    mutable std::mutex mutex_;
    std::vector<Json> records_;
    std::vector<Json> drafts_;
    std::map<std::string, std::string> accounts_;  // token -> account name
    int next_id_ = 1;
    PlatformClock clock_;
};

void install_workflow_routes(FakePlatform& platform, std::shared_ptr<WorkflowRouteState> state);

}  // namespace orvel::test_peers
