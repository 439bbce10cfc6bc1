#pragma once
// Cryptographic primitives on OpenSSL 3 (EVP): AES-256-GCM, SHA-256, HMAC-SHA256,
// PBKDF2-HMAC-SHA256, HKDF-SHA256, a strict base64 codec, lower-case hex, and holders of secret
// bytes that wipe their memory when they go.
//
// The primitives have no error result for valid arguments: a failure inside the cipher library
// with valid arguments can only mean it ran out of memory, and stops the program like any other
// allocation failure (`crypto_failure`). Outcomes that depend on the input (a tag that does not
// verify, text that is not base64) are values.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvel {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr size_t KEY_SIZE = 32;        // AES-256 keys, project keys, the master key
inline constexpr size_t GCM_NONCE_SIZE = 12;  // the nonce of every sealed value
inline constexpr size_t GCM_TAG_SIZE = 16;
inline constexpr size_t SHA256_SIZE = 32;

using Digest = std::array<uint8_t, SHA256_SIZE>;

// The bytes of a text, without a copy.
inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Stops the program after a cipher-library failure that valid arguments cannot cause.
[[noreturn]] void crypto_failure(const char* step);

// Secret bytes of any length (derived keys, decrypted plaintexts, key texts). The buffer is
// overwritten with zeros (OPENSSL_cleanse) when the holder is destroyed or assigned over; copies
// are independent buffers wiped in their turn.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(size_t size) : bytes_(size) {}
    explicit SecretBytes(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
    SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
    SecretBytes& operator=(const SecretBytes& other);
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes() { wipe(); }

    size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    uint8_t* data() { return bytes_.data(); }
    const uint8_t* data() const { return bytes_.data(); }
    ByteView view() const { return bytes_; }
    // The bytes read as text (a decrypted plaintext, a key's base64 text).
    std::string_view text() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
    // Shrinks to `size` bytes (no more than now), wiping the bytes dropped.
    void truncate(size_t size);

private:
    void wipe();
    std::vector<uint8_t> bytes_;
};

// A 32-byte AES-256 key, wiped when destroyed. A default key is all zeros.
class SecretKey {
public:
    SecretKey() = default;
    explicit SecretKey(std::span<const uint8_t, KEY_SIZE> bytes);
    SecretKey(const SecretKey& other) = default;
    SecretKey& operator=(const SecretKey& other) = default;
    ~SecretKey();

    // 32 bytes from the system random generator.
    static SecretKey random();
    // Exactly 32 bytes, else none.
    static std::optional<SecretKey> from_bytes(ByteView bytes);

    const uint8_t* data() const { return bytes_.data(); }
    uint8_t* data() { return bytes_.data(); }
    std::span<const uint8_t, KEY_SIZE> bytes() const { return bytes_; }
    ByteView view() const { return bytes_; }

    // Constant-time comparison.
    friend bool operator==(const SecretKey& a, const SecretKey& b);

private:
    std::array<uint8_t, KEY_SIZE> bytes_{};
};

// Constant-time equality of two byte strings (false when the lengths differ).
bool equal_constant_time(ByteView a, ByteView b);

// `count` bytes from the system random generator, as lower-case hex (ids: 16 bytes, 32 digits).
std::string random_hex(size_t count);

// ---- Digests and key derivation ----

Digest sha256(ByteView data);
// SHA-256 over the parts concatenated in order (no separator, no length field).
Digest sha256(std::initializer_list<ByteView> parts);
Digest hmac_sha256(ByteView key, ByteView data);
// PBKDF2-HMAC-SHA256. `iterations` must be at least 1 (callers decide what 0 means); the secret
// and the salt may be empty.
SecretBytes pbkdf2_sha256(ByteView secret, ByteView salt, uint64_t iterations, size_t length);
// The same, 32 bytes of output as a key.
SecretKey pbkdf2_sha256_key(ByteView secret, ByteView salt, uint64_t iterations);
// HKDF-SHA256 (extract then expand); `length` at most 255 × 32.
SecretBytes hkdf_sha256(ByteView input_key, ByteView salt, ByteView info, size_t length);

// ---- AES-256-GCM ----

// Encrypts `plaintext` with `aad` as associated data; returns ciphertext ‖ 16-byte tag. The nonce
// may have any non-zero length (sealed values always use 12 bytes, the only safe choice with
// random nonces); the caller guarantees it is never reused with the same key.
Bytes aes256gcm_seal(const SecretKey& key, ByteView nonce, ByteView plaintext, ByteView aad);
// Decrypts ciphertext ‖ tag and checks the tag. None when the tag does not verify (wrong key,
// nonce or associated data, or altered bytes) or the input is shorter than a tag; bytes decrypted
// before a failed check are wiped.
std::optional<SecretBytes> aes256gcm_open(const SecretKey& key, ByteView nonce, ByteView sealed, ByteView aad);

// ---- Text encodings ----

// Standard base64 (RFC 4648 alphabet "A–Z a–z 0–9 + /"), always padded with "=".
std::string base64_encode(ByteView bytes);
// The same, into a buffer that is wiped after use (a key's text).
SecretBytes base64_encode_secret(ByteView bytes);
// Strict standard base64: length a multiple of 4, only the alphabet, "=" only as one or two final
// padding characters, and zero unused bits in the last character. No white space, no URL alphabet.
// None when the text breaks any of these rules; the empty text gives no bytes.
std::optional<Bytes> base64_decode(std::string_view text);
std::optional<SecretBytes> base64_decode_secret(std::string_view text);

// Two lower-case hex digits per byte, in order.
std::string to_hex(ByteView bytes);

// Overwrites a text's bytes (a secret read into a std::string) before it is dropped.
void wipe(std::string& text);

}  // namespace orvel
