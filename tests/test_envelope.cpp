// The account key envelope, the recovery code and the envelope's JSON reader.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <vector>

#include "vault/envelope.hpp"
#include "vault/sealed.hpp"

using namespace orvel;

namespace {

// Small round counts: the derivation is the same, only slower with the real counts.
constexpr KdfCosts FAST{3, 2};

// The envelope's `mk` rebuilt over another plaintext, under the same passphrase and salt.
std::string reseal_mk(const Envelope& envelope, std::string_view passphrase, std::string_view plaintext) {
    // The decoded salt is used without a check, so callers must pass an envelope whose salt is
    // valid base64. Since the passphrase, salt and round count all match, the seal opens and it is
    // the plaintext inside that gets judged.
    Bytes salt = *base64_decode(envelope.salt);
    SecretKey wrapping = pbkdf2_sha256_key(as_bytes(passphrase), salt, envelope.iter);
    return seal_value(wrapping, plaintext, label::MASTER_KEY);
}

// An opened result becomes a fixed text, so an unexpected success appears as an ordinary mismatch
// instead of reading an error that does not exist.
std::string error_of(const Result<SecretKey>& result) { return result.ok() ? "(ouverte)" : result.error(); }

}  // namespace

TEST(RecoveryCode, ShapeAndAlphabet) {
    std::set<std::string> seen;
    std::set<char> letters;
    for (int i = 0; i < 300; ++i) {
        std::string code = generate_recovery_code();
        // Six groups of four characters plus five dashes: 24 + 5 = 29.
        ASSERT_EQ(code.size(), 29u) << code;
        for (size_t at = 0; at < code.size(); ++at) {
            // Dashes fall at positions 4, 9, 14, 19 and 24. The last character is at 28, where 28
            // % 5 is 3, so no dash ends the code.
            if (at % 5 == 4) {
                EXPECT_EQ(code[at], '-') << code;
            } else {
                EXPECT_NE(RECOVERY_ALPHABET.find(code[at]), std::string_view::npos) << code;
                letters.insert(code[at]);
            }
        }
        seen.insert(code);
    }
    // With 31 possible characters in 24 places, a repeat among 300 codes would mean a broken
    // generator, not bad luck.
    EXPECT_EQ(seen.size(), 300u);
    // The 26 letters and 10 digits, less the five excluded below, leave 31.
    EXPECT_EQ(RECOVERY_ALPHABET.size(), 31u);
    for (char never : {'I', 'L', 'O', '0', '1'}) EXPECT_EQ(letters.count(never), 0u) << never;
    EXPECT_EQ(letters.size(), 31u);  // 300 × 24 draws reach every character
}

TEST(RecoveryCode, Normalisation) {
    // Normalising keeps ASCII letters and digits, in upper case, and drops everything else. It
    // never reports an error: a text with nothing to keep gives an empty string, and a wrong
    // character is left for the unwrapping to refuse.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ABCD-EFGH-JKMN-PQRS-TUVW-XYZ2", "ABCDEFGHJKMNPQRSTUVWXYZ2"},
        {"abcd-efgh-jkmn-pqrs-tuvw-xyz2", "ABCDEFGHJKMNPQRSTUVWXYZ2"},
        {"abcd efgh\tjkmn pqrs tuvw xyz2", "ABCDEFGHJKMNPQRSTUVWXYZ2"},
        {"  AbCd.EfGh,JKMN;pqrs_TUVW/xyz2 \n", "ABCDEFGHJKMNPQRSTUVWXYZ2"},
        {"ABCD-IL01-O999", "ABCDIL01O999"},  // outside the alphabet: kept, not corrected
        {"ÉCOLE-ß-ça", "COLEA"},              // letters outside ASCII are dropped
        {"", ""},
        {"---", ""},
    };
    for (const auto& [typed, expected] : cases) EXPECT_EQ(normalize_recovery_code(typed), expected) << typed;
}

