/*
 * Turns OpenSSL's EVP calls into functions that return a complete result, give an empty optional
 * for input that does not decode or verify, or end the process through crypto_failure. Sealing and
 * opening share one path: gcm_context prepares cipher, nonce length and key, feed_aad takes the
 * associated data, cipher_update the text, and the final call settles the tag; that order is
 * required. Both key derivations build an array of pointers to live buffers and pass it to derive.
 * The base64 helpers compute the output size first and then write without bounds checks, so sizing
 * and coding must change together.
 */
#include "base/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/random.hpp"

namespace orvel {

// Aborting rather than throwing is what lets callers use results without an error path: control
// does not come back from here.
void crypto_failure(const char* step) {
    std::fprintf(stderr, "[vault] échec de la bibliothèque cryptographique : %s\n", step);
    std::abort();
}

namespace {

// These deleters let unique_ptr release OpenSSL objects on every return path, including the early
// ones.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct KdfFree {
    void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// EVP calls report success as a positive number and failure as 0 or, for some, a negative one, so
// a test for zero alone would miss failures.
void require(int openssl_result, const char* step) {
    if (openssl_result <= 0) crypto_failure(step);
}

// OpenSSL reads no bytes from an empty buffer but some calls refuse a null pointer.
const uint8_t* nonnull(ByteView bytes) {
    // Static, so the address handed out stays valid after the return.
    static const uint8_t none = 0;
    return bytes.empty() ? &none : bytes.data();
}

// Cipher updates take int lengths: long inputs go through in pieces.
constexpr size_t UPDATE_PIECE = size_t{1} << 30;

using CipherUpdate = int (*)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);

// Returns the bytes written to `out`, which needs room for input.size() bytes, as GCM output is as
// long as its input. An input of 2.5 GiB goes through as 1, 1 and 0.5 GiB, each length fitting an
// int; an empty input makes no call and returns 0.
size_t cipher_update(EVP_CIPHER_CTX* ctx, CipherUpdate update, ByteView input, uint8_t* out) {
    size_t written = 0;
    for (size_t offset = 0; offset < input.size(); offset += UPDATE_PIECE) {
        int piece = static_cast<int>(std::min(UPDATE_PIECE, input.size() - offset));
        int produced = 0;
        require(update(ctx, out + written, &produced, input.data() + offset, piece), "chiffrement AES-GCM");
        written += static_cast<size_t>(produced);
    }
    return written;
}

// The null output pointer tells OpenSSL that these bytes are associated data, authenticated but
// not encrypted. They must all be fed before the first byte of text.
void feed_aad(EVP_CIPHER_CTX* ctx, CipherUpdate update, ByteView aad) {
    for (size_t offset = 0; offset < aad.size(); offset += UPDATE_PIECE) {
        int piece = static_cast<int>(std::min(UPDATE_PIECE, aad.size() - offset));
        int produced = 0;
        require(update(ctx, nullptr, &produced, aad.data() + offset, piece), "données associées AES-GCM");
    }
}

CipherCtx gcm_context(const SecretKey& key, ByteView nonce, bool encrypt) {
    if (nonce.empty() || nonce.size() > INT_MAX) crypto_failure("taille de nonce AES-GCM");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) crypto_failure("contexte AES-GCM");
    auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    // Chooses the cipher alone: the nonce length can be set only once the cipher is known, and
    // must be set before the nonce is read, or OpenSSL would take its default of 12 bytes.
    require(init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr), "initialisation AES-GCM");
    require(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr),
            "taille de nonce AES-GCM");
    // The null cipher keeps the one chosen above; only the key and nonce are loaded now.
    require(init(ctx.get(), nullptr, nullptr, key.data(), nonce.data()), "clé AES-GCM");
    return ctx;
}

// ---- base64 ----

