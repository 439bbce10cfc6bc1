#pragma once
// The platform's project records (work sessions), kept in memory between requests:
//   GET    /sessions               -> the records whose kind is listed by default, in creation order
//   GET    /sessions?kinds=all     -> every record
//   POST   /sessions               -> stores the creation body {id, name, working_dir, kind, model,
//                                     wrapped_key, key_check[, storage]} and answers the record
//                                     (storage: the body's, else `default_storage`); 400 for a body
//                                     without those texts, 409 for an id already used
//   PATCH  /sessions/:id           -> {name} replaces the name; answers the record
//   PATCH  /sessions/:id/model     -> {model} replaces the model; answers the record
//   DELETE /sessions/:id           -> removes the record; answers {}
// An unknown id answers 404 {"error": "session introuvable"}. Every route wants the bearer token
// of a known account (default_routes.hpp) and answers 401 otherwise. Each account sees and
// changes only its own records: those a colleague creates carry "_owner", never sent; the others
// are alice's. Ids are read from the raw
// request target, one percent-decoded segment each, as the client encodes them.
// Answers are records in SessionInfo form (nine keys), with `key_check` kept beside them.
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake_platform.hpp"
#include "platform_clock.hpp"
#include "base/json.hpp"

namespace orvel::test_peers {

struct SessionRouteState {
    std::vector<Json> sessions;            // the stored records, in creation order
    std::set<std::string> unlisted_kinds;  // kinds that only GET /sessions?kinds=all lists
    std::string default_storage = "server";
    PlatformClock clock;                   // created_at of the records made here
    bool empty_success_answers = false;    // PATCH and DELETE then answer 204 with no body

    // Every member is read and written under this lock (the handlers run on server threads).
    mutable std::mutex mutex;

    void add(Json record);
    std::optional<Json> find(const std::string& id) const;
    std::vector<Json> snapshot() const;
};

// A record in SessionInfo form.
Json session_record(const std::string& id, const std::string& name, const std::string& working_dir,
                    const std::string& kind, const std::string& storage,
                    const std::optional<std::string>& wrapped_key, const std::string& model = "deepseek-v4.1-flash",
                    double created_at = 1600000000);

void install_session_routes(FakePlatform& platform, SessionRouteState& state);

}  // namespace orvel::test_peers
