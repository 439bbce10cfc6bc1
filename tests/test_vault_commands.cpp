// The vault's state machine through its commands, against the fake platform over real TLS, with
// an in-memory credential store and small derivation counts.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>

#include "shell/app_state.hpp"
#include "shell/commands.hpp"
#include "shell/dispatcher.hpp"
#include "default_routes.hpp"
#include "vault/envelope.hpp"
#include "platform/exchange_log.hpp"
#include "fake_platform.hpp"
#include "os/credentials.hpp"
#include "platform/platform_readers.hpp"
#include "platform_test_client.hpp"
#include "vault/sealed.hpp"
#include "test_support.hpp"
#include "vault_routes.hpp"
#include "vault/vault_state.hpp"

using namespace orvel;
namespace peers = orvel::test_peers;
using testing_support::TempDir;

namespace {

// Drives setup, unlock, status, recovery, passphrase change and logout, then checks the reply, the
// local state, the uploads and the remembered device key. VaultFixture ties these together: its
// call() runs a command against one AppState, while the routes object holds the envelope that the
// platform would keep. Order matters in the flows: vault_status has to cache an envelope before an
// unlock, recovery or passphrase change can use it, and a prepared set-up stays pending until
// vault_confirm uploads it. Several tests hold a request open on a second thread and sign out or
// prepare again meanwhile, to pin down which result may still be installed.
constexpr const char* PASSPHRASE = "une phrase assez longue";
constexpr const char* OTHER_PASSPHRASE = "une autre phrase longue";
// Common tail of the stderr line written when the keyring fails. The keyring test compares the
// whole captured output with one case's line plus this tail, so the dash, the accents and the
// final newline all count.
const std::string KEYRING_FALLBACK_LINE_END = " — la phrase secrète sera redemandée au prochain lancement\n";

// A credential store in memory that can be made unreachable or made to refuse writes.
class TestCredentialStore final : public os::CredentialStore {
public:
    // Keeps two outcomes apart: an unreachable store is an error, while an absent entry is a
    // success holding an empty optional. refuse_writes has no effect here, so a locked collection
    // can still be read.
    Result<std::optional<std::string>> read(const std::string& service, const std::string& user) override {
        std::lock_guard lock(mutex_);
        if (unavailable) return fail("aucun service de secrets sur le bus");
        auto it = entries_.find({service, user});
        if (it == entries_.end()) return std::optional<std::string>{};
        return std::optional<std::string>{it->second};
    }
    // Tests unavailable before refuse_writes, so with both flags set the bus error wins. A second
    // write for the same service and user replaces the first.
    Status write(const std::string& service, const std::string& user, const std::string& secret) override {
        std::lock_guard lock(mutex_);
        if (unavailable) return fail("aucun service de secrets sur le bus");
        if (refuse_writes) return fail("collection verrouillée");
        entries_[{service, user}] = secret;
        return {};
    }
    // Removing an entry that does not exist succeeds, and refuse_writes does not block a removal;
    // only unavailable does.
    Status remove(const std::string& service, const std::string& user) override {
        std::lock_guard lock(mutex_);
        if (unavailable) return fail("aucun service de secrets sur le bus");
        entries_.erase({service, user});
        return {};
    }
    // Looks straight into the map and ignores both flags, so a test can see what is really stored
    // even while the commands are told that the store is unreachable.
    std::optional<std::string> device_key(const std::string& user = peers::DEFAULT_USER) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find({DEVICE_KEY_SERVICE, user});
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }
    // Plants a raw credential without going through write(), so malformed values and values for
    // other keys can be put in place whatever the flags say.
    void put_device_key(const std::string& secret, const std::string& user = peers::DEFAULT_USER) {
        std::lock_guard lock(mutex_);
        entries_[{DEVICE_KEY_SERVICE, user}] = secret;
    }

    // Both flags are switched by the tests through VaultFixture::store: this one fails read, write
    // and remove alike, the next one fails writes alone.
    bool unavailable = false;
    bool refuse_writes = false;

private:
    // Some tests run a command through std::async while the main thread runs another, so the map
    // can be reached from two threads.
    std::mutex mutex_;
    // Keyed by service, then user. The device key of an account sits under DEVICE_KEY_SERVICE and
    // the user's name.
    std::map<std::pair<std::string, std::string>, std::string> entries_;
};

// Builds the exact text expected in the credential store, the kid, a colon and the key text, so
// tests can both plant a valid credential and compare a stored one.
std::string device_secret(const SecretKey& key) { return key_id(key) + ":" + std::string(key_text(key).text()); }

// Folds both outcomes into one string, so a single EXPECT_EQ covers success and failure and prints
// the error when it fails. A command with nothing to return gives "null"; a failure gives "ERR "
// and its message.
std::string reply_text(const Result<Json>& r) { return r.ok() ? dump_json(*r) : "ERR " + r.error(); }

// A signed-in, enrolled workstation in front of a fake platform that keeps one account's envelope.
struct VaultFixture {
    TempDir dir;
    std::unique_ptr<peers::FakePlatform> platform;
    std::shared_ptr<peers::VaultRouteState> routes = std::make_shared<peers::VaultRouteState>();
    // The state's config directory lies inside dir, so dir has to be declared first: members are
    // built in declaration order and destroyed in reverse.
    std::shared_ptr<AppState> state = testing_support::bare_state(dir / "config");
    testing_support::NullEvents events;
    Runtime runtime;
    // Built from references to state, events and runtime, which therefore have to stay declared
    // above it.
    CommandEnv env{*state, events, runtime};
    // Does not own the store: ownership goes to os::set_credentials in the constructor. The
    // pointer is good until the destructor installs another store.
    TestCredentialStore* store = nullptr;

    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // start is recorded with EXPECT and leaves platform null. That is why the tests begin with
    // ASSERT_TRUE(f.platform) before touching anything else.
    VaultFixture() {
        // The costs are global to the process, not part of the fixture, so the destructor has to
        // put them back. give_account passes the same {1, 1} explicitly.
        set_vault_kdf_costs_for_tests({1, 1});
        auto owned = std::make_unique<TestCredentialStore>();
        // The raw pointer has to be taken before the move on the next line, after which owned is
        // null.
        store = owned.get();
        os::set_credentials(std::move(owned));
        // The exchange log also outlives a fixture; without this, device_key_records() would count
        // entries left by an earlier test.
        clear_exchanges();
        auto started = peers::FakePlatform::start();
        EXPECT_TRUE(started) << started.error();
        if (!started) return;
        platform = std::move(*started);
        peers::install_default_routes(*platform);
        peers::install_vault_routes(*platform, routes);
        state->platform.set(std::make_shared<const PlatformClient>(testing_support::platform_client_for(*platform)));
        state->login.set(LoginResult{peers::DEFAULT_TOKEN, peers::DEFAULT_USER, 4e9});
    }
    // Undoes the two process-wide settings made by the constructor. Installing a fresh memory
    // store also keeps later code from meeting this test's credentials or flags.
    ~VaultFixture() {
        set_vault_kdf_costs_for_tests({});
        os::set_credentials(os::make_memory_credential_store());
    }

