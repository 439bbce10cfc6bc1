#pragma once
// The one window "main" and its web view, built from the application context.
#include <filesystem>
#include <optional>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/app_context.hpp"

namespace orvel::host {

// Title, default size (logical pixels), resizable, position chosen by the system, and the icon
// "icons/32x32.png" from the embedded resources when it is there.
GtkWindow* create_main_window(const AppContext& context);

// The web view filling the window, on a web context whose data (localStorage) lives in
// `data_dir`. The page is not loaded yet.
WebKitWebView* create_page_view(GtkWindow* window, const std::optional<std::filesystem::path>& data_dir);

}  // namespace orvel::host