TEST(Envelope, KeyIdIsAStablePrefixOfTheLabelledDigest) {
    SecretKey key = SecretKey::random();
    std::string kid = key_id(key);
    EXPECT_EQ(kid.size(), 32u);
    // The id is the first 32 hex digits, that is 16 bytes, of a SHA-256 over the label followed by
    // the key. Changing the label or their order would change the id of every existing key.
    EXPECT_EQ(kid, to_hex(sha256({as_bytes(label::KEY_ID), key.view()})).substr(0, 32));
    // A copy of the key gives the same id, because the id depends on the bytes alone.
    EXPECT_EQ(key_id(SecretKey(key)), kid);
    EXPECT_NE(key_id(SecretKey::random()), kid);
}

TEST(Envelope, BuiltWithTheRealCountsAndOpenedByEachSecret) {
    SecretKey master = SecretKey::random();
    // No costs are passed, so this build and the two openings below run the full round counts. The
    // other tests pass small ones to stay quick.
    BuiltEnvelope built = build_envelope(master, "ma phrase secrète");
    const Envelope& e = built.envelope;
    EXPECT_EQ(e.v, 1u);
    EXPECT_EQ(e.kid, key_id(master));
    EXPECT_EQ(e.kdf, "pbkdf2-sha256");
    EXPECT_EQ(e.iter, 600000u);
    EXPECT_EQ(e.rec_iter, 100000u);
    EXPECT_EQ(e.salt.size(), 24u);
    // Sixteen bytes encode to 24 base64 characters, padding included, which is the length checked
    // just above.
    EXPECT_EQ(base64_decode(e.salt)->size(), 16u);
    EXPECT_EQ(e.rec_salt.size(), 24u);
    EXPECT_EQ(e.mk.size(), 102u);
    EXPECT_EQ(e.rec_mk.size(), 102u);
    EXPECT_EQ(built.recovery_code.size(), 29u);
    // The same master key is sealed twice, once under each secret, with separate salts and round
    // counts. Either secret is therefore enough by itself.
    EXPECT_EQ(*unwrap_account_key(e, "ma phrase secrète", UnwrapWith::passphrase), master);
    EXPECT_EQ(*unwrap_account_key(e, built.recovery_code, UnwrapWith::recovery_code), master);
}

TEST(Envelope, TypedSecretsThatOpenAndThoseThatDoNot) {
    SecretKey master = SecretKey::random();
    // The passphrase is given with spaces at both ends and doubled inside. The cases below open it
    // without the outer spaces, so the build must trim them just as the unwrapping does.
    BuiltEnvelope built = build_envelope(master, "  cheval  agrafe batterie  ", FAST);
    std::string code = built.recovery_code;
    std::string lower = code, spaced = code, bare = normalize_recovery_code(code);
    // The cast matters: std::tolower is undefined for a negative char value.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : spaced)
        if (c == '-') c = ' ';
    std::string wrong_letter = code;
    wrong_letter[0] = wrong_letter[0] == 'A' ? 'I' : 'O';
    std::string wrong_digit = code;
    // Positions 5, 10 and 28 hold characters, not dashes. The 0, 1 and L put there are outside the
    // alphabet, so these codes are always wrong, and they show that look-alikes are not mapped
    // back to a valid character.
    wrong_digit[5] = '0';
    std::string one = code;
    one[10] = '1';
    std::string l = code;
    l[28] = 'L';

    struct Case {
        std::string secret;
        UnwrapWith with;
        std::string expected;  // "" when the envelope opens
    };
    // For a passphrase, whitespace at the ends is ignored, including the no-break space U+00A0 and
    // the ideographic space U+3000, while inner spacing and letter case count. For a recovery
    // code, only the letters and digits matter, so quotes, spaces and lower case still open. Each
    // secret works solely in its own mode, and the error text follows the mode asked for.
    const std::vector<Case> cases = {
        {"cheval  agrafe batterie", UnwrapWith::passphrase, ""},
        {"\n\t cheval  agrafe batterie\u00a0\u3000\n", UnwrapWith::passphrase, ""},
        {"cheval agrafe batterie", UnwrapWith::passphrase, WRONG_PASSPHRASE},
        {"Cheval  agrafe batterie", UnwrapWith::passphrase, WRONG_PASSPHRASE},
        {"", UnwrapWith::passphrase, WRONG_PASSPHRASE},
        {code, UnwrapWith::passphrase, WRONG_PASSPHRASE},
        {code, UnwrapWith::recovery_code, ""},
        {lower, UnwrapWith::recovery_code, ""},
        {spaced, UnwrapWith::recovery_code, ""},
        {bare, UnwrapWith::recovery_code, ""},
        {" «" + code + "» !", UnwrapWith::recovery_code, ""},
        {wrong_letter, UnwrapWith::recovery_code, WRONG_RECOVERY_CODE},
        {wrong_digit, UnwrapWith::recovery_code, WRONG_RECOVERY_CODE},
        {one, UnwrapWith::recovery_code, WRONG_RECOVERY_CODE},
        {l, UnwrapWith::recovery_code, WRONG_RECOVERY_CODE},
        {"cheval  agrafe batterie", UnwrapWith::recovery_code, WRONG_RECOVERY_CODE},
    };
    for (const auto& c : cases) {
        auto opened = unwrap_account_key(built.envelope, c.secret, c.with);
        if (c.expected.empty()) {
            ASSERT_TRUE(opened.ok()) << c.secret << " : " << opened.error();
            EXPECT_EQ(*opened, master);
        } else {
            EXPECT_EQ(error_of(opened), c.expected) << c.secret;
        }
    }
}

