// Known-answer tests of the primitives against published vectors, and the strict base64 codec.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.hpp"

using namespace orvel;

namespace {

// Turns pairs of hex digits into bytes, so "00ff" gives 0 and 255. The bound i + 1 < size keeps
// substr on full pairs and drops a lone last digit; an empty text gives no bytes. std::stoi throws
// on a pair that does not start with a number.
Bytes hex(std::string_view text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

// Dereferences the result unchecked, so the text must be exactly 64 digits: from_bytes returns
// nothing for a length other than 32 bytes.
SecretKey key_of(std::string_view hex_text) { return *SecretKey::from_bytes(hex(hex_text)); }

// Copies by range and not as a C string, so NUL bytes are kept.
std::string text_of(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

// The GCM specification's test cases with 256-bit keys (McGrew & Viega, cases 13 to 18): empty
// and block-sized plaintexts, with and without associated data, 96-bit and other nonce lengths.
TEST(Crypto, Aes256GcmPublishedVectors) {
    const std::string zero_key(64, '0');
    const std::string key = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
    const std::string plain =
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
    // 120 digits are 60 bytes, three full 16-byte blocks and 12 bytes over, so the cases using it
    // exercise a partial last block.
    const std::string plain60 = plain.substr(0, 120);
    const std::string aad = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
    struct Case {
        int number;
        std::string key, nonce, plaintext, aad, ciphertext, tag;
    };
    // All values are hex text. Nonces of 12 bytes are used directly by GCM; the 8-byte one of case
    // 17 and the longer one of case 18 are first hashed into the starting counter, which is a
    // separate path.
    const std::vector<Case> cases = {
        {13, zero_key, "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
        {14, zero_key, "000000000000000000000000", "00000000000000000000000000000000", "",
         "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
        {15, key, "cafebabefacedbaddecaf888", plain, "",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
         "b094dac5d93471bdec1a502270e3cc6c"},
        {16, key, "cafebabefacedbaddecaf888", plain60, aad,
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
         "76fc6ece0f4e1768cddf8853bb2d551b"},
        {17, key, "cafebabefacedbad", plain60, aad,
         "c3762df1ca787d32ae47c13bf19844cbaf1ae14d0b976afac52ff7d79bba9de0feb582d33934a4f0954cc2363bc73f7862ac430e64abe499f47c9b1f",
         "3a337dbf46a792c45e454913fe2ea8f2"},
        {18, key,
         "9313225df88406e555909c5aff5269aa6a7a9538534f7da1e4c303d2a318a728c3c0c95156809539fcf0e2429a6b525416aedbf5a0de6a57a637b39b",
         plain60, aad,
         "5a8def2f0c9e53f1f75d7853659e2a20eeb2b22aafde6419a058ab4f6f746bf40fc0c3b780f244452da3ebf1c5d82cdea2418997200ef82e44ae7e3f",
         "a44a8266ee1c8eb0c8b5d4cf5ae9f19a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("test case " + std::to_string(c.number));
        Bytes nonce = hex(c.nonce), plaintext = hex(c.plaintext), associated = hex(c.aad);
        Bytes sealed = aes256gcm_seal(key_of(c.key), nonce, plaintext, associated);
        // The sealed form is the ciphertext followed directly by the 16-byte tag, without the
        // nonce, which the caller must keep. In case 13 the plaintext is empty and the output is
        // the tag alone.
        EXPECT_EQ(to_hex(sealed), c.ciphertext + c.tag);

        auto opened = aes256gcm_open(key_of(c.key), nonce, sealed, associated);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(to_hex(opened->view()), c.plaintext);

        // Any altered byte, other associated data or another key fails the tag check.
        for (size_t at : {size_t{0}, sealed.size() / 2, sealed.size() - 1}) {
            // A new copy each time, so one altered position is tested at a time. With the 32
            // sealed bytes of case 14 the positions are 0 in the ciphertext, and 16 and 31 in the
            // tag.
            Bytes altered = sealed;
            // XOR with 1 flips one bit, so the byte changes whatever its value was.
            altered[at] ^= 0x01;
            EXPECT_FALSE(aes256gcm_open(key_of(c.key), nonce, altered, associated).has_value()) << at;
        }
        // Even a single zero byte at the end counts, because the tag also covers the length of the
        // associated data.
        Bytes other_aad = associated;
        other_aad.push_back(0);
        EXPECT_FALSE(aes256gcm_open(key_of(c.key), nonce, sealed, other_aad).has_value());
        EXPECT_FALSE(aes256gcm_open(SecretKey::random(), nonce, sealed, associated).has_value());
    }
    // 15 bytes cannot hold the 16-byte tag. The input must be refused before a ciphertext length
    // is worked out, as 15 - 16 would wrap around in an unsigned size.
    EXPECT_FALSE(aes256gcm_open(SecretKey(), hex("000000000000000000000000"), Bytes(15), {}).has_value());
}

// RFC 7914 section 11: PBKDF2-HMAC-SHA256 with 64 bytes of output.
TEST(Crypto, Pbkdf2Sha256PublishedVectors) {
    // 64 bytes are two blocks of SHA-256 output, so the block counter is tested as well as the
    // first block.
    auto first = pbkdf2_sha256(as_bytes("passwd"), as_bytes("salt"), 1, 64);
    EXPECT_EQ(to_hex(first.view()),
              "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
              "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
    // The high iteration count checks the repeated part of the derivation, which a count of 1
    // barely touches.
    auto second = pbkdf2_sha256(as_bytes("Password"), as_bytes("NaCl"), 80000, 64);
    EXPECT_EQ(to_hex(second.view()),
              "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
              "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
    // A 32-byte key is the first half of the longer output; empty secrets and salts are accepted.
    auto key = pbkdf2_sha256_key(as_bytes("passwd"), as_bytes("salt"), 1);
    // PBKDF2 computes each 32-byte block on its own, so asking for less output only cuts it short.
    // 32 bytes are the first 64 hex digits.
    EXPECT_EQ(to_hex(key.view()), to_hex(first.view()).substr(0, 64));
    EXPECT_EQ(pbkdf2_sha256(as_bytes(""), as_bytes(""), 1, 32).size(), 32u);
}

// FIPS 180-2 examples, RFC 4231 test case 2, RFC 5869 test case 1.
TEST(Crypto, DigestsAndKeyDerivationPublishedVectors) {
    EXPECT_EQ(to_hex(sha256(as_bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(to_hex(sha256(as_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // A million bytes span many 64-byte blocks, unlike the short texts above, and test the running
    // length count.
    EXPECT_EQ(to_hex(sha256(as_bytes(std::string(1000000, 'a')))),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_EQ(to_hex(sha256(as_bytes(""))), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The parts form are hashed as one concatenation.
    EXPECT_EQ(sha256({as_bytes("ab"), as_bytes(""), as_bytes("c")}), sha256(as_bytes("abc")));

    EXPECT_EQ(to_hex(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

    // The arguments are the input secret, the salt, the context and the length. 42 bytes need a
    // second 32-byte block, of which only 10 bytes are kept.
    auto okm = hkdf_sha256(Bytes(22, 0x0b), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42);
    EXPECT_EQ(to_hex(okm.view()),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

// RFC 4648 section 10, both ways.
TEST(Crypto, Base64PublishedVectors) {
    // Lengths 0 to 6 go twice through each remainder modulo 3, and so through no padding, two
    // padding characters and one.
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64_encode(as_bytes(plain)), encoded);
        // The variants for secrets return another type but must give exactly the same text as the
        // plain ones, in both directions.
        EXPECT_EQ(base64_encode_secret(as_bytes(plain)).text(), encoded);
        auto decoded = base64_decode(encoded);
        ASSERT_TRUE(decoded.has_value()) << encoded;
        EXPECT_EQ(text_of(*decoded), plain);
        auto secret = base64_decode_secret(encoded);
        ASSERT_TRUE(secret.has_value()) << encoded;
        EXPECT_EQ(secret->text(), plain);
    }
    // Every byte value survives, in every position of a group.
    Bytes all(256);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
    // Cutting 0, 1 or 2 bytes leaves 256, 255 or 254, which are 1, 0 and 2 modulo 3, so each form
    // of padding is met with the full range of values.
    for (size_t cut = 0; cut < 3; ++cut) {
        ByteView part(all.data(), all.size() - cut);
        auto back = base64_decode(base64_encode(part));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, Bytes(part.begin(), part.end()));
    }
}

TEST(Crypto, Base64DecoderIsStrict) {
    // Each text comes with its reason, printed on failure. In "Zh==" the h stands for 33, binary
    // 100001, whose low four bits belong to no byte and must be zero; g, 100000, is the accepted
    // spelling. Accepting both would let two texts decode to the same bytes. The NUL case passes
    // its length, as the string would otherwise end after "Zm".
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"Zg", "missing padding"},
        {"Zm8", "missing padding"},
        {"Zm9vYg", "missing padding"},
        {"Zh==", "non-zero unused bits (one byte)"},
        {"Zm9=", "non-zero unused bits (two bytes)"},
        {"Zg=", "padding of the wrong length"},
        {"Z===", "three padding characters"},
        {"====", "padding alone"},
        {"Zg==Zg==", "padding inside the text"},
        {"Zm=v", "padding inside a group"},
        {"Zm9v ", "trailing space"},
        {" Zm9v", "leading space"},
        {"Zm9v\n", "newline"},
        {"Zm 9v", "inner space"},
        {"Zm9v\r\nYmFy", "line break"},
        {"Zm-_", "URL alphabet"},
        {"Zm9*", "character outside the alphabet"},
        {std::string("Zm\0v", 4), "NUL byte"},
        {"Zm9\xc3\xa9", "non-ASCII byte"},
    };
    // Both decoders must refuse the same texts, so that moving a value to the secret variant does
    // not loosen the check.
    for (const auto& [text, why] : refused) {
        EXPECT_FALSE(base64_decode(text).has_value()) << why;
        EXPECT_FALSE(base64_decode_secret(text).has_value()) << why;
    }
}

TEST(Crypto, HexKeysAndConstantTimeComparison) {
    // Each byte gives two lowercase digits, so 0 is "00" and not "0".
    EXPECT_EQ(to_hex(Bytes{0, 171, 255}), "00abff");
    EXPECT_EQ(to_hex(Bytes{}), "");
    // The argument counts bytes, not digits: 16 bytes make 32 characters. Two draws of that size
    // are equal only with negligible chance.
    EXPECT_EQ(random_hex(16).size(), 32u);
    EXPECT_NE(random_hex(16), random_hex(16));

    // The lengths just below and just above 32: a key is neither padded nor cut to fit.
    EXPECT_FALSE(SecretKey::from_bytes(Bytes(31)).has_value());
    EXPECT_FALSE(SecretKey::from_bytes(Bytes(33)).has_value());
    SecretKey a = SecretKey::random(), b = SecretKey::random();
    EXPECT_NE(a, b);
    SecretKey copy = a;
    EXPECT_EQ(copy, a);
    EXPECT_EQ(SecretKey(), *SecretKey::from_bytes(Bytes(32)));

    EXPECT_TRUE(equal_constant_time(as_bytes("abc"), as_bytes("abc")));
    EXPECT_FALSE(equal_constant_time(as_bytes("abc"), as_bytes("abd")));
    // One text is the start of the other. Different lengths must compare as unequal, without
    // reading past the shorter one, while two empty views are equal.
    EXPECT_FALSE(equal_constant_time(as_bytes("abc"), as_bytes("ab")));
    EXPECT_TRUE(equal_constant_time({}, {}));

    SecretBytes bytes(as_bytes("secret"));
    // Keeps the first 3 bytes and drops the rest.
    bytes.truncate(3);
    EXPECT_EQ(bytes.text(), "sec");
}