constexpr char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for "=" too, which is how the decoder refuses padding in the middle of a text.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// `out` must already have base64_encoded_size(bytes.size()) elements, because put assigns by index
// and never grows it. The cast to value_type lets one body fill both a std::string and a span of
// bytes.
template <class Out>
void base64_encode_into(ByteView bytes, Out& out) {
    size_t at = 0;
    auto put = [&](char c) { out[at++] = static_cast<typename Out::value_type>(c); };
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes become four 6-bit indexes: 4D 61 6E gives 19, 22, 5, 46, written "TWFu".
        uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        put(BASE64_ALPHABET[(n >> 18) & 63]);
        put(BASE64_ALPHABET[(n >> 12) & 63]);
        put(BASE64_ALPHABET[(n >> 6) & 63]);
        put(BASE64_ALPHABET[n & 63]);
    }
    size_t rest = bytes.size() - i;
    if (rest == 0) return;
    // One or two bytes are left, padded with zero bits on the right: 4D alone gives "TQ==", 4D 61
    // gives "TWE=".
    uint32_t n = uint32_t{bytes[i]} << 16;
    if (rest == 2) n |= uint32_t{bytes[i + 1]} << 8;
    put(BASE64_ALPHABET[(n >> 18) & 63]);
    put(BASE64_ALPHABET[(n >> 12) & 63]);
    put(rest == 2 ? BASE64_ALPHABET[(n >> 6) & 63] : '=');
    put('=');
}

// Rounds up to whole groups of three: 4 bytes make 2 groups, so 8 characters.
size_t base64_encoded_size(size_t byte_count) { return (byte_count + 2) / 3 * 4; }

// Number of final "=" that count as padding (at most two; more fail as stray characters).
size_t base64_padding(std::string_view text) {
    if (text.size() < 4 || text.back() != '=') return 0;
    return text[text.size() - 2] == '=' ? 2 : 1;
}

// The decoded size of a strict base64 text, or none when its length is not a multiple of 4.
std::optional<size_t> base64_decoded_size(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // Each padding character stands for one byte less: "TQ==" gives 3 - 2 = 1.
    return text.size() / 4 * 3 - base64_padding(text);
}

// Decodes into `out` (sized by base64_decoded_size). False on a character outside the alphabet,
// a "=" anywhere but the padding, or non-zero bits in the last character before the padding.
bool base64_decode_into(std::string_view text, uint8_t* out) {
    size_t symbols = text.size() - base64_padding(text);
    size_t at = 0;
    uint32_t accumulator = 0;
    int bits = 0;
    for (size_t i = 0; i < symbols; ++i) {
        int value = base64_value(text[i]);
        if (value < 0) return false;
        // `accumulator` holds the bits not yet written and `bits` counts them. For "TQ==", 19 then
        // 16 make the 12 bits 0x4D0: the top 8 go out as 4D and 4 zero bits stay. "TR==" would
        // leave 1 there and be refused at the end.
        accumulator = (accumulator << 6) | static_cast<uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[at++] = static_cast<uint8_t>(accumulator >> bits);
            accumulator &= (1u << bits) - 1;
        }
    }
    return accumulator == 0;  // the unused low bits of the last character
}

}  // namespace

// ---- SecretBytes, SecretKey ----

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
    // Without this guard, assigning an object to itself would wipe the source before copying it.
    if (this != &other) {
        // The vector may free its old buffer during the assignment, so the old bytes are cleared
        // while it is still owned.
        wipe();
        bytes_ = other.bytes_;
    }
    return *this;
}

// Takes over the other buffer instead of copying it, so the move makes no second copy of the
// secret; the old buffer is wiped first, as in the copy.
SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
    }
    return *this;
}

void SecretBytes::truncate(size_t size) {
    if (size >= bytes_.size()) return;
    // Must come before the resize, which only moves the end and would leave the dropped bytes in
    // the vector's spare capacity, out of reach of wipe().
    OPENSSL_cleanse(bytes_.data() + size, bytes_.size() - size);
    bytes_.resize(size);
}

// Zeroes the bytes but keeps the size; callers then replace or free the buffer. OPENSSL_cleanse is
// used because a plain memset just before a free may be optimised away.
void SecretBytes::wipe() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

SecretKey::SecretKey(std::span<const uint8_t, KEY_SIZE> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }

SecretKey::~SecretKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// Fills the key in place, so the random bytes do not pass through another buffer.
SecretKey SecretKey::random() {
    SecretKey key;
    random_bytes(key.bytes_.data(), key.bytes_.size());
    return key;
}

std::optional<SecretKey> SecretKey::from_bytes(ByteView bytes) {
    if (bytes.size() != KEY_SIZE) return std::nullopt;
    // first<KEY_SIZE>() requires at least that many bytes, which the size test has just
    // established.
    return SecretKey(bytes.first<KEY_SIZE>());
}

