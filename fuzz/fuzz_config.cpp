// config.json reader: whatever it accepts, writing it back and reading again gives the same record.
#include <cstdlib>
#include <string_view>

#include "shell/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = orvel::parse_config(text);
    if (!config) return 0;
    auto again = orvel::parse_config(orvel::format_config(*config));
    if (!again || !(*again == *config)) std::abort();
    return 0;
}
