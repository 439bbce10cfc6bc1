#pragma once
// One organisation on the platform, kept in memory, beside the workflow store: its members and
// their key pairs, the organisation key's version, key check and shares, and the shared
// workflows (records of the workflow store marked "_shared").
//   GET    /account/keypair          -> the caller's {public_key, private_key}; 404 until it PUTs one
//   PUT    /account/keypair          -> keeps {public_key, private_key} (texts, else 400); {}
//   GET    /organization/keys        -> 404 for a caller outside the organisation; else
//                                       {organization {id, name, role}, version, key_check,
//                                       my_share (the caller's share of the current version, or
//                                       null), members [{username, public_key (null without a
//                                       key pair), has_share}], rotation_needed}
//   DELETE /organization/keys/share  -> drops the caller's share; {}
//   POST   /organization/keys/shares -> {shares, version}: keeps each share under its username
//                                       (members only); 409 when version is not the current one
//   POST   /organization/keys        -> {version, key_check, shares, workflows}: version must be
//                                       the current one plus 1 (else 409); replaces every share,
//                                       re-seals the listed workflows, clears rotation_needed
//   GET    /workflows/shared         -> the shared records as the caller sees them (a withdrawn
//                                       one only for its owner); 404 outside the organisation
//   GET    /workflows/shared?all=1   -> every shared record: {id, updated_at, title, content, key_version}
//   PATCH  /workflows/{id}           -> as the workflow store's: only the author edits a record;
//                                       403 for a member's edit of a colleague's shared one
//   POST   /workflows/{id}/share     -> {title, content, key_version}: the owner's record becomes
//                                       shared; 403 for a colleague's shared record
//   POST   /workflows/{id}/unshare   -> {title, content}: back to personal with those fields
//                                       (owner only); {}: withdrawn (the owner or an admin of
//                                       the organisation); 403 for another member
// remove_member() drops a member and its share and sets rotation_needed, as a platform does when
// someone leaves. Requests the handlers refused are kept as they came for the tests to read.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "fake_platform.hpp"
#include "workflow_routes.hpp"

namespace orvel::test_peers {

struct OrganizationRouteState {
    std::string id = "org-7";
    std::string name = "Atelier Lumière";

    void add_member(const std::string& username, const std::string& role = "member");
    void remove_member(const std::string& username);
    bool is_member(const std::string& username) const;
    // The member's role, empty outside the organisation.
    std::string role_of(const std::string& username) const;

    // A test may give the reply of GET /organization/keys its own values: each key of `changes`
    // replaces the computed one (null removes it).
    void override_keys_reply(Json changes);
    void set_rotation_needed(bool needed);
    // Puts a stored key pair for an account, as another device would have.
    void set_keypair(const std::string& username, Json pair);

    int64_t version() const;
    std::string key_check() const;
    std::optional<Json> share_of(const std::string& username) const;
    std::optional<Json> keypair_of(const std::string& username) const;
    std::set<std::string> share_holders() const;
    // Every body POSTed to /organization/keys, in order.
    std::vector<Json> rotations() const;

    // Used by the routes.
    Json keys_reply(const std::string& username) const;
    void keep_keypair(const std::string& username, Json pair);
    void drop_share(const std::string& username);
    bool add_shares(const Json& shares, int64_t version);
    bool rotate(const Json& body);

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> roles_;  // member -> role
    std::map<std::string, Json> keypairs_;      // account -> stored pair
    std::map<std::string, Json> shares_;        // member -> share of the current version
    int64_t version_ = 0;
    std::string key_check_;
    bool rotation_needed_ = false;
    Json overrides_ = Json::object();
    std::vector<Json> rotations_;
};

void install_organization_routes(FakePlatform& platform, std::shared_ptr<WorkflowRouteState> workflows,
                                 std::shared_ptr<OrganizationRouteState> organization);

}  // namespace orvel::test_peers