bool operator==(const SecretKey& a, const SecretKey& b) { return equal_constant_time(a.view(), b.view()); }

// Only the contents are compared in constant time; a length difference returns at once. Empty
// views are equal and skip the call, as their pointers may be null.
bool equal_constant_time(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string random_hex(size_t count) { return to_hex(random_bytes(count)); }

// ---- digests and key derivation ----

Digest sha256(ByteView data) { return sha256({data}); }

Digest sha256(std::initializer_list<ByteView> parts) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx) crypto_failure("contexte SHA-256");
    require(EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr), "SHA-256");
    // Part boundaries leave no trace: {"ab", "c"} and {"a", "bc"} give the same digest. Skipping
    // an empty part does not change the result.
    for (ByteView part : parts)
        if (!part.empty()) require(EVP_DigestUpdate(ctx.get(), part.data(), part.size()), "SHA-256");
    Digest digest{};
    unsigned int length = 0;
    require(EVP_DigestFinal_ex(ctx.get(), digest.data(), &length), "SHA-256");
    if (length != digest.size()) crypto_failure("SHA-256");
    return digest;
}

Digest hmac_sha256(ByteView key, ByteView data) {
    // HMAC takes the key length as an int, so a larger size would not survive the cast below.
    if (key.size() > INT_MAX) crypto_failure("taille de clé HMAC");
    Digest mac{};
    unsigned int length = 0;
    // HMAC returns a pointer, null on failure, so require() does not fit here.
    if (!HMAC(EVP_sha256(), nonnull(key), static_cast<int>(key.size()), nonnull(data), data.size(), mac.data(),
              &length) ||
        length != mac.size())
        crypto_failure("HMAC-SHA256");
    return mac;
}

namespace {

// Runs one EVP_KDF by name with its parameters into `length` secret bytes.
SecretBytes derive(const char* kdf_name, OSSL_PARAM* params, size_t length) {
    // `params` holds pointers, not copies, and must finish with the end marker; the buffers behind
    // it have to stay alive until EVP_KDF_derive returns.
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, kdf_name, nullptr));
    if (!kdf) crypto_failure(kdf_name);
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) crypto_failure(kdf_name);
    SecretBytes out(length);
    require(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params), kdf_name);
    return out;
}

// The const_cast only satisfies the OSSL_PARAM signature; the derivations read these bytes.
// nonnull() lets an empty secret or salt go in as a zero-length string.
OSSL_PARAM octets(const char* name, ByteView bytes) {
    return OSSL_PARAM_construct_octet_string(name, const_cast<uint8_t*>(nonnull(bytes)), bytes.size());
}

}  // namespace

SecretBytes pbkdf2_sha256(ByteView secret, ByteView salt, uint64_t iterations, size_t length) {
    if (iterations == 0) crypto_failure("PBKDF2 sans itération");
    // A writable local array because the parameter constructor takes a non-const char*; the length
    // 0 passed with it means "measure the string".
    char digest[] = "SHA256";
    int no_lower_bounds = 1;  // plain PKCS #5: short salts and small counts are the caller's choice
    OSSL_PARAM params[] = {
        octets(OSSL_KDF_PARAM_PASSWORD, secret),
        octets(OSSL_KDF_PARAM_SALT, salt),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iterations),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &no_lower_bounds),
        OSSL_PARAM_construct_end(),
    };
    return derive("PBKDF2", params, length);
}

// The intermediate bytes are wiped when `bytes` goes out of scope, leaving just the returned key.
SecretKey pbkdf2_sha256_key(ByteView secret, ByteView salt, uint64_t iterations) {
    SecretBytes bytes = pbkdf2_sha256(secret, salt, iterations, KEY_SIZE);
    return SecretKey(std::span<const uint8_t, KEY_SIZE>(bytes.data(), KEY_SIZE));
}

