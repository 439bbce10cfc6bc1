/*
 * Plays the organization side of the platform: who is a member, which key version is current, who
 * holds a share of the key, and which workflows colleagues can see. Handlers resolve the caller
 * through the workflow state, consult the organization state where membership matters, then read
 * or change one of the two. Organization data is guarded by mutex_, which each method takes for
 * itself, so a method must not call another while holding it. A key rotation raises the version by
 * one, replaces the shares and then rewrites the workflows sent along; shares added later must
 * name that new version.
 */
#include "org_routes.hpp"

#include <utility>

#include "default_routes.hpp"

namespace orvel::test_peers {

namespace {

Response not_signed_in() { return error_json(401, "jeton invalide ou expiré"); }

// Folds an unparsable body and JSON that is not an object, such as an array, into nullopt, so
// handlers have a single case to refuse.
std::optional<Json> body_object(const RecordedRequest& request) {
    auto body = request.json();
    if (!body || !body->is_object()) return std::nullopt;
    return *body;
}

// Checks presence before type, so a missing key gives false; an empty string still counts as text.
bool text_at(const Json& object, const char* key) { return object.contains(key) && object[key].is_string(); }

}  // namespace

void OrganizationRouteState::add_member(const std::string& username, const std::string& role) {
    std::lock_guard lock(mutex_);
    roles_[username] = role;
}

void OrganizationRouteState::remove_member(const std::string& username) {
    std::lock_guard lock(mutex_);
    roles_.erase(username);
    // The share goes with the membership, but the key pair stays: the key pair routes serve
    // accounts outside the organization too. The flag below then shows in keys_reply until rotate
    // or set_rotation_needed clears it.
    shares_.erase(username);
    rotation_needed_ = true;
}

bool OrganizationRouteState::is_member(const std::string& username) const {
    std::lock_guard lock(mutex_);
    return roles_.count(username) > 0;
}

std::string OrganizationRouteState::role_of(const std::string& username) const {
    std::lock_guard lock(mutex_);
    auto found = roles_.find(username);
    // An account outside the organization gets an empty role, which the "admin" test of the
    // unshare route does not match.
    return found == roles_.end() ? std::string() : found->second;
}

void OrganizationRouteState::override_keys_reply(Json changes) {
    std::lock_guard lock(mutex_);
    // Merges into earlier overrides: a later call replaces the keys it names and leaves the
    // others. A null is stored like another value and takes effect as a removal in keys_reply.
    for (auto& [key, value] : changes.items()) overrides_[key] = value;
}

void OrganizationRouteState::set_rotation_needed(bool needed) {
    std::lock_guard lock(mutex_);
    rotation_needed_ = needed;
}

void OrganizationRouteState::set_keypair(const std::string& username, Json pair) {
    std::lock_guard lock(mutex_);
    keypairs_[username] = std::move(pair);
}

int64_t OrganizationRouteState::version() const {
    std::lock_guard lock(mutex_);
    return version_;
}

std::string OrganizationRouteState::key_check() const {
    std::lock_guard lock(mutex_);
    return key_check_;
}

std::optional<Json> OrganizationRouteState::share_of(const std::string& username) const {
    std::lock_guard lock(mutex_);
    auto found = shares_.find(username);
    if (found == shares_.end()) return std::nullopt;
    return found->second;
}

std::optional<Json> OrganizationRouteState::keypair_of(const std::string& username) const {
    std::lock_guard lock(mutex_);
    auto found = keypairs_.find(username);
    if (found == keypairs_.end()) return std::nullopt;
    return found->second;
}

std::set<std::string> OrganizationRouteState::share_holders() const {
    std::lock_guard lock(mutex_);
    std::set<std::string> holders;
    for (const auto& [member, share] : shares_) holders.insert(member);
    return holders;
}

std::vector<Json> OrganizationRouteState::rotations() const {
    std::lock_guard lock(mutex_);
    return rotations_;
}

// The caller has to be a member, because roles_.at throws for an unknown name; the keys route asks
// is_member first. Members without a key pair are listed with a null public_key. The share itself
// is given for the caller alone, while has_share tells who else holds one.
Json OrganizationRouteState::keys_reply(const std::string& username) const {
    std::lock_guard lock(mutex_);
    Json members = Json::array();
    for (const auto& [member, role] : roles_) {
        auto pair = keypairs_.find(member);
        members.push_back(Json{{"username", member},
                               {"public_key", pair == keypairs_.end() ? Json(nullptr) : pair->second["public_key"]},
                               {"has_share", shares_.count(member) > 0}});
    }
    auto share = shares_.find(username);
    Json reply{{"organization", Json{{"id", id}, {"name", name}, {"role", roles_.at(username)}}},
               {"version", version_},
               {"key_check", key_check_},
               {"my_share", share == shares_.end() ? Json(nullptr) : share->second},
               {"members", members},
               {"rotation_needed", rotation_needed_}};
    // Applied last so that overrides win over the computed fields. With {"version": 9, "my_share":
    // null} the reply claims version 9 and has no my_share key at all, unlike the null it carries
    // when the caller holds no share.
    for (auto& [key, value] : overrides_.items()) {
        if (value.is_null())
            reply.erase(key);
        else
            reply[key] = value;
    }
    return reply;
}

void OrganizationRouteState::keep_keypair(const std::string& username, Json pair) {
    std::lock_guard lock(mutex_);
    keypairs_[username] = std::move(pair);
}

void OrganizationRouteState::drop_share(const std::string& username) {
    std::lock_guard lock(mutex_);
    shares_.erase(username);
}

// Gives the current key to further members without changing the version. Another version is
// refused, so shares of different versions do not mix in shares_. Entries naming a non-member are
// skipped without failing the call, an existing share is overwritten, and an empty array succeeds.
bool OrganizationRouteState::add_shares(const Json& shares, int64_t version) {
    std::lock_guard lock(mutex_);
    if (version != version_ || !shares.is_array()) return false;
    for (const auto& share : shares)
        if (share.is_object() && share["username"].is_string() && roles_.count(share["username"].get<std::string>()))
            shares_[share["username"].get<std::string>()] = Json{{"epk", share["epk"]}, {"box", share["box"]}};
    return true;
}

bool OrganizationRouteState::rotate(const Json& body) {
    std::lock_guard lock(mutex_);
    // Recorded before the checks, so rotations() also shows refused attempts.
    rotations_.push_back(body);
    // Accepts just the successor of the current version. At version 3 a body with 4 passes; if two
    // members both send 4, the first moves version_ to 4 and the second is refused, since 5 is now
    // expected.
    if (!body["version"].is_number_integer() || body["version"].get<int64_t>() != version_ + 1) return false;
    if (!body["key_check"].is_string() || !body["shares"].is_array()) return false;
    version_ += 1;
    key_check_ = body["key_check"].get<std::string>();
    rotation_needed_ = false;
    // Old shares go with the old version: a member left out of the body ends up without one and
    // shows has_share false until add_shares supplies it.
    shares_.clear();
    for (const auto& share : body["shares"])
        if (share.is_object() && share["username"].is_string() && roles_.count(share["username"].get<std::string>()))
            shares_[share["username"].get<std::string>()] = Json{{"epk", share["epk"]}, {"box", share["box"]}};
    return true;
}

void install_organization_routes(FakePlatform& platform, std::shared_ptr<WorkflowRouteState> workflows,
                                 std::shared_ptr<OrganizationRouteState> org) {
    platform.on("GET", "/account/keypair", [workflows, org](const RecordedRequest& r) {
        auto account = workflows->account_of(r);
        if (!account) return not_signed_in();
        auto pair = org->keypair_of(*account);
        return pair ? json(200, *pair) : error_json(404, "aucune paire de clés");
    });
    platform.on("PUT", "/account/keypair", [workflows, org](const RecordedRequest& r) {
        auto account = workflows->account_of(r);
        if (!account) return not_signed_in();
        auto body = body_object(r);
        if (!body || !text_at(*body, "public_key") || !text_at(*body, "private_key"))
            return error_json(400, "paire de clés attendue");
        // Stores the two checked fields alone and replaces an earlier pair; anything else in the
        // body is dropped.
        org->keep_keypair(*account, Json{{"public_key", (*body)["public_key"]}, {"private_key", (*body)["private_key"]}});
        return json(200, Json::object());
    });
    platform.on("GET", "/organization/keys", [workflows, org](const RecordedRequest& r) {
        auto account = workflows->account_of(r);
        if (!account) return not_signed_in();
        if (!org->is_member(*account)) return error_json(404, "aucune organisation");
        return json(200, org->keys_reply(*account));
    });
    platform.on("DELETE", "/organization/keys/share", [workflows, org](const RecordedRequest& r) {
        auto account = workflows->account_of(r);
        if (!account) return not_signed_in();
        // Dropping a share that does not exist succeeds as well, so the call can be repeated.
        org->drop_share(*account);
        return json(200, Json::object());
    });
    platform.on("POST", "/organization/keys/shares", [workflows, org](const RecordedRequest& r) {
        auto account = workflows->account_of(r);
        if (!account) return not_signed_in();
        auto body = body_object(r);
        if (!body || !org->is_member(*account)) return error_json(403, "hors de l'organisation");
        // The type test comes first so that get<int64_t> is not reached for a missing or
        // non-integer version. That case, a stale version and shares that are not an array end in
        // the same 409.
        if (!(*body)["version"].is_number_integer() || !org->add_shares((*body)["shares"], (*body)["version"].get<int64_t>()))
            return error_json(409, "version de clé dépassée");
        return json(200, Json::object());
    });
    platform.on("POST", "/organization/keys", [workflows, org](const RecordedRequest& r) {
        auto account = workflows->account_of(r);
        if (!account) return not_signed_in();
        auto body = body_object(r);
        if (!body || !org->is_member(*account)) return error_json(403, "hors de l'organisation");
        // The rotation has to succeed before a workflow is touched; a refused one leaves the
        // records with their old text and key_version.
        if (!org->rotate(*body)) return error_json(409, "version de clé dépassée");
        if ((*body)["workflows"].is_array())
            for (const auto& moved : (*body)["workflows"])
                workflows->modify(moved.value("id", std::string()), [&](Json& record) {
                    // Title, content and key_version change in one callback, so the version on the
                    // record keeps matching the text stored beside it.
                    record["title"] = moved["title"];
                    record["content"] = moved["content"];
                    record["key_version"] = (*body)["version"];
                });
        return json(200, Json::object());
    });
    platform.on("GET", "/workflows/shared", [workflows, org](const RecordedRequest& r) {
        auto account = workflows->account_of(r);
        if (!account) return not_signed_in();
        if (!org->is_member(*account)) return error_json(404, "aucune organisation");
        const bool all = r.param("all") == std::optional<std::string>("1");
        Json list = Json::array();
        for (const auto& record : workflows->records()) {
            if (!record.value("_shared", false)) continue;
            // With all=1 the list also holds withdrawn workflows of colleagues, and gives the
            // stored title and content, the fields that POST /organization/keys replaces during a
            // rotation. A record without a key_version shows null.
            if (all) {
                list.push_back(Json{{"id", record["id"]},
                                    {"updated_at", record["updated_at"]},
                                    {"title", record["title"]},
                                    {"content", record["content"]},
                                    {"key_version", record.value("key_version", Json(nullptr))}});
                continue;
            }
            // A record without _owner counts as DEFAULT_USER's. A withdrawn workflow stays in its
            // author's list and disappears from those of colleagues.
            const bool owned = record.value("_owner", std::string(DEFAULT_USER)) == *account;
            if (record.value("withdrawn", false) && !owned) continue;
            list.push_back(WorkflowRouteState::view(record, *account));
        }
        return json(200, list);
    });
    platform.on("PATCH", "/workflows/*", [workflows, org](const RecordedRequest& r) {
        auto account = workflows->account_of(r);
        if (!account) return not_signed_in();
        auto body = body_object(r);
        if (!body || !text_at(*body, "title") || !text_at(*body, "kind") || !text_at(*body, "content"))
            return error_json(400, "titre, type et contenu attendus");
        const std::string id = r.path.substr(std::string("/workflows/").size());
        // Members may launch a colleague's shared workflow; its author alone may change it.
        auto existing = workflows->find(id);
        // The 403 is for members, who can see the shared workflow in their list. Other callers go
        // on to update, and get a 404 when it returns nothing.
        if (existing && existing->value("_shared", false) && org->is_member(*account) &&
            existing->value("_owner", std::string(DEFAULT_USER)) != *account)
            return error_json(403, "seul l’auteur peut modifier ce workflow");
        auto updated = workflows->update(id, *body, *account);
        return updated ? json(200, *updated) : error_json(404, "workflow introuvable");
    });
    platform.on("POST", "/workflows/:id/share", [workflows, org](const RecordedRequest& r) {
        auto account = workflows->account_of(r);
        if (!account) return not_signed_in();
        auto body = body_object(r);
        if (!body || !text_at(*body, "title") || !text_at(*body, "content") || !(*body)["key_version"].is_number_integer())
            return error_json(400, "titre, contenu et version attendus");
        if (!org->is_member(*account)) return error_json(403, "hors de l'organisation");
        // These flags carry the outcome out of the callback. If it does not run, or meets another
        // account's unshared record, both stay false and the answer is the same 404, which does
        // not tell that the record exists.
        bool done = false;
        bool refused = false;
        workflows->modify(r.capture("id"), [&](Json& record) {
            if (record.value("_owner", std::string(DEFAULT_USER)) != *account) {
                refused = record.value("_shared", false);  // a colleague's shared workflow is seen, not owned
                return;
            }
            record["_shared"] = true;
            // Sharing again lifts an earlier withdrawal, so colleagues see the workflow once more.
            record["withdrawn"] = false;
            record["title"] = (*body)["title"];
            record["content"] = (*body)["content"];
            record["key_version"] = (*body)["key_version"];
            done = true;
        });
        if (refused) return error_json(403, "réservé à l’auteur du workflow");
        return done ? json(200, Json{{"shared", true}}) : error_json(404, "workflow introuvable");
    });
    platform.on("POST", "/workflows/:id/unshare", [workflows, org](const RecordedRequest& r) {
        auto account = workflows->account_of(r);
        if (!account) return not_signed_in();
        auto body = body_object(r);
        if (!body) return error_json(400, "corps attendu");
        // Sending both texts chooses taking back; with either one missing, the workflow is just
        // withdrawn.
        const bool take_back = text_at(*body, "title") && text_at(*body, "content");
        const bool admin = org->role_of(*account) == "admin";
        bool done = false;
        bool refused = false;
        workflows->modify(r.capture("id"), [&](Json& record) {
            if (!record.value("_shared", false)) return;
            const bool owned = record.value("_owner", std::string(DEFAULT_USER)) == *account;
            // Taking back is the author's; an administrator may also withdraw a colleague's.
            if (!owned && (take_back || !admin)) {
                // Members get a 403, outsiders a 404 as for an unknown id. An administrator who
                // sends title and content for a colleague's workflow lands here too, since
                // take_back is set.
                refused = org->is_member(*account);
                return;
            }
            if (take_back) {
                // Without _shared the record leaves the shared list, and a second unshare answers
                // 404. The key_version goes too, and the texts sent by the author replace the
                // shared ones.
                record.erase("_shared");
                record.erase("withdrawn");
                record.erase("key_version");
                record["title"] = (*body)["title"];
                record["content"] = (*body)["content"];
            } else {
                // _shared, the texts and key_version stay, so the author still sees the workflow
                // and the all=1 list still includes it for a rotation.
                record["withdrawn"] = true;
            }
            done = true;
        });
        if (refused) return error_json(403, "réservé à l’auteur du workflow");
        return done ? json(200, Json::object()) : error_json(404, "workflow introuvable");
    });
}

}  // namespace orvel::test_peers
