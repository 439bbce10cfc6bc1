#pragma once
// Known folders: roaming application data ($XDG_CONFIG_HOME, default ~/.config) and local
// application data ($XDG_DATA_HOME, default ~/.local/share). Nothing when neither the variable nor
// HOME gives an absolute folder.
#include <filesystem>
#include <optional>

namespace orvel::os {

std::optional<std::filesystem::path> roaming_app_data();
std::optional<std::filesystem::path> local_app_data();

}  // namespace orvel::os
