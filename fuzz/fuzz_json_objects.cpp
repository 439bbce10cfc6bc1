// The JSON readers on objects of many members: the input's pieces (split at ",", made valid UTF-8)
// are the keys, repeated by the first byte's count, either made distinct or given again. The
// lenient reader keeps each key at its first place with its last value, the strict one names the
// first key given twice or keeps every member in order; on objects small enough, the lenient value
// is the one the library's own (quadratic) reader builds.
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"

namespace {

constexpr std::size_t MAX_MEMBERS = 10000;
constexpr std::size_t COMPARED_MEMBERS = 1000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::size_t repeats = 1 + data[0] % 64;
    const bool given_again = data[0] & 0x80;
    std::vector<std::string> pieces;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    for (std::size_t comma; (comma = rest.find(',')) != std::string_view::npos; rest.remove_prefix(comma + 1))
        pieces.push_back(orvel::to_valid_utf8(rest.substr(0, comma)));
    pieces.push_back(orvel::to_valid_utf8(rest));

    std::string text = "{";
    std::vector<std::pair<std::string, long>> members;  // in text order
    for (std::size_t r = 0; r < repeats && members.size() < MAX_MEMBERS; ++r) {
        for (const std::string& piece : pieces) {
            std::string key = given_again || r == 0 ? piece : piece + "#" + std::to_string(r);
            const long value = static_cast<long>(members.size());
            text += (value ? "," : "") + orvel::dump_json(orvel::Json(key)) + ":" + std::to_string(value);
            members.emplace_back(std::move(key), value);
        }
    }
    text += "}";

    // What each reader must give: the keys in the order first met, each with its last value.
    std::unordered_map<std::string, std::size_t> place;
    std::vector<std::pair<std::string, long>> expected;
    std::optional<std::string> first_repeated;
    for (const auto& [key, value] : members) {
        auto [at, fresh] = place.emplace(key, expected.size());
        if (fresh) expected.emplace_back(key, value);
        else {
            expected[at->second].second = value;
            if (!first_repeated) first_repeated = key;
        }
    }

    auto lenient = orvel::parse_json(text);
    if (!lenient || !lenient->is_object() || lenient->size() != expected.size()) std::abort();
    std::size_t i = 0;
    for (const auto& [key, value] : lenient->items())
        if (key != expected[i].first || value != expected[i++].second) std::abort();
    if (members.size() <= COMPARED_MEMBERS &&
        orvel::dump_json(*lenient) != orvel::dump_json(orvel::Json::parse(text)))
        std::abort();

    auto strict = orvel::parse_json_strict(text);
    if (first_repeated) {
        if (strict || strict.error() != "duplicate field `" + *first_repeated + "`") std::abort();
    } else if (!strict || orvel::dump_json(*strict) != orvel::dump_json(*lenient)) {
        std::abort();
    }
    return 0;
}
