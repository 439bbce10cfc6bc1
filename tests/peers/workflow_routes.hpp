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
// The account belongs to no organisation: GET /workflows/shared is not served (404).
// Every route wants "Authorization: Bearer <DEFAULT_TOKEN>" and answers 401 otherwise. The ids
// are the decoded path after "/workflows/", so an id holding "/" is found whole when it was sent
// as one encoded segment.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_platform.hpp"
#include "base/json.hpp"

namespace orvel::test_peers {

struct WorkflowRouteState {
    // A record as the platform keeps it: {id, title, kind, content, created_at, updated_at,
    // mine} and any key a test adds.
    void add(Json record);
    std::vector<Json> records() const;
    std::optional<Json> find(const std::string& id) const;
    // Every draft request body received, in order.
    std::vector<Json> draft_requests() const;

    // Used by the routes.
    Json create(const Json& fields);
    std::optional<Json> update(const std::string& id, const Json& fields);
    bool remove(const std::string& id);
    void record_draft(Json body);

private:
    mutable std::mutex mutex_;
    std::vector<Json> records_;
    std::vector<Json> drafts_;
    int next_id_ = 1;
    double clock_ = 1'700'000'000;
};

void install_workflow_routes(FakePlatform& platform, std::shared_ptr<WorkflowRouteState> state);

}  // namespace orvel::test_peers
