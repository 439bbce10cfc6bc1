#include "host/gtk.window.hpp"

#include <cstdio>

#include "os/env.hpp"
#include "base/assets.hpp"
#include "host/webkit.scheme.hpp"

namespace orvel::host {

namespace {

void set_window_icon(GtkWindow* window) {
    auto icon = orvel::assets::find("resource:icons/32x32.png");
    if (!icon) return;  // an icon-less build still runs
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    const auto* bytes = reinterpret_cast<const guchar*>(icon->bytes.data());
    if (gdk_pixbuf_loader_write(loader, bytes, icon->bytes.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, pixbuf);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
}

// With ORVEL_START_TIMES=1, one line at the page's commit and one at its load, wall clock in
// microseconds: what bench/start reads to time the start against a bare window.
void print_load_time(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED) return;
    std::fprintf(stderr, "[orvel-deskapp] start-time %s %lld\n", event == WEBKIT_LOAD_COMMITTED ? "commit" : "load",
                 static_cast<long long>(g_get_real_time()));
}

}  // namespace

GtkWindow* create_main_window(const AppContext& context) {
    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_widget_set_name(GTK_WIDGET(window), context.window.label.c_str());
    gtk_window_set_role(window, context.window.label.c_str());
    gtk_window_set_title(window, context.window.title.c_str());
    gtk_window_set_default_size(window, context.window.width, context.window.height);
    gtk_window_set_resizable(window, TRUE);
    gtk_window_set_position(window, GTK_WIN_POS_NONE);
    set_window_icon(window);
    return window;
}

WebKitWebView* create_page_view(GtkWindow* window, const std::optional<std::filesystem::path>& data_dir) {
    WebKitWebContext* web_context = create_web_context(data_dir);
    WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, nullptr));
    g_object_unref(web_context);  // the view holds it

    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // The page's console on standard output, for diagnosing the page on a machine.
    if (env::get("ORVEL_WEB_CONSOLE").value_or("") == "1")
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    if (env::get("ORVEL_START_TIMES").value_or("") == "1")
        g_signal_connect(view, "load-changed", G_CALLBACK(print_load_time), nullptr);

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    return view;
}

}  // namespace orvel::host
