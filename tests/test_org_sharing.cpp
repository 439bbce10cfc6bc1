// Workflows shared inside an organisation, end to end: several accounts of one organisation, each
// with its own state and vault, against one fake platform over mutual TLS that keeps key pairs,
// key shares and workflows in memory and never sees a key in the clear.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "default_routes.hpp"
#include "fake_platform.hpp"
#include "org_routes.hpp"
#include "platform/platform_requests.hpp"
#include "platform_test_client.hpp"
#include "shell/commands.hpp"
#include "shell/dispatcher.hpp"
#include "test_support.hpp"
#include "vault/envelope.hpp"
#include "vault/org_sharing.hpp"
#include "vault/sealed.hpp"
#include "vault/workflows.hpp"
#include "workflow_routes.hpp"

using namespace orvel;
using namespace orvel::testing_support;
namespace peers = orvel::test_peers;

namespace {

// One account on its own workstation: its state, its vault and its master key.
struct Account {
    std::string username;
    std::string token;
    TempDir dir;
    std::shared_ptr<AppState> state = bare_state(dir / "config");
    NullEvents events;
    Runtime runtime;
    CommandEnv env{*state, events, runtime};
    SecretKey master = SecretKey::random();
    std::shared_ptr<Vault> vault;

    Account(peers::FakePlatform& platform, std::string name, std::string bearer)
        : username(std::move(name)), token(std::move(bearer)) {
        state->platform.set(std::make_shared<const PlatformClient>(platform_client_for(platform)));
        state->login.set(LoginResult{token, username, 4e9});
        unlock();
    }
    // A new unlock of the same account: empty slots, as after a restart.
    void unlock() {
        vault = std::make_shared<Vault>(key_id(master), master);
        state->vault.set(vault);
    }
    Result<Json> call(const std::string& name, const Json& args = Json::object()) {
        return run_command(env, *find_command(name), args);
    }
    Json list() {
        auto listed = call("list_workflows");
        EXPECT_TRUE(listed) << listed.error();
        return listed ? *listed : Json::array();
    }
    // The listed workflow of that id, or null.
    Json listed(const std::string& id) {
        for (const auto& item : list())
            if (item["id"] == id) return item;
        return Json(nullptr);
    }
    std::string create(const std::string& title, const std::string& content) {
        auto made = call("create_workflow", Json{{"title", title}, {"kind", "texte"}, {"content", content}});
        EXPECT_TRUE(made) << made.error();
        return made ? (*made)["id"].get<std::string>() : "";
    }
    Result<Json> share(const std::string& id, const std::string& title, const std::string& content) {
        return call("share_workflow", Json{{"workflowId", id}, {"title", title}, {"content", content}});
    }
};

struct Organization {
    std::unique_ptr<peers::FakePlatform> platform;
    std::shared_ptr<peers::WorkflowRouteState> workflows = std::make_shared<peers::WorkflowRouteState>();
    std::shared_ptr<peers::OrganizationRouteState> org = std::make_shared<peers::OrganizationRouteState>();
    std::vector<std::unique_ptr<Account>> accounts;