SecretBytes hkdf_sha256(ByteView input_key, ByteView salt, ByteView info, size_t length) {
    // HKDF numbers its output blocks with a single byte, hence at most 255 blocks of 32 bytes:
    // 8160.
    if (length == 0 || length > 255 * SHA256_SIZE) crypto_failure("longueur HKDF");
    char digest[] = "SHA256";
    // Room for digest, key, salt, info and the end marker. Salt and info are left out when empty,
    // so `n` decides where the marker goes.
    OSSL_PARAM params[5];
    size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = octets(OSSL_KDF_PARAM_KEY, input_key);
    if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
    if (!info.empty()) params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
    params[n] = OSSL_PARAM_construct_end();
    return derive("HKDF", params, length);
}

// ---- AES-256-GCM ----

Bytes aes256gcm_seal(const SecretKey& key, ByteView nonce, ByteView plaintext, ByteView aad) {
    CipherCtx ctx = gcm_context(key, nonce, true);
    feed_aad(ctx.get(), EVP_EncryptUpdate, aad);
    // One buffer for both: 100 bytes of plaintext give 116, the tag filling the last 16.
    Bytes out(plaintext.size() + GCM_TAG_SIZE);
    size_t written = cipher_update(ctx.get(), EVP_EncryptUpdate, plaintext, out.data());
    int final_length = 0;
    require(EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &final_length), "chiffrement AES-GCM");
    written += static_cast<size_t>(final_length);
    // The tag is written at `written`, so this equality also guarantees that it fits. It can be
    // read only after the final call, which computes it.
    if (written != plaintext.size()) crypto_failure("chiffrement AES-GCM");
    require(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, GCM_TAG_SIZE, out.data() + written), "tag AES-GCM");
    return out;
}

// The nonce must be non-empty here too: gcm_context ends the program on an empty one rather than
// returning none.
std::optional<SecretBytes> aes256gcm_open(const SecretKey& key, ByteView nonce, ByteView sealed, ByteView aad) {
    // Keeps the subtraction below from wrapping. Exactly 16 bytes is valid: a tag over an empty
    // plaintext.
    if (sealed.size() < GCM_TAG_SIZE) return std::nullopt;
    ByteView ciphertext = sealed.first(sealed.size() - GCM_TAG_SIZE);
    ByteView tag = sealed.last(GCM_TAG_SIZE);
    CipherCtx ctx = gcm_context(key, nonce, false);
    feed_aad(ctx.get(), EVP_DecryptUpdate, aad);
    SecretBytes plaintext(ciphertext.size());
    size_t written = cipher_update(ctx.get(), EVP_DecryptUpdate, ciphertext, plaintext.data());
    // The expected tag must be in the context before the final call, which compares it; until that
    // succeeds the plaintext is unverified and must not leave this function.
    require(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, GCM_TAG_SIZE, const_cast<uint8_t*>(tag.data())),
            "tag AES-GCM");
    int final_length = 0;
    // A tag that does not verify: `plaintext` goes out of scope here and is wiped.
    if (EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + written, &final_length) <= 0) return std::nullopt;
    return plaintext;
}

// ---- text encodings ----

std::string base64_encode(ByteView bytes) {
    std::string out(base64_encoded_size(bytes.size()), '\0');
    base64_encode_into(bytes, out);
    return out;
}

SecretBytes base64_encode_secret(ByteView bytes) {
    SecretBytes out(base64_encoded_size(bytes.size()));
    // SecretBytes has no indexing of its own, so the encoder writes through a span over its
    // buffer.
    std::span<uint8_t> view(out.data(), out.size());
    base64_encode_into(bytes, view);
    return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
    auto size = base64_decoded_size(text);
    if (!size) return std::nullopt;
    // The exact size, padding deducted, is needed up front because the decoder writes through a
    // bare pointer. An empty text gives size 0 and nothing is written.
    Bytes out(*size);
    if (!base64_decode_into(text, out.data())) return std::nullopt;
    return out;
}

std::optional<SecretBytes> base64_decode_secret(std::string_view text) {
    auto size = base64_decoded_size(text);
    if (!size) return std::nullopt;
    SecretBytes out(*size);
    if (!base64_decode_into(text, out.data())) return std::nullopt;  // wiped on the way out
    return out;
}

std::string to_hex(ByteView bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        // High half first: AF becomes "af".
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 15]);
    }
    return out;
}

// The text keeps its length and becomes all zero bytes, so it is not empty afterwards.
void wipe(std::string& text) { OPENSSL_cleanse(text.data(), text.size()); }

}  // namespace orvel