    // Runs the command synchronously on the calling thread, so a test that needs something to
    // happen during a command wraps this in std::async. The lookup result is dereferenced at once,
    // so name has to be a registered command.
    Result<Json> call(const std::string& name, const Json& args = Json::object()) {
        return run_command(env, *find_command(name), args);
    }
    // Sends the passphrase as its own confirmation, so the mismatch rule cannot trigger. On
    // success the reply is the recovery code and the set-up waits in state->pending_vault for
    // vault_confirm.
    Result<Json> prepare_setup(const std::string& passphrase = PASSPHRASE, bool remember = false) {
        return call("vault_prepare_setup",
                    {{"passphrase", passphrase}, {"confirmation", passphrase}, {"remember", remember}});
    }
    Result<Json> unlock(const std::string& passphrase, bool remember) {
        return call("vault_unlock", {{"passphrase", passphrase}, {"remember", remember}});
    }

    // Gives the account an envelope on the platform; returns its recovery code.
    std::string give_account(const SecretKey& key, const std::string& passphrase = PASSPHRASE) {
        // Builds the envelope directly and hands it to the routes without running a command, so
        // state->envelope stays empty until a vault_status fetches it. Tests calling unlock()
        // after this need that status first.
        BuiltEnvelope built = build_envelope(key, passphrase, {1, 1});
        routes->set_envelope(envelope_to_json(built.envelope));
        return built.recovery_code;
    }
    // Uses EXPECT because a function returning a value cannot use ASSERT. With nothing stored it
    // falls back to an empty object and then to an empty Envelope, so the caller's comparisons
    // fail instead of dereferencing nothing.
    Envelope platform_envelope() const {
        auto stored = routes->envelope();
        EXPECT_TRUE(stored.has_value());
        auto envelope = read_envelope(stored.value_or(Json::object()));
        EXPECT_TRUE(envelope.ok());
        return envelope.ok() ? *envelope : Envelope{};
    }
    // The placeholder for a locked vault lets one string comparison check both that a vault is
    // open and which key it holds.
    std::string vault_kid() const {
        auto vault = state->vault.get();
        return vault ? vault->kid : "<verrouillé>";
    }
    // The method tells the two kinds of upload apart: POST when a first set-up is confirmed, PUT
    // when the envelope of an existing account is replaced.
    size_t key_uploads(const std::string& method) const { return platform->count(method, "/account/key"); }
};

// Counts the local entries of the exchange log that announce a remembered key. Entries without a
// local part, such as requests to the platform, are skipped.
size_t device_key_records() {
    size_t n = 0;
    for (const auto& entry : snapshot_exchanges())
        if (entry.local && entry.local->title == "Clé du compte mémorisée sur ce poste") ++n;
    return n;
}

}  // namespace

// Checks the rules first on validate_passphrase itself, then once through the command, to show
// that a refusal there leaves no pending set-up.
TEST(VaultCommands, PassphraseRules) {
    const std::string too_short =
        "La phrase secrète doit faire au moins 10 caractères (une courte phrase facile à retenir).";
    struct Case {
        std::string passphrase, confirmation, expected;
    };
    // An empty expected text means accepted. Length is counted in code points after trimming: ten
    // "é" take twenty bytes but count ten, five pairs of "e" and U+0301 count ten and pass, and
    // four pairs plus a bare "e" count nine and fail. Trimming covers Unicode spaces such as
    // U+00A0 and U+2003, but a doubled space inside the phrase is kept and makes a mismatch.
    const std::vector<Case> cases = {
        {"", "", too_short},
        {"  abcdefghi \n", "  abcdefghi \n", too_short},           // nine letters once trimmed
        {"éééééééééé", "éééééééééé", ""},                           // "é" counts once
        {"e\u0301e\u0301e\u0301e\u0301e\u0301", "e\u0301e\u0301e\u0301e\u0301e\u0301", ""},  // combining: twice
        {"e\u0301e\u0301e\u0301e\u0301e", "e\u0301e\u0301e\u0301e\u0301e", too_short},
        {"\u00a0une phrase longue\u2003", "une phrase longue  ", ""},  // only the surroundings differ
        {"une phrase longue", "une phrase  longue", PASSPHRASE_MISMATCH},
        {"courte", "autre", too_short},                              // length is checked first
    };
    for (const auto& c : cases) {
        Status verdict = validate_passphrase(c.passphrase, c.confirmation);
        EXPECT_EQ(verdict.ok() ? "" : verdict.error(), c.expected) << c.passphrase;
    }

    VaultFixture f;
    ASSERT_TRUE(f.platform);
    EXPECT_EQ(reply_text(f.call("vault_prepare_setup",
                                {{"passphrase", "courte"}, {"confirmation", "courte"}, {"remember", true}})),
              "ERR " + too_short);
    EXPECT_FALSE(f.state->pending_vault.get());
}

