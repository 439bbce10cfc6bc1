// PEM texts: every section read is written back by OpenSSL and read again unchanged; a broken
// text is refused with a text; the client identity and CA readers refuse with a text too.
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "base/pem.hpp"
#include "platform/platform_client.hpp"

namespace {

std::string written_pem(const orvel::PemSection& section) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    const auto* der = reinterpret_cast<const unsigned char*>(section.der.data());
    if (PEM_write_bio(bio.get(), section.name.c_str(), "", der, static_cast<long>(section.der.size())) <= 0)
        std::abort();
    char* out = nullptr;
    long length = BIO_get_mem_data(bio.get(), &out);
    return std::string(out, static_cast<size_t>(length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto identity = orvel::check_identity_pem(text); !identity && identity.error().empty()) std::abort();

    auto sections = orvel::pem_sections(text);
    if (!sections) {
        if (sections.error().empty()) std::abort();
        return 0;
    }
    for (const auto& section : *sections) {
        auto again = orvel::pem_sections(written_pem(section));
        if (!again || again->size() != 1 || (*again)[0].name != section.name || (*again)[0].der != section.der)
            std::abort();
        if (section.name == "CERTIFICATE")
            if (auto cert = orvel::decode_certificate(section.der); !cert && cert.error().empty()) std::abort();
    }
    return 0;
}
