// Sealed values, context labels, project keys and the files key.
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

#include "shell/app_state.hpp"
#include "vault/sealed.hpp"
#include "test_support.hpp"

using namespace orvel;

namespace {

// Each call draws a new random master key but uses the same id. Two calls therefore give vaults
// that cannot open each other's values, while a second unlock of one account is made by passing on
// the first vault's master_key.
std::shared_ptr<Vault> unlocked_vault() {
    SecretKey master = SecretKey::random();
    return std::make_shared<Vault>("kid", master);
}

// Sealed value whose decoded bytes are changed by `change` (for damaged and short values).
std::string redecoded(const std::string& sealed, void (*change)(Bytes&)) {
    // The value must be well formed, as the decoding result is used without a check.
    Bytes bytes = *base64_decode(sealed.substr(SEALED_PREFIX.size()));
    change(bytes);
    // Encoded anew with proper padding, so the damage lies in the bytes and not in the text form.
    return std::string(SEALED_PREFIX) + base64_encode(bytes);
}

}  // namespace

TEST(SealedValues, SealAndOpenRoundTripWithLengthsAndFreshNonces) {
    SecretKey key = SecretKey::random();
    for (std::string text : {std::string(), std::string("Bonjour « monde » — été ☕"), std::string(5000, 'x')}) {
        std::string sealed = seal_value(key, text, "label");
        EXPECT_TRUE(is_sealed_value(sealed));
        // The 6 is the prefix; the rest is base64 of a 12-byte nonce, the text and a 16-byte tag,
        // 28 bytes more than the text. For the empty text that is 4 * ((0 + 30) / 3) = 40, so 46
        // in all, as checked below. The size counts UTF-8 bytes, not letters.
        EXPECT_EQ(sealed.size(), 6 + 4 * ((text.size() + 28 + 2) / 3));
        auto opened = open_value(key, sealed, "label");
        ASSERT_TRUE(opened.ok()) << opened.error();
        EXPECT_EQ(*opened, text);
    }
    EXPECT_EQ(seal_value(key, "", "l").size(), 46u);
    // A key's text has 44 characters: 44 + 28 = 72 bytes, which make 96 characters of base64, plus
    // 6.
    EXPECT_EQ(seal_value(key, key_text(key).text(), "l").size(), 102u);
    // Each sealing uses a new nonce, so equal texts do not give equal values and sealed values
    // cannot be compared to find equal contents.
    EXPECT_NE(seal_value(key, "même texte", "l"), seal_value(key, "même texte", "l"));
}