// Follows one account from no envelope to an open, remembered vault, checking after each command
// what has been sent, what is installed and what is still pending.
TEST(VaultCommands, NoEnvelopeGivesSetupThenConfirmUploadsAndUnlocks) {
    VaultFixture f;
    ASSERT_TRUE(f.platform);
    // a vault left in memory is dropped when the account has no envelope
    f.state->vault.set(std::make_shared<Vault>(key_id(SecretKey::random()), SecretKey::random()));
    // The routes hold no envelope at this point, and that is what the platform's answer turns into
    // the "setup" state.
    EXPECT_EQ(reply_text(f.call("vault_status")), R"({"state":"setup"})");
    EXPECT_FALSE(f.state->vault.get());

    auto code = f.prepare_setup(PASSPHRASE, true);
    ASSERT_TRUE(code.ok()) << code.error();
    ASSERT_TRUE(code->is_string());
    // Six groups of four characters joined by five dashes: 24 + 5 = 29.
    EXPECT_EQ(code->get<std::string>().size(), 29u);
    EXPECT_EQ(f.key_uploads("POST"), 0u);  // nothing leaves before the confirmation
    EXPECT_FALSE(f.state->vault.get());

    EXPECT_EQ(reply_text(f.call("vault_confirm")), "null");
    ASSERT_EQ(f.key_uploads("POST"), 1u);
    auto upload = f.platform->requests_to("POST", "/account/key")[0].json();
    ASSERT_TRUE(upload.ok());
    // The body has a single top-level member, so nothing travels beside the envelope.
    EXPECT_EQ(upload->size(), 1u);
    Envelope uploaded = f.platform_envelope();
    EXPECT_EQ(f.vault_kid(), uploaded.kid);
    ASSERT_TRUE(f.state->envelope.get());
    // The confirmation also caches the envelope locally, so an unlock can follow without another
    // vault_status.
    EXPECT_EQ(f.state->envelope.get()->kid, uploaded.kid);

    // the code shown at preparation and the passphrase both open what the platform keeps
    auto by_code = unwrap_account_key(uploaded, code->get<std::string>(), UnwrapWith::recovery_code);
    auto by_passphrase = unwrap_account_key(uploaded, PASSPHRASE, UnwrapWith::passphrase);
    ASSERT_TRUE(by_code.ok() && by_passphrase.ok());
    // Two independent wrappings have to yield the same master key, and it has to be the one now in
    // memory; otherwise one of the two secrets would open a vault that cannot read the data.
    EXPECT_TRUE(*by_code == f.state->vault.get()->master_key);
    EXPECT_TRUE(*by_passphrase == f.state->vault.get()->master_key);

    // remembered: the credential is "<kid>:<base64 key>", and the exchange log says so
    EXPECT_EQ(f.store->device_key(), device_secret(*by_code));
    EXPECT_EQ(f.store->device_key()->size(), 77u);
    EXPECT_EQ(device_key_records(), 1u);

    // The first confirmation consumed the pending set-up, so a repeated one finds nothing and does
    // not upload a second time.
    EXPECT_EQ(reply_text(f.call("vault_confirm")), "ERR Rien à confirmer.");

    // a matching vault is kept as it is, with its caches
    auto before = f.state->vault.get();
    EXPECT_EQ(reply_text(f.call("vault_status")), R"({"state":"unlocked","migration_needed":false})");
    // Compares the shared pointers, not their contents: a rebuilt vault with the same key would
    // fail here, because its caches would be lost.
    EXPECT_EQ(f.state->vault.get(), before);
}

// Preparing needs neither a login nor a platform client; both are required only by the time
// vault_confirm runs.
TEST(VaultCommands, SetUpIsPreparedWithoutASignInOrAnEnrolment) {
    VaultFixture f;
    ASSERT_TRUE(f.platform);
    // Keeps the working client so that the same enrolment can be put back after the test has
    // removed it.
    auto enrolled = f.state->platform.get();
    f.state->login.set(std::nullopt);
    f.state->platform.set(nullptr);
    auto code = f.prepare_setup(PASSPHRASE, true);
    ASSERT_TRUE(code.ok()) << code.error();
    EXPECT_EQ(code->get<std::string>().size(), 29u);
    ASSERT_TRUE(f.state->pending_vault.get());
    // No request of any kind reached the platform, so making the key and its envelope is purely
    // local work.
    EXPECT_EQ(f.platform->count(), 0u);

    // confirmed once enrolled and signed in: the code shown before the sign-in opens the account
    f.state->platform.set(enrolled);
    f.state->login.set(LoginResult{peers::DEFAULT_TOKEN, peers::DEFAULT_USER, 4e9});
    EXPECT_EQ(reply_text(f.call("vault_confirm")), "null");
    EXPECT_TRUE(unwrap_account_key(f.platform_envelope(), code->get<std::string>(), UnwrapWith::recovery_code).ok());
    EXPECT_EQ(f.vault_kid(), f.platform_envelope().kid);
}

// A sign-out while the key is made leaves no set-up behind, whether the set-up was asked signed in
// or signed out; a sign-in meanwhile keeps it (it is then the new sign-in's to confirm).
TEST(VaultCommands, ASignOutWhileTheSetUpKeyIsMadeKeepsNothing) {
    VaultFixture f;
    ASSERT_TRUE(f.platform);
    const LoginResult signed_in{peers::DEFAULT_TOKEN, peers::DEFAULT_USER, 4e9};
    // meanwhile runs from the key-making hook, that is inside vault_prepare_setup, after the
    // command has started and before it stores its result.
    struct Case {
        std::string what;
        bool signed_in_at_start;
        std::function<void()> meanwhile;
        std::string expected;  // "" for a recovery code
    };
    // The second case signs in again with identical login values and is still refused, so
    // comparing the login before and after would not be enough: the sign-out in between has to be
    // noticed. The third shows that logout counts even when nobody was signed in. In the fourth
    // there is a sign-in but no sign-out, and the set-up stays.
    const std::vector<Case> cases = {
        {"signed in, then signed out", true, [&] { ASSERT_EQ(reply_text(f.call("logout")), "null"); },
         "ERR non authentifié"},
        {"signed in, signed out and in again", true,
         [&] {
             ASSERT_EQ(reply_text(f.call("logout")), "null");
             f.state->login.set(signed_in);
         },
         "ERR non authentifié"},
        {"signed out, then a sign-out", false, [&] { ASSERT_EQ(reply_text(f.call("logout")), "null"); },
         "ERR non authentifié"},
        {"signed out, then signed in", false, [&] { f.state->login.set(signed_in); }, ""},
    };
    for (const auto& c : cases) {
        (void)f.state->pending_vault.take();
        // Sets the login the case starts from, since the previous case may have left either state
        // behind.
        f.state->login.set(c.signed_in_at_start ? std::optional<LoginResult>(signed_in) : std::nullopt);
        commands::set_key_making_hook_for_tests(c.meanwhile);
        auto reply = f.prepare_setup();
        // Cleared straight after the command, because the hook is global and its closures refer to
        // this test's fixture.
        commands::set_key_making_hook_for_tests(nullptr);
        if (c.expected.empty()) {
            EXPECT_TRUE(reply.ok()) << c.what << ": " << reply_text(reply);
            EXPECT_TRUE(f.state->pending_vault.get()) << c.what;
        } else {
            EXPECT_EQ(reply_text(reply), c.expected) << c.what;
            // An error reply alone is not enough: a set-up left pending could be confirmed by
            // whoever signs in next.
            EXPECT_FALSE(f.state->pending_vault.get()) << c.what;
        }
    }
}

