#pragma once
// PEM texts and the OpenSSL pieces that both TLS clients (the platform's and the gateway's) read
// their certificates and keys with.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace orvel {

struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct PemSection {
    std::string name;    // the label: "CERTIFICATE", "PRIVATE KEY", …
    std::string header;  // the encryption headers, usually empty
    std::string der;     // the decoded bytes
};

// The OpenSSL error queue as one text ("a ; b"), emptied on the way; `fallback` when it is empty.
std::string openssl_errors(const std::string& fallback);

// Every PEM section of a text, in order; text between sections is ignored. A broken section
// fails with OpenSSL's text.
Result<std::vector<PemSection>> pem_sections(std::string_view text);

// A certificate from its DER bytes; fails with OpenSSL's text.
Result<X509Ptr> decode_certificate(std::string_view der);

}  // namespace orvel
