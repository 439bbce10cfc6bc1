#pragma once
// Organisation keys and workflow sharing.
//
// Every account has a P-256 key pair kept on the platform, its private half sealed with the
// master key. An organisation's workflows are sealed with one organisation key that the platform
// only ever holds as key shares: for each member, the key sealed under a share key that ECDH
// (a one-time key pair of the sender against the member's public key) and HKDF-SHA256 derive.
// The platform decides who belongs to the organisation and who may share; this module decides
// nothing by role.
//
// Known limit: members' public keys come from the platform unauthenticated, so a platform that
// lies about a member's key could read what is shared with that member.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/platform_client.hpp"
#include "vault/vault.hpp"

namespace orvel {

inline constexpr size_t P256_POINT_SIZE = 65;  // 0x04 ‖ X ‖ Y

inline constexpr const char* KEYPAIR_UNREADABLE_PREFIX = "paire de clés illisible : ";
inline constexpr const char* PRIVATE_KEY_UNREADABLE = "clé privée illisible";
inline constexpr const char* PRIVATE_KEY_INVALID = "clé privée invalide";
inline constexpr const char* KEYPAIR_MISMATCH = "paire de clés incohérente";
inline constexpr const char* PUBLIC_KEY_UNREADABLE = "clé publique illisible";
inline constexpr const char* PUBLIC_KEY_INVALID = "clé publique invalide";
inline constexpr const char* NO_ORGANIZATION_TEXT = "Ce compte n’appartient à aucune organisation.";
inline constexpr const char* ORGANIZATION_NOT_FOUND = "organisation introuvable";
inline constexpr const char* KEY_VERSION_UNREADABLE = "version de la clé de l’organisation illisible";
inline constexpr const char* ORGANIZATION_KEY_PENDING =
    "Ton accès aux workflows de l’organisation est en cours de préparation : réessaie après la prochaine "
    "connexion d’un collègue.";

// The account's key pair once checked (the Vault's key-pair slot).
struct AccountKeyPair {
    std::array<uint8_t, P256_POINT_SIZE> public_key{};  // computed from the secret, never the platform's text
    SecretKey secret;                                    // the 32-byte big-endian scalar
};

// The organisation as this account knows it (the Vault's organisation slot).
struct OrganizationKeyState {
    std::string id;
    std::string name;
    std::string role;
    int64_t version = 0;
    std::optional<SecretKey> key;  // present only when this account holds the key of `version`
};

// A member's public key as read from its text.
struct MemberPublicKey {
    Bytes decoded;                                  // the bytes as the text gave them
    std::array<uint8_t, P256_POINT_SIZE> point{};   // the same point, uncompressed
};

// ---- the request ------------------------------------------------------------------------------

// One platform request with the bearer token: the JSON value of a 2xx answer, nothing for a 404
// (body unread), else the platform readers' error texts.
Result<std::optional<Json>> platform_json_request(const PlatformClient& platform, std::string_view token,
                                                  std::string_view method, std::string_view path,
                                                  std::optional<SortedJson> body = std::nullopt);

// ---- P-256 ------------------------------------------------------------------------------------

// A uniformly drawn secret scalar, 0 < k < n.
SecretKey random_p256_secret();
// k·G, uncompressed. `k` must be a valid scalar.
std::array<uint8_t, P256_POINT_SIZE> p256_public_point(const SecretKey& k);
// Reads a public key in compressed (0x02/0x03), uncompressed (0x04) or compact (0x05) form.
// PUBLIC_KEY_UNREADABLE when the text is not base64, PUBLIC_KEY_INVALID for anything else.
Result<MemberPublicKey> parse_public_key(std::string_view text);
// HKDF-SHA256 of the x-coordinate of k·P, salt A ‖ B, info the share label.
SecretKey derive_share_key(const SecretKey& k, std::span<const uint8_t, P256_POINT_SIZE> point, ByteView a, ByteView b,
                           std::string_view organization_id, int64_t version);

// ---- shares and sealed fields -----------------------------------------------------------------

// The share object of one recipient: {box, epk, public_key, username}. The salt's second half is
// the recipient's uncompressed point, whatever form its key was published in, so that a
// recipient opening with its own (uncompressed) key derives the same share key.
SortedJson make_share(const SecretKey& org_key, const MemberPublicKey& recipient, const Json& public_key_text,
                      const Json& username, std::string_view organization_id, int64_t version);
// Opens the account's own share ({epk, box}) to the organisation key.
Result<SecretKey> open_key_share(const AccountKeyPair& pair, const Json& share, std::string_view organization_id,
                                 int64_t version);
// Who is sharing: the account's own key and name, so that every new key is shared with it too.
struct Sharer {
    const AccountKeyPair* pair = nullptr;
    std::string username;
};
// A share for each member entry that is an object with a text `public_key` (with only-missing,
// not those whose `has_share` is true). A malformed member key skips that member, with a line on
// standard error naming it. With a sharer, the sharer's own share is added when no entry carries
// its public key.
std::vector<SortedJson> build_member_shares(const Json& members, const SecretKey& org_key,
                                            std::string_view organization_id, int64_t version, bool only_missing,
                                            const Sharer* sharer = nullptr);

// A shared workflow's field sealed with the organisation key (fresh nonce).
std::string seal_org_field(const SecretKey& key, std::string_view text, std::string_view organization_id,
                           int64_t version);
// A shared workflow's field opened with the organisation key.
Result<std::string> open_org_field(const SecretKey& key, std::string_view text, std::string_view organization_id,
                                   int64_t version);
// The organisation key's key check (lower-case hex).
std::string organization_key_check(const SecretKey& key);
// A key version read from JSON: a whole number that fits a signed 64-bit value, else
// KEY_VERSION_UNREADABLE. A fraction such as 2.0, a text or a value past the range is refused.
Result<int64_t> read_key_version(const Json& value);

// ---- the organisation state -------------------------------------------------------------------

struct OrgRequestTarget {
    const PlatformClient& platform;
    std::string_view token;
    const Vault& vault;
    std::string account_username;  // the signed-in account: its own share goes under this name
};

// Refreshes the Vault's key pair and organisation slots from the platform: nothing when the
// account belongs to no organisation.
Result<std::optional<OrganizationKeyState>> ensure_org_keys(const OrgRequestTarget& target);
// Makes the organisation key of version + 1, re-seals the organisation's shared workflows under
// it (when a current key is given), shares it with every member with a public key and with the
// account itself, and stores it in the slot once the platform took it.
Result<OrganizationKeyState> rotate_org_key(const OrgRequestTarget& target, const OrganizationKeyState& organization,
                                            const Json& members, const std::optional<SecretKey>& current_key);
// Takes a shared workflow back as a personal one, sealed with the master key.
Status unshare_as_personal(const PlatformClient& platform, std::string_view token, const Vault& vault,
                           std::string_view id, std::string_view title, std::string_view content);

// ---- the commands' bodies ---------------------------------------------------------------------

// null, or {has_key, name, role, version}.
Json workflow_sharing_status(const Vault& vault);
Status share_workflow(const OrgRequestTarget& target, std::string_view id, std::string_view title,
                      std::string_view content);
Status withdraw_workflow(const PlatformClient& platform, std::string_view token, std::string_view id);

}  // namespace orvel
