/*
 * Gives the members of an organisation a common key and seals shared workflows under it.
 * ensure_org_keys comes first: it loads the account's P-256 pair, opens the account's own share of
 * the key, stores the outcome in the vault's organisation slot, then rotates the key or hands
 * shares to members without one. share_workflow works from that slot and makes the first key when
 * none exists. A share is the organisation key sealed under a secret agreed between a one-time key
 * and the member's public key. Rotation re-seals the workflows it can open and publishes them with
 * the new shares in one request.
 */
#include "vault/org_sharing.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstdio>
#include <limits>
#include <memory>
#include <utility>

#include "base/random.hpp"
#include "platform/platform_readers.hpp"
#include "platform/platform_requests.hpp"
#include "vault/sealed.hpp"

namespace orvel {

namespace {

// ---- OpenSSL handles ----------------------------------------------------------------------------

struct GroupFree { void operator()(EC_GROUP* g) const { EC_GROUP_free(g); } };
// Points and numbers here can hold a shared secret or a private scalar, so these two deleters
// overwrite the memory before freeing it.
struct PointFree { void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); } };
struct BnFree { void operator()(BIGNUM* b) const { BN_clear_free(b); } };
struct CtxFree { void operator()(BN_CTX* c) const { BN_CTX_free(c); } };
using GroupPtr = std::unique_ptr<EC_GROUP, GroupFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using CtxPtr = std::unique_ptr<BN_CTX, CtxFree>;

// The P-256 group and the scratch context OpenSSL calls borrow numbers from. A BN_CTX must not
// serve two threads at once, so each operation builds its own Curve.
struct Curve {
    GroupPtr group{EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)};
    CtxPtr ctx{BN_CTX_new()};
    Curve() {
        if (!group || !ctx) crypto_failure("P-256");
    }
    PointPtr point() const {
        PointPtr p(EC_POINT_new(group.get()));
        if (!p) crypto_failure("EC_POINT_new");
        return p;
    }
};

BnPtr new_bn() {
    BnPtr b(BN_secure_new());
    if (!b) crypto_failure("BN_new");
    return b;
}

// A secret scalar as a BIGNUM handled in constant time.
BnPtr scalar_bn(const SecretKey& k) {
    BnPtr b = new_bn();
    BN_set_flags(b.get(), BN_FLG_CONSTTIME);
    if (!BN_bin2bn(k.data(), static_cast<int>(KEY_SIZE), b.get())) crypto_failure("BN_bin2bn");
    return b;
}

std::array<uint8_t, P256_POINT_SIZE> uncompressed(const Curve& curve, const EC_POINT* p) {
    std::array<uint8_t, P256_POINT_SIZE> out{};
    if (EC_POINT_point2oct(curve.group.get(), p, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(),
                           curve.ctx.get()) != out.size())
        crypto_failure("EC_POINT_point2oct");
    return out;
}

// The group order n of P-256, big-endian.
constexpr std::array<uint8_t, 32> ORDER = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                                           0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                                           0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

// 0 < k < n, without a branch on the secret bytes.
bool valid_scalar(const SecretKey& k) {
    unsigned borrow = 0;
    unsigned any = 0;
    for (size_t i = KEY_SIZE; i-- > 0;) {
        // Computes k - n one byte at a time from the last, keeping just the borrow. A negative
        // difference wraps round and sets bit 8: 0x50 - 0x51 is 0xffffffff, so the borrow is 1;
        // 0x52 - 0x51 leaves it 0.
        unsigned diff = static_cast<unsigned>(k.data()[i]) - ORDER[i] - borrow;
        borrow = (diff >> 8) & 1u;
        any |= k.data()[i];
    }
    // borrow set: k < n.
    unsigned nonzero = (any | (0u - any)) >> 8 & 1u;
    // k = n ends without a borrow and k = 0 leaves nonzero at 0, so both are refused. When some
    // byte of k is set, 0u - any wraps and sets bit 8, which makes nonzero 1.
    return (borrow & nonzero) == 1u;
}

Error unreadable_version() { return fail(KEY_VERSION_UNREADABLE); }