// Goes through the unlock conditions in order: a cached envelope, the right passphrase, the
// handling of the remembered key, and lastly a signed-in user.
TEST(VaultCommands, UnlockWithThePassphrase) {
    VaultFixture f;
    ASSERT_TRUE(f.platform);
    const SecretKey key = SecretKey::random();
    f.give_account(key);

    // no cached envelope yet
    EXPECT_EQ(reply_text(f.unlock(PASSPHRASE, false)), "ERR Clé du compte introuvable : reconnecte-toi.");
    EXPECT_EQ(reply_text(f.call("vault_prepare_recovery",
                                {{"code", "AAAA"}, {"passphrase", PASSPHRASE}, {"confirmation", PASSPHRASE}})),
              "ERR Clé du compte introuvable : reconnecte-toi.");

    // This status is what caches the envelope for the unlocks below; it finds no device key, so
    // the vault stays locked.
    EXPECT_EQ(reply_text(f.call("vault_status")), R"({"state":"locked"})");
    // Asked with remember set, to show that a wrong passphrase neither opens the vault nor writes
    // a credential.
    EXPECT_EQ(reply_text(f.unlock("une phrase fausse", true)), "ERR Phrase secrète incorrecte.");
    EXPECT_FALSE(f.state->vault.get());
    EXPECT_FALSE(f.store->device_key());

    // an unlock without remember deletes a key remembered earlier
    f.store->put_device_key("ancienne:valeur");
    // The surrounding spaces and newline are trimmed as they are at set-up, so a phrase accepted
    // there with stray blanks still opens the vault.
    EXPECT_EQ(reply_text(f.unlock("  " + std::string(PASSPHRASE) + "\n", false)), "null");
    EXPECT_EQ(f.vault_kid(), key_id(key));
    EXPECT_FALSE(f.store->device_key());
    EXPECT_EQ(reply_text(f.call("device_key_remembered")), "false");
    EXPECT_EQ(device_key_records(), 0u);

    // Unlocking a vault that is already open works too, and is enough to store the device key
    // afterwards.
    EXPECT_EQ(reply_text(f.unlock(PASSPHRASE, true)), "null");
    EXPECT_EQ(f.store->device_key(), device_secret(key));
    EXPECT_EQ(device_key_records(), 1u);

    // nobody signed in: nothing is installed
    f.state->vault.set(nullptr);
    f.state->login.set(std::nullopt);
    // The passphrase is right, so the refusal comes from the missing login alone.
    EXPECT_EQ(reply_text(f.unlock(PASSPHRASE, true)), "ERR non authentifié");
    EXPECT_FALSE(f.state->vault.get());
}

// Tries well-formed and malformed credentials at vault_status. An unusable one has to give
// "locked" with the envelope cached, so the passphrase can still be asked for, and not an error.
TEST(VaultCommands, OnlyAMatchingDeviceKeyUnlocksAtStatus) {
    VaultFixture f;
    ASSERT_TRUE(f.platform);
    const SecretKey key = SecretKey::random();
    const SecretKey other = SecretKey::random();
    const std::string kid = key_id(key);
    f.give_account(key);
    // Gives a credential that is valid base64 under the right kid but decodes to one byte too few,
    // so the length check is reached on its own.
    SecretBytes short_key(31);

    struct Case {
        std::string what, secret, expected_state;
    };
    // The fourth case carries the account's kid in front of another key, so the kid in the text
    // cannot be taken at its word: it has to match the key that follows it.
    const std::vector<Case> cases = {
        {"the account's key", device_secret(key), "unlocked"},
        {"no colon", kid + std::string(key_text(key).text()), "locked"},
        {"another key with its own kid", device_secret(other), "locked"},
        {"the account's kid before another key", kid + ":" + std::string(key_text(other).text()), "locked"},
        {"not base64", kid + ":%%%", "locked"},
        {"31 bytes", kid + ":" + base64_encode(short_key.view()), "locked"},
        {"empty key", kid + ":", "locked"},
    };
    for (const auto& c : cases) {
        // A vault already matching the envelope would be kept without reading the credential, so
        // each case has to start locked.
        f.state->vault.set(nullptr);
        f.store->put_device_key(c.secret);
        auto status = f.call("vault_status");
        ASSERT_TRUE(status.ok()) << c.what << ": " << status.error();
        EXPECT_EQ(status->at("state"), c.expected_state) << c.what;
        EXPECT_EQ(f.vault_kid(), c.expected_state == "unlocked" ? kid : "<verrouillé>") << c.what;
        if (auto vault = f.state->vault.get()) {
            EXPECT_TRUE(vault->master_key == key) << c.what;
        }
        // Reports only that a credential is present, not that it works: the malformed values
        // answer "true" as well.
        EXPECT_EQ(reply_text(f.call("device_key_remembered")), "true") << c.what;
        ASSERT_TRUE(f.state->envelope.get()) << c.what;
    }

    // a vault of another key in memory is replaced by the matching device key, or dropped
    f.state->vault.set(std::make_shared<Vault>(key_id(other), other));
    f.store->put_device_key(device_secret(key));
    EXPECT_EQ(f.call("vault_status")->at("state"), "unlocked");
    EXPECT_EQ(f.vault_kid(), kid);
    f.state->vault.set(std::make_shared<Vault>(key_id(other), other));
    f.store->put_device_key(device_secret(other));
    // The credential matches the vault in memory, but neither matches the envelope, and it is the
    // platform's envelope that decides.
    EXPECT_EQ(f.call("vault_status")->at("state"), "locked");
    EXPECT_FALSE(f.state->vault.get());

    // a store that cannot answer leaves the vault locked
    f.store->unavailable = true;
    EXPECT_EQ(f.call("vault_status")->at("state"), "locked");
    // The entry is still in the map; a store that cannot be reached is reported as nothing
    // remembered, not as an error.
    EXPECT_EQ(reply_text(f.call("device_key_remembered")), "false");
}

