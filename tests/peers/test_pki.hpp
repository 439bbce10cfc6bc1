#pragma once
// Certificates and keys made at test time: a CA, a server certificate for 127.0.0.1 and
// localhost, client certificates signed by that CA, and an unrelated CA with its own client,
// written as PEM files into a folder. Built with OpenSSL's C API, no command-line tool.
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace orvel::test_peers {

// A client identity. `key` is PKCS#8 ("PRIVATE KEY"); `key_traditional` is the same key in the
// key type's own encoding: SEC1 ("EC PRIVATE KEY") or PKCS#1 ("RSA PRIVATE KEY").
struct ClientIdentity {
    std::filesystem::path cert;
    std::filesystem::path key;
    std::filesystem::path key_traditional;
};

struct TestPki {
    std::filesystem::path dir;
    std::filesystem::path ca_cert;           // trusts the server and signs `client`
    std::filesystem::path server_cert;       // SAN IP:127.0.0.1, DNS:localhost
    std::filesystem::path server_key;
    ClientIdentity client;                   // EC P-256, signed by `ca_cert`
    std::optional<ClientIdentity> rsa_client;  // RSA 2048, signed by `ca_cert`, when asked for
    std::filesystem::path foreign_ca_cert;   // a CA nobody here trusts
    ClientIdentity foreign_client;           // EC P-256, signed by `foreign_ca_cert`
};

struct TestPkiOptions {
    bool with_rsa_client = false;  // RSA key generation costs some tens of milliseconds
    int valid_days = 30;
};

// Makes the whole set and writes it into `dir` (created when missing). File names:
// ca.pem, server.pem, server.key, client.pem, client.key, client.sec1.key, rsa-client.pem,
// rsa-client.key, rsa-client.pkcs1.key, foreign-ca.pem, foreign-client.pem, foreign-client.key,
// foreign-client.sec1.key.
Result<TestPki> make_test_pki(const std::filesystem::path& dir, const TestPkiOptions& options = {});

}  // namespace orvel::test_peers