// A JSON member `key` of an object, or null.
Json member_of(const Json& object, const char* key) {
    if (!object.is_object()) return Json(nullptr);
    auto it = object.find(key);
    return it == object.end() ? Json(nullptr) : *it;
}

std::string text_or_empty(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

std::string workflow_route(std::string_view id, std::string_view action) {
    return "/workflows/" + path_segment(id) + "/" + std::string(action);
}

// Who the member of an entry is, for the standard-error line.
std::string member_name(const Json& entry) {
    Json name = member_of(entry, "username");
    return name.is_string() ? name.get<std::string>() : dump_json(name);
}

}  // namespace

// ---- the request --------------------------------------------------------------------------------

Result<std::optional<Json>> platform_json_request(const PlatformClient& platform, std::string_view token,
                                                  std::string_view method, std::string_view path,
                                                  std::optional<SortedJson> body) {
    PlatformRoute route{std::string(method), std::string(path), std::string(token), std::move(body)};
    HttpResponse answer = TRY(send_platform(platform, route));
    // 404 is an answer, not a failure: load_key_pair takes it as no stored pair, ensure_org_keys
    // as no organisation. It is tested before the reply is read as JSON, so the body of a 404 is
    // ignored.
    if (answer.status == 404) return std::optional<Json>();
    Json value = TRY(read_platform_json(answer));
    return std::optional<Json>(std::move(value));
}

// ---- P-256 --------------------------------------------------------------------------------------

SecretKey random_p256_secret() {
    // Draws again instead of reducing modulo n, which would favour small values. n lies just under
    // 2^256, so about one draw in 2^32 is thrown away.
    for (;;) {
        SecretKey k = SecretKey::random();
        if (valid_scalar(k)) return k;
    }
}

std::array<uint8_t, P256_POINT_SIZE> p256_public_point(const SecretKey& k) {
    Curve curve;
    BnPtr scalar = scalar_bn(k);
    PointPtr p = curve.point();
    if (!EC_POINT_mul(curve.group.get(), p.get(), scalar.get(), nullptr, nullptr, curve.ctx.get()))
        crypto_failure("EC_POINT_mul");
    return uncompressed(curve, p.get());
}

Result<MemberPublicKey> parse_public_key(std::string_view text) {
    auto decoded = base64_decode(text);
    if (!decoded) return fail(PUBLIC_KEY_UNREADABLE);
    const Bytes& bytes = *decoded;
    Curve curve;
    PointPtr p = curve.point();
    // The length is tested before the first byte is read, so an empty decoded text falls through
    // to PUBLIC_KEY_INVALID. 0x02 and 0x03 carry X and the parity of Y, 0x04 carries both
    // coordinates.
    const bool sec1 = (bytes.size() == 33 && (bytes[0] == 0x02 || bytes[0] == 0x03)) ||
                      (bytes.size() == P256_POINT_SIZE && bytes[0] == 0x04);
    if (sec1) {
        // Checks that the point lies on the curve.
        if (!EC_POINT_oct2point(curve.group.get(), p.get(), bytes.data(), bytes.size(), curve.ctx.get()))
            return fail(PUBLIC_KEY_INVALID);
    } else if (bytes.size() == 33 && bytes[0] == 0x05) {
        // Compact form: X alone, Y the smaller of its two roots.
        BnPtr x(BN_bin2bn(bytes.data() + 1, 32, nullptr));
        BnPtr prime = new_bn(), y = new_bn(), other = new_bn();
        if (!x || !EC_GROUP_get_curve(curve.group.get(), prime.get(), nullptr, nullptr, curve.ctx.get()))
            crypto_failure("EC_GROUP_get_curve");
        // An X at or above the field prime would be a second spelling of a smaller one and is
        // refused. The 0 asks for the even root, just to have one to start from; an X with no
        // point on the curve fails here.
        if (BN_cmp(x.get(), prime.get()) >= 0 ||
            !EC_POINT_set_compressed_coordinates(curve.group.get(), p.get(), x.get(), 0, curve.ctx.get()))
            return fail(PUBLIC_KEY_INVALID);
        if (!EC_POINT_get_affine_coordinates(curve.group.get(), p.get(), nullptr, y.get(), curve.ctx.get()) ||
            !BN_sub(other.get(), prime.get(), y.get()))
            crypto_failure("EC_POINT_get_affine_coordinates");
        // The two roots are y and prime - y. With a toy prime of 23, y = 14 makes other 9, so the
        // point is inverted to y = 9; y = 9 would be left alone.
        if (BN_cmp(y.get(), other.get()) > 0 && !EC_POINT_invert(curve.group.get(), p.get(), curve.ctx.get()))
            crypto_failure("EC_POINT_invert");
    } else {
        return fail(PUBLIC_KEY_INVALID);
    }
    // With the point at infinity the shared secret would no longer depend on the private scalar.
    if (EC_POINT_is_at_infinity(curve.group.get(), p.get())) return fail(PUBLIC_KEY_INVALID);
    return MemberPublicKey{bytes, uncompressed(curve, p.get())};
}

