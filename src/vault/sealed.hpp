#pragma once
// Sealed values and project keys.
//
// A sealed value is the text "orve1:" followed by the standard padded base64 of
// nonce (12 bytes) ‖ AES-256-GCM ciphertext ‖ tag (16 bytes), with a context label as the
// associated data: a value opens only under the key and the label it was sealed with. Every
// confidential text kept on the platform or in history.db has this form; a stored value that is
// not "orve1:" followed only by base64 characters is plain text.
//
// Each project (work session) has its own 32-byte key. The platform keeps it only sealed with the
// account master key (`wrapped_key`); the unlocked Vault caches it by session id once made or
// opened, so later texts of the project seal and open without touching the master key again.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.hpp"
#include "base/result.hpp"
#include "platform/session_info.hpp"
#include "vault/vault.hpp"

namespace orvel {

inline constexpr std::string_view SEALED_PREFIX = "orve1:";

inline constexpr const char* SEALED_UNREADABLE = "contenu chiffré illisible";
inline constexpr const char* SEALED_WRONG_KEY = "contenu chiffré illisible (clé ou contexte incorrect)";
inline constexpr const char* KEY_UNREADABLE = "clé illisible";
inline constexpr const char* PROJECT_NOT_ENCRYPTED = "projet non chiffré";
// Fallbacks of open_project_text in use ("🔒 Projet illisible" for a name is UNREADABLE_PROJECT_NAME
// in app_state.hpp; a folder falls back to the empty text).
inline constexpr const char* UNREADABLE_TITLE = "🔒 (illisible)";

// Context labels: one fixed text per use of a key, the same wherever that use seals, opens or
// checks. Every account's stored values, envelopes and the platform's key checks depend on these
// exact bytes: never change one. No fixed text is a prefix of another, so a label with its
// arguments appended can never equal another use's label.
namespace label {

// Associated data of the master key's text sealed under a passphrase or recovery-code key
// (envelope fields `mk` and `rec_mk`).
inline constexpr std::string_view MASTER_KEY = "orvel:v1:master-key";
// Hashed before the master key to form the key id `kid`.
inline constexpr std::string_view KEY_ID = "orvel:v1:key-id";
// Check label of a project key's `key_check`.
inline constexpr std::string_view PROJECT_KEY_CHECK = "orvel:v1:project-key-check";
// Check label of `files_key_check`.
inline constexpr std::string_view FILES_KEY_CHECK = "orvel:v1:files-key-check";
// Associated data of a personal workflow's `title` and `content`, sealed with the master key.
inline constexpr std::string_view WORKFLOW = "orvel:v1:workflow";
// Associated data of the account's P-256 private key sealed with the master key.
inline constexpr std::string_view PRIVATE_KEY = "orvel:v1:private-key";
// Check label of the organisation key's `key_check`.
inline constexpr std::string_view ORGANIZATION_KEY_CHECK = "orvel:v1:organization-key-check";

// Fixed texts of the labels that take arguments (use the functions below).
inline constexpr std::string_view PROJECT_KEY_PREFIX = "orvel:v1:project-key/";
inline constexpr std::string_view FILES_KEY_PREFIX = "orvel:v1:files-key/";
inline constexpr std::string_view PROJECT_TEXT_PREFIX = "orvel:v1:project-text/";
inline constexpr std::string_view SHARE_PREFIX = "orvel:v1:org-share/";
inline constexpr std::string_view SHARED_WORKFLOW_PREFIX = "orvel:v1:org-workflow/";

// Associated data of a session's `wrapped_key` (the project key's text under the master key).
std::string project_key(std::string_view session_id);
// Associated data of `files_wrapped_key` (the files key's text under the project key).
std::string files_key(std::string_view session_id);
// Associated data of every text sealed with a project key (messages, titles, name, folder).
std::string project_text(std::string_view session_id);
// Key-derivation info of a member's share key and associated data of the share's `box`:
// fixed text, organisation id, "/", key version in decimal (a minus sign kept).
std::string share(std::string_view organization_id, int64_t key_version);
// Associated data of a shared workflow's fields sealed with the organisation key.
std::string shared_workflow(std::string_view organization_id, int64_t key_version);

}  // namespace label

// ---- Sealed values ----

// Seals `plaintext` under `key` and `label` with a fresh 12-byte nonce from the system random
// generator. Never fails.
std::string seal_value(const SecretKey& key, std::string_view plaintext, std::string_view label);
// The same with a given nonce: for known-answer and interoperability tests only. Reusing a nonce
// with the same key breaks the cipher; production code calls seal_value.
std::string seal_with_nonce_for_tests(const SecretKey& key, std::string_view plaintext, std::string_view label,
                                      std::span<const uint8_t, GCM_NONCE_SIZE> nonce);
// Opens a sealed value. Errors, first failing check first: SEALED_UNREADABLE (no prefix, not strict
// base64, fewer than 28 bytes), SEALED_WRONG_KEY (tag check: wrong key or label, altered bytes),
// SEALED_UNREADABLE (plaintext not UTF-8).
Result<std::string> open_value(const SecretKey& key, std::string_view value, std::string_view label);
// The same, the plaintext kept in a buffer wiped after use (a key's text).
Result<SecretBytes> open_secret_value(const SecretKey& key, std::string_view value, std::string_view label);
// True when the value is longer than "orve1:", starts with it and holds only base64 characters
// (letters, digits, "+", "/", "=") after it. Lighter than open_value: it may still fail to open.
bool is_sealed_value(std::string_view value);

// ---- Keys as texts and key checks ----

// A key's standard padded base64 text (44 characters), in a buffer wiped after use.
SecretBytes key_text(const SecretKey& key);
// A key's base64 text back to the key: exactly 32 bytes of strict base64, else KEY_UNREADABLE.
Result<SecretKey> decode_key_bytes(std::string_view text);
// Lower-case hex of SHA-256 over the check label's bytes immediately followed by the key's 32 bytes.
std::string key_check(std::string_view check_label, const SecretKey& key);

// ---- Project keys ----

// What new_project_key gives; the three go to the platform under these names.
struct ProjectKeyMaterial {
    std::string id;           // the session id
    std::string wrapped_key;  // the key's text sealed with the master key (label::project_key)
    std::string key_check;    // key_check(label::PROJECT_KEY_CHECK, key)
};

// What new_files_key gives. `files_key_text` travels once, in the clear, as header x-files-key.
struct FilesKeyMaterial {
    std::string files_wrapped_key;  // the files key's text sealed with the project key (label::files_key)
    std::string files_key_check;    // key_check(label::FILES_KEY_CHECK, files key)
    std::string files_key_text;     // standard padded base64 of the files key
};

// The project key of a session: from the vault's cache, else by opening `wrapped_key` (when it is
// a sealed value) with the master key, then cached. Errors: PROJECT_NOT_ENCRYPTED (not cached and
// no sealed wrapped key), open_value's errors, KEY_UNREADABLE. The cache changes only on success.
Result<SecretKey> load_project_key(const Vault& vault, std::string_view session_id,
                                   const std::optional<std::string>& wrapped_key);
// A project text opened with the project key. A value that is not sealed comes back unchanged;
// any failure (no key, wrong key, damaged value) gives `fallback`. Never fails.
std::string open_project_text(const Vault& vault, std::string_view session_id,
                              const std::optional<std::string>& wrapped_key, std::string_view value,
                              std::string_view fallback);
// Seals a text with the project key (label::project_text), whatever it holds. Errors: those of
// load_project_key (PROJECT_NOT_ENCRYPTED for a project that has no key yet).
Result<std::string> seal_project_text(const Vault& vault, std::string_view session_id,
                                      const std::optional<std::string>& wrapped_key, std::string_view plaintext);
// Draws a new project key for the session, caches it in the vault (replacing any key cached for
// that id), and returns it wrapped with the master key, with its key check. Never fails.
ProjectKeyMaterial new_project_key(const Vault& vault, std::string_view session_id);
// A project key wrapped with the master key, with its key check, without touching the cache: for
// a key that may be used only once the platform has accepted it.
ProjectKeyMaterial wrap_project_key(const Vault& vault, std::string_view session_id, const SecretKey& key);
// Seals a text with a given project key (label::project_text), as seal_project_text does with the
// cached one.
std::string seal_with_project_key(const SecretKey& key, std::string_view session_id, std::string_view plaintext);
// Draws a files key for a project whose key is in the vault's cache (the wrapped key is not
// consulted: PROJECT_NOT_ENCRYPTED otherwise). The files key itself is not kept.
Result<FilesKeyMaterial> new_files_key(const Vault& vault, std::string_view session_id);
// The same under a given project key.
FilesKeyMaterial new_files_key_under(const SecretKey& project_key, std::string_view session_id);

// The unlocked-vault guard, `require_unlocked_vault`, lives with the other guards in app_state.hpp:
// a shared handle to AppState.vault, or VAULT_LOCKED ("conversations verrouillées").

inline constexpr const char* UNREADABLE_PROJECT_NAME = "🔒 Projet illisible";
// Opens a project record's sealed name and folder with the project key; never fails (fallbacks).
SessionInfo open_session_info(const Vault& vault, SessionInfo info);

}  // namespace orvel