// Runs the whole recovery three times, with remember true, false and left out, and expects the
// last two to behave alike.
TEST(VaultCommands, RecoveryKeepsTheKeyOnlyWhenAsked) {
    for (std::optional<bool> remember : {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>()}) {
        SCOPED_TRACE(remember ? (*remember ? "remember" : "do not remember") : "remember absent");
        VaultFixture f;
        ASSERT_TRUE(f.platform);
        const SecretKey key = SecretKey::random();
        const std::string old_code = f.give_account(key);
        // A leftover credential that does not match the account: the status below stays locked,
        // and the end of the loop shows whether recovery replaced or removed it.
        f.store->put_device_key("plus:valable");
        EXPECT_EQ(f.call("vault_status")->at("state"), "locked");

        // Has the shape of a real code, so the refusal comes from failing to open the envelope and
        // not from its format.
        Json args = {{"code", "ABCD-EFGH-JKMN-PQRS-TUVW-XYZ2"}, {"passphrase", OTHER_PASSPHRASE},
                     {"confirmation", OTHER_PASSPHRASE}};
        if (remember) args["remember"] = *remember;
        EXPECT_EQ(reply_text(f.call("vault_prepare_recovery", args)), "ERR Code de récupération incorrect.");
        EXPECT_FALSE(f.state->pending_vault.get());

        // the code as typed: lower case, spaces for dashes
        std::string typed = old_code;
        // The cast to unsigned char is required: std::tolower has undefined behaviour for negative
        // values other than EOF, and char may be signed.
        for (char& c : typed) c = c == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        args["code"] = typed;
        auto new_code = f.call("vault_prepare_recovery", args);
        ASSERT_TRUE(new_code.ok()) << new_code.error();
        EXPECT_NE(new_code->get<std::string>(), old_code);

        EXPECT_EQ(reply_text(f.call("vault_confirm")), "null");
        // Recovery replaces the envelope of an existing account, hence one PUT and no POST.
        EXPECT_EQ(f.key_uploads("PUT"), 1u);
        EXPECT_EQ(f.key_uploads("POST"), 0u);
        // The master key is the same as before; only its wrapping is new. Data sealed earlier
        // therefore stays readable.
        EXPECT_EQ(f.vault_kid(), key_id(key));

        Envelope kept = f.platform_envelope();
        // Both old secrets have to stop working on the stored envelope, and both new ones have to
        // open it.
        EXPECT_FALSE(unwrap_account_key(kept, old_code, UnwrapWith::recovery_code).ok());
        EXPECT_FALSE(unwrap_account_key(kept, PASSPHRASE, UnwrapWith::passphrase).ok());
        EXPECT_TRUE(unwrap_account_key(kept, new_code->get<std::string>(), UnwrapWith::recovery_code).ok());
        EXPECT_TRUE(unwrap_account_key(kept, OTHER_PASSPHRASE, UnwrapWith::passphrase).ok());

        if (remember.value_or(false)) {
            EXPECT_EQ(f.store->device_key(), device_secret(key));
        } else {
            EXPECT_FALSE(f.store->device_key());
        }
    }
}

// Changing the passphrase wraps the same master key again and issues a new recovery code. The test
// separates what changes (the envelope) from what does not (the kid, the vault in memory, the
// device key).
TEST(VaultCommands, ChangePassphrase) {
    VaultFixture f;
    ASSERT_TRUE(f.platform);
    const SecretKey key = SecretKey::random();
    const std::string old_code = f.give_account(key);
    EXPECT_EQ(f.call("vault_status")->at("state"), "locked");
    ASSERT_EQ(reply_text(f.unlock(PASSPHRASE, true)), "null");
    auto vault = f.state->vault.get();

    Json args = {{"current", "pas la bonne phrase"}, {"passphrase", OTHER_PASSPHRASE}, {"confirmation", OTHER_PASSPHRASE}};
    EXPECT_EQ(reply_text(f.call("vault_change_passphrase", args)), "ERR Phrase secrète incorrecte.");
    // The current passphrase is checked before anything is sent, so a wrong one costs no upload.
    EXPECT_EQ(f.key_uploads("PUT"), 0u);

    args["current"] = PASSPHRASE;
    auto new_code = f.call("vault_change_passphrase", args);
    ASSERT_TRUE(new_code.ok()) << new_code.error();
    EXPECT_EQ(f.key_uploads("PUT"), 1u);
    Envelope kept = f.platform_envelope();
    EXPECT_EQ(kept.kid, key_id(key));
    // The kid is the same before and after, so the salt is what shows that the cached envelope is
    // the new one.
    EXPECT_EQ(f.state->envelope.get()->salt, kept.salt);
    EXPECT_EQ(f.state->vault.get(), vault);  // the vault in memory stays as it is
    EXPECT_FALSE(unwrap_account_key(kept, PASSPHRASE, UnwrapWith::passphrase).ok());
    EXPECT_FALSE(unwrap_account_key(kept, old_code, UnwrapWith::recovery_code).ok());
    EXPECT_TRUE(unwrap_account_key(kept, new_code->get<std::string>(), UnwrapWith::recovery_code).ok());

    // the device key still unlocks at the next status; the new passphrase unlocks too
    f.state->vault.set(nullptr);
    // The credential holds the master key itself, not something derived from the passphrase, so it
    // outlives the change.
    EXPECT_EQ(f.call("vault_status")->at("state"), "unlocked");
    EXPECT_EQ(reply_text(f.unlock(OTHER_PASSPHRASE, true)), "null");

    // a refused upload changes nothing here
    f.platform->enqueue("PUT", "/account/key", peers::error_json(500, "stockage indisponible"));
    args["current"] = OTHER_PASSPHRASE;
    args["passphrase"] = args["confirmation"] = "une troisième phrase";
    EXPECT_EQ(reply_text(f.call("vault_change_passphrase", args)), "ERR stockage indisponible");
    // The cached copy still equals the platform's. Had the new envelope been cached before the
    // refusal, the passphrase that works on the platform would no longer open the vault here.
    EXPECT_EQ(f.state->envelope.get()->salt, f.platform_envelope().salt);
}

