#pragma once
// The page's own address space: "orvel://app/<path>" serves the embedded page files. Nothing is
// loaded from the network.
#include <filesystem>
#include <optional>
#include <string_view>

#include <webkit2/webkit2.h>

namespace orvel::host {

inline constexpr const char* APP_SCHEME = "orvel";
inline constexpr std::string_view APP_ORIGIN = "orvel://app/";
inline constexpr const char* APP_START_URI = "orvel://app/index.html";

// True for addresses of our own page ("orvel://app/...").
bool is_app_uri(std::string_view uri);

// A web context whose website data (localStorage among it) lives in `data_dir`, so it persists
// across runs; nothing when no folder is known (data then stays in WebKit's default place). The
// page's scheme is registered on it.
WebKitWebContext* create_web_context(const std::optional<std::filesystem::path>& data_dir);

}  // namespace orvel::host
