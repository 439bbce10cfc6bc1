/*
 * Seals and opens texts with AES-256-GCM, and manages the per-session keys built on that. Keys
 * form a chain: the Vault's master key wraps a project key, which in turn seals that project's
 * texts and wraps its files key. Each use passes its own context label as associated data, so
 * sealing and opening must build the label from the same session id. Project keys are shared
 * through the Vault's cache, which is written even through a const Vault; creating a files key
 * relies on that cache being filled first.
 */
#include "vault/sealed.hpp"

#include <array>

#include "base/random.hpp"
#include "base/text.hpp"

namespace orvel {

namespace label {

std::string project_key(std::string_view session_id) { return std::string(PROJECT_KEY_PREFIX).append(session_id); }

std::string files_key(std::string_view session_id) { return std::string(FILES_KEY_PREFIX).append(session_id); }

std::string project_text(std::string_view session_id) { return std::string(PROJECT_TEXT_PREFIX).append(session_id); }

// The version is part of the label, so a share sealed for one key version does not open as
// another: organisation "a" at version 3 gives "orvel:v1:org-share/a/3".
std::string share(std::string_view organization_id, int64_t key_version) {
    return std::string(SHARE_PREFIX).append(organization_id).append("/").append(std::to_string(key_version));
}

std::string shared_workflow(std::string_view organization_id, int64_t key_version) {
    return std::string(SHARED_WORKFLOW_PREFIX).append(organization_id).append("/").append(std::to_string(key_version));
}

}  // namespace label

namespace {

// An empty plaintext still seals to 12 + 16 = 28 bytes, so exactly 28 is accepted and opens to an
// empty text.
constexpr size_t MIN_SEALED_BYTES = GCM_NONCE_SIZE + GCM_TAG_SIZE;

bool is_base64_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

}  // namespace

// ---- sealed values ----

std::string seal_with_nonce_for_tests(const SecretKey& key, std::string_view plaintext, std::string_view label,
                                      std::span<const uint8_t, GCM_NONCE_SIZE> nonce) {
    Bytes sealed = aes256gcm_seal(key, nonce, as_bytes(plaintext), as_bytes(label));
    // The nonce goes first because open_secret_value cuts it from the front. A 5-byte text gives
    // 12 + 5 + 16 = 33 bytes, thus 44 base64 characters after the prefix.
    Bytes joined(nonce.begin(), nonce.end());
    joined.insert(joined.end(), sealed.begin(), sealed.end());
    return std::string(SEALED_PREFIX) + base64_encode(joined);
}

std::string seal_value(const SecretKey& key, std::string_view plaintext, std::string_view label) {
    std::array<uint8_t, GCM_NONCE_SIZE> nonce{};
    random_bytes(nonce.data(), nonce.size());
    return seal_with_nonce_for_tests(key, plaintext, label, nonce);
}

Result<SecretBytes> open_secret_value(const SecretKey& key, std::string_view value, std::string_view label) {
    if (!value.starts_with(SEALED_PREFIX)) return fail(SEALED_UNREADABLE);
    auto bytes = base64_decode(value.substr(SEALED_PREFIX.size()));
    if (!bytes || bytes->size() < MIN_SEALED_BYTES) return fail(SEALED_UNREADABLE);
    ByteView all(*bytes);
    // The size check above keeps both slices in range. The second slice holds ciphertext and tag
    // together, as aes256gcm_seal returned them.
    auto plaintext = aes256gcm_open(key, all.first(GCM_NONCE_SIZE), all.subspan(GCM_NONCE_SIZE), as_bytes(label));
    if (!plaintext) return fail(SEALED_WRONG_KEY);
    if (!is_valid_utf8(plaintext->text())) return fail(SEALED_UNREADABLE);
    return std::move(*plaintext);
}

Result<std::string> open_value(const SecretKey& key, std::string_view value, std::string_view label) {
    SecretBytes plaintext = TRY(open_secret_value(key, value, label));
    return std::string(plaintext.text());
}

bool is_sealed_value(std::string_view value) {
    // The bare prefix with nothing after it counts as plain text.
    if (value.size() <= SEALED_PREFIX.size() || !value.starts_with(SEALED_PREFIX)) return false;
    // Only the alphabet is checked, not length or padding: "orve1:=a" passes here and is refused
    // later, when it is decoded.
    for (char c : value.substr(SEALED_PREFIX.size()))
        if (!is_base64_character(c)) return false;
    return true;
}

// ---- keys as texts ----

SecretBytes key_text(const SecretKey& key) { return base64_encode_secret(key.view()); }

Result<SecretKey> decode_key_bytes(std::string_view text) {
    auto bytes = base64_decode_secret(text);
    if (!bytes) return fail(KEY_UNREADABLE);
    auto key = SecretKey::from_bytes(bytes->view());
    if (!key) return fail(KEY_UNREADABLE);
    return *key;
}

std::string key_check(std::string_view check_label, const SecretKey& key) {
    return to_hex(sha256({as_bytes(check_label), key.view()}));
}

// ---- project keys ----

Result<SecretKey> load_project_key(const Vault& vault, std::string_view session_id,
                                   const std::optional<std::string>& wrapped_key) {
    // A cached key wins without looking at wrapped_key, so a caller holding a newer wrapped key
    // still gets the cached one until the cache entry is replaced.
    if (auto cached = vault.cached_project_key(session_id)) return *cached;
    if (!wrapped_key || !is_sealed_value(*wrapped_key)) return fail(PROJECT_NOT_ENCRYPTED);
    SecretBytes text = TRY(open_secret_value(vault.master_key, *wrapped_key, label::project_key(session_id)));
    SecretKey key = TRY(decode_key_bytes(text.text()));
    vault.cache_project_key(session_id, key);
    return key;
}

std::string open_project_text(const Vault& vault, std::string_view session_id,
                              const std::optional<std::string>& wrapped_key, std::string_view value,
                              std::string_view fallback) {
    // Plain values return before any key is loaded, so projects without a key stay readable.
    if (!is_sealed_value(value)) return std::string(value);
    auto key = load_project_key(vault, session_id, wrapped_key);
    if (!key) return std::string(fallback);
    auto text = open_value(*key, value, label::project_text(session_id));
    return text ? std::move(*text) : std::string(fallback);
}

Result<std::string> seal_project_text(const Vault& vault, std::string_view session_id,
                                      const std::optional<std::string>& wrapped_key, std::string_view plaintext) {
    SecretKey key = TRY(load_project_key(vault, session_id, wrapped_key));
    return seal_with_project_key(key, session_id, plaintext);
}

std::string seal_with_project_key(const SecretKey& key, std::string_view session_id, std::string_view plaintext) {
    return seal_value(key, plaintext, label::project_text(session_id));
}

ProjectKeyMaterial wrap_project_key(const Vault& vault, std::string_view session_id, const SecretKey& key) {
    return ProjectKeyMaterial{
        std::string(session_id),
        seal_value(vault.master_key, key_text(key).text(), label::project_key(session_id)),
        key_check(label::PROJECT_KEY_CHECK, key),
    };
}

ProjectKeyMaterial new_project_key(const Vault& vault, std::string_view session_id) {
    SecretKey key = SecretKey::random();
    // The key is usable from the cache as soon as this returns, before the caller has sent the
    // wrapped form anywhere.
    vault.cache_project_key(session_id, key);
    return wrap_project_key(vault, session_id, key);
}

Result<FilesKeyMaterial> new_files_key(const Vault& vault, std::string_view session_id) {
    // Passing no wrapped key makes a cache miss fail instead of opening one with the master key.
    SecretKey project_key = TRY(load_project_key(vault, session_id, std::nullopt));
    return new_files_key_under(project_key, session_id);
}

FilesKeyMaterial new_files_key_under(const SecretKey& project_key, std::string_view session_id) {
    SecretKey files_key = SecretKey::random();
    // The same text is sealed and returned in clear, so both forms carry the same key.
    SecretBytes files_text = key_text(files_key);
    return FilesKeyMaterial{
        seal_value(project_key, files_text.text(), label::files_key(session_id)),
        key_check(label::FILES_KEY_CHECK, files_key),
        std::string(files_text.text()),
    };
}

SessionInfo open_session_info(const Vault& vault, SessionInfo info) {
    // On success this call leaves the project key cached, so the folder below opens without
    // unwrapping it again. Each field falls back on its own: a damaged name does not hide a
    // readable folder.
    info.name = open_project_text(vault, info.id, info.wrapped_key, info.name, UNREADABLE_PROJECT_NAME);
    info.working_dir = open_project_text(vault, info.id, info.wrapped_key, info.working_dir, "");
    return info;
}

}  // namespace orvel