// First a plain failure, then a failure that arrives after a newer set-up has been prepared. The
// first must keep the old set-up, the second must not bring it back over the new one.
TEST(VaultCommands, FailedConfirmKeepsTheSetUpUnlessANewerOneWasPrepared) {
    VaultFixture f;
    ASSERT_TRUE(f.platform);
    auto first = f.prepare_setup();
    ASSERT_TRUE(first.ok());

    f.platform->enqueue("POST", "/account/key", peers::error_json(503, "occupé"));
    EXPECT_EQ(reply_text(f.call("vault_confirm")), "ERR occupé");
    EXPECT_FALSE(f.state->vault.get());
    ASSERT_TRUE(f.state->pending_vault.get());

    // a newer set-up prepared while the upload of the older one waits is the one that stays
    f.platform->enqueue("POST", "/account/key", peers::never_answers(peers::error_json(503, "occupé")));
    // std::launch::async is needed: a deferred task would not start until get(), and the wait
    // below would run out of time.
    auto confirming = std::async(std::launch::async, [&] { return f.call("vault_confirm"); });
    // Waits for the second POST, because the refused one above is still counted.
    ASSERT_TRUE(f.platform->wait_for("POST", "/account/key", 2, std::chrono::seconds(5)));
    auto second = f.prepare_setup(OTHER_PASSPHRASE);
    ASSERT_TRUE(second.ok());
    const std::string second_kid = f.state->pending_vault.get()->envelope.kid;
    f.platform->release_held();
    EXPECT_EQ(reply_text(confirming.get()), "ERR occupé");
    ASSERT_TRUE(f.state->pending_vault.get());
    EXPECT_EQ(f.state->pending_vault.get()->envelope.kid, second_kid);

    EXPECT_EQ(reply_text(f.call("vault_confirm")), "null");
    Envelope kept = f.platform_envelope();
    EXPECT_EQ(kept.kid, second_kid);
    EXPECT_TRUE(unwrap_account_key(kept, second->get<std::string>(), UnwrapWith::recovery_code).ok());
    // The code shown for the replaced set-up opens nothing, so only the latest code is worth
    // writing down.
    EXPECT_FALSE(unwrap_account_key(kept, first->get<std::string>(), UnwrapWith::recovery_code).ok());
}

// Here no answer arrives at all, unlike the refusals above, and the set-up still has to survive so
// that the code already shown to the user stays valid.
TEST(VaultCommands, UnreachablePlatformKeepsTheSetUpForALaterConfirm) {
    VaultFixture f;
    ASSERT_TRUE(f.platform);
    auto code = f.prepare_setup();
    ASSERT_TRUE(code.ok());
    auto reachable = f.state->platform.get();
    // Keeps the same HTTP client and changes only the address, so the connection is the single
    // thing that fails.
    f.state->platform.set(std::make_shared<const PlatformClient>(
        PlatformClient{peers::FakePlatform::closed_url(), reachable->client}));
    auto refused = f.call("vault_confirm");
    ASSERT_FALSE(refused.ok());
    // Looks for one word only, so the rest of the message is left free.
    EXPECT_NE(refused.error().find("injoignable"), std::string::npos) << refused.error();
    ASSERT_TRUE(f.state->pending_vault.get());

    f.state->platform.set(reachable);
    EXPECT_EQ(reply_text(f.call("vault_confirm")), "null");
    EXPECT_TRUE(unwrap_account_key(f.platform_envelope(), code->get<std::string>(), UnwrapWith::recovery_code).ok());
}

// A success status is not proof of a save: a page from something in between can also carry 200.
// Only an empty body or a JSON object counts; otherwise the vault stays closed and the set-up
// pending.
TEST(VaultCommands, AnEnvelopeIsSavedOnlyOnAnEmptyOrObjectAnswer) {
    VaultFixture f;
    ASSERT_TRUE(f.platform);
    const std::string unreadable = "ERR " + std::string(UNREADABLE_REPLY_PREFIX);
    struct Case {
        std::string what;
        peers::Response answer;
        std::string expected;  // "" for saved; otherwise the reply, or its start for unreadable answers
    };
    const std::vector<Case> cases = {
        {"204 without body", peers::empty(204), ""},
        {"200 {}", peers::json(200, Json::object()), ""},
        {"201 object", peers::json(201, Json{{"ok", true}}), ""},
        {"HTML page with 200", peers::not_json(200), unreadable},
        {"array with 200", peers::json(200, Json::array({1})), unreadable},
        {"text with 200", peers::json(200, Json("enregistré")), unreadable},
        {"401", peers::unauthorized(), "ERR non authentifié"},
        {"409 with error", peers::error_json(409, "une clé existe déjà"), "ERR une clé existe déjà"},
        {"500 HTML", peers::error_without_detail(500), "ERR erreur inconnue"},
    };
    for (const auto& c : cases) {
        f.state->vault.set(nullptr);
        // A fresh set-up for each case, as a successful one consumes it and the end of the loop
        // discards a kept one.
        ASSERT_TRUE(f.prepare_setup().ok());
        f.platform->enqueue("POST", "/account/key", c.answer);
        std::string reply = reply_text(f.call("vault_confirm"));
        if (c.expected.empty()) {
            EXPECT_EQ(reply, "null") << c.what;
            EXPECT_TRUE(f.state->vault.get()) << c.what;
        } else {
            // rfind with position 0 tests for a prefix, since an unreadable answer adds its own
            // detail after the fixed beginning.
            EXPECT_EQ(reply.rfind(c.expected, 0), 0u) << c.what << ": " << reply;
            EXPECT_FALSE(f.state->vault.get()) << c.what;
            EXPECT_TRUE(f.state->pending_vault.get()) << c.what;  // kept for another try
        }
        (void)f.state->pending_vault.take();
    }
}

