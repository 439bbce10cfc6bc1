/*
 * Answers the page's questions about the window, its monitors and its web view by asking GTK at
 * the moment of the call; nothing is cached, and the one command that changes something toggles
 * maximizing. The closure made at the end of the file holds the window and view, finds the handler
 * for a key in a static table and runs it, or returns nothing so that the caller can go on. GTK
 * measures in logical pixels, so sizes and positions are multiplied by a scale factor on the way
 * out, and a point sent by the page is divided by it on the way in.
 */
#include "host/gtk.window_commands.hpp"

#include <map>
#include <string>

namespace orvel::host {

namespace {

// Borrowed handles, copied into the closure without taking a GTK reference: the context, window
// and view must outlive the WindowCommands built from them.
struct OwnWindow {
    const AppContext& context;
    GtkWindow* window;
    WebKitWebView* view;
};

using WindowCommand = Result<Json> (*)(const OwnWindow&, const Json& args);

// ---- geometry in physical pixels, as the framework reports it ---------------------------------

int scale_of(const OwnWindow& own) { return gtk_widget_get_scale_factor(GTK_WIDGET(own.window)); }

// At scale 2, a logical 800 by 600 is reported as 1600 by 1200.
Json size_json(int width, int height, int scale) { return Json{{"width", width * scale}, {"height", height * scale}}; }
Json position_json(int x, int y, int scale) { return Json{{"x", x * scale}, {"y", y * scale}}; }

// Null until the window is realized, so the callers below each have a fallback.
GdkWindow* gdk_window_of(const OwnWindow& own) { return gtk_widget_get_window(GTK_WIDGET(own.window)); }

// An unrealized window has no state bits, which makes it read as neither minimized nor fullscreen.
GdkWindowState window_state(const OwnWindow& own) {
    GdkWindow* gdk = gdk_window_of(own);
    return gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
}

// A null monitor becomes a JSON null, so callers can pass on whatever GDK found without testing it
// first.
Json monitor_json(GdkMonitor* monitor) {
    if (!monitor) return nullptr;
    // The monitor's own scale is used here, not the window's: the two can differ when several
    // monitors are connected.
    int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geometry, work;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    const char* model = gdk_monitor_get_model(monitor);
    // GDK may know no model name, and a null C string must not reach the JSON constructor.
    return Json{{"name", model ? Json(model) : Json(nullptr)},
                {"size", size_json(geometry.width, geometry.height, scale)},
                {"position", position_json(geometry.x, geometry.y, scale)},
                {"workArea", {{"position", position_json(work.x, work.y, scale)},
                              {"size", size_json(work.width, work.height, scale)}}},
                {"scaleFactor", scale}};
}

GdkDisplay* display_of(const OwnWindow& own) { return gtk_widget_get_display(GTK_WIDGET(own.window)); }

// ---- app --------------------------------------------------------------------------------------

Result<Json> app_framework_version(const OwnWindow&, const Json&) {
    // These functions report the library loaded at run time, not the headers the program was built
    // with.
    return Json(std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
                "." + std::to_string(webkit_get_micro_version()));
}

// ---- window -----------------------------------------------------------------------------------

Result<Json> window_title(const OwnWindow& own, const Json&) {
    const char* title = gtk_window_get_title(own.window);
    return Json(title ? title : "");
}
Result<Json> window_inner_size(const OwnWindow& own, const Json&) {
    int width = 0, height = 0;
    // This size leaves out the frame drawn by the window manager; the outer size below includes
    // it.
    gtk_window_get_size(own.window, &width, &height);
    return size_json(width, height, scale_of(own));
}
Result<Json> window_outer_size(const OwnWindow& own, const Json& args) {
    GdkWindow* gdk = gdk_window_of(own);
    // Without a GdkWindow there is no frame to measure yet, so the inner size stands in for the
    // outer one.
    if (!gdk) return window_inner_size(own, args);
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    return size_json(frame.width, frame.height, scale_of(own));
}
Result<Json> window_inner_position(const OwnWindow& own, const Json&) {
    int x = 0, y = 0;
    // The origin is that of the content in root window coordinates; it stays at 0, 0 while the
    // window is unrealized.
    if (GdkWindow* gdk = gdk_window_of(own)) gdk_window_get_origin(gdk, &x, &y);
    return position_json(x, y, scale_of(own));
}
Result<Json> window_outer_position(const OwnWindow& own, const Json&) {
    // Zeroed because nothing fills it in when there is no GdkWindow.
    GdkRectangle frame{0, 0, 0, 0};
    if (GdkWindow* gdk = gdk_window_of(own)) gdk_window_get_frame_extents(gdk, &frame);
    return position_json(frame.x, frame.y, scale_of(own));
}
Result<Json> window_scale_factor(const OwnWindow& own, const Json&) { return Json(double(scale_of(own))); }
Result<Json> window_is_maximized(const OwnWindow& own, const Json&) { return Json(bool(gtk_window_is_maximized(own.window))); }
Result<Json> window_is_minimized(const OwnWindow& own, const Json&) {
    // GtkWindow has a getter for maximized but none for iconified, so this is read from the GDK
    // state bits.
    return Json((window_state(own) & GDK_WINDOW_STATE_ICONIFIED) != 0);
}
Result<Json> window_is_fullscreen(const OwnWindow& own, const Json&) {
    return Json((window_state(own) & GDK_WINDOW_STATE_FULLSCREEN) != 0);
}
Result<Json> window_is_focused(const OwnWindow& own, const Json&) { return Json(bool(gtk_window_is_active(own.window))); }
Result<Json> window_is_visible(const OwnWindow& own, const Json&) {
    return Json(bool(gtk_widget_get_visible(GTK_WIDGET(own.window))));
}
Result<Json> window_is_resizable(const OwnWindow& own, const Json&) { return Json(bool(gtk_window_get_resizable(own.window))); }
Result<Json> window_is_decorated(const OwnWindow& own, const Json&) { return Json(bool(gtk_window_get_decorated(own.window))); }
Result<Json> window_is_closable(const OwnWindow& own, const Json&) { return Json(bool(gtk_window_get_deletable(own.window))); }
Result<Json> window_is_enabled(const OwnWindow& own, const Json&) {
    return Json(bool(gtk_widget_get_sensitive(GTK_WIDGET(own.window))));
}
// This answer and the next are constants, not read from the window.
Result<Json> window_is_minimizable(const OwnWindow&, const Json&) { return Json(true); }
Result<Json> window_is_always_on_top(const OwnWindow&, const Json&) { return Json(false); }
Result<Json> window_theme(const OwnWindow& own, const Json&) {
    gboolean prefer_dark = FALSE;
    gchar* theme_name = nullptr;
    g_object_get(gtk_widget_get_settings(GTK_WIDGET(own.window)), "gtk-application-prefer-dark-theme", &prefer_dark,
                 "gtk-theme-name", &theme_name, nullptr);
    // Either sign is enough: the theme "Adwaita-dark" reads as dark even with the preference off,
    // while "Adwaita" needs the preference on. The name can be null, so it is tested before the
    // suffix.
    bool dark = prefer_dark || (theme_name && g_str_has_suffix(theme_name, "-dark"));
    // g_object_get hands over a copy of the string that the caller must free; g_free accepts null.
    g_free(theme_name);
    return Json(dark ? "dark" : "light");
}
Result<Json> window_toggle_maximize(const OwnWindow& own, const Json&) {
    // A window that cannot be resized is left as it is, and the reply is still null. Maximizing is
    // a request to the window manager, so is_maximized may give the old answer for a moment
    // afterwards.
    if (gtk_window_get_resizable(own.window)) {
        if (gtk_window_is_maximized(own.window))
            gtk_window_unmaximize(own.window);
        else
            gtk_window_maximize(own.window);
    }
    return Json(nullptr);
}
Result<Json> window_get_all(const OwnWindow& own, const Json&) { return Json::array({own.context.window.label}); }
Result<Json> window_current_monitor(const OwnWindow& own, const Json&) {
    GdkWindow* gdk = gdk_window_of(own);
    return monitor_json(gdk ? gdk_display_get_monitor_at_window(display_of(own), gdk) : nullptr);
}
Result<Json> window_primary_monitor(const OwnWindow& own, const Json&) {
    GdkMonitor* primary = gdk_display_get_primary_monitor(display_of(own));
    // GDK has no primary monitor when none is configured as such; the first one of the display is
    // then reported.
    return monitor_json(primary ? primary : gdk_display_get_monitor(display_of(own), 0));
}
Result<Json> window_available_monitors(const OwnWindow& own, const Json&) {
    Json list = Json::array();
    GdkDisplay* display = display_of(own);
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
        list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return list;
}
Result<Json> window_monitor_from_point(const OwnWindow& own, const Json& args) {
    if (!args.is_object() || !args.contains("x") || !args.contains("y") || !args["x"].is_number() ||
        !args["y"].is_number())
        return fail("invalid args `x`, `y` for command `monitor_from_point`");
    int scale = scale_of(own);
    // The page sends physical pixels and GDK expects logical ones. At scale 2, x = 3001.7 is cut
    // to 3001, then integer division gives 1500. The scale is the window's, as the monitor is not
    // known yet.
    int x = int(args["x"].get<double>()) / scale, y = int(args["y"].get<double>()) / scale;
    return monitor_json(gdk_display_get_monitor_at_point(display_of(own), x, y));
}
Result<Json> window_cursor_position(const OwnWindow& own, const Json&) {
    GdkSeat* seat = gdk_display_get_default_seat(display_of(own));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0, y = 0;
    // With no seat or no pointer device, the position stays at 0, 0 instead of becoming an error.
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    return position_json(x, y, scale_of(own));
}

// ---- webview ----------------------------------------------------------------------------------

Result<Json> webview_get_all(const OwnWindow& own, const Json&) {
    // The single web view carries the window's label for both names.
    return Json::array({Json{{"label", own.context.window.label}, {"windowLabel", own.context.window.label}}});
}
Result<Json> webview_size(const OwnWindow& own, const Json&) {
    GtkWidget* view = GTK_WIDGET(own.view);
    return size_json(gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view), scale_of(own));
}
// The view is the window's direct child and fills it, so its offset is zero whatever the scale.
Result<Json> webview_position(const OwnWindow&, const Json&) { return position_json(0, 0, 1); }

// is_maximizable shares the handler of is_resizable, which agrees with the toggle: it does nothing
// on a window that cannot be resized.
const std::map<std::string, WindowCommand>& command_table() {
    static const std::map<std::string, WindowCommand> table = {
        {"app|framework_version", app_framework_version},
        {"window|title", window_title},
        {"window|inner_size", window_inner_size},
        {"window|outer_size", window_outer_size},
        {"window|inner_position", window_inner_position},
        {"window|outer_position", window_outer_position},
        {"window|scale_factor", window_scale_factor},
        {"window|is_maximized", window_is_maximized},
        {"window|is_minimized", window_is_minimized},
        {"window|is_fullscreen", window_is_fullscreen},
        {"window|is_focused", window_is_focused},
        {"window|is_visible", window_is_visible},
        {"window|is_resizable", window_is_resizable},
        {"window|is_maximizable", window_is_resizable},
        {"window|is_minimizable", window_is_minimizable},
        {"window|is_decorated", window_is_decorated},
        {"window|is_closable", window_is_closable},
        {"window|is_enabled", window_is_enabled},
        {"window|is_always_on_top", window_is_always_on_top},
        {"window|theme", window_theme},
        {"window|internal_toggle_maximize", window_toggle_maximize},
        {"window|get_all_windows", window_get_all},
        {"window|current_monitor", window_current_monitor},
        {"window|primary_monitor", window_primary_monitor},
        {"window|available_monitors", window_available_monitors},
        {"window|monitor_from_point", window_monitor_from_point},
        {"window|cursor_position", window_cursor_position},
        {"webview|get_all_webviews", webview_get_all},
        {"webview|webview_size", webview_size},
        {"webview|webview_position", webview_position},
    };
    return table;
}

}  // namespace

WindowCommands gtk_window_commands(const AppContext& context, GtkWindow* window, WebKitWebView* view) {
    OwnWindow own{context, window, view};
    // `own` is captured by value because the local variable is gone once the function returns.
    return [own](const std::string& key, const Json& args) -> std::optional<Result<Json>> {
        auto command = command_table().find(key);
        // No entry is different from a null answer: nullopt lets run_framework_command go on,
        // while a JSON null, such as for an unknown monitor, is already the reply.
        if (command == command_table().end()) return std::nullopt;
        return command->second(own, args);
    };
}

}  // namespace orvel::host