TEST(Envelope, DamagedEnvelopesGiveTheirOwnTexts) {
    SecretKey master = SecretKey::random();
    const std::string passphrase = "phrase de passe";
    // One round on each side is what lets the zero-round case below open: zero is treated as one,
    // which matches how this base was sealed.
    Envelope base = build_envelope(master, passphrase, {1, 1}).envelope;

    // Each case changes its own copy of the base, so damage never carries over from one case to
    // the next.
    auto with = [&](auto change) {
        Envelope e = base;
        change(e);
        return e;
    };
    struct Case {
        std::string what;
        Envelope envelope;
        std::string expected;
    };
    // The expected text tells how far the unwrapping got. A salt that cannot be decoded stops it
    // at once. A wrong derived key or an unsealable mk reads as a wrong passphrase. A seal that
    // opens on 31 bytes gives an unreadable key, and a well-formed key that does not match kid is
    // inconsistent. The kdf and v fields have no influence on the outcome.
    const std::vector<Case> cases = {
        {"salt not base64", with([](Envelope& e) { e.salt = "%%%"; }), ENVELOPE_UNREADABLE},
        {"rec_salt not base64", with([](Envelope& e) { e.rec_salt = "AAA"; }), "(mot de passe seul)"},
        {"another salt", with([](Envelope& e) { e.salt = base64_encode(Bytes(16, 1)); }), WRONG_PASSPHRASE},
        {"mk not sealed", with([](Envelope& e) { e.mk = "clair"; }), WRONG_PASSPHRASE},
        {"mk of 31 bytes", with([&](Envelope& e) { e.mk = reseal_mk(e, passphrase, base64_encode(Bytes(31, 5))); }),
         KEY_UNREADABLE},
        {"mk of another key", with([&](Envelope& e) { e.mk = reseal_mk(e, passphrase, key_text(SecretKey::random()).text()); }),
         INCONSISTENT_ACCOUNT_KEY},
        {"kid changed", with([](Envelope& e) { e.kid = std::string(32, '0'); }), INCONSISTENT_ACCOUNT_KEY},
        {"iter 0 means 1", with([](Envelope& e) { e.iter = 0; }), ""},
        {"iter 2", with([](Envelope& e) { e.iter = 2; }), WRONG_PASSPHRASE},
        {"other kdf and version", with([](Envelope& e) { e.kdf = "argon2id"; e.v = 7; }), ""},
        {"empty salt", with([&](Envelope& e) {
             // An empty salt is accepted and used as zero bytes. The mk has to be sealed again
             // under it, with the base's single round, because the original was sealed with a
             // random salt.
             e.salt = "";
             SecretKey wrapping = pbkdf2_sha256_key(as_bytes(passphrase), {}, 1);
             e.mk = seal_value(wrapping, key_text(master).text(), label::MASTER_KEY);
         }),
         ""},
    };
    for (const auto& c : cases) {
        // This expected value is a marker, not an error text: it selects the case where only the
        // recovery salt is damaged.
        if (c.expected == "(mot de passe seul)") {
            // The recovery side's damage does not touch the passphrase side, and vice versa.
            EXPECT_EQ(*unwrap_account_key(c.envelope, passphrase, UnwrapWith::passphrase), master) << c.what;
            // The secret given is wrong as well, yet the unreadable salt is what gets reported, so
            // the salt is decoded before any secret is tried.
            EXPECT_EQ(error_of(unwrap_account_key(c.envelope, "X", UnwrapWith::recovery_code)), ENVELOPE_UNREADABLE);
            continue;
        }
        auto opened = unwrap_account_key(c.envelope, passphrase, UnwrapWith::passphrase);
        if (c.expected.empty()) {
            ASSERT_TRUE(opened.ok()) << c.what << " : " << opened.error();
            EXPECT_EQ(*opened, master) << c.what;
        } else {
            EXPECT_EQ(error_of(opened), c.expected) << c.what;
        }
    }
}