// Checks that a failed status is only an error: it must not be read as "no envelope", which would
// offer a set-up for an account that may already have a key.
TEST(VaultCommands, StatusAnswersOfThePlatform) {
    VaultFixture f;
    ASSERT_TRUE(f.platform);
    struct Case {
        std::string what;
        peers::Response answer;
        std::string expected;
    };
    // The null envelope and the repeated key are valid enough to look like an answer, yet both are
    // refused as unreadable. The cases after the 401 still get the platform's own errors, so a 401
    // does not sign the user out locally.
    const std::vector<Case> cases = {
        {"401", peers::unauthorized(), "ERR non authentifié"},
        {"500", peers::error_json(500, "panne"), "ERR 500 Internal Server Error : panne"},
        {"502 without error", peers::error_without_detail(502), "ERR 502 Bad Gateway : erreur inconnue"},
        {"not JSON", peers::not_json(200), "ERR " + std::string(UNREADABLE_REPLY_PREFIX)},
        {"null envelope", peers::text(200, R"({"envelope": null})", "application/json"), "ERR " + std::string(UNREADABLE_REPLY_PREFIX)},
        {"key twice", peers::text(200, R"({"envelope": {}, "envelope": {}})", "application/json"),
         "ERR " + std::string(UNREADABLE_REPLY_PREFIX)},
    };
    // The kid belongs to a different random key than the one held. A readable answer could replace
    // or drop such a vault, so its survival shows that the error path leaves it alone.
    auto vault = std::make_shared<Vault>(key_id(SecretKey::random()), SecretKey::random());
    for (const auto& c : cases) {
        f.state->vault.set(vault);
        f.platform->enqueue("GET", "/account/key", c.answer);
        std::string reply = reply_text(f.call("vault_status"));
        EXPECT_EQ(reply.rfind(c.expected, 0), 0u) << c.what << ": " << reply;
        EXPECT_EQ(f.state->vault.get(), vault) << c.what;  // an error changes nothing
        EXPECT_FALSE(f.state->envelope.get()) << c.what;
    }

    // nobody signed in: refused before any request
    f.platform->clear();
    f.state->login.set(std::nullopt);
    EXPECT_EQ(reply_text(f.call("vault_status")), "ERR non authentifié");
    EXPECT_EQ(f.platform->count(), 0u);
}

// The device key opens the vault at status, so the check for unsealed data runs without a
// passphrase. The lists change from case to case and only migration_needed should follow them.
TEST(VaultCommands, StatusReportsDataStillKeptInTheClear) {
    VaultFixture f;
    ASSERT_TRUE(f.platform);
    const SecretKey key = SecretKey::random();
    f.give_account(key);
    f.store->put_device_key(device_secret(key));

    // The storage value is the part that matters; the other fields just make the session
    // acceptable to the reader.
    auto session = [](const std::string& storage) {
        SessionInfo info;
        info.id = "p-" + storage;
        info.name = "Projet";
        info.kind = "folder";
        info.storage = storage;
        return serialize_session_info(info);
    };
    const std::string sealed_content = seal_value(key, "Contenu", label::WORKFLOW);
    // Without a content argument the workflow gets sealed content, so a case can leave the title
    // as the only plain field.
    auto workflow = [&](const std::string& title, const std::string& content = "") {
        return Json{{"id", "w1"},   {"title", title},     {"kind", "prompt"},
                    {"content", content.empty() ? sealed_content : content}, {"created_at", 1.0}, {"updated_at", 2.0}};
    };
    const std::string sealed_title = seal_value(key, "Titre", label::WORKFLOW);
    struct Case {
        std::string what;
        Json sessions, workflows;
        bool needed;
    };
    // One plain item is enough, even next to sealed ones: "server" with "plain" needs a migration,
    // "server" with "local" does not.
    const std::vector<Case> cases = {
        {"nothing", Json::array(), Json::array(), false},
        {"sealed only", Json::array({session("server"), session("local")}), Json::array({workflow(sealed_title)}), false},
        {"a plain project", Json::array({session("server"), session("plain")}), Json::array(), true},
        {"a plain workflow title", Json::array({session("none")}), Json::array({workflow("Titre en clair")}), true},
        // the run seals a plain content under a sealed title, so the check must see it too
        {"a plain workflow content", Json::array(), Json::array({workflow(sealed_title, "Contenu en clair")}), true},
    };
    for (const auto& c : cases) {
        f.routes->set_sessions(c.sessions);
        f.routes->set_workflows(c.workflows);
        // Resets the recorded requests, so the counts below belong to this case alone.
        f.platform->clear();
        auto status = f.call("vault_status");
        ASSERT_TRUE(status.ok()) << c.what << ": " << status.error();
        EXPECT_EQ(status->at("state"), "unlocked") << c.what;
        EXPECT_EQ(status->at("migration_needed"), c.needed) << c.what;
        EXPECT_EQ(f.platform->count("GET", "/sessions"), 1u) << c.what;  // both lists, always
        EXPECT_EQ(f.platform->count("GET", "/workflows"), 1u) << c.what;
        // The kinds=all filter is part of the contract: without it some sessions might be left out
        // of the check.
        EXPECT_EQ(f.platform->requests_to("GET", "/sessions")[0].target, "/sessions?kinds=all");
    }

    // the check fails: its error is the reply, but the vault stays unlocked and the envelope cached
    f.state->vault.set(nullptr);
    f.platform->enqueue("GET", "/workflows", peers::error_json(500, "panne"));
    EXPECT_EQ(reply_text(f.call("vault_status")), "ERR 500 Internal Server Error : panne");
    EXPECT_EQ(f.vault_kid(), key_id(key));
    EXPECT_TRUE(f.state->envelope.get());
}

// A failing keyring must not fail the unlock. The vault opens, one line on stderr explains the
// consequence, and no record claims that the key was remembered.
TEST(VaultCommands, KeyringTroubleOnlyCostsThePassphraseNextTime) {
    VaultFixture f;
    ASSERT_TRUE(f.platform);
    f.give_account(SecretKey::random());
    ASSERT_EQ(f.call("vault_status")->at("state"), "locked");
    struct Case {
        bool unavailable, refuse_writes;
        std::string line;
    };
    // An unreachable store gets a fixed message, while a refused write carries the store's own
    // reason, here "collection verrouillée".
    const std::vector<Case> cases = {
        {true, false, "[vault] trousseau du système indisponible"},
        {false, true, "[vault] trousseau du système : collection verrouillée"},
    };
    for (const auto& c : cases) {
        f.store->unavailable = c.unavailable;
        f.store->refuse_writes = c.refuse_writes;
        f.state->vault.set(nullptr);
        testing::internal::CaptureStderr();
        auto reply = f.unlock(PASSPHRASE, true);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(reply_text(reply), "null") << c.line;
        EXPECT_TRUE(f.state->vault.get()) << c.line;
        // Exact equality, so a second warning or any other output during the unlock would fail
        // too.
        EXPECT_EQ(err, c.line + KEYRING_FALLBACK_LINE_END);
        EXPECT_EQ(device_key_records(), 0u) << c.line;
    }
    f.store->unavailable = false;
    EXPECT_FALSE(f.store->device_key());
}

