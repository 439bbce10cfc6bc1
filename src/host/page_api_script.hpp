#pragma once
// The script put into our page at document start, before any page script: it defines the page
// API global `window.__ORVEL__` (see host.hpp), the native alert, and the link-click rule.
namespace orvel::host {

// Name of the script-message channel the page API posts to.
inline constexpr const char* BRIDGE_CHANNEL = "orvel";

extern const char* const PAGE_API_SCRIPT;

}  // namespace orvel::host
