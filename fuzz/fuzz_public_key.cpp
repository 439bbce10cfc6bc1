// Members' public keys as the platform gives them: any text is refused with one of the two texts,
// or reads as a point whose uncompressed form reads back to the same point.
#include <cstdlib>
#include <string>
#include <string_view>

#include "vault/org_sharing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto key = orvel::parse_public_key(text);
    if (!key) {
        if (key.error() != orvel::PUBLIC_KEY_UNREADABLE && key.error() != orvel::PUBLIC_KEY_INVALID) std::abort();
        return 0;
    }
    if (orvel::base64_encode(key->decoded) != text || key->point[0] != 0x04) std::abort();
    auto again = orvel::parse_public_key(orvel::base64_encode(key->point));
    if (!again || again->point != key->point) std::abort();
    return 0;
}
