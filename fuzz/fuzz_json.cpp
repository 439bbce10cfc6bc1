// The JSON readers: the strict one refuses with a text or gives a value nested no deeper than the
// limit, which the writer puts back into a text that reads again to the same text; the lenient
// one reads the same value from every text the strict one accepts.
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto strict = orvel::parse_json_strict(text);
    auto lenient = orvel::parse_json(text);
    if ((!strict && strict.error().empty()) || (!lenient && lenient.error().empty())) std::abort();
    if (!orvel::json_depth_within_limit(text) && (strict || lenient)) std::abort();
    if (!strict) return 0;
    if (!lenient) std::abort();

    // Numbers beyond a double's range read as infinities and are written as null, so the texts
    // are compared rather than the values.
    const std::string written = orvel::dump_json(*strict);
    if (orvel::dump_json(*lenient) != written) std::abort();
    auto again = orvel::parse_json_strict(written);
    if (!again || orvel::dump_json(*again) != written) std::abort();
    return 0;
}