TEST(SealedValues, OpeningFailsWithTheRightTextForEachDefect) {
    SecretKey key = SecretKey::random();
    // A known nonce makes the value repeatable for this test; ordinary sealing picks its own.
    const std::array<uint8_t, GCM_NONCE_SIZE> nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::string sealed = seal_with_nonce_for_tests(key, "texte", "contexte", nonce);
    // Sealing the empty text gives 28 bytes, whose base64 ends in two padding signs. The value of
    // "texte" has 33 bytes and needs no padding, so it could not serve for the unpadded case.
    std::string empty_sealed = seal_value(key, "", "contexte");
    std::string unpadded = empty_sealed;
    while (unpadded.back() == '=') unpadded.pop_back();
    ASSERT_NE(unpadded, empty_sealed);

    struct Case {
        std::string value, label, expected;
    };
    // Two errors are told apart. A value is unreadable when its prefix, base64 or minimum length
    // of 28 bytes is wrong, or when the opened text is not UTF-8. It has the wrong key when the
    // tag does not match, which a changed label, nonce, ciphertext or tag also causes. Bytes 0 to
    // 11 are the nonce, the ciphertext starts at 12 and the tag is the last 16. Removing byte 12
    // leaves 32 bytes, enough to reach the tag check.
    const std::vector<Case> cases = {
        {"", "contexte", SEALED_UNREADABLE},
        {"texte en clair", "contexte", SEALED_UNREADABLE},
        {"orve1:", "contexte", SEALED_UNREADABLE},
        {"ORVE1:" + sealed.substr(6), "contexte", SEALED_UNREADABLE},
        {"orve1:abc", "contexte", SEALED_UNREADABLE},
        {unpadded, "contexte", SEALED_UNREADABLE},
        {sealed + " ", "contexte", SEALED_UNREADABLE},
        {redecoded(empty_sealed, [](Bytes& b) { b.pop_back(); }), "contexte", SEALED_UNREADABLE},  // 27 bytes
        {sealed, "autre contexte", SEALED_WRONG_KEY},
        {sealed, "contexte ", SEALED_WRONG_KEY},
        {redecoded(sealed, [](Bytes& b) { b[0] ^= 0x80; }), "contexte", SEALED_WRONG_KEY},            // nonce
        {redecoded(sealed, [](Bytes& b) { b[12] ^= 0x01; }), "contexte", SEALED_WRONG_KEY},           // ciphertext
        {redecoded(sealed, [](Bytes& b) { b.back() ^= 0x01; }), "contexte", SEALED_WRONG_KEY},        // tag
        {redecoded(sealed, [](Bytes& b) { b.erase(b.begin() + 12); }), "contexte", SEALED_WRONG_KEY}, // shortened
        {seal_value(key, "\xff\xfe", "contexte"), "contexte", SEALED_UNREADABLE},                    // not UTF-8
    };
    for (const auto& c : cases) {
        auto opened = open_value(key, c.value, c.label);
        ASSERT_FALSE(opened.ok()) << c.value;
        EXPECT_EQ(opened.error(), c.expected) << c.value;
    }
    auto other_key = open_value(SecretKey::random(), sealed, "contexte");
    EXPECT_EQ(other_key.error(), SEALED_WRONG_KEY);
    // Exactly 28 bytes with a good tag is the empty text.
    EXPECT_EQ(base64_decode(empty_sealed.substr(6))->size(), 28u);
    EXPECT_EQ(*open_value(key, empty_sealed, "contexte"), "");
}

TEST(SealedValues, RecognisingSealedValues) {
    // Recognition looks at the prefix and the characters after it, nothing more. At least one must
    // follow, from the standard base64 alphabet, so "-" and "_" are refused. True does not mean
    // the value opens: "orve1:abc" is recognised here and unreadable in the test above.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"orve1:", false},       {"orve1:abc", true},      {"orve1:AAAA+/==", true}, {"orve1:A", true},
        {"orve1:ab c", false},   {"orve1:ab-c", false},    {"orve1:ab_c", false},    {"orve1:é", false},
        {"orve1:ab\n", false},   {"ORVE1:abc", false},     {"orve2:abc", false},     {"texte", false},
        {"", false},             {" orve1:abc", false},
    };
    for (const auto& [value, sealed] : cases) EXPECT_EQ(is_sealed_value(value), sealed) << value;
}

TEST(SealedValues, KeyTextsAndKeyChecks) {
    SecretKey key = SecretKey::random();
    SecretBytes text = key_text(key);
    // 32 bytes in groups of three make 11 groups of four characters.
    EXPECT_EQ(text.size(), 44u);
    EXPECT_EQ(*decode_key_bytes(text.text()), key);
    // Keys of 31 and 33 bytes also give 44 characters of base64, so the length of the text is not
    // enough and the decoded size has to be checked. The last entry lacks its padding sign.
    for (std::string bad : {base64_encode(Bytes(31)), base64_encode(Bytes(33)), std::string("%%%"), std::string(),
                            std::string(text.text().substr(0, 43))}) {
        auto decoded = decode_key_bytes(bad);
        ASSERT_FALSE(decoded.ok()) << bad;
        EXPECT_EQ(decoded.error(), KEY_UNREADABLE);
    }
    std::string check = key_check(label::PROJECT_KEY_CHECK, key);
    EXPECT_EQ(check.size(), 64u);
    // The check is the SHA-256 of the label followed by the raw key, in hex. Because the label
    // goes in first, the same key gives different checks for a project and for files.
    EXPECT_EQ(check, to_hex(sha256({as_bytes(label::PROJECT_KEY_CHECK), key.view()})));
    EXPECT_NE(check, key_check(label::FILES_KEY_CHECK, key));
}

