#pragma once
// The account key envelope and the recovery code.
//
// The account master key (32 random bytes) never leaves the workstation in the clear: the
// platform keeps it only inside an Envelope, sealed twice, once under a key derived from the
// passphrase and once under a key derived from a recovery code the user writes down. Either
// secret alone opens it. These functions keep no state and take no lock; the derivations are
// slow on purpose (hundreds of thousands of PBKDF2 rounds), so they run on blocking workers.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace orvel {

// PBKDF2-HMAC-SHA256 rounds written into new envelopes. Unwrapping takes the counts from the
// envelope, so envelopes written with other counts still open.
inline constexpr uint32_t PASSPHRASE_ITERATIONS = 600000;
inline constexpr uint32_t RECOVERY_ITERATIONS = 100000;

inline constexpr const char* ENVELOPE_KDF = "pbkdf2-sha256";
inline constexpr std::string_view RECOVERY_ALPHABET = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";

inline constexpr const char* ENVELOPE_UNREADABLE = "enveloppe de clé illisible";
inline constexpr const char* WRONG_PASSPHRASE = "Phrase secrète incorrecte.";
inline constexpr const char* WRONG_RECOVERY_CODE = "Code de récupération incorrect.";
inline constexpr const char* INCONSISTENT_ACCOUNT_KEY = "Clé du compte incohérente.";

// The account key as the platform keeps it; fields in their JSON order.
struct Envelope {
    uint32_t v = 1;                    // carried along, never acted on
    std::string kid;                   // key_id of the master key
    std::string kdf = ENVELOPE_KDF;    // carried along: unwrapping always uses PBKDF2-HMAC-SHA256
    uint32_t iter = PASSPHRASE_ITERATIONS;
    std::string salt;                  // base64 of 16 random bytes
    std::string mk;                    // sealed value: master key text under the passphrase key
    uint32_t rec_iter = RECOVERY_ITERATIONS;
    std::string rec_salt;              // base64 of 16 other random bytes
    std::string rec_mk;                // sealed value: master key text under the recovery key
};

// Round counts for building; tests pass small ones.
struct KdfCosts {
    uint32_t passphrase = PASSPHRASE_ITERATIONS;
    uint32_t recovery = RECOVERY_ITERATIONS;
};

// A new envelope and its recovery code in displayed form (XXXX-XXXX-XXXX-XXXX-XXXX-XXXX), to be
// shown once: nothing keeps a copy.
struct BuiltEnvelope {
    Envelope envelope;
    std::string recovery_code;
};

// The master key sealed under one secret.
struct WrappedSecret {
    std::string salt;    // standard padded base64 of the 16-byte salt
    std::string sealed;  // sealed value of the master key's base64 text, label::MASTER_KEY
};

enum class UnwrapWith { passphrase, recovery_code };

// 24 characters of RECOVERY_ALPHABET (each random byte taken modulo 31), as six groups of four
// joined by "-": 29 characters.
std::string generate_recovery_code();
// A typed code as the derivation receives it: ASCII letters upper-cased, ASCII digits kept,
// everything else (dashes, spaces, punctuation, other letters) dropped. Not checked further.
std::string normalize_recovery_code(std::string_view typed);
// The passphrase as the derivation receives it: Unicode White_Space removed at both ends only.
std::string passphrase_secret(std::string_view typed);
// First 32 hex digits of SHA-256 over label::KEY_ID followed by the key.
std::string key_id(const SecretKey& key);

// Seals the master key under PBKDF2-HMAC-SHA256(secret, fresh 16-byte salt, iterations).
WrappedSecret wrap_secret(const SecretKey& master_key, ByteView secret, uint32_t iterations);
// A new envelope for the master key: a new recovery code, new salts and nonces at every call.
// The passphrase is taken as typed (its length and confirmation are the caller's checks).
BuiltEnvelope build_envelope(const SecretKey& master_key, std::string_view passphrase, KdfCosts costs = {});
// Opens the envelope with the passphrase or the recovery code as typed. Errors, first failing
// check first: ENVELOPE_UNREADABLE (salt not base64), WRONG_PASSPHRASE / WRONG_RECOVERY_CODE (the
// sealed key does not open, for whatever reason), KEY_UNREADABLE (not the text of 32 bytes),
// INCONSISTENT_ACCOUNT_KEY (its key id is not the envelope's kid). An iteration count of 0 counts as 1.
Result<SecretKey> unwrap_account_key(const Envelope& envelope, std::string_view secret, UnwrapWith with);

// ---- JSON ----

// The nine fields under their own names, in declaration order.
Json envelope_to_json(const Envelope& envelope);
// The body of POST/PUT /account/key: {"envelope": {…}}.
SortedJson envelope_upload_body(const Envelope& envelope);
// Reads an Envelope from a parsed JSON object: all nine keys required ("missing field `rec_mk`"),
// other keys ignored, `v`, `iter`, `rec_iter` integers in 0..4294967295, the six others strings.
// A key given twice cannot be seen in an already parsed value: read text with parse_envelope.
Result<Envelope> read_envelope(const Json& value);
// The same from JSON text, read strictly first (a key given twice anywhere refuses the text).
Result<Envelope> parse_envelope(std::string_view json_text);
// The 2xx body of GET /account/key: {"envelope": {…}}, read strictly; the key is required and
// may not be null, other keys are ignored.
Result<Envelope> parse_key_response(std::string_view json_text);

}  // namespace orvel
