// Interoperability of sealed values, envelopes and project keys with an independent
// implementation (tests/interop/vault_interop.py on Debian's python3-cryptography): what one side
// seals, the other opens, byte for byte where the nonce is fixed.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "vault/envelope.hpp"
#include "base/json.hpp"
#include "os/process.hpp"
#include "vault/org_sharing.hpp"
#include "vault/sealed.hpp"

using namespace orvel;

namespace {

// Each test here builds a JSON request, passes it to a Python child process through `run_interop`,
// and compares the JSON that comes back with what the C++ vault functions give for the same keys.
// Requests go both ways: values sealed here for Python to open, and orders to seal or build
// something that is then opened here. A child process lasts for one request, so whatever the
// Python side needs, secrets included, has to travel in it. Expected refusals are checked beside
// the successes, so that a side accepting everything would fail.
const char* PYTHON = "/usr/bin/python3";

// The label constants travel with the request instead of being taken as known, so a constant
// changed in C++ reaches the Python side in the same run.
Json labels() {
    return Json{
        {"master_key", label::MASTER_KEY},
        {"key_id", label::KEY_ID},
        {"project_key_check", label::PROJECT_KEY_CHECK},
        {"files_key_check", label::FILES_KEY_CHECK},
        {"project_key_prefix", label::PROJECT_KEY_PREFIX},
        {"files_key_prefix", label::FILES_KEY_PREFIX},
        {"project_text_prefix", label::PROJECT_TEXT_PREFIX},
        {"share_prefix", label::SHARE_PREFIX},
    };
}

// Runs the Python side with one request and returns its answer.
Result<Json> run_interop(Json request) {
    // `request` is a by-value copy, so adding the labels leaves the caller's object as it was.
    request["labels"] = labels();
    os::ChildSpec spec{PYTHON, {std::string(ORVEL_SOURCE_DIR) + "/tests/interop/vault_interop.py"}, std::nullopt, {}};
    auto child = os::run_child(spec, dump_json(request));
    if (!child) return fail("python : " + child.error());
    // A non-zero exit becomes an error carrying the script's stderr, so a Python traceback shows
    // up in the test's failure message instead of as a JSON parse error.
    if (child->exit_code != 0) return fail("python a échoué : " + child->stderr_text);
    return parse_json_strict(child->stdout_text);
}

std::string b64(const SecretKey& key) { return std::string(key_text(key).text()); }

// The decode result is dereferenced unchecked, so the argument must be a JSON string holding a
// valid key text.
SecretKey key_from(const Json& text) { return *decode_key_bytes(text.get<std::string>()); }

}  // namespace

TEST(VaultInterop, SealedValuesBothWays) {
    SecretKey key = SecretKey::random();
    // The samples cover no bytes at all, plain ASCII, multi-byte UTF-8, and a long text that does
    // not end on a block boundary: 3000 bytes are 187 GCM blocks of 16 plus 8 bytes.
    const std::vector<std::string> texts = {"", "Bonjour", "Projet « été » — 日本語 🔒", std::string(3000, 'z')};
    const std::string label = label::project_text("0123456789abcdef0123456789abcdef");
    // With the nonce fixed, sealing the same text under the same key and label is deterministic,
    // which allows the two outputs to be compared as strings.
    const std::array<uint8_t, GCM_NONCE_SIZE> nonce = {0xca, 0xfe, 0xba, 0xbe, 0xfa, 0xce, 0xdb, 0xad, 0xde, 0xca, 0xf8, 0x88};

    Json request;
    request["open"] = Json::array();
    request["seal"] = Json::array();
    for (const auto& text : texts) {
        request["open"].push_back({{"key", b64(key)}, {"value", seal_value(key, text, label)}, {"label", label}});
        // Two seal requests are pushed per text, fixed nonce first, so the answers for text i sit
        // at 2i and 2i + 1. The reading loop below relies on this order.
        request["seal"].push_back({{"key", b64(key)}, {"plaintext", text}, {"label", label}, {"nonce", base64_encode(nonce)}});
        request["seal"].push_back({{"key", b64(key)}, {"plaintext", text}, {"label", label}});  // Python's own nonce
    }
    // Sealed under one label, asked under another: the independent side refuses it too.
    request["open"].push_back(
        {{"key", b64(key)}, {"value", seal_value(key, "x", label::project_text("a"))}, {"label", label::project_text("b")}});

    auto answer = run_interop(request);
    ASSERT_TRUE(answer.ok()) << answer.error();
    const Json& opened = (*answer)["opened"];
    // Four texts plus the mislabelled value make five answers, with the refused one last.
    ASSERT_EQ(opened.size(), texts.size() + 1);
    // An answer without a plaintext reads as "(erreur)", which matches none of the texts. A
    // failure on the empty text is therefore not mistaken for a success.
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(opened[i].value("plaintext", "(erreur)"), texts[i]) << i;
    // `InvalidTag` is the exception python3-cryptography raises when GCM authentication fails.
    EXPECT_EQ(opened.back().value("error", ""), "InvalidTag");

    const Json& sealed = (*answer)["sealed"];
    ASSERT_EQ(sealed.size(), 2 * texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        std::string fixed = sealed[2 * i].get<std::string>();
        std::string fresh = sealed[2 * i + 1].get<std::string>();
        EXPECT_EQ(fixed, seal_with_nonce_for_tests(key, texts[i], label, nonce)) << i;
        EXPECT_EQ(*open_value(key, fixed, label), texts[i]);
        // A nonce chosen by Python makes this output unpredictable, so its form is checked and
        // then its content by opening it.
        EXPECT_TRUE(is_sealed_value(fresh));
        EXPECT_EQ(*open_value(key, fresh, label), texts[i]);
        // The key is right and just the label differs, yet the error is the wrong-key one: the
        // label takes part in authentication.
        EXPECT_EQ(open_value(key, fresh, "autre").error(), SEALED_WRONG_KEY);
    }
}

