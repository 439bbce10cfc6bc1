#pragma once
// The platform's side of a project's storage mode change and of the account-data request:
//   PATCH /sessions/:id/storage               -> {storage} replaces the record's mode; answers the record
//                                                (404 {"error": "session introuvable"} for an unknown id,
//                                                400 without a text `storage`)
//   POST  /sessions/:sid/conversations/import -> {conversations: [{id, title, created_at, updated_at,
//                                                messages: [{role, enc, created_at}]}]}; each
//                                                conversation is stored as sent (an id already held
//                                                gets its messages added); answers {"imported": n}
//   GET   /account/data                       -> `account_data` when a test fixes it, else alice's
//                                                account as the platform holds it (account_data)
// Every route wants "Authorization: Bearer <DEFAULT_TOKEN>" and answers 401 otherwise. The
// project records and conversations are those of session_routes and history_routes.
#include <memory>
#include <mutex>
#include <optional>

#include "fake_platform.hpp"
#include "history_routes.hpp"
#include "platform_clock.hpp"
#include "base/json.hpp"
#include "session_routes.hpp"
#include "vault_routes.hpp"
#include "workflow_routes.hpp"

namespace orvel::test_peers {

struct StorageRouteState {
    std::optional<Json> account_data;  // a fixed answer
    double account_created_at = seconds_since_epoch();  // the account is as old as the platform
    // Where alice's key and workflows are kept, read for the answer drawn from what is held;
    // without them it says she has neither.
    std::shared_ptr<const VaultRouteState> vault;
    std::shared_ptr<const WorkflowRouteState> workflows;
    mutable std::mutex mutex;  // guards account_data
};

// alice's account as the platform holds it, in the form of the account-data answer: her projects
// with their conversations and messages as stored, her last stored message, her key and her
// workflows.
Json account_data(const SessionRouteState& sessions, const HistoryRouteState& history,
                  const StorageRouteState& storage);

// The import handler alone, so that a test can queue it before a refusal.
Response import_conversations(HistoryRouteState& history, const RecordedRequest& request);

void install_storage_routes(FakePlatform& platform, SessionRouteState& sessions, HistoryRouteState& history,
                            StorageRouteState& storage);

}  // namespace orvel::test_peers