// Every use has its own label: no fixed text equals or begins another, so no label with its
// arguments can stand for another use's label.
TEST(SealedValues, ContextLabelsAreDistinctAndPrefixFree) {
    const std::vector<std::string_view> fixed = {
        label::MASTER_KEY,        label::KEY_ID,           label::PROJECT_KEY_CHECK,     label::FILES_KEY_CHECK,
        label::WORKFLOW,          label::PRIVATE_KEY,      label::ORGANIZATION_KEY_CHECK, label::PROJECT_KEY_PREFIX,
        label::FILES_KEY_PREFIX,  label::PROJECT_TEXT_PREFIX, label::SHARE_PREFIX,      label::SHARED_WORKFLOW_PREFIX,
    };
    // Goes through ordered pairs, so each two labels are compared in both directions. A label is
    // not compared with itself, since it begins with itself.
    for (size_t i = 0; i < fixed.size(); ++i)
        for (size_t j = 0; j < fixed.size(); ++j) {
            if (i != j) {
                EXPECT_FALSE(fixed[j].starts_with(fixed[i])) << fixed[i] << " / " << fixed[j];
            }
        }

    EXPECT_EQ(label::project_key("s1"), std::string(label::PROJECT_KEY_PREFIX) + "s1");
    EXPECT_EQ(label::files_key("s1"), std::string(label::FILES_KEY_PREFIX) + "s1");
    EXPECT_EQ(label::project_text("s1"), std::string(label::PROJECT_TEXT_PREFIX) + "s1");
    // The two arguments are joined with a slash; a negative number keeps its sign, as in "org/-2".
    EXPECT_EQ(label::share("org", 3), std::string(label::SHARE_PREFIX) + "org/3");
    EXPECT_EQ(label::shared_workflow("org", -2), std::string(label::SHARED_WORKFLOW_PREFIX) + "org/-2");
}

TEST(ProjectKeys, NewKeyIsCachedWrappedAndChecked) {
    auto vault = unlocked_vault();
    // Creates a random key, puts it in the vault's cache and returns it sealed under the master
    // key, together with its check.
    ProjectKeyMaterial made = new_project_key(*vault, "s1");
    EXPECT_EQ(made.id, "s1");
    // The sealed content is the key's 44-character text, hence 102 as computed for sealed values.
    EXPECT_EQ(made.wrapped_key.size(), 102u);

    // The wrapped key opens under the master key and the session's project-key label only.
    auto text = open_value(vault->master_key, made.wrapped_key, label::project_key("s1"));
    ASSERT_TRUE(text.ok()) << text.error();
    SecretKey key = *decode_key_bytes(*text);
    // The cached key and the wrapped one must be the same, or texts sealed now could not be opened
    // after the next unlock.
    EXPECT_EQ(vault->cached_project_key("s1"), key);
    EXPECT_EQ(made.key_check, key_check(label::PROJECT_KEY_CHECK, key));
    // The master key is right and only the id in the label differs. The label takes part in the
    // tag, so a wrapped key moved to another session does not open.
    EXPECT_EQ(open_value(vault->master_key, made.wrapped_key, label::project_key("s2")).error(), SEALED_WRONG_KEY);

    // Found from the cache without a wrapped key; sealed texts open under the project-text label.
    auto sealed = seal_project_text(*vault, "s1", std::nullopt, "Mon projet");
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    EXPECT_EQ(*open_value(key, *sealed, label::project_text("s1")), "Mon projet");
    // The last argument is the text returned when the value cannot be opened; here it must not
    // appear.
    EXPECT_EQ(open_project_text(*vault, "s1", std::nullopt, *sealed, "repli"), "Mon projet");

    // A second key for the same id replaces the cached one.
    ProjectKeyMaterial again = new_project_key(*vault, "s1");
    // The new key is random, so texts sealed under the first one do not open with what is now in
    // the cache.
    EXPECT_NE(again.key_check, made.key_check);
    EXPECT_NE(vault->cached_project_key("s1"), key);
}