TEST(Envelope, EachBuildIsFreshAndOpensWithItsOwnCodeOnly) {
    SecretKey master = SecretKey::random();
    BuiltEnvelope a = build_envelope(master, "même phrase", FAST);
    BuiltEnvelope b = build_envelope(master, "même phrase", FAST);
    // The id depends on the key alone, so both builds share it. The salts and the recovery code
    // are drawn anew each time, which changes both sealed copies even with the same key and
    // passphrase.
    EXPECT_EQ(a.envelope.kid, b.envelope.kid);
    EXPECT_NE(a.envelope.salt, b.envelope.salt);
    EXPECT_NE(a.envelope.mk, b.envelope.mk);
    EXPECT_NE(a.envelope.rec_salt, b.envelope.rec_salt);
    EXPECT_NE(a.envelope.rec_mk, b.envelope.rec_mk);
    EXPECT_NE(a.recovery_code, b.recovery_code);
    EXPECT_EQ(*unwrap_account_key(b.envelope, "même phrase", UnwrapWith::passphrase), master);
    EXPECT_EQ(*unwrap_account_key(b.envelope, b.recovery_code, UnwrapWith::recovery_code), master);
    // Both envelopes hold the same master key, yet the codes cannot be swapped. Rebuilding an
    // envelope therefore makes the earlier code useless against the new one.
    EXPECT_EQ(error_of(unwrap_account_key(b.envelope, a.recovery_code, UnwrapWith::recovery_code)), WRONG_RECOVERY_CODE);
    EXPECT_EQ(error_of(unwrap_account_key(a.envelope, b.recovery_code, UnwrapWith::recovery_code)), WRONG_RECOVERY_CODE);
}

TEST(EnvelopeJson, WrittenAndReadBack) {
    Envelope e = build_envelope(SecretKey::random(), "x", FAST).envelope;
    Json json = envelope_to_json(e);
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    // The comparison includes the order, which is not alphabetical: the fields must be written in
    // this sequence and Json must keep it.
    EXPECT_EQ(keys, (std::vector<std::string>{"v", "kid", "kdf", "iter", "salt", "mk", "rec_iter", "rec_salt", "rec_mk"}));
    EXPECT_EQ(json["iter"], 3);
    EXPECT_EQ(json["v"], 1);

    auto back = parse_envelope(dump_json(json));
    ASSERT_TRUE(back.ok()) << back.error();
    // Comparing the two JSON forms checks all nine fields in one go.
    EXPECT_EQ(envelope_to_json(*back), json);

    // The upload body wraps the envelope under a single key, and the reader for the server's key
    // response accepts that same shape.
    SortedJson body = envelope_upload_body(e);
    EXPECT_EQ(body.size(), 1u);
    EXPECT_EQ(Json(body["envelope"]).size(), 9u);
    auto from_body = parse_key_response(dump_json(body));
    ASSERT_TRUE(from_body.ok()) << from_body.error();
    EXPECT_EQ(from_body->rec_mk, e.rec_mk);
}