// Multiplies the peer's point by the caller's scalar and runs the X of the product through HKDF.
// Both ends get the same product: make_share uses the one-time scalar with the member's point,
// open_key_share the member's scalar with the one-time point. a and b must be the one-time public
// key and the member's, in that order on both sides, or the salts differ and the share does not
// open.
SecretKey derive_share_key(const SecretKey& k, std::span<const uint8_t, P256_POINT_SIZE> point, ByteView a, ByteView b,
                           std::string_view organization_id, int64_t version) {
    Curve curve;
    PointPtr peer = curve.point(), shared = curve.point();
    if (!EC_POINT_oct2point(curve.group.get(), peer.get(), point.data(), point.size(), curve.ctx.get()))
        crypto_failure("EC_POINT_oct2point");
    BnPtr scalar = scalar_bn(k);
    if (!EC_POINT_mul(curve.group.get(), shared.get(), nullptr, peer.get(), scalar.get(), curve.ctx.get()))
        crypto_failure("EC_POINT_mul");
    BnPtr x = new_bn();
    if (!EC_POINT_get_affine_coordinates(curve.group.get(), shared.get(), x.get(), nullptr, curve.ctx.get()))
        crypto_failure("EC_POINT_get_affine_coordinates");
    SecretBytes z(KEY_SIZE);  // wiped when it goes
    // Pads on the left: an X whose top byte is zero still gives 32 bytes, so the HKDF input keeps
    // one length.
    if (BN_bn2binpad(x.get(), z.data(), static_cast<int>(KEY_SIZE)) != static_cast<int>(KEY_SIZE))
        crypto_failure("BN_bn2binpad");
    Bytes salt(a.begin(), a.end());
    salt.insert(salt.end(), b.begin(), b.end());
    std::string info = label::share(organization_id, version);
    SecretBytes derived = hkdf_sha256(z.view(), salt, as_bytes(info), KEY_SIZE);
    return *SecretKey::from_bytes(derived.view());
}

// ---- shares and sealed fields -------------------------------------------------------------------

SortedJson make_share(const SecretKey& org_key, const MemberPublicKey& recipient, const Json& public_key_text,
                      const Json& username, std::string_view organization_id, int64_t version) {
    SecretKey one_time = random_p256_secret();  // wiped when it goes
    auto epk = p256_public_point(one_time);
    SecretKey share_key = derive_share_key(one_time, recipient.point, epk, recipient.point, organization_id, version);
    SecretBytes key_text_bytes = key_text(org_key);
    SortedJson share;
    share["box"] = seal_value(share_key, key_text_bytes.text(), label::share(organization_id, version));
    share["epk"] = base64_encode(epk);
    share["public_key"] = public_key_text;
    share["username"] = username;
    return share;
}

Result<SecretKey> open_key_share(const AccountKeyPair& pair, const Json& share, std::string_view organization_id,
                                 int64_t version) {
    Json epk_text = member_of(share, "epk"), box = member_of(share, "box");
    if (!share.is_object() || !epk_text.is_string() || !box.is_string()) return fail("part de clé illisible");
    MemberPublicKey epk = TRY(parse_public_key(epk_text.get<std::string>()));
    // Mirrors make_share: the one-time key first, as the bytes received, then the member's own key
    // in its 65-byte form.
    SecretKey share_key = derive_share_key(pair.secret, epk.point, epk.decoded, pair.public_key, organization_id, version);
    SecretBytes text = TRY(open_secret_value(share_key, box.get<std::string>(), label::share(organization_id, version)));
    return decode_key_bytes(text.text());
}