TEST(VaultInterop, EnvelopesBothWays) {
    SecretKey master = SecretKey::random();
    BuiltEnvelope ours = build_envelope(master, "phrase secrète de test", {3, 2});

    Json request;
    // The explicit `Json::array` makes a list of one object, matching the `[0]` used to read the
    // answer.
    request["envelopes"] = Json::array(
        {{{"envelope", envelope_to_json(ours.envelope)}, {"passphrase", "phrase secrète de test"}, {"recovery_code", ours.recovery_code}}});
    // The second envelope protects the same master key under a different passphrase, which lets
    // the last check below try the first envelope's passphrase on it and expect a refusal.
    request["build"] = {{"master_key", b64(master)}, {"passphrase", "autre phrase"}, {"iter", 4}, {"rec_iter", 1}};

    auto answer = run_interop(request);
    ASSERT_TRUE(answer.ok()) << answer.error();
    const Json& opened = (*answer)["envelopes"][0];
    EXPECT_EQ(key_from(opened["by_passphrase"]), master);
    EXPECT_EQ(key_from(opened["by_code"]), master);

    // The envelope Python built goes through our strict reader, then opens with either secret.
    const Json& built = (*answer)["built"];
    auto theirs = parse_envelope(dump_json(built["envelope"]));
    ASSERT_TRUE(theirs.ok()) << theirs.error();
    // The identifier Python wrote must equal the one computed here from the master key, so both
    // sides have to derive it alike.
    EXPECT_EQ(theirs->kid, key_id(master));
    EXPECT_EQ(theirs->iter, 4u);
    EXPECT_EQ(theirs->mk.size(), 102u);
    std::string code = built["recovery_code"].get<std::string>();
    EXPECT_EQ(code.size(), 29u);
    EXPECT_EQ(*unwrap_account_key(*theirs, "autre phrase", UnwrapWith::passphrase), master);
    EXPECT_EQ(*unwrap_account_key(*theirs, code, UnwrapWith::recovery_code), master);
    EXPECT_EQ(unwrap_account_key(*theirs, "phrase secrète de test", UnwrapWith::passphrase).error(), WRONG_PASSPHRASE);
}

