/*
 * Generates a small certificate hierarchy with OpenSSL and writes it as PEM files for TLS tests.
 * One authority signs a server and a client certificate, and a second, unrelated authority signs a
 * foreign client. Every certificate goes through one issuing function, which makes a fresh key,
 * fills in the fields, adds the extensions for its role and signs last. Certificates and keys stay
 * in memory under owning pointers until they are written. Each step reports failure through its
 * result, carrying the OpenSSL error queue as text, and the first failure ends the whole
 * construction.
 */
#include "test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <system_error>

namespace orvel::test_peers {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
// Freeing the BIO also closes the file that write_pem() opened through it.
struct BioFree {
    void operator()(BIO* p) const { BIO_free_all(p); }
};
struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

enum class KeyType { ec_p256, rsa2048 };
enum class Role { ca, server, client };

// A certificate with its private key. An authority is kept in this form because issuing from it
// needs both its name and its key.
struct Issued {
    X509Ptr cert;
    PkeyPtr key;
};

// The OpenSSL error queue as one line, emptied on the way.
Error openssl_failure(const std::string& step) {
    std::string text = "PKI de test : " + step;
    // ERR_get_error() removes the oldest entry and returns 0 once the queue is empty, so errors
    // from this step cannot show up in the message of a later one.
    while (unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += " ; ";
        text += buf;
    }
    return fail(text);
}

Result<PkeyPtr> new_key(KeyType type) {
    EVP_PKEY* key = type == KeyType::ec_p256 ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048);
    if (!key) return openssl_failure("génération de clé");
    return PkeyPtr(key);
}

// The context tells OpenSSL where to look: "hash" is computed from the public key of `cert`, and
// "keyid" is read from `issuer`. The subject's key must therefore be set before this is called.
Status add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) return openssl_failure("extension " + value);
    // X509_add_ext() stores its own copy, so the extension is freed here whether or not the
    // addition worked.
    int added = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    if (!added) return openssl_failure("extension " + value);
    return {};
}

Status set_random_serial(X509* cert) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return openssl_failure("numéro de série");
    // Clears the sign bit of the first byte, for example 0xff becomes 0x7f; DER integers are
    // signed. That leaves 127 random bits.
    bytes[0] &= 0x7f;  // a positive serial
    BnPtr bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
    // Writes into the serial number the certificate already owns, so there is nothing to attach or
    // free afterwards.
    if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)))
        return openssl_failure("numéro de série");
    return {};
}

Status add_role_extensions(X509* cert, X509* issuer, Role role, KeyType type) {
    // An RSA key may also be used to encrypt a session key in older TLS key exchanges, hence
    // keyEncipherment; an EC key of this kind only signs.
    const std::string leaf_usage =
        type == KeyType::rsa2048 ? "critical,digitalSignature,keyEncipherment" : "critical,digitalSignature";
    // The subject identifier has to come first. A self-signed authority is its own issuer, so the
    // next line reads the identifier just added here, and "always" turns a missing one into an
    // error.
    TRY(add_extension(cert, issuer, NID_subject_key_identifier, "hash"));
    TRY(add_extension(cert, issuer, NID_authority_key_identifier, "keyid:always"));
    switch (role) {
    case Role::ca:
        TRY(add_extension(cert, issuer, NID_basic_constraints, "critical,CA:TRUE"));
        TRY(add_extension(cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign"));
        break;
    case Role::server:
        TRY(add_extension(cert, issuer, NID_basic_constraints, "critical,CA:FALSE"));
        TRY(add_extension(cert, issuer, NID_key_usage, leaf_usage));
        TRY(add_extension(cert, issuer, NID_ext_key_usage, "serverAuth"));
        // TLS clients match the host they dialled against these names, so both the loopback
        // address and "localhost" are listed.
        TRY(add_extension(cert, issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"));
        break;
    case Role::client:
        TRY(add_extension(cert, issuer, NID_basic_constraints, "critical,CA:FALSE"));
        TRY(add_extension(cert, issuer, NID_key_usage, leaf_usage));
        TRY(add_extension(cert, issuer, NID_ext_key_usage, "clientAuth"));
        break;
    }
    return {};
}

// A certificate for a new key of `type`, signed by `issuer` (self-signed when there is none).
Result<Issued> issue(const std::string& common_name, Role role, KeyType type, const Issued* issuer,
                     int valid_days) {
    PkeyPtr key = TRY(new_key(type));
    X509Ptr cert(X509_new());
    if (!cert) return openssl_failure("certificat");
    X509* x = cert.get();
    // Without an issuer the certificate takes its own subject as issuer name and is signed with
    // its own key.
    X509* issuer_cert = issuer ? issuer->cert.get() : x;
    EVP_PKEY* signer = issuer ? issuer->key.get() : key.get();

    X509_NAME* name = X509_get_subject_name(x);
    // The chain stops at the first call that fails. Validity starts an hour in the past, which
    // tolerates a slightly late clock on the verifying side, and ends `valid_days` from now: 30
    // days give 2,592,000 seconds.
    bool ok = X509_set_version(x, X509_VERSION_3) &&
              X509_gmtime_adj(X509_getm_notBefore(x), -3600) &&
              X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(valid_days) * 86400) &&
              X509_set_pubkey(x, key.get()) &&
              X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>("ORVEL tests"), -1, -1, 0) &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) &&
              X509_set_issuer_name(x, X509_get_subject_name(issuer_cert));
    if (!ok) return openssl_failure("certificat " + common_name);
    TRY(set_random_serial(x));
    TRY(add_role_extensions(x, issuer_cert, role, type));
    // Signing comes last because the signature covers all the fields and extensions; a change made
    // after it would invalidate the certificate. The call returns the signature's size, so 0 means
    // failure.
    if (X509_sign(x, signer, EVP_sha256()) <= 0) return openssl_failure("signature de " + common_name);
    return Issued{std::move(cert), std::move(key)};
}

// The PEM form of a private key: pkcs8 gives "BEGIN PRIVATE KEY" for any type, while traditional
// names the algorithm, as in "BEGIN EC PRIVATE KEY" or "BEGIN RSA PRIVATE KEY".
enum class KeyEncoding { pkcs8, traditional };

// Writes one object per file: when `cert` is given, `key` and `encoding` are ignored. Keys are
// written without encryption, and an existing file is overwritten.
Status write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key, KeyEncoding encoding) {
    BioPtr bio(BIO_new_file(path.c_str(), "w"));
    if (!bio) return openssl_failure("écriture de " + path.string());
    int ok = 0;
    if (cert) {
        ok = PEM_write_bio_X509(bio.get(), cert);
    } else if (encoding == KeyEncoding::pkcs8) {
        ok = PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    } else {
        ok = PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    }
    if (!ok) return openssl_failure("écriture de " + path.string());
    return {};
}