// Seals the organisation key for listed members with a readable public key. Rotation passes
// only_missing false and a sharer, since shares of the old key are useless for the new one;
// ensure_org_keys passes true and no sharer, to serve members who have no share yet. A member list
// that is not an array counts as empty.
std::vector<SortedJson> build_member_shares(const Json& members, const SecretKey& org_key,
                                            std::string_view organization_id, int64_t version, bool only_missing,
                                            const Sharer* sharer) {
    std::vector<SortedJson> shares;
    bool sharer_listed = false;
    std::string own_key = sharer && sharer->pair ? base64_encode(sharer->pair->public_key) : std::string();
    if (members.is_array()) {
        for (const auto& entry : members) {
            Json public_key = member_of(entry, "public_key");
            if (!public_key.is_string()) continue;  // no key pair yet
            // Noted before both skips below, so the sharer counts as listed even when no share is
            // made for it in this pass. The match is on text, against the base64 of the 65-byte
            // form.
            if (!own_key.empty() && public_key.get<std::string>() == own_key) sharer_listed = true;
            if (only_missing && member_of(entry, "has_share") == Json(true)) continue;
            auto key = parse_public_key(public_key.get<std::string>());
            if (!key) {
                // One member's bad key must not cost every other member its share.
                std::fprintf(stderr, "[organisation] membre %s ignoré : %s\n", member_name(entry).c_str(),
                             key.error().c_str());
                continue;
            }
            shares.push_back(make_share(org_key, *key, public_key, member_of(entry, "username"), organization_id, version));
        }
    }
    // A key nobody holds, its sharer included, would lock the sharer out of its own workflows.
    if (sharer && sharer->pair && !sharer_listed) {
        MemberPublicKey self{Bytes(sharer->pair->public_key.begin(), sharer->pair->public_key.end()),
                             sharer->pair->public_key};
        shares.push_back(make_share(org_key, self, Json(own_key), Json(sharer->username), organization_id, version));
    }
    return shares;
}

std::string seal_org_field(const SecretKey& key, std::string_view text, std::string_view organization_id,
                           int64_t version) {
    // The label holds the organisation and the version, so a text has to be opened with the
    // version it was sealed under; share_workflow sends that version along as key_version.
    return seal_value(key, text, label::shared_workflow(organization_id, version));
}

Result<std::string> open_org_field(const SecretKey& key, std::string_view text, std::string_view organization_id,
                                   int64_t version) {
    return open_value(key, text, label::shared_workflow(organization_id, version));
}

std::string organization_key_check(const SecretKey& key) { return key_check(label::ORGANIZATION_KEY_CHECK, key); }

