#pragma once
// The platform's side of a project's storage mode change and of the account-data request:
//   PATCH /sessions/:id/storage               -> {storage} replaces the record's mode; answers the record
//                                                (404 {"error": "session introuvable"} for an unknown id,
//                                                400 without a text `storage`)
//   POST  /sessions/:sid/conversations/import -> {conversations: [{id, title, created_at, updated_at,
//                                                messages: [{role, enc, created_at}]}]}; each
//                                                conversation is stored as sent (an id already held
//                                                gets its messages added); answers {"imported": n}
//   GET   /account/data                       -> `account_data`
// Every route wants "Authorization: Bearer <DEFAULT_TOKEN>" and answers 401 otherwise. The
// project records and conversations are those of session_routes and history_routes.
#include <mutex>

#include "fake_platform.hpp"
#include "history_routes.hpp"
#include "base/json.hpp"
#include "session_routes.hpp"

namespace orvel::test_peers {

struct StorageRouteState {
    Json account_data = Json{{"sessions", Json::array()}, {"conversations", 0}};
    mutable std::mutex mutex;  // guards account_data
};

// The import handler alone, so that a test can queue it before a refusal.
Response import_conversations(HistoryRouteState& history, const RecordedRequest& request);

void install_storage_routes(FakePlatform& platform, SessionRouteState& sessions, HistoryRouteState& history,
                            StorageRouteState& storage);

}  // namespace orvel::test_peers