    Organization() {
        set_retry_wait_for_tests([](std::chrono::milliseconds) {});
        auto started = peers::FakePlatform::start();
        EXPECT_TRUE(started) << started.error();
        if (!started) return;
        platform = std::move(*started);
        peers::install_workflow_routes(*platform, workflows);
        peers::install_organization_routes(*platform, workflows, org);
    }
    ~Organization() {
        accounts.clear();  // clients before the server
        set_retry_wait_for_tests(nullptr);
    }
    // An account of the platform; a member of the organisation unless `member` is false.
    Account& account(const std::string& name, bool member = true, const std::string& role = "member") {
        std::string token = name == peers::DEFAULT_USER ? std::string(peers::DEFAULT_TOKEN) : "jeton-" + name;
        workflows->add_account(token, name);
        if (member) org->add_member(name, role);
        accounts.push_back(std::make_unique<Account>(*platform, name, token));
        return *accounts.back();
    }
    std::optional<Json> record(const std::string& id) { return workflows->find(id); }
};

std::string text(const Json& value) { return value.is_string() ? value.get<std::string>() : dump_json(value); }

// A shared record's field as kept by the platform, opened with the organisation key an account holds.
std::string opened_on_platform(const Account& holder, const Json& record, const char* field) {
    auto state = holder.vault->organization.get();
    if (!state || !state->key) return "(pas de clé)";
    auto opened = open_org_field(*state->key, text(record[field]), state->id, record["key_version"].get<int64_t>());
    return opened ? *opened : "ERR " + opened.error();
}

// The compressed SEC1 form of an uncompressed point: the parity of Y, then X.
Bytes compressed_form(const std::array<uint8_t, P256_POINT_SIZE>& point) {
    Bytes out(33);
    out[0] = static_cast<uint8_t>(0x02 | (point[64] & 1));
    std::copy(point.begin() + 1, point.begin() + 33, out.begin() + 1);
    return out;
}

Json update_args(const std::string& id, const std::string& title, const std::string& content, bool shared) {
    return Json{{"workflowId", id}, {"title", title}, {"kind", "texte"}, {"content", content}, {"shared", shared}};
}

TEST(OrgSharing, TwoMembersShareUpdateTakeBackAndWithdraw) {
    Organization o;
    ASSERT_TRUE(o.platform);
    Account& alice = o.account("alice", true, "admin");
    Account& bruno = o.account("bruno");
    // First listings publish both key pairs; the organisation has no key yet.
    EXPECT_EQ(alice.list(), Json::array());
    EXPECT_EQ(bruno.list(), Json::array());
    ASSERT_TRUE(o.org->keypair_of("alice") && o.org->keypair_of("bruno"));
    EXPECT_EQ(*alice.call("workflow_sharing_status"),
              (Json{{"has_key", false}, {"name", "Atelier Lumière"}, {"role", "admin"}, {"version", 0}}));

    std::string id = alice.create("Revue de code", "1. Lire\n2. Noter");
    auto shared = alice.share(id, "Revue de code", "1. Lire\n2. Noter");
    ASSERT_TRUE(shared) << shared.error();
    EXPECT_TRUE(shared->is_null());
    // The first key: version 1, a share for both members, and the platform holds it only sealed.
    EXPECT_EQ(o.org->version(), 1);
    EXPECT_EQ(o.org->share_holders(), (std::set<std::string>{"alice", "bruno"}));
    EXPECT_EQ(*alice.call("workflow_sharing_status"),
              (Json{{"has_key", true}, {"name", "Atelier Lumière"}, {"role", "admin"}, {"version", 1}}));
    auto record = o.record(id);
    ASSERT_TRUE(record);
    EXPECT_TRUE(is_sealed_value(text((*record)["title"])));
    EXPECT_EQ(opened_on_platform(alice, *record, "title"), "Revue de code");
    for (const auto& r : o.platform->requests()) EXPECT_EQ(r.body.find("Revue de code"), std::string::npos) << r.target;

    // Bruno opens it with his own share.
    Json seen = bruno.listed(id);
    ASSERT_FALSE(seen.is_null());
    EXPECT_EQ(seen["title"], "Revue de code");
    EXPECT_EQ(seen["content"], "1. Lire\n2. Noter");
    EXPECT_EQ(seen["shared"], true);
    EXPECT_EQ(seen["mine"], false);
    EXPECT_EQ(seen["author"], "alice");
    EXPECT_EQ(seen["key_version"], 1);
    EXPECT_EQ(seen["unreadable"], false);

    // Alice edits it; Bruno sees the change.
    auto saved = alice.call("update_workflow", update_args(id, "  Revue v2 ", "\n1. Relire\n", true));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ((*saved)["title"], "Revue v2");
    EXPECT_EQ((*saved)["content"], "1. Relire");
    EXPECT_EQ((*saved)["shared"], true);
    EXPECT_EQ((*saved)["key_version"], 1);
    seen = bruno.listed(id);
    EXPECT_EQ(seen["title"], "Revue v2");
    EXPECT_EQ(seen["content"], "1. Relire");

    // Alice takes it back: personal again, sealed with her own key, gone from Bruno's list.
    auto back = alice.call("unshare_workflow", Json{{"workflowId", id}, {"title", "Revue v2"}, {"content", "1. Relire"}});
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(bruno.listed(id).is_null());
    Json mine = alice.listed(id);
    EXPECT_EQ(mine["title"], "Revue v2");
    EXPECT_EQ(mine["shared"], false);
    EXPECT_EQ(*open_value(alice.master, text((*o.record(id))["title"]), label::WORKFLOW), "Revue v2");

    // Shared again, then withdrawn: Bruno no longer sees it, and Alice's next listing takes it
    // back as personal.
    ASSERT_TRUE(alice.share(id, "Revue v2", "1. Relire"));
    EXPECT_EQ(bruno.listed(id)["title"], "Revue v2");
    auto withdrawn = alice.call("withdraw_workflow", Json{{"workflowId", id}});
    ASSERT_TRUE(withdrawn) << withdrawn.error();
    EXPECT_TRUE(bruno.listed(id).is_null());
    mine = alice.listed(id);
    EXPECT_EQ(mine["title"], "Revue v2");
    EXPECT_EQ(mine["shared"], false);
    EXPECT_EQ(mine["withdrawn"], false);
    EXPECT_TRUE(mine["key_version"].is_null());
    EXPECT_TRUE(mine["author"].is_null());
    EXPECT_FALSE((*o.record(id)).value("_shared", false));
    EXPECT_EQ(*open_value(alice.master, text((*o.record(id))["content"]), label::WORKFLOW), "1. Relire");
}

TEST(OrgSharing, RotationAfterAMemberLeavesSharesTheNewKeyWithoutThatMember) {
    Organization o;
    ASSERT_TRUE(o.platform);
    Account& alice = o.account("alice");
    Account& bruno = o.account("bruno");
    Account& chloe = o.account("chloe");
    for (Account* a : {&alice, &bruno, &chloe}) a->list();
    std::string id = alice.create("Onboarding", "Bienvenue");
    ASSERT_TRUE(alice.share(id, "Onboarding", "Bienvenue"));
    EXPECT_EQ(chloe.listed(id)["title"], "Onboarding");

    o.org->remove_member("chloe");
    // Bruno's listing makes the replacement: he holds the key.
    EXPECT_EQ(bruno.listed(id)["title"], "Onboarding");
    EXPECT_EQ(o.org->version(), 2);
    EXPECT_EQ(o.org->share_holders(), (std::set<std::string>{"alice", "bruno"}));
    auto rotations = o.org->rotations();
    ASSERT_EQ(rotations.size(), 2u);  // the first key, then the replacement
    EXPECT_EQ(rotations[0]["workflows"], Json::array());
    ASSERT_EQ(rotations[1]["workflows"].size(), 1u);
    for (const auto& share : rotations[1]["shares"]) EXPECT_NE(share["username"], "chloe");
    auto record = o.record(id);
    EXPECT_EQ((*record)["key_version"], 2);
    EXPECT_EQ(opened_on_platform(bruno, *record, "content"), "Bienvenue");
    // Alice opens the re-sealed workflow with her share of the new key.
    alice.unlock();
    EXPECT_EQ(alice.listed(id)["title"], "Onboarding");
    EXPECT_EQ(*alice.call("workflow_sharing_status"),
              (Json{{"has_key", true}, {"name", "Atelier Lumière"}, {"role", "member"}, {"version", 2}}));
    // Chloe is out: no organisation, no shared workflows.
    EXPECT_TRUE(chloe.listed(id).is_null());
    EXPECT_TRUE(chloe.call("workflow_sharing_status")->is_null());
}

TEST(OrgSharing, TheSharerAlwaysGetsItsOwnShareOfANewKey) {
    Organization o;
    ASSERT_TRUE(o.platform);
    Account& alice = o.account("alice");
    Account& bruno = o.account("bruno");
    alice.list();
    bruno.list();
    // The platform's member list leaves the sharer out: without a share of its own the workflow
    // would be sealed under a key that its author no longer holds at the next listing.
    Json only_bruno = Json::array(
        {Json{{"username", "bruno"}, {"public_key", (*o.org->keypair_of("bruno"))["public_key"]}, {"has_share", false}}});
    o.org->override_keys_reply(Json{{"members", only_bruno}});
    std::string id = alice.create("Secret d'équipe", "corps");
    ASSERT_TRUE(alice.share(id, "Secret d'équipe", "corps"));
    EXPECT_EQ(o.org->share_holders(), (std::set<std::string>{"alice", "bruno"}));
    alice.unlock();
    Json mine = alice.listed(id);
    EXPECT_EQ(mine["title"], "Secret d'équipe");
    EXPECT_EQ(mine["unreadable"], false);
    EXPECT_EQ(bruno.listed(id)["title"], "Secret d'équipe");
}

TEST(OrgSharing, AMalformedMemberKeySkipsOnlyThatMember) {
    Organization o;
    ASSERT_TRUE(o.platform);
    Account& alice = o.account("alice");
    Account& bruno = o.account("bruno");
    o.account("damien");
    alice.list();
    bruno.list();
    o.org->set_keypair("damien", Json{{"public_key", "pas une clé !"}, {"private_key", "orve1:AAAA"}});
    std::string id = alice.create("Plan", "p");
    testing::internal::CaptureStderr();
    auto shared = alice.share(id, "Plan", "p");
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(shared) << shared.error();
    EXPECT_NE(err.find("damien"), std::string::npos) << err;
    EXPECT_NE(err.find(PUBLIC_KEY_UNREADABLE), std::string::npos) << err;
    EXPECT_EQ(o.org->share_holders(), (std::set<std::string>{"alice", "bruno"}));
    EXPECT_EQ(bruno.listed(id)["title"], "Plan");

    // The same in the refresh that gives missing shares: a newcomer with a good key gets one
    // although damien's key stays bad.
    Account& emma = o.account("emma");
    emma.list();  // publishes her key pair
    testing::internal::CaptureStderr();
    bruno.list();
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("damien"), std::string::npos) << err;
    EXPECT_TRUE(o.org->share_of("emma"));
    EXPECT_EQ(emma.listed(id)["title"], "Plan");
}

