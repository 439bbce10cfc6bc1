#include "os/folders.hpp"

#include <string>

#include "os/env.hpp"

namespace orvel::os {

namespace {

// An XDG base folder: the variable when it holds an absolute path (a relative or empty value is
// ignored, as the XDG rules say), else HOME joined with the fallback when HOME is absolute.
std::optional<std::filesystem::path> xdg_folder(const std::string& variable, const char* under_home) {
    if (auto value = env::get(variable); value && !value->empty() && value->front() == '/')
        return std::filesystem::path(*value);
    auto home = env::get("HOME");
    if (!home || home->empty() || home->front() != '/') return std::nullopt;
    return std::filesystem::path(*home) / under_home;
}

}  // namespace

std::optional<std::filesystem::path> roaming_app_data() { return xdg_folder("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> local_app_data() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }

}  // namespace orvel::os
