#pragma once
// The program's own window and web view, with the page bridge attached to a bare core, for the
// probes that drive the real page under Xvfb. The opener and the dialogs are recording fakes, so
// nothing leaves the probe; the configuration folder is a temporary one.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "host/gtk.window.hpp"
#include "host/webkit.bridge.hpp"
#include "host/webkit.scheme.hpp"
#include "os/fakes/recording_opener.hpp"
#include "os/fakes/scripted_dialogs.hpp"
#include "os/folders.hpp"
#include "shell/app_context.hpp"
#include "shell/dispatcher.hpp"
#include "shell/runtime.hpp"
#include "test_support.hpp"

namespace orvel::window_probe {

struct ProbeWindow {
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    host::PageBridge* bridge = nullptr;
    os::RecordingOpener* opener = nullptr;
    os::ScriptedDialogs* dialogs = nullptr;
    std::shared_ptr<AppState> state;
    std::filesystem::path config_dir;
};

// After gtk_init: the window shown, the page not loaded yet. What it builds lives until the
// process ends, as in the program.
inline ProbeWindow open_probe_window() {
    ProbeWindow probe;
    const AppContext& context = *new AppContext(build_app_context());
    auto opener = std::make_unique<os::RecordingOpener>();
    auto dialogs = std::make_unique<os::ScriptedDialogs>();
    probe.opener = opener.get();
    probe.dialogs = dialogs.get();
    os::set_opener(std::move(opener));
    os::set_dialogs(std::move(dialogs));

    probe.window = host::create_main_window(context);
    auto data_dir = os::local_app_data();
    probe.view =
        host::create_page_view(probe.window, data_dir ? std::optional(*data_dir / context.identifier) : std::nullopt);
    gtk_widget_show_all(GTK_WIDGET(probe.window));

    char config_pattern[] = "/tmp/orvel-probe-config-XXXXXX";
    probe.config_dir = mkdtemp(config_pattern) ? config_pattern : "/tmp";
    probe.state = testing_support::bare_state(probe.config_dir);
    auto* runtime = new Runtime();
    probe.bridge = new host::PageBridge(context, probe.window, probe.view, *runtime);
    auto* commands = new CommandEnv{*probe.state, *probe.bridge, *runtime};
    probe.bridge->attach(*commands);
    return probe;
}

// Lets the main loop run until `done` or the time is up.
template <class Done>
bool wait_for(Done done, int milliseconds) {
    gint64 end = g_get_monotonic_time() + gint64(milliseconds) * 1000;
    while (!done() && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, FALSE), g_usleep(2000);
    return done();
}

}  // namespace orvel::window_probe