TEST(OrgSharing, AnUnreadableSharedWorkflowDoesNotBlockTheKeyReplacement) {
    Organization o;
    ASSERT_TRUE(o.platform);
    Account& alice = o.account("alice");
    Account& bruno = o.account("bruno");
    alice.list();
    bruno.list();
    std::string good = alice.create("Lisible", "ok");
    ASSERT_TRUE(alice.share(good, "Lisible", "ok"));
    // A shared record whose title is plain text (damaged, or written by a faulty client).
    std::string bad = alice.create("Abîmé", "x");
    ASSERT_TRUE(alice.share(bad, "Abîmé", "x"));
    o.workflows->modify(bad, [](Json& r) { r["title"] = "titre en clair"; });

    o.org->set_rotation_needed(true);
    testing::internal::CaptureStderr();
    alice.list();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(o.org->version(), 2);
    EXPECT_NE(err.find(bad), std::string::npos) << err;
    EXPECT_EQ((*o.record(good))["key_version"], 2);
    EXPECT_EQ((*o.record(bad))["key_version"], 1);  // left as it was
    EXPECT_EQ(bruno.listed(good)["title"], "Lisible");
    Json damaged = bruno.listed(bad);
    EXPECT_EQ(damaged["title"], UNREADABLE_SHARED_WORKFLOW);
    EXPECT_EQ(damaged["content"], "");
    EXPECT_EQ(damaged["unreadable"], true);
}

