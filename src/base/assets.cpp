/*
 * Finds an embedded asset by binary search; a missing key lands on its successor or the end, hence
 * the equality check before returning.
 */
#include "base/assets.hpp"

#include <algorithm>

namespace orvel::assets {

std::optional<Asset> find(std::string_view key) {
    const auto& table = all();  // sorted by key at build time
    auto it = std::lower_bound(table.begin(), table.end(), key,
                               [](const Asset& a, std::string_view k) { return a.key < k; });
    if (it == table.end() || it->key != key) return std::nullopt;
    return *it;
}

}  // namespace orvel::assets
