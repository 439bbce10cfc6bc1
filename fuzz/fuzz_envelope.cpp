// Envelope reader: an accepted envelope survives a write and a second read unchanged.
#include <cstdlib>
#include <string_view>

#include "vault/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto envelope = orvel::parse_envelope(text);
    if (!envelope) return 0;
    auto again = orvel::parse_envelope(orvel::dump_json(orvel::envelope_to_json(*envelope)));
    if (!again || orvel::envelope_to_json(*again) != orvel::envelope_to_json(*envelope)) std::abort();
    return 0;
}