// Sets up one open vault and one pending set-up, then checks that logout releases both from memory
// while leaving the stored credential.
TEST(VaultCommands, LogoutDropsEveryKeyButTheDeviceKey) {
    VaultFixture f;
    ASSERT_TRUE(f.platform);
    ASSERT_EQ(reply_text(f.call("vault_status")), R"({"state":"setup"})");
    ASSERT_TRUE(f.prepare_setup(PASSPHRASE, true).ok());
    ASSERT_EQ(reply_text(f.call("vault_confirm")), "null");
    // Prepared after the first was confirmed, so that logout finds a pending set-up as well as an
    // open vault.
    ASSERT_TRUE(f.prepare_setup(OTHER_PASSPHRASE).ok());

    // Weak pointers watch the objects without keeping them alive, which is how the test can tell
    // that the keys are destroyed and not merely unlinked from the state.
    std::weak_ptr<Vault> vault = f.state->vault.get();
    std::weak_ptr<PendingVault> pending = f.state->pending_vault.get();
    ASSERT_FALSE(vault.expired());
    ASSERT_FALSE(pending.expired());
    auto held = f.state->vault.get();  // a handle copied before the logout stays usable
    EXPECT_EQ(reply_text(f.call("logout")), "null");
    EXPECT_FALSE(f.state->vault.get());
    EXPECT_FALSE(f.state->envelope.get());
    EXPECT_FALSE(f.state->pending_vault.get());
    EXPECT_TRUE(pending.expired());  // nothing else keeps the prepared key
    // A command that took its handle before the logout can finish its work with the same vault.
    EXPECT_EQ(held->kid, f.platform_envelope().kid);
    held.reset();
    EXPECT_TRUE(vault.expired());  // the last handle gone, the keys are gone
    // Kept on purpose by this rule: the next sign-in of the same user can open the vault at status
    // without the passphrase.
    EXPECT_TRUE(f.store->device_key().has_value());
}

// The sign-out happens while the upload is held, so the confirmation ends with no user to install
// for, whether the platform accepted or refused.
TEST(VaultCommands, NothingIsInstalledForAUserWhoSignedOutMeanwhile) {
    VaultFixture f;
    ASSERT_TRUE(f.platform);
    struct Case {
        std::string what;
        peers::Response then;
        std::string expected;
    };
    // An accepted upload still answers "non authentifié", because its result is not installed; a
    // refused one reports the platform's own error.
    const std::vector<Case> cases = {
        {"upload accepted", peers::json(201, Json::object()), "ERR non authentifié"},
        {"upload refused", peers::error_json(503, "occupé"), "ERR occupé"},
    };
    for (const auto& c : cases) {
        // The logout in the previous round removed the login, so it is set again.
        f.state->login.set(LoginResult{peers::DEFAULT_TOKEN, peers::DEFAULT_USER, 4e9});
        ASSERT_TRUE(f.prepare_setup(PASSPHRASE, true).ok());
        f.platform->clear();
        f.platform->enqueue("POST", "/account/key", peers::never_answers(c.then));
        auto confirming = std::async(std::launch::async, [&] { return f.call("vault_confirm"); });
        ASSERT_TRUE(f.platform->wait_for("POST", "/account/key", 1, std::chrono::seconds(5)));
        EXPECT_EQ(reply_text(f.call("logout")), "null");
        f.platform->release_held();
        EXPECT_EQ(reply_text(confirming.get()), c.expected) << c.what;
        EXPECT_FALSE(f.state->vault.get()) << c.what;
        EXPECT_FALSE(f.state->envelope.get()) << c.what;
        EXPECT_FALSE(f.state->pending_vault.get()) << c.what;  // not put back after the sign-out
        // The set-up asked to be remembered, so this shows that the credential is written only
        // once the login has been found still valid.
        EXPECT_FALSE(f.store->device_key()) << c.what;
    }
}

TEST(VaultCommands, ASignOutRacingAnUnlockNeverLeavesAKeyBehind) {
    // The same user signing in again before the held request ends is another sign-in: what was
    // opened for the first one is never installed for the second.
    VaultFixture f;
    ASSERT_TRUE(f.platform);
    struct Case {
        std::string what;
        std::function<void()> prepare;
        std::string command;
        std::string method;
    };
    const SecretKey account_key = SecretKey::random();
    // The first case has no envelope and waits on its POST; the second has both an envelope and a
    // matching device key, so its status would open the vault if the login were not checked again.
    const std::vector<Case> cases = {
        {"confirm of a new vault", [&] { ASSERT_TRUE(f.prepare_setup(PASSPHRASE, true).ok()); }, "vault_confirm",
         "POST"},
        {"status with a remembered device key",
         [&] {
             f.give_account(account_key);
             remember_on_this_workstation(peers::DEFAULT_USER, account_key);
         },
         "vault_status", "GET"},
    };
    for (const auto& c : cases) {
        // Removes what an earlier case stored, because the answer chosen below depends on whether
        // an envelope exists.
        f.routes->set_envelope(std::nullopt);
        f.state->login.set(LoginResult{peers::DEFAULT_TOKEN, peers::DEFAULT_USER, 4e9});
        c.prepare();
        const auto stored = f.routes->envelope();
        // A queued answer bypasses the normal route, so the GET case has to carry the stored
        // envelope itself, while the POST case needs only an accepted empty object.
        const auto answer = stored ? peers::json(200, Json{{"envelope", *stored}}) : peers::json(201, Json::object());
        f.platform->clear();
        f.platform->enqueue(c.method, "/account/key", peers::never_answers(answer));
        auto running = std::async(std::launch::async, [&] { return f.call(c.command); });
        ASSERT_TRUE(f.platform->wait_for(c.method, "/account/key", 1, std::chrono::seconds(5))) << c.what;
        EXPECT_EQ(reply_text(f.call("logout")), "null");
        // The values are identical to those of the first sign-in, so comparing user or token could
        // not tell the two apart.
        f.state->login.set(LoginResult{peers::DEFAULT_TOKEN, peers::DEFAULT_USER, 4e9});  // the same user again
        f.platform->release_held();
        // A new login is present by now, yet the command fails, because it belongs to the sign-in
        // that has ended.
        EXPECT_EQ(reply_text(running.get()), "ERR non authentifié") << c.what;
        EXPECT_FALSE(f.state->vault.get()) << c.what;
        EXPECT_FALSE(f.state->envelope.get()) << c.what;
        EXPECT_FALSE(f.state->pending_vault.get()) << c.what;
    }
}
