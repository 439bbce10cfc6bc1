// Strict base64: a text that decodes is the one canonical encoding of its bytes, and any bytes
// encode into a text that decodes back to them. The secret variants agree with the plain ones.
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "base/crypto.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto decoded = orvel::base64_decode(text);
    if (decoded && orvel::base64_encode(*decoded) != text) std::abort();
    auto secret = orvel::base64_decode_secret(text);
    if (decoded.has_value() != secret.has_value()) std::abort();
    if (secret && !std::ranges::equal(secret->view(), *decoded)) std::abort();

    orvel::Bytes bytes(data, data + size);
    auto back = orvel::base64_decode(orvel::base64_encode(bytes));
    if (!back || *back != bytes) std::abort();
    return 0;
}
