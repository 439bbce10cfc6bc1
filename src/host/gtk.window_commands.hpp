#pragma once
// The framework commands about the window itself: title, geometry and state in physical pixels,
// monitors, maximizing, the web view's size, and the web engine's version. GTK main thread only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "host/framework_commands.hpp"
#include "shell/app_context.hpp"

namespace orvel::host {

WindowCommands gtk_window_commands(const AppContext& context, GtkWindow* window, WebKitWebView* view);

}  // namespace orvel::host
