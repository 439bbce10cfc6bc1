#pragma once
// The page's files and the program's resources, embedded in the executable at build time.
// Page files are keyed by their absolute path in the page ("/index.html"); resources by
// "resource:<name>".
#include <optional>
#include <string_view>
#include <vector>

namespace orvel::assets {

struct Asset {
    std::string_view key;
    std::string_view mime;
    std::string_view bytes;
};

const std::vector<Asset>& all();
std::optional<Asset> find(std::string_view key);

}  // namespace orvel::assets