Status write_cert(const std::filesystem::path& path, const Issued& issued) {
    return write_pem(path, issued.cert.get(), nullptr, KeyEncoding::pkcs8);
}

// Stores the same key twice, once per encoding. Stem "client" with suffix "sec1" gives client.pem,
// client.key and client.sec1.key.
Result<ClientIdentity> write_client(const std::filesystem::path& dir, const std::string& stem,
                                    const std::string& traditional_suffix, const Issued& issued) {
    ClientIdentity identity{dir / (stem + ".pem"), dir / (stem + ".key"),
                            dir / (stem + "." + traditional_suffix + ".key")};
    TRY(write_cert(identity.cert, issued));
    TRY(write_pem(identity.key, nullptr, issued.key.get(), KeyEncoding::pkcs8));
    TRY(write_pem(identity.key_traditional, nullptr, issued.key.get(), KeyEncoding::traditional));
    return identity;
}

}  // namespace

Result<TestPki> make_test_pki(const std::filesystem::path& dir, const TestPkiOptions& options) {
    std::error_code ec;
    // A directory that already exists is not an error, so the same path can be used again.
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail("PKI de test : création de " + dir.string() + " : " + ec.message());
    const int days = options.valid_days;

    TestPki pki;
    pki.dir = dir;
    Issued ca = TRY(issue("ORVEL test CA", Role::ca, KeyType::ec_p256, nullptr, days));
    Issued server = TRY(issue("127.0.0.1", Role::server, KeyType::ec_p256, &ca, days));
    Issued client = TRY(issue("poste-de-test", Role::client, KeyType::ec_p256, &ca, days));
    // The foreign client has the same role, key type and validity as the ordinary one, but chains
    // to another authority, so a server trusting only the first has just the issuer to refuse it
    // for.
    Issued foreign_ca = TRY(issue("Foreign test CA", Role::ca, KeyType::ec_p256, nullptr, days));
    Issued foreign_client = TRY(issue("poste-etranger", Role::client, KeyType::ec_p256, &foreign_ca, days));

    // Neither authority's private key is written out; both vanish on return, so no further
    // certificate can be signed under them.
    pki.ca_cert = dir / "ca.pem";
    pki.server_cert = dir / "server.pem";
    pki.server_key = dir / "server.key";
    pki.foreign_ca_cert = dir / "foreign-ca.pem";
    TRY(write_cert(pki.ca_cert, ca));
    TRY(write_cert(pki.server_cert, server));
    TRY(write_pem(pki.server_key, nullptr, server.key.get(), KeyEncoding::pkcs8));
    TRY(write_cert(pki.foreign_ca_cert, foreign_ca));
    pki.client = TRY(write_client(dir, "client", "sec1", client));
    pki.foreign_client = TRY(write_client(dir, "foreign-client", "sec1", foreign_client));
    // Without this option `rsa_client` is left as TestPki initialises it and no RSA file is
    // written.
    if (options.with_rsa_client) {
        Issued rsa_client = TRY(issue("poste-rsa", Role::client, KeyType::rsa2048, &ca, days));
        pki.rsa_client = TRY(write_client(dir, "rsa-client", "pkcs1", rsa_client));
    }
    return pki;
}

}  // namespace orvel::test_peers