TEST(OrgSharing, KeyVersionsThatAreNotWholeNumbersInRangeAreRefused) {
    const std::vector<Json> refused = {Json(2.0), Json(1.5), Json("3"), Json(18446744073709551615ULL), Json(true)};
    for (const auto& value : refused)
        EXPECT_EQ(read_key_version(value).error(), KEY_VERSION_UNREADABLE) << dump_json(value);
    EXPECT_EQ(*read_key_version(Json(INT64_MAX)), INT64_MAX);
    EXPECT_EQ(*read_key_version(Json(-3)), -3);

    Organization o;
    ASSERT_TRUE(o.platform);
    Account& alice = o.account("alice");
    std::string id = alice.create("Perso", "p");
    for (const auto& value : refused) {
        o.org->override_keys_reply(Json{{"version", value}});
        testing::internal::CaptureStderr();
        Json listed = alice.list();  // the organisation part never fails the list
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(listed.size(), 1u);
        EXPECT_NE(err.find(KEY_VERSION_UNREADABLE), std::string::npos) << err;
        // Not taken for "no key yet": the account cannot make a first key over it.
        EXPECT_TRUE(alice.call("workflow_sharing_status")->is_null());
        EXPECT_EQ(alice.share(id, "Perso", "p").error(), NO_ORGANIZATION_TEXT);
    }
    EXPECT_EQ(o.org->version(), 0);
    EXPECT_EQ(o.platform->count("POST", "/organization/keys"), 0u);
}