TEST(EnvelopeJson, StrictReader) {
    const std::string good =
        R"({"v":1,"kid":"k","kdf":"pbkdf2-sha256","iter":600000,"salt":"s","mk":"m","rec_iter":100000,"rec_salt":"r","rec_mk":"q"})";
    // Swaps the first occurrence only. The searched text must be present, since
    // std::string::replace throws when given the npos of a failed search.
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case {
        std::string text, expected;  // expected: "" when read
    };
    // Unknown fields are skipped, even nested ones, but a repeated known field is refused even
    // when both values agree. The numbers sit on the edges of an unsigned 32-bit range: 0 and
    // 4294967295 are read, -1 and 4294967296 are not. There is no conversion between types, so a
    // number in quotes fails.
    const std::vector<Case> cases = {
        {good, ""},
        {replace(R"("v":1,)", R"("v":1,"extra":[1,{"x":null}],)"), ""},
        {replace("600000", "0"), ""},
        {replace("600000", "4294967295"), ""},
        {replace(R"(,"rec_mk":"q")", ""), "missing field `rec_mk`"},
        {replace(R"("v":1,)", ""), "missing field `v`"},
        {replace(R"("v":1,)", R"("v":1,"v":1,)"), "duplicate field `v`"},
        {replace(R"("mk":"m",)", R"("mk":"m","mk":"n",)"), "duplicate field `mk`"},
        {replace("600000", "-1"), "invalid value: integer `-1`, expected u32"},
        {replace("600000", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
        {replace("600000", "1.5"), "invalid type: floating point `1.5`, expected u32"},
        {replace("600000", R"("600000")"), "invalid type: string \"600000\", expected u32"},
        {replace("100000", "null"), "invalid type: null, expected u32"},
        {replace(R"("kid":"k")", R"("kid":5)"), "invalid type: integer `5`, expected a string"},
        {replace(R"("salt":"s")", R"("salt":null)"), "invalid type: null, expected a string"},
        {"[1,2]", "invalid type: sequence, expected struct Envelope"},
        {"\"x\"", "invalid type: string \"x\", expected struct Envelope"},
    };
    for (const auto& c : cases) {
        auto read = parse_envelope(c.text);
        if (c.expected.empty())
            EXPECT_TRUE(read.ok()) << c.text << " : " << read.error();
        else
            EXPECT_EQ(read.ok() ? "(lue)" : read.error(), c.expected) << c.text;
    }
    // The largest value must arrive intact, neither wrapped nor clamped; the table above only
    // checks that it is accepted.
    EXPECT_EQ(parse_envelope(replace("600000", "4294967295"))->iter, 4294967295u);

    // The wrapper follows the same rules: other fields are ignored, and a repeated or absent
    // envelope is refused. An error inside the envelope comes out with its own text, with nothing
    // added about the wrapper.
    const std::vector<Case> responses = {
        {R"({"envelope":)" + good + R"(,"other":1})", ""},
        {R"({"other":1})", "missing field `envelope`"},
        {R"({"envelope":null})", "invalid type: null, expected struct Envelope"},
        {R"([])", "invalid type: sequence, expected struct KeyResponse"},
        {R"({"envelope":)" + good + R"(,"envelope":)" + good + "}", "duplicate field `envelope`"},
        {R"({"envelope":)" + replace(R"(,"rec_mk":"q")", "") + "}", "missing field `rec_mk`"},
    };
    for (const auto& c : responses) {
        auto read = parse_key_response(c.text);
        if (c.expected.empty())
            EXPECT_TRUE(read.ok()) << c.text << " : " << read.error();
        else
            EXPECT_EQ(read.ok() ? "(lue)" : read.error(), c.expected) << c.text;
    }
}
