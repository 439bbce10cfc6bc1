#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <exception>
#include <functional>

#include <gtk/gtk.h>

#include "shell/app_context.hpp"
#include "shell/dispatcher.hpp"
#include "host/gtk.window.hpp"
#include "host/host.hpp"
#include "host/webkit.bridge.hpp"
#include "host/webkit.scheme.hpp"
#include "os/dialogs.hpp"
#include "os/env.hpp"
#include "os/folders.hpp"
#include "os/gtk.dialogs.hpp"
#include "os/relaunch.hpp"
#include "shell/runtime.hpp"
#include "shell/startup.hpp"
#include "shell/updater.hpp"

namespace orvel::host {

namespace {

constexpr size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;

void* build_context_on_thread(void* out) {
    try {
        *static_cast<AppContext*>(out) = build_app_context();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the generated application context failed during its creation: %s\n", e.what());
        std::fflush(stderr);
        std::_Exit(101);
    }
    return nullptr;
}

// Built on a thread of its own with a large stack, and waited for at once.
AppContext build_context_with_large_stack() {
    AppContext context;
    pthread_attr_t attributes;
    pthread_t thread;
    bool created = pthread_attr_init(&attributes) == 0 &&
                   pthread_attr_setstacksize(&attributes, CONTEXT_THREAD_STACK) == 0 &&
                   pthread_create(&thread, &attributes, build_context_on_thread, &context) == 0;
    pthread_attr_destroy(&attributes);
    if (!created) stop_program("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
    return context;
}

// The folder of the page's website data: the local data folder of the application.
std::optional<std::filesystem::path> page_data_dir(const AppContext& context) {
    auto local = os::local_app_data();
    if (!local) return std::nullopt;
    return *local / context.identifier;
}

// Set once the user chose "Redémarrer maintenant" and the new version is in place.
std::atomic<bool> relaunch_requested{false};

gboolean quit_main_loop(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

// The update task of this process, or nothing (one line says why) when it cannot update itself.
std::function<void()> update_task_for(const UpdaterSettings& settings, PendingUpdateSlot& slot) {
    if (auto why = updates_unavailable(settings)) {
        std::fprintf(stderr, "[orvel-deskapp] mise à jour automatique désactivée : %s\n", why->c_str());
        return {};
    }
    UpdateTask task;
    task.plugin = make_update_plugin(settings);
    task.wait = sleep_for_update_task;
    task.ask_restart = restart_dialog;
    task.after_install_now = [] {
        relaunch_requested = true;
        g_idle_add(quit_main_loop, nullptr);
    };
    return [task = std::move(task), &slot] { auto_update_loop(slot, task); };
}

}  // namespace

void run_desktop_app() {
    // Before anything writes into it: a new version started after an update gets it back.
    env::capture_start_environment();
    // Everything below lives until the process ends: the workers may still use it after the loop.
    const AppContext& context = *new AppContext(build_context_with_large_stack());

    g_set_prgname("orvel-desktopapp");
    g_set_application_name(context.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) stop_program("impossible d'ouvrir l'écran (DISPLAY ou WAYLAND_DISPLAY)");

    GtkWindow* window = create_main_window(context);
    WebKitWebView* view = create_page_view(window, page_data_dir(context));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(GTK_WIDGET(window));

    // Native dialogs first: whatever start-up starts may ask the user something.
    os::set_dialogs(os::make_gtk_dialogs(window));
    // Start-up runs here, on the UI thread, before the loop can take any call from the page.
    const UpdaterSettings& updates = *new UpdaterSettings(updater_settings(context, os::executable_path()));
    auto* pending_update = new PendingUpdateSlot();
    BackgroundThreads threads = default_background_threads();
    threads.update_task = update_task_for(updates, *pending_update);
    std::shared_ptr<AppState> state = setup_app(context, threads);

    auto* runtime = new Runtime();
    auto* bridge = new PageBridge(context, window, view, *runtime);
    auto* commands = new CommandEnv{*state, *bridge, *runtime};
    bridge->attach(*commands);
    webkit_web_view_load_uri(view, APP_START_URI);

    gtk_main();

    // The exit event: an update the user put off goes in now; the exit goes on whatever happens.
    install_pending_update(*pending_update, make_update_plugin(updates));
    std::fflush(nullptr);
    // The new version starts in place of this process; should that fail, the process just ends.
    if (relaunch_requested && updates.install_root) start_installed_version(*updates.install_root);
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace orvel::host