TEST(OrgSharing, WorkflowIdsTravelAsOneEncodedPathSegment) {
    Organization o;
    ASSERT_TRUE(o.platform);
    Account& alice = o.account("alice");
    alice.list();
    const std::string id = "a b?c#d";
    o.workflows->add(Json{{"id", id}, {"title", "t"}, {"kind", "texte"}, {"content", "c"}, {"created_at", 1},
                          {"updated_at", 1}, {"_owner", "alice"}});
    ASSERT_TRUE(alice.share(id, "t", "c"));
    auto saved = alice.call("update_workflow", update_args(id, "t2", "c", true));
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_TRUE(alice.call("withdraw_workflow", Json{{"workflowId", id}}));
    std::vector<std::string> targets;
    for (const auto& r : o.platform->requests())
        if (r.path.rfind("/workflows/a", 0) == 0) targets.push_back(r.method + " " + r.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"POST /workflows/a%20b%3Fc%23d/share", "PATCH /workflows/a%20b%3Fc%23d",
                                                 "POST /workflows/a%20b%3Fc%23d/unshare"}));
    EXPECT_EQ((*o.record(id)).value("withdrawn", false), true);
}

TEST(OrgSharing, KeyPairIsMadeOnceCheckedWhenStoredAndKeptInTheVault) {
    Organization o;
    ASSERT_TRUE(o.platform);
    Account& alice = o.account("alice", false);  // no organisation: the pair is made all the same
    alice.list();
    auto pair = o.org->keypair_of("alice");
    ASSERT_TRUE(pair);
    EXPECT_EQ(text((*pair)["public_key"]).size(), 88u);
    EXPECT_EQ(base64_decode(text((*pair)["public_key"]))->at(0), 0x04);
    EXPECT_EQ(text((*pair)["private_key"]).size(), 102u);
    alice.list();
    EXPECT_EQ(o.platform->count("GET", "/account/keypair"), 1u);
    EXPECT_EQ(o.platform->count("PUT", "/account/keypair"), 1u);

    // The stored pair read back by a new unlock: accepted when its scalar lost a leading zero
    // byte, refused with the texts below otherwise, and never replaced.
    auto stored_pair = [&](const Bytes& scalar, const std::string& public_key) {
        o.org->set_keypair("alice", Json{{"public_key", public_key},
                                         {"private_key", seal_value(alice.master, base64_encode(scalar), label::PRIVATE_KEY)}});
        alice.unlock();
        return ensure_org_keys({*alice.state->platform.get(), alice.token, *alice.vault, "alice"});
    };
    SecretKey short_scalar = random_p256_secret();
    while (short_scalar.data()[0] != 0) short_scalar = random_p256_secret();
    std::string short_public = base64_encode(p256_public_point(short_scalar));
    Bytes trimmed(short_scalar.view().begin() + 1, short_scalar.view().end());
    auto accepted = stored_pair(trimmed, short_public);
    EXPECT_TRUE(accepted) << accepted.error();
    EXPECT_TRUE(alice.vault->key_pair.get());

    SecretKey k = random_p256_secret();
    auto point = p256_public_point(k);
    Bytes compressed = compressed_form(point);
    struct Case {
        Bytes scalar;
        std::string public_key;
        std::string error;
    } cases[] = {
        {Bytes(23, 1), short_public, PRIVATE_KEY_INVALID},
        {Bytes(33, 1), short_public, PRIVATE_KEY_INVALID},
        {Bytes(32, 0), short_public, PRIVATE_KEY_INVALID},
        {Bytes(32, 0xff), short_public, PRIVATE_KEY_INVALID},  // above the group order
        {Bytes(k.view().begin(), k.view().end()), short_public, KEYPAIR_MISMATCH},
        {Bytes(k.view().begin(), k.view().end()), base64_encode(compressed), KEYPAIR_MISMATCH},
    };
    for (const auto& c : cases) {
        auto refreshed = stored_pair(c.scalar, c.public_key);
        ASSERT_FALSE(refreshed);
        EXPECT_EQ(refreshed.error(), c.error) << c.public_key;
        EXPECT_FALSE(alice.vault->key_pair.get());
    }
    EXPECT_EQ(o.platform->count("PUT", "/account/keypair"), 1u);
}

