/*
 * Turns OpenSSL's error queue into text, splits a PEM text into decoded sections and builds a
 * certificate from DER bytes. The queue belongs to the whole thread, so the failure paths empty it
 * through openssl_errors. The `der` of a certificate section is the form decode_certificate takes.
 */
#include "base/pem.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace orvel {

std::string openssl_errors(const std::string& fallback) {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!text.empty()) text += " ; ";
        text += buf;
    }
    return text.empty() ? fallback : text;
}

Result<std::vector<PemSection>> pem_sections(std::string_view text) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                  &BIO_free);
    if (!bio) return fail(openssl_errors("mémoire insuffisante"));
    std::vector<PemSection> sections;
    // Errors left by earlier calls would otherwise end up in the text of a failure here.
    ERR_clear_error();
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
            unsigned long last = ERR_peek_last_error();
            // Finding no further BEGIN line is the normal end, so a text without sections gives an
            // empty list.
            if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
                return sections;
            }
            return fail(openssl_errors("section PEM invalide"));
        }
        sections.push_back({name, header, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(length))});
        OPENSSL_free(name);
        OPENSSL_free(header);
        // The bytes may be a private key, so the buffer is wiped before it is freed.
        OPENSSL_clear_free(data, static_cast<size_t>(length));
    }
}

Result<X509Ptr> decode_certificate(std::string_view der) {
    // d2i_X509 advances the pointer it is given, hence a local one.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return fail(openssl_errors("DER invalide"));
    return cert;
}

}  // namespace orvel
