#pragma once
// The vault's place in the application state and the operations behind the vault commands:
// the passphrase rules, the envelope on the platform (fetch, upload), the check for data still
// kept in the clear, the device key in the system credential store, and the installing of an
// unlocked vault.
//
// Three slots of AppState hold the vault's state, each behind its own lock that is held only to
// copy or store: `vault` (the unlocked Vault), `envelope` (the account's envelope as last seen)
// and `pending_vault` (a prepared set-up waiting for confirmation). Nothing here holds a lock
// across a key derivation, a platform request or a credential-store call.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.hpp"
#include "vault/envelope.hpp"
#include "platform/platform_client.hpp"
#include "base/result.hpp"
#include "vault/vault.hpp"

namespace orvel {


inline constexpr size_t MIN_PASSPHRASE_CHARS = 10;
inline constexpr const char* PASSPHRASE_MISMATCH = "Les deux phrases ne sont pas identiques.";
inline constexpr const char* ENVELOPE_NOT_CACHED = "Clé du compte introuvable : reconnecte-toi.";
inline constexpr const char* NOTHING_TO_CONFIRM = "Rien à confirmer.";
inline constexpr const char* KEY_TASK_PREFIX = "tâche de clé : ";
inline constexpr const char* CHECK_TASK_PREFIX = "tâche de vérification : ";
inline constexpr const char* KEYRING_UNAVAILABLE = "trousseau du système indisponible";
inline constexpr const char* KEYRING_ERROR_PREFIX = "trousseau du système : ";
inline constexpr const char* KEYRING_FALLBACK_SUFFIX = " — la phrase secrète sera redemandée au prochain lancement";

// A prepared envelope waiting for `vault_confirm`. It holds the master key (wiped when the record
// goes), so it lives only in AppState.pending_vault and in the confirming command.
struct PendingVault {
    Envelope envelope;
    SecretKey master_key;
    bool remember = false;  // keep the key on this workstation once confirmed
    bool replace = false;   // the platform already has an envelope: PUT instead of POST
};

// Round counts of the envelopes the vault commands build; tests make them small.
KdfCosts vault_kdf_costs();
void set_vault_kdf_costs_for_tests(KdfCosts costs);

// ---- passphrases ------------------------------------------------------------------------------

// The new passphrase must have at least 10 characters (Unicode scalar values) once trimmed of
// Unicode white space, and equal its confirmation, trimmed the same way. The length is checked
// first.
Status validate_passphrase(std::string_view passphrase, std::string_view confirmation);

// ---- the envelope on the platform ---------------------------------------------------------------

// GET /account/key. Nothing when the platform answers 404 (no envelope yet); otherwise the rules
// of read_platform_json, the 2xx body read strictly as {"envelope": {…}}.
Result<std::optional<Envelope>> fetch_envelope(const PlatformClient& platform, const std::string& token);

// POST /account/key {"envelope": {…}} for a first envelope, PUT when it replaces the platform's.
// Saved only on a 2xx whose body is empty or a JSON object: anything else (an HTML page answered
// with 200, say) did not come from the key store and is an error.
Status upload_envelope(const PlatformClient& platform, const std::string& token, const Envelope& envelope,
                       bool replace);

// Whether the platform still keeps data in the clear: a project whose storage is "plain", or a
// workflow whose title or content is not a sealed value. Both lists are always fetched.
Result<bool> scan_unencrypted_data(const PlatformClient& platform, const std::string& token);

// ---- the device key -------------------------------------------------------------------------------
// One credential per user under DEVICE_KEY_SERVICE, holding "<kid>:<base64 of the master key>".

// The base64 text of the remembered key when the credential's kid is `kid`; nothing otherwise or
// when the store cannot answer.
std::optional<SecretBytes> read_device_key(const std::string& user, std::string_view kid);
// The remembered master key for an envelope: only a key whose own key id is the envelope's kid,
// so a damaged or foreign credential never installs a wrong key.
std::optional<SecretKey> remembered_master_key(const std::string& user, std::string_view kid);
// Writes the credential. KEYRING_UNAVAILABLE when the store cannot answer, else
// KEYRING_ERROR_PREFIX + the store's text when it refuses the write.
Status store_device_key(const std::string& user, const SecretKey& master_key);
// Deletes the credential; every error is ignored.
void delete_device_key(const std::string& user);
// Keeps the key in the credential store and says so in the exchange log; a store that cannot keep
// it only costs the user the passphrase at the next start (one "[vault] " line on standard error).
void remember_on_this_workstation(const std::string& user, const SecretKey& master_key);

}  // namespace orvel