Result<int64_t> read_key_version(const Json& value) {
    if (value.is_number_unsigned()) {
        // Above 9223372036854775807 the cast would not keep the value. A float such as 2.0 or a
        // text "2" reaches the last line and is refused too.
        if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return unreadable_version();
        return static_cast<int64_t>(value.get<uint64_t>());
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    return unreadable_version();
}

// ---- the organisation state ---------------------------------------------------------------------

namespace {

struct Organization {
    std::string id, name, role;
    // 0 stands for an organisation without a key; its first rotation makes version 1.
    int64_t version = 0;
};

// The account's key pair: the slot's, else the platform's (checked), else a new one published.
Result<std::shared_ptr<const AccountKeyPair>> load_key_pair(const OrgRequestTarget& target) {
    // A held pair is returned without asking the platform. Otherwise a 404 leads to a new pair,
    // and a stored one is opened with the master key and checked. An unreadable stored pair is an
    // error and is not replaced: a new pair could not open the shares made for the stored one.
    if (auto held = target.vault.key_pair.get()) return held;
    auto stored = TRY(platform_json_request(target.platform, target.token, "GET", "/account/keypair"));
    auto pair = std::make_shared<AccountKeyPair>();
    if (!stored) {
        pair->secret = random_p256_secret();
        pair->public_key = p256_public_point(pair->secret);
        SecretBytes scalar_text = base64_encode_secret(pair->secret.view());
        SortedJson body{{"public_key", base64_encode(pair->public_key)},
                        {"private_key", seal_value(target.vault.master_key, scalar_text.text(), label::PRIVATE_KEY)}};
        TRY(platform_json_request(target.platform, target.token, "PUT", "/account/keypair", std::move(body)));
    } else {
        Json public_text = member_of(*stored, "public_key"), private_text = member_of(*stored, "private_key");
        if (!stored->is_object()) return fail(KEYPAIR_UNREADABLE_PREFIX + json_invalid_type(*stored, "struct StoredKeypair"));
        for (auto [key, value] : {std::pair{"public_key", &public_text}, std::pair{"private_key", &private_text}}) {
            if (!stored->contains(key)) return fail(KEYPAIR_UNREADABLE_PREFIX + std::string("missing field `") + key + "`");
            if (!value->is_string()) return fail(KEYPAIR_UNREADABLE_PREFIX + json_invalid_type(*value, "a string"));
        }
        SecretBytes opened =
            TRY(open_secret_value(target.vault.master_key, private_text.get<std::string>(), label::PRIVATE_KEY));
        auto scalar = base64_decode_secret(opened.text());
        if (!scalar) return fail(PRIVATE_KEY_UNREADABLE);
        // A scalar written without its leading zero bytes is still the same number.
        if (scalar->size() < 24 || scalar->size() > KEY_SIZE) return fail(PRIVATE_KEY_INVALID);
        std::array<uint8_t, KEY_SIZE> padded{};
        // Aligned to the right, as the number is big-endian: a 31-byte scalar starts at index 1
        // and padded[0] stays 0.
        std::copy(scalar->view().begin(), scalar->view().end(), padded.begin() + (KEY_SIZE - scalar->size()));
        pair->secret = SecretKey(padded);
        OPENSSL_cleanse(padded.data(), padded.size());
        if (!valid_scalar(pair->secret)) return fail(PRIVATE_KEY_INVALID);
        pair->public_key = p256_public_point(pair->secret);
        // Recomputed from the private scalar: with a public key from another pair, colleagues
        // would seal shares that this account cannot open.
        if (base64_encode(pair->public_key) != public_text.get<std::string>()) return fail(KEYPAIR_MISMATCH);
    }
    // Reached once the upload returned without error or the stored pair passed its checks, so an
    // error above leaves the slot empty and the next call starts over.
    target.vault.key_pair.set(pair);
    return std::shared_ptr<const AccountKeyPair>(pair);
}

// The held organisation key of the reply, when the account's share opens and checks.
std::optional<SecretKey> open_own_share(const AccountKeyPair& pair, const Json& reply, const Organization& org) {
    auto key = open_key_share(pair, member_of(reply, "my_share"), org.id, org.version);
    if (!key) return std::nullopt;
    Json check = member_of(reply, "key_check");
    // A share can open and still hold another key. Comparing with the platform's key_check keeps
    // such a key from sealing workflows that the colleagues could not read.
    if (!check.is_string() || check.get<std::string>() != organization_key_check(*key)) return std::nullopt;
    return std::move(*key);
}

void store_state(const Vault& vault, const OrganizationKeyState& state) {
    vault.organization.set(std::make_shared<const OrganizationKeyState>(state));
}

// The organisation's shared workflows re-sealed under the new key. One whose fields do not open
// (or whose version cannot be read) is left out and reported: it must not block the new key for
// every member.
std::vector<SortedJson> reseal_shared_workflows(const Json& list, const SecretKey& old_key, const Organization& org,
                                                const SecretKey& new_key, int64_t new_version) {
    std::vector<SortedJson> out;
    if (!list.is_array()) return out;
    for (const auto& element : list) {
        Json id = member_of(element, "id");
        Json version_value = member_of(element, "key_version");
        Result<int64_t> version = version_value.is_null() ? Result<int64_t>(org.version) : read_key_version(version_value);
        Result<std::string> title = version ? open_org_field(old_key, text_or_empty(member_of(element, "title")), org.id, *version)
                                            : Result<std::string>(fail(version.error()));
        // The first error is carried forward, so content holds it whichever step failed. *version
        // is read here only after title succeeded, which implies a readable version.
        Result<std::string> content =
            title ? open_org_field(old_key, text_or_empty(member_of(element, "content")), org.id, *version)
                  : Result<std::string>(fail(title.error()));
        if (!content) {
            std::fprintf(stderr, "[organisation] workflow partagé %s laissé hors du renouvellement de clé : %s\n",
                         dump_json(id).c_str(), content.error().c_str());
            continue;
        }
        SortedJson entry;
        entry["id"] = id;
        entry["updated_at"] = member_of(element, "updated_at");
        // Sealed for new_version, not the current one: the label must match the version published
        // in the same request by rotate.
        entry["title"] = seal_org_field(new_key, *title, org.id, new_version);
        entry["content"] = seal_org_field(new_key, *content, org.id, new_version);
        out.push_back(std::move(entry));
    }
    return out;
}

Result<OrganizationKeyState> rotate(const OrgRequestTarget& target, const Organization& org, const Json& members,
                                    const std::optional<SecretKey>& current_key,
                                    const std::shared_ptr<const AccountKeyPair>& pair) {
    // Checked first because adding 1 to the largest int64_t is undefined.
    if (org.version == std::numeric_limits<int64_t>::max()) return unreadable_version();
    const int64_t new_version = org.version + 1;
    SecretKey new_key = SecretKey::random();
    std::vector<SortedJson> workflows;
    // Without a current key there is nothing this account could open, as when the first key is
    // made; the workflow list then goes out empty.
    if (current_key) {
        auto list = TRY(platform_json_request(target.platform, target.token, "GET", "/workflows/shared?all=1"));
        if (list) workflows = reseal_shared_workflows(*list, *current_key, org, new_key, new_version);
    }
    Sharer sharer{pair.get(), target.account_username};
    std::vector<SortedJson> shares = build_member_shares(members, new_key, org.id, new_version, false, &sharer);
    SortedJson body{{"version", new_version},
                    {"key_check", organization_key_check(new_key)},
                    {"shares", shares},
                    {"workflows", workflows}};
    // Key check, shares and re-sealed workflows travel in one body, so the new key is not
    // announced apart from its shares. An error here returns before the vault changes, which
    // leaves the previous state in place.
    TRY(platform_json_request(target.platform, target.token, "POST", "/organization/keys", std::move(body)));
    OrganizationKeyState state{org.id, org.name, org.role, new_version, new_key};
    store_state(target.vault, state);
    return state;
}

}  // namespace

// The pair comes from the vault slot that ensure_org_keys fills, so call that first: with an empty
// slot the account gets no share beyond what the member list yields.
Result<OrganizationKeyState> rotate_org_key(const OrgRequestTarget& target, const OrganizationKeyState& organization,
                                            const Json& members, const std::optional<SecretKey>& current_key) {
    Organization org{organization.id, organization.name, organization.role, organization.version};
    return rotate(target, org, members, current_key, target.vault.key_pair.get());
}

Result<std::optional<OrganizationKeyState>> ensure_org_keys(const OrgRequestTarget& target) {
    // Emptied first so that a failure or a 404 below does not leave an earlier organisation's key
    // in use.
    target.vault.organization.set(nullptr);
    // The copy of the pair (and its secret) goes when this function returns.
    std::shared_ptr<const AccountKeyPair> pair = TRY(load_key_pair(target));
    auto reply = TRY(platform_json_request(target.platform, target.token, "GET", "/organization/keys"));
    if (!reply) return std::optional<OrganizationKeyState>();

    Json organization = member_of(*reply, "organization");
    Organization org{text_or_empty(member_of(organization, "id")), text_or_empty(member_of(organization, "name")),
                     text_or_empty(member_of(organization, "role")), 0};
    // No version yet: the organisation has no key. A version that is there but not a whole
    // number in range is refused rather than taken for "no key".
    Json version = member_of(*reply, "version");
    if (!version.is_null()) org.version = TRY(read_key_version(version));

    std::optional<SecretKey> key;
    Json my_share = member_of(*reply, "my_share");
    if (!my_share.is_null()) {
        key = open_own_share(*pair, *reply, org);
        if (!key) {
            // Dropped so that a colleague can give a new one; the outcome changes nothing here.
            (void)platform_json_request(target.platform, target.token, "DELETE", "/organization/keys/share");
        }
    }
    OrganizationKeyState state{org.id, org.name, org.role, org.version, key};
    // Stored even without a key, so share_workflow can tell a pending key from a missing one, and
    // before the rotation and share requests below, so their failure leaves the current key in the
    // slot.
    store_state(target.vault, state);
    if (!key) return std::optional<OrganizationKeyState>(state);

    Json members = member_of(*reply, "members");
    if (!members.is_array()) members = Json::array();
    if (member_of(*reply, "rotation_needed") == Json(true)) {
        OrganizationKeyState rotated = TRY(rotate(target, org, members, key, pair));
        return std::optional<OrganizationKeyState>(std::move(rotated));
    }
    std::vector<SortedJson> shares = build_member_shares(members, *key, org.id, org.version, true);
    if (shares.empty()) return std::optional<OrganizationKeyState>(state);
    SortedJson body{{"shares", shares}, {"version", org.version}};
    TRY(platform_json_request(target.platform, target.token, "POST", "/organization/keys/shares", std::move(body)));
    return std::optional<OrganizationKeyState>(state);
}

Status unshare_as_personal(const PlatformClient& platform, std::string_view token, const Vault& vault,
                           std::string_view id, std::string_view title, std::string_view content) {
    // Both texts arrive in clear and are sealed under the account's own key before the request, so
    // reading them later no longer depends on the organisation key.
    std::string sealed_title = seal_value(vault.master_key, title, label::WORKFLOW);
    std::string sealed_content = seal_value(vault.master_key, content, label::WORKFLOW);
    SortedJson body{{"title", sealed_title}, {"content", sealed_content}};
    TRY(platform_json_request(platform, token, "POST", workflow_route(id, "unshare"), std::move(body)));
    return {};
}

// ---- the commands' bodies -----------------------------------------------------------------------

Json workflow_sharing_status(const Vault& vault) {
    auto state = vault.organization.get();
    // null covers a slot not loaded yet as well as an account without an organisation; an
    // organisation whose key is missing gives an object with has_key false.
    if (!state) return Json(nullptr);
    return Json{{"has_key", state->key.has_value()}, {"name", state->name}, {"role", state->role}, {"version", state->version}};
}

Status share_workflow(const OrgRequestTarget& target, std::string_view id, std::string_view title,
                      std::string_view content) {
    auto slot = target.vault.organization.get();
    if (!slot) return fail(NO_ORGANIZATION_TEXT);
    OrganizationKeyState state = *slot;
    if (!state.key) {
        // From version 1 on, a key exists that this account does not hold. Making another here
        // would leave the workflows under it behind, since they could not be opened for
        // re-sealing.
        if (state.version >= 1) return fail(ORGANIZATION_KEY_PENDING);
        // The organisation has no key yet: this account makes the first one.
        auto reply = TRY(platform_json_request(target.platform, target.token, "GET", "/organization/keys"));
        if (!reply) return fail(ORGANIZATION_NOT_FOUND);
        Json members = member_of(*reply, "members");
        if (!members.is_array()) members = Json::array();
        // From version 0 this returns version 1 with its key present, which the two seals below
        // rely on.
        state = TRY(rotate_org_key(target, state, members, std::nullopt));
    }
    std::string sealed_title = seal_org_field(*state.key, title, state.id, state.version);
    std::string sealed_content = seal_org_field(*state.key, content, state.id, state.version);
    SortedJson body{{"title", sealed_title}, {"content", sealed_content}, {"key_version", state.version}};
    TRY(platform_json_request(target.platform, target.token, "POST", workflow_route(id, "share"), std::move(body)));
    return {};
}

Status withdraw_workflow(const PlatformClient& platform, std::string_view token, std::string_view id) {
    // Uses the same route as unshare_as_personal but sends an empty object: no text is sealed or
    // sent.
    TRY(platform_json_request(platform, token, "POST", workflow_route(id, "unshare"), SortedJson::object()));
    return {};
}

}  // namespace orvel