TEST(ProjectKeys, LoadingFromTheWrappedKeyInAnotherVault) {
    auto first = unlocked_vault();
    ProjectKeyMaterial made = new_project_key(*first, "s1");
    std::string name = *seal_project_text(*first, "s1", made.wrapped_key, "Nom");

    // Another unlock of the same account: empty cache, same master key.
    auto second = std::make_shared<Vault>("kid", first->master_key);
    EXPECT_FALSE(second->cached_project_key("s1").has_value());
    // With nothing cached, the key is unwrapped with the master key, used for the name and kept in
    // the cache, as the next line shows.
    EXPECT_EQ(open_project_text(*second, "s1", made.wrapped_key, name, "repli"), "Nom");
    EXPECT_EQ(second->cached_project_key("s1"), first->cached_project_key("s1"));

    // Without the wrapped key, or with a value that is not sealed, there is no key.
    auto third = std::make_shared<Vault>("kid", first->master_key);
    for (std::optional<std::string> wrapped : {std::optional<std::string>(), std::optional<std::string>("clair"),
                                               std::optional<std::string>("orve1:")}) {
        // A bare prefix does not count as sealed, so it is reported like a missing key and not as
        // an unreadable value.
        EXPECT_EQ(load_project_key(*third, "s1", wrapped).error(), PROJECT_NOT_ENCRYPTED);
        EXPECT_EQ(seal_project_text(*third, "s1", wrapped, "x").error(), PROJECT_NOT_ENCRYPTED);
        // Without a key, a sealed text gives the fallback, but a text that is not sealed is
        // returned unchanged, so plain names remain visible.
        EXPECT_EQ(open_project_text(*third, "s1", wrapped, name, "repli"), "repli");
        EXPECT_EQ(open_project_text(*third, "s1", wrapped, "texte clair", "repli"), "texte clair");
    }
    // A wrapped key under another master key, or under another session's label, does not open.
    auto stranger = unlocked_vault();
    EXPECT_EQ(load_project_key(*stranger, "s1", made.wrapped_key).error(), SEALED_WRONG_KEY);
    EXPECT_EQ(load_project_key(*third, "s2", made.wrapped_key).error(), SEALED_WRONG_KEY);
    // A failed load must leave the cache empty; a wrong entry there would be used by later calls
    // without another look at the wrapped key.
    EXPECT_FALSE(stranger->cached_project_key("s1").has_value());
    EXPECT_FALSE(third->cached_project_key("s2").has_value());
    // A text sealed for one project does not open as another's, even with the right key cached.
    third->cache_project_key("s2", *first->cached_project_key("s1"));
    // The cached key is correct but the label carries "s2", while the name was sealed for "s1".
    EXPECT_EQ(open_project_text(*third, "s2", std::nullopt, name, "repli"), "repli");
}

TEST(ProjectKeys, WrappedKeyOfTheWrongLengthLeavesTheCacheAlone) {
    auto vault = unlocked_vault();
    for (size_t size : {31u, 33u}) {
        // Sealed with the right key and label, so opening succeeds and it is the length of the
        // decoded key that is refused.
        std::string wrapped = seal_value(vault->master_key, base64_encode(Bytes(size, 7)), label::project_key("s1"));
        EXPECT_EQ(load_project_key(*vault, "s1", wrapped).error(), KEY_UNREADABLE);
        EXPECT_FALSE(vault->cached_project_key("s1").has_value());
    }
    // It passes recognition, so the error is about an unreadable value and not about a missing
    // key.
    std::string damaged = "orve1:abc";
    EXPECT_EQ(load_project_key(*vault, "s1", damaged).error(), SEALED_UNREADABLE);
    EXPECT_FALSE(vault->cached_project_key("s1").has_value());
}

