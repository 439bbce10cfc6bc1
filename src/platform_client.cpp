/*
 * Builds the shared HTTP client from three environment variables that name the certificate, key
 * and CA files. When all are set, the files are read, the certificate and key are joined into one
 * PEM text, and OpenSSL's PEM reader lists the sections of each text so that their labels can be
 * checked. The client is filled only after both checks pass, and is handed out as const from then
 * on.
 */
#include "platform_client.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <vector>

#include "atomic_file.hpp"
#include "env.hpp"

namespace orvel {

namespace {

struct PemSection {
    std::string name;
};

// Every PEM section of a text, or a description of why it is not PEM.
Result<std::vector<PemSection>> pem_sections(const std::string& text) {
    std::vector<PemSection> sections;
    // The BIO reads the string's own bytes without copying them, so `text` must stay alive and
    // unchanged until BIO_free.
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (!bio) return fail("mémoire insuffisante");
    while (true) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        // OpenSSL keeps a per-thread error queue. Emptying it first ensures that the error
        // examined below comes from this read and not from earlier work on the thread.
        ERR_clear_error();
        if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
            unsigned long err = ERR_peek_last_error();
            // The reader reports the end of the input as a failure with this reason. A text
            // without PEM sections therefore gives an empty list, not an error, and the callers
            // decide what an empty list means.
            bool end = ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
            ERR_clear_error();
            if (end) break;
            BIO_free(bio);
            return fail("PEM mal formé");
        }
        sections.push_back({name});
        OPENSSL_free(name);
        OPENSSL_free(header);
        // The section may be a private key, so its bytes are wiped before the memory is released.
        OPENSSL_clear_free(data, static_cast<size_t>(len));
    }
    BIO_free(bio);
    return sections;
}

// Certificates and keys may come in any order and number, but at least one of each is needed.
// Another label, such as "ENCRYPTED PRIVATE KEY", is refused.
Status check_identity(const std::string& pem) {
    auto sections = TRY(pem_sections(pem));
    bool certificate = false, key = false;
    for (const auto& s : sections) {
        if (s.name == "CERTIFICATE")
            certificate = true;
        else if (s.name == "PRIVATE KEY" || s.name == "RSA PRIVATE KEY" || s.name == "EC PRIVATE KEY")
            key = true;
        else
            return fail("section PEM inattendue : " + s.name);
    }
    if (!certificate) return fail("aucun certificat trouvé");
    if (!key) return fail("aucune clé privée trouvée");
    return {};
}

Status check_roots(const std::string& pem) {
    auto sections = TRY(pem_sections(pem));
    if (sections.empty()) return fail("aucun certificat de CA trouvé");
    for (const auto& s : sections)
        if (s.name != "CERTIFICATE" && s.name != "TRUSTED CERTIFICATE")
            return fail("section PEM inattendue : " + s.name);
    return {};
}

}  // namespace

Result<std::shared_ptr<const HttpClient>> build_mtls_client() {
    auto cert_path = env::get("AUTH_PROXY_CERT");
    auto key_path = env::get("AUTH_PROXY_KEY");
    auto ca_path = env::get("AUTH_PROXY_CA");
    auto client = std::make_shared<HttpClient>();
    // One unset variable is enough to give the default client, with `mutual_tls` false and no
    // error.
    if (!cert_path || !key_path || !ca_path) return std::shared_ptr<const HttpClient>(client);

    auto cert = read_whole_file(*cert_path);
    if (!cert) return fail("lecture du certificat du poste : " + cert.error());
    auto key = read_whole_file(*key_path);
    if (!key) return fail("lecture de la clé du poste : " + key.error());
    std::string identity = *cert + *key;
    if (auto s = check_identity(identity); !s) return fail("identité mTLS invalide : " + s.error());
    auto ca = read_whole_file(*ca_path);
    if (!ca) return fail("lecture de la CA : " + ca.error());
    if (auto s = check_roots(*ca); !s) return fail("client HTTP mTLS : " + s.error());

    client->mutual_tls = true;
    client->identity_pem = std::move(identity);
    client->ca_pem = std::move(*ca);
    return std::shared_ptr<const HttpClient>(client);
}

}  // namespace orvel
