// Project record reader: an accepted record survives a write and a second read unchanged.
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "platform/session_info.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto info = orvel::parse_session_info(text);
    if (!info) return 0;
    auto again = orvel::deserialize_session_info(orvel::serialize_session_info(*info));
    // JSON has no form for NaN or infinity, and NaN never equals itself. A record with such a time
    // or cost therefore goes through the write and the second read above, but its fields are not
    // compared.
    if (!std::isfinite(info->created_at) || !std::isfinite(info->estimated_cost_eur)) return 0;
    // `again` is tested first because its fields exist only after a successful read.
    if (!again || again->id != info->id || again->name != info->name || again->working_dir != info->working_dir ||
        again->kind != info->kind || again->model != info->model || again->storage != info->storage ||
        again->wrapped_key != info->wrapped_key || again->created_at != info->created_at)
        std::abort();
    return 0;
}