TEST(VaultInterop, ProjectKeysBothWays) {
    auto vault = std::make_shared<Vault>("kid", SecretKey::random());
    const std::string session = "9f3c2a7b5d1e4f60a8b7c6d5e4f3a2b1";
    ProjectKeyMaterial ours = new_project_key(*vault, session);
    auto files = new_files_key(*vault, session);
    ASSERT_TRUE(files.ok()) << files.error();
    // The project text is sealed with the project key, so the call needs the wrapped form of that
    // key along with the session.
    std::string name = *seal_project_text(*vault, session, ours.wrapped_key, "Étude de marché");

    Json request;
    request["project"] = {
        {"master_key", b64(vault->master_key)},
        {"session_id", session},
        {"wrapped_key", ours.wrapped_key},
        {"files_wrapped_key", files->files_wrapped_key},
        {"project_texts", Json::array({name})},
    };
    request["make_project"] = {{"master_key", b64(vault->master_key)}, {"session_id", "autre-session"}, {"name", "Nom"}};

    auto answer = run_interop(request);
    ASSERT_TRUE(answer.ok()) << answer.error();
    const Json& checked = (*answer)["project"];
    EXPECT_EQ(checked["project_key_length"], 32);
    // By now the vault holds the unwrapped key under this session, and that copy is the reference
    // for what Python unwrapped.
    EXPECT_EQ(key_from(checked["project_key"]), *vault->cached_project_key(session));
    EXPECT_EQ(checked["key_check"], ours.key_check);
    EXPECT_EQ(checked["files_key_text"], files->files_key_text);
    EXPECT_EQ(checked["files_key_check"], files->files_key_check);
    EXPECT_EQ(checked["project_texts"][0], "Étude de marché");

    // A key Python wrapped is found by a vault that has never seen it.
    const Json& made = (*answer)["made_project"];
    // The new vault shares the master key, without which the wrapped key could not be opened, but
    // starts with no project key cached.
    auto fresh = std::make_shared<Vault>("kid", vault->master_key);
    std::optional<std::string> wrapped = made["wrapped_key"].get<std::string>();
    auto loaded = load_project_key(*fresh, "autre-session", wrapped);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(*loaded, key_from(made["project_key"]));
    EXPECT_EQ(key_check(label::PROJECT_KEY_CHECK, *loaded), made["key_check"].get<std::string>());
    // "repli" differs from the expected name, so getting it back in place of the decrypted text
    // would fail the comparison.
    EXPECT_EQ(open_project_text(*fresh, "autre-session", wrapped, made["name"].get<std::string>(), "repli"), "Nom");
}

TEST(VaultInterop, OrganisationKeySharesBothWays) {
    SecretKey org_key = SecretKey::random();
    const std::string org_id = "org-7";
    const int64_t version = 12;

    // Ours for theirs: a share made here for a key pair made there opens there.
    auto made = run_interop(Json{{"org_keypair", Json::object()}});
    ASSERT_TRUE(made.ok()) << made.error();
    const Json& theirs = (*made)["org_keypair"];
    // Making a share takes the member's public key alone. The secret half is kept in `theirs` and
    // sent back with each open request, because the child that generated it has ended.
    Json members = Json::array({Json{{"username", "python"}, {"public_key", theirs["public_key"]}}});
    auto shares = build_member_shares(members, org_key, org_id, version, false);
    ASSERT_EQ(shares.size(), 1u);
    auto opened = run_interop(Json{{"org_open", Json{{"secret", theirs["secret"]}, {"share", Json(shares[0])},
                                                     {"org_id", org_id}, {"version", version}}}});
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ((*opened)["org_opened"].value("org_key", "(erreur)"), b64(org_key));
    // The same share asked for another version does not open there either.
    auto other = run_interop(Json{{"org_open", Json{{"secret", theirs["secret"]}, {"share", Json(shares[0])},
                                                    {"org_id", org_id}, {"version", version + 1}}}});
    ASSERT_TRUE(other.ok()) << other.error();
    EXPECT_EQ((*other)["org_opened"].value("error", ""), "InvalidTag");

    // Theirs for ours: a share made there for our key pair opens here.
    AccountKeyPair ours;
    ours.secret = random_p256_secret();
    // The public point is computed from the secret just drawn; a share made for any other point
    // could not be opened with this pair.
    ours.public_key = p256_public_point(ours.secret);
    auto shared = run_interop(Json{{"org_share", Json{{"public_key", base64_encode(ours.public_key)},
                                                      {"org_key", b64(org_key)}, {"org_id", org_id}, {"version", version}}}});
    ASSERT_TRUE(shared.ok()) << shared.error();
    // Organisation and version must be the ones the share was made with, as the version 13 request
    // above shows for the other direction.
    auto key = open_key_share(ours, (*shared)["org_share"], org_id, version);
    ASSERT_TRUE(key) << key.error();
    EXPECT_TRUE(*key == org_key);
}