TEST(OrgSharing, AShareThatDoesNotOpenOrCheckIsDroppedForAColleagueToRenew) {
    Organization o;
    ASSERT_TRUE(o.platform);
    Account& alice = o.account("alice");
    Account& bruno = o.account("bruno");
    alice.list();
    bruno.list();
    std::string id = alice.create("W", "c");
    ASSERT_TRUE(alice.share(id, "W", "c"));
    const std::string good_check = o.org->key_check();
    std::string upper = good_check;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

    struct Case {
        const char* what;
        Json overrides;
    } cases[] = {
        {"key check in upper case", Json{{"key_check", upper}}},
        {"no key check", Json{{"key_check", nullptr}}},
        {"share of another version", Json{{"version", 2}}},
    };
    for (const auto& c : cases) {
        o.org->override_keys_reply(c.overrides);
        size_t deletes = o.platform->count("DELETE", "/organization/keys/share");
        bruno.unlock();
        EXPECT_TRUE(bruno.listed(id).is_null()) << c.what;
        EXPECT_GT(o.platform->count("DELETE", "/organization/keys/share"), deletes) << c.what;
        EXPECT_EQ((*bruno.call("workflow_sharing_status"))["has_key"], false) << c.what;
        // Without a share, and a key in place, he is told to wait for a colleague.
        EXPECT_EQ(bruno.share("x", "t", "c").error(), ORGANIZATION_KEY_PENDING) << c.what;
        // Alice's next listing gives him a new share, which opens.
        o.org->override_keys_reply(Json{{"key_check", good_check}, {"version", 1}});
        alice.list();
        EXPECT_EQ(bruno.listed(id)["title"], "W") << c.what;
    }
}

TEST(OrgSharing, CommandsRefuseWhatTheirStateDoesNotAllow) {
    Organization o;
    ASSERT_TRUE(o.platform);
    Account& alice = o.account("alice", false);
    // Before any listing: no organisation known, and no request sent for it.
    EXPECT_TRUE(alice.call("workflow_sharing_status")->is_null());
    EXPECT_EQ(alice.share("w", "t", "c").error(), NO_ORGANIZATION_TEXT);
    EXPECT_EQ(alice.call("update_workflow", update_args("w", "t", "c", true)).error(), NO_ORGANIZATION_TEXT);
    EXPECT_EQ(o.platform->count(), 0u);

    // A member whose organisation already has a key it does not hold.
    Account& bruno = o.account("bruno");
    o.org->override_keys_reply(Json{{"version", 3}});
    bruno.list();
    EXPECT_EQ(bruno.call("update_workflow", update_args("w", "t", "c", true)).error(), ORGANIZATION_KEY_MISSING_TEXT);
    EXPECT_EQ(bruno.share("w", "t", "c").error(), ORGANIZATION_KEY_PENDING);

    // A locked vault: withdrawing needs no key, the others do.
    bruno.state->vault.set(nullptr);
    EXPECT_EQ(bruno.share("w", "t", "c").error(), VAULT_LOCKED);
    EXPECT_EQ(bruno.call("unshare_workflow", Json{{"workflowId", "w"}, {"title", "t"}, {"content", "c"}}).error(),
              VAULT_LOCKED);
    EXPECT_EQ(bruno.call("workflow_sharing_status").error(), VAULT_LOCKED);
    auto withdrawn = bruno.call("withdraw_workflow", Json{{"workflowId", "inconnu"}});
    ASSERT_TRUE(withdrawn) << withdrawn.error();  // a 404 counts as done
    EXPECT_TRUE(withdrawn->is_null());
}

// ---- the key agreement on its own -------------------------------------------------------------

