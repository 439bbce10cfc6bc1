// Sealed-value reader and strict base64: whatever decodes as base64 is the one canonical encoding
// of its bytes; a value that opens is recognised as sealed; any UTF-8 text seals and opens back.
#include <cstdlib>
#include <string_view>

#include "vault/sealed.hpp"
#include "base/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const orvel::SecretKey key = *orvel::SecretKey::from_bytes(orvel::Bytes(32, 0x42));
    std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto bytes = orvel::base64_decode(text); bytes && orvel::base64_encode(*bytes) != text) std::abort();

    auto opened = orvel::open_value(key, text, "fuzz");
    if (opened && !orvel::is_sealed_value(text)) std::abort();

    if (orvel::is_valid_utf8(text)) {
        auto back = orvel::open_value(key, orvel::seal_value(key, text, "fuzz"), "fuzz");
        if (!back || *back != text) std::abort();
    }
    return 0;
}
