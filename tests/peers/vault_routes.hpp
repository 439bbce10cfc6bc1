#pragma once
// The platform's key store and the lists the vault's check for plain data reads, with state:
//   GET  /account/key -> 404 {"error": "aucune clé pour ce compte"} until an envelope is kept,
//                        then {"envelope": <the envelope kept>}
//   POST /account/key -> keeps body.envelope and answers 201 {}; 409 when one is already kept,
//                        400 when the body has no envelope object
//   PUT  /account/key -> replaces the envelope kept and answers 200 {}; 404 when none is kept
//   GET  /sessions    -> the `sessions` array (with or without ?kinds=all)
//   GET  /workflows   -> the `workflows` array
// Every route wants "Authorization: Bearer <DEFAULT_TOKEN>" and answers 401 otherwise, but the
// three /account/key routes also serve colleagues (default_routes.hpp), each with an envelope of
// their own. Answers queued on (method, "/account/key") with FakePlatform::enqueue go out before
// these handlers.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "default_routes.hpp"
#include "fake_platform.hpp"

namespace orvel::test_peers {

struct VaultRouteState {
    // alice's envelope, or that of `account`.
    std::optional<Json> envelope(const std::string& account = DEFAULT_USER) const;
    void set_envelope(std::optional<Json> envelope, const std::string& account = DEFAULT_USER);
    void set_sessions(Json sessions);
    void set_workflows(Json workflows);

    Json sessions_json() const;
    Json workflows_json() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, Json> envelopes_;  // account -> envelope
    Json sessions_ = Json::array();
    Json workflows_ = Json::array();
};

void install_vault_routes(FakePlatform& platform, std::shared_ptr<VaultRouteState> state);

}  // namespace orvel::test_peers