TEST(OrgKeys, SharesOpenForKeysPublishedInEveryAcceptedForm) {
    AccountKeyPair member;
    member.secret = random_p256_secret();
    member.public_key = p256_public_point(member.secret);
    const auto& p = member.public_key;
    Bytes compressed = compressed_form(p);
    SecretKey org_key = SecretKey::random();
    for (const Bytes& form : {Bytes(p.begin(), p.end()), compressed}) {
        auto parsed = parse_public_key(base64_encode(form));
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->point, p);
        EXPECT_EQ(parsed->decoded, form);
        // A member who published a compressed key still opens its share with its own key: no
        // share refused, deleted and made again at every listing.
        Json members = Json::array({Json{{"username", "m"}, {"public_key", base64_encode(form)}}});
        auto shares = build_member_shares(members, org_key, "org-7", 12, false);
        ASSERT_EQ(shares.size(), 1u);
        EXPECT_EQ(shares[0]["public_key"], base64_encode(form));
        auto opened = open_key_share(member, Json(shares[0]), "org-7", 12);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_TRUE(*opened == org_key);
        // The share is bound to its organisation and version.
        EXPECT_FALSE(open_key_share(member, Json(shares[0]), "org-7", 11));
        EXPECT_FALSE(open_key_share(member, Json(shares[0]), "org-8", 12));
    }
    // Two shares for the same member differ and open to the same key.
    Json members = Json::array({Json{{"username", "m"}, {"public_key", base64_encode(p)}}});
    auto one = build_member_shares(members, org_key, "o", 1, false);
    auto two = build_member_shares(members, org_key, "o", 1, false);
    EXPECT_NE(one[0]["box"], two[0]["box"]);
    EXPECT_NE(one[0]["epk"], two[0]["epk"]);
    EXPECT_TRUE(*open_key_share(member, Json(two[0]), "o", 1) == org_key);
    // Only-missing leaves out members whose has_share is the JSON value true, not the text.
    Json mixed = Json::array({Json{{"username", "a"}, {"public_key", base64_encode(p)}, {"has_share", true}},
                              Json{{"username", "b"}, {"public_key", base64_encode(p)}, {"has_share", "true"}},
                              Json{{"username", "c"}, {"public_key", nullptr}}, Json("d")});
    auto missing = build_member_shares(mixed, org_key, "o", 1, true);
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0]["username"], "b");

    // Compact form: X alone, Y the smaller of its two roots.
    Bytes compact = compressed;
    compact[0] = 0x05;
    auto parsed = parse_public_key(base64_encode(compact));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_TRUE(std::equal(p.begin(), p.begin() + 33, parsed->point.begin()));
    Bytes y_parsed(parsed->point.begin() + 33, parsed->point.end());
    Bytes y_mine(p.begin() + 33, p.end());
    // Either the same point, or its mirror image whose Y, as a big-endian number, is the smaller.
    if (y_parsed != y_mine) {
        EXPECT_LT(y_parsed, y_mine);
    }
}

TEST(OrgKeys, PublicKeysOutsideTheAcceptedFormsAreRefused) {
    auto point = p256_public_point(random_p256_secret());
    Bytes off_curve(point.begin(), point.end());
    off_curve[64] ^= 1;
    Bytes hybrid(point.begin(), point.end());
    hybrid[0] = static_cast<uint8_t>(0x06 | (point[64] & 1));
    Bytes truncated(point.begin(), point.begin() + 64);
    Bytes no_point(33, 0);
    no_point[0] = 0x02;
    no_point[32] = 1;  // no point of P-256 has x = 1
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {"pas du base64", PUBLIC_KEY_UNREADABLE},
        {"QQ", PUBLIC_KEY_UNREADABLE},
        {base64_encode(off_curve), PUBLIC_KEY_INVALID},
        {base64_encode(hybrid), PUBLIC_KEY_INVALID},
        {base64_encode(truncated), PUBLIC_KEY_INVALID},
        {base64_encode(no_point), PUBLIC_KEY_INVALID},
        {base64_encode(Bytes{0x00}), PUBLIC_KEY_INVALID},
        {"", PUBLIC_KEY_INVALID},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_public_key(c.text).error(), c.error) << c.text;
}

}  // namespace