TEST(ProjectKeys, FilesKeyNeedsTheCachedProjectKey) {
    auto first = unlocked_vault();
    ProjectKeyMaterial made = new_project_key(*first, "s1");

    // The wrapped key is not consulted: another vault of the same account has nothing cached.
    auto second = std::make_shared<Vault>("kid", first->master_key);
    // The function takes no wrapped key, so a caller must load the project key first. After that
    // load the same call succeeds.
    EXPECT_EQ(new_files_key(*second, "s1").error(), PROJECT_NOT_ENCRYPTED);
    ASSERT_TRUE(load_project_key(*second, "s1", made.wrapped_key).ok());
    ASSERT_TRUE(new_files_key(*second, "s1").ok());

    auto files = new_files_key(*first, "s1");
    ASSERT_TRUE(files.ok()) << files.error();
    EXPECT_EQ(files->files_key_text.size(), 44u);
    // The new files key is returned as text and also sealed under the project key; both forms must
    // hold the same key, as checked below.
    SecretKey files_key = *decode_key_bytes(files->files_key_text);
    EXPECT_EQ(files->files_key_check, key_check(label::FILES_KEY_CHECK, files_key));
    SecretKey project_key = *first->cached_project_key("s1");
    EXPECT_EQ(*open_value(project_key, files->files_wrapped_key, label::files_key("s1")), files->files_key_text);
    // Each call makes a new key, so the caller has to keep the result of the one it uses.
    EXPECT_NE(new_files_key(*first, "s1")->files_key_text, files->files_key_text);
}

TEST(ProjectKeys, ConcurrentFirstLoadsAgree) {
    auto first = unlocked_vault();
    ProjectKeyMaterial made = new_project_key(*first, "s1");
    auto vault = std::make_shared<Vault>("kid", first->master_key);
    std::vector<std::thread> threads;
    // Slots start empty and stay so when a load fails, and an empty slot differs from the expected
    // key. Each thread writes its own slot.
    std::vector<std::optional<SecretKey>> keys(8);
    for (size_t i = 0; i < keys.size(); ++i)
        threads.emplace_back([&, i] {
            // The threads share an empty cache, so several may unwrap the key at the same time.
            // The result has to be the same whichever of them fills the cache.
            auto key = load_project_key(*vault, "s1", made.wrapped_key);
            if (key) keys[i] = *key;
        });
    for (auto& t : threads) t.join();
    for (const auto& key : keys) EXPECT_EQ(key, first->cached_project_key("s1"));
}

TEST(ProjectKeys, SessionInfoOpensWithTheProjectKey) {
    auto vault = unlocked_vault();
    ProjectKeyMaterial made = new_project_key(*vault, "p1");
    SessionInfo info;
    info.id = "p1";
    info.wrapped_key = made.wrapped_key;
    info.name = *seal_project_text(*vault, "p1", std::nullopt, "Rapport annuel");
    info.working_dir = *seal_project_text(*vault, "p1", std::nullopt, "/home/a/rapport");
    // An empty cache with the same master key, so opening has to go through the wrapped key
    // carried in the info.
    auto fresh = std::make_shared<Vault>("kid", vault->master_key);
    SessionInfo opened = open_session_info(*fresh, info);
    EXPECT_EQ(opened.name, "Rapport annuel");
    EXPECT_EQ(opened.working_dir, "/home/a/rapport");

    auto stranger = unlocked_vault();
    SessionInfo unreadable = open_session_info(*stranger, info);
    // A project that cannot be opened does not cause an error: its name becomes a fixed text and
    // its folder is emptied, so it can still be listed.
    EXPECT_EQ(unreadable.name, UNREADABLE_PROJECT_NAME);
    EXPECT_EQ(unreadable.working_dir, "");
}

TEST(ProjectKeys, UnlockedVaultGuardHandsOutSharedHandles) {
    testing_support::TempDir dir;
    auto state = testing_support::bare_state(dir.path());
    EXPECT_EQ(require_unlocked_vault(*state).error(), VAULT_LOCKED);

    auto vault = unlocked_vault();
    state->vault.set(vault);
    auto handle = require_unlocked_vault(*state);
    ASSERT_TRUE(handle.ok());
    // The same object and not a copy, so keys cached through one handle are seen through the
    // others.
    EXPECT_EQ(handle->get(), vault.get());

    // A handle taken before logout keeps working with its own vault.
    ProjectKeyMaterial made = new_project_key(**handle, "s1");
    state->vault.set(nullptr);
    // Drops the test's own reference too, which leaves the handle as the owner that keeps the
    // vault alive.
    vault.reset();
    EXPECT_EQ(require_unlocked_vault(*state).error(), VAULT_LOCKED);
    EXPECT_TRUE(seal_project_text(**handle, "s1", made.wrapped_key, "x").ok());
}
