/*
 * Seals the account master key twice, under a passphrase and under a fresh recovery code, and
 * turns the result into JSON and back. build_envelope cleans both secrets with the same helpers
 * that unwrap_account_key applies to what the user types, then calls wrap_secret once per secret.
 * Unwrapping runs the other way: pick one salt and sealed text, derive the wrapping key, open,
 * then compare the key id. The readers check that the nine fields are present and of the right
 * type; whether the texts decode shows up at unwrapping.
 */
#include "vault/envelope.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include "base/random.hpp"
#include "vault/sealed.hpp"
#include "base/text.hpp"

namespace orvel {

namespace {

constexpr size_t RECOVERY_GROUPS = 6;
constexpr size_t RECOVERY_GROUP_SIZE = 4;
constexpr size_t SALT_SIZE = 16;
constexpr size_t KEY_ID_DIGITS = 32;

// A secret text overwritten with zeros when the scope ends.
struct WipedText {
    std::string text;
    ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

std::string generate_recovery_code() {
    SecretBytes bytes(RECOVERY_GROUPS * RECOVERY_GROUP_SIZE);
    random_bytes(bytes.data(), bytes.size());
    std::string code;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Dashes go in before characters 4, 8, 12, 16 and 20, counted from 0, so the code neither
        // starts nor ends with one. A byte of 255 gives 255 % 31 = 7, the letter H.
        if (i > 0 && i % RECOVERY_GROUP_SIZE == 0) code.push_back('-');
        // A plain remainder: A to H come out slightly more often (9/256 against 8/256).
        code.push_back(RECOVERY_ALPHABET[bytes.data()[i] % RECOVERY_ALPHABET.size()]);
    }
    return code;
}

std::string normalize_recovery_code(std::string_view typed) {
    std::string out;
    for (char c : typed) {
        // "abcd-ef 23" becomes "ABCDEF23". Look-alikes are kept as typed: a 0 or an O, which the
        // alphabet leaves out, is not mapped to another character, so the code will not open.
        if (c >= 'a' && c <= 'z') out.push_back(static_cast<char>(c - 'a' + 'A'));
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
    }
    return out;
}

std::string passphrase_secret(std::string_view typed) { return trim_unicode(typed); }

std::string key_id(const SecretKey& key) {
    // Two hex digits per byte: the id is the first 16 bytes of the hash. The same function runs at
    // building and at unwrapping, so changing it makes existing envelopes fail the kid check.
    return to_hex(sha256({as_bytes(label::KEY_ID), key.view()})).substr(0, KEY_ID_DIGITS);
}

WrappedSecret wrap_secret(const SecretKey& master_key, ByteView secret, uint32_t iterations) {
    std::array<uint8_t, SALT_SIZE> salt{};
    random_bytes(salt.data(), salt.size());
    // A count of 0 is raised to 1 here as in unwrap_account_key; the envelope stores the 0 as
    // given, so both sides must keep this rule to derive the same key.
    SecretKey wrapping_key = pbkdf2_sha256_key(secret, salt, std::max<uint32_t>(iterations, 1));
    return WrappedSecret{
        base64_encode(salt),
        seal_value(wrapping_key, key_text(master_key).text(), label::MASTER_KEY),
    };
}

BuiltEnvelope build_envelope(const SecretKey& master_key, std::string_view passphrase, KdfCosts costs) {
    WipedText code{generate_recovery_code()};
    WipedText passphrase_bytes{passphrase_secret(passphrase)};
    // The dashes shown to the user are not part of the secret: the derivation gets the 24 bare
    // characters, as it will when the code is typed back with or without them.
    WipedText recovery_bytes{normalize_recovery_code(code.text)};
    WrappedSecret by_passphrase = wrap_secret(master_key, as_bytes(passphrase_bytes.text), costs.passphrase);
    WrappedSecret by_code = wrap_secret(master_key, as_bytes(recovery_bytes.text), costs.recovery);
    Envelope envelope;
    envelope.v = 1;
    envelope.kid = key_id(master_key);
    envelope.kdf = ENVELOPE_KDF;
    envelope.iter = costs.passphrase;
    envelope.salt = std::move(by_passphrase.salt);
    envelope.mk = std::move(by_passphrase.sealed);
    envelope.rec_iter = costs.recovery;
    envelope.rec_salt = std::move(by_code.salt);
    envelope.rec_mk = std::move(by_code.sealed);
    // The code is copied out, so the local text is still wiped on return; the caller now owns the
    // displayed one.
    return BuiltEnvelope{std::move(envelope), code.text};
}

Result<SecretKey> unwrap_account_key(const Envelope& envelope, std::string_view secret, UnwrapWith with) {
    bool by_code = with == UnwrapWith::recovery_code;
    WipedText secret_bytes{by_code ? normalize_recovery_code(secret) : passphrase_secret(secret)};
    const std::string& salt_text = by_code ? envelope.rec_salt : envelope.salt;
    const std::string& sealed = by_code ? envelope.rec_mk : envelope.mk;
    uint32_t iterations = std::max<uint32_t>(by_code ? envelope.rec_iter : envelope.iter, 1);

    auto salt = base64_decode(salt_text);
    if (!salt) return fail(ENVELOPE_UNREADABLE);
    SecretKey wrapping_key = pbkdf2_sha256_key(as_bytes(secret_bytes.text), *salt, iterations);
    auto text = open_secret_value(wrapping_key, sealed, label::MASTER_KEY);
    if (!text) return fail(by_code ? WRONG_RECOVERY_CODE : WRONG_PASSPHRASE);
    SecretKey key = TRY(decode_key_bytes(text->text()));
    // Catches a sealed key that opens but is not the one kid names, such as an mk taken with its
    // salt from another envelope under the same passphrase.
    if (key_id(key) != envelope.kid) return fail(INCONSISTENT_ACCOUNT_KEY);
    return key;
}

// ---- JSON ----

Json envelope_to_json(const Envelope& envelope) {
    Json out = Json::object();
    out["v"] = envelope.v;
    out["kid"] = envelope.kid;
    out["kdf"] = envelope.kdf;
    out["iter"] = envelope.iter;
    out["salt"] = envelope.salt;
    out["mk"] = envelope.mk;
    out["rec_iter"] = envelope.rec_iter;
    out["rec_salt"] = envelope.rec_salt;
    out["rec_mk"] = envelope.rec_mk;
    return out;
}

SortedJson envelope_upload_body(const Envelope& envelope) {
    return SortedJson{{"envelope", SortedJson(envelope_to_json(envelope))}};
}

namespace {

// The reader's texts follow the usual wording of strict JSON decoders ("missing field `kid`",
// "invalid type: integer `5`, expected a string"), as the other record readers do.
constexpr const char* ENVELOPE_RECORD = "struct Envelope";
constexpr const char* KEY_RESPONSE_RECORD = "struct KeyResponse";

// Positions matter: read_field switches on the index in this list, so a field added or moved here
// must change there too.
constexpr std::array<const char*, 9> ENVELOPE_FIELDS = {"v",   "kid",      "kdf",      "iter",  "salt",
                                                         "mk", "rec_iter", "rec_salt", "rec_mk"};

Error invalid_type(const Json& value, std::string_view expected) { return fail(json_invalid_type(value, expected)); }

Status read_text(const Json& value, std::string& out) { return read_json_text(value, out); }

Status read_u32(const Json& value, uint32_t& out) {
    constexpr uint64_t MAX = std::numeric_limits<uint32_t>::max();
    // Parsed non-negative integers arrive here; the signed branch below handles negatives and
    // signed values built in code. 4294967295 passes, 4294967296 and -1 are refused as values, and
    // 5.0 or "5" as a type.
    if (value.is_number_unsigned()) {
        if (value.get<uint64_t>() > MAX) return fail("invalid value: " + json_type_description(value) + ", expected u32");
        out = static_cast<uint32_t>(value.get<uint64_t>());
        return {};
    }
    if (value.is_number_integer()) {
        int64_t n = value.get<int64_t>();
        if (n < 0 || static_cast<uint64_t>(n) > MAX)
            return fail("invalid value: " + json_type_description(value) + ", expected u32");
        out = static_cast<uint32_t>(n);
        return {};
    }
    return invalid_type(value, "u32");
}

Status read_field(size_t index, const Json& value, Envelope& envelope) {
    switch (index) {
        case 0: return read_u32(value, envelope.v);
        case 1: return read_text(value, envelope.kid);
        case 2: return read_text(value, envelope.kdf);
        case 3: return read_u32(value, envelope.iter);
        case 4: return read_text(value, envelope.salt);
        case 5: return read_text(value, envelope.mk);
        case 6: return read_u32(value, envelope.rec_iter);
        case 7: return read_text(value, envelope.rec_salt);
        default: return read_text(value, envelope.rec_mk);
    }
}

}  // namespace

Result<Envelope> read_envelope(const Json& value) {
    if (!value.is_object()) return invalid_type(value, ENVELOPE_RECORD);
    Envelope envelope;
    std::set<size_t> seen;
    for (const auto& [key, field] : value.items()) {
        size_t index = 0;
        while (index < ENVELOPE_FIELDS.size() && key != ENVELOPE_FIELDS[index]) ++index;
        if (index == ENVELOPE_FIELDS.size()) continue;  // other keys are ignored
        if (!seen.insert(index).second) return fail("duplicate field `" + key + "`");
        TRY(read_field(index, field, envelope));
    }
    // Reports the first gap in list order: an empty object fails with "missing field `v`".
    for (size_t index = 0; index < ENVELOPE_FIELDS.size(); ++index)
        if (!seen.count(index)) return fail(std::string("missing field `") + ENVELOPE_FIELDS[index] + "`");
    return envelope;
}

Result<Envelope> parse_envelope(std::string_view json_text) {
    Json value = TRY(parse_json_strict(json_text));
    return read_envelope(value);
}

Result<Envelope> parse_key_response(std::string_view json_text) {
    Json value = TRY(parse_json_strict(json_text));
    if (!value.is_object()) return invalid_type(value, KEY_RESPONSE_RECORD);
    auto found = value.find("envelope");
    // A null envelope is present, so it gets past this check and read_envelope refuses it as not
    // an object.
    if (found == value.end()) return fail("missing field `envelope`");
    return read_envelope(*found);
}

}  // namespace orvel
