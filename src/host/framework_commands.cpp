#include "host/framework_commands.hpp"

#include <cstdio>
#include <map>
#include <optional>

#include "shell/framework_permissions.hpp"
#include "os/dialogs.hpp"
#include "os/opener.hpp"

namespace orvel::host {

namespace {

using SyncCommand = Result<Json> (*)(FrameworkHost&, const Json& args);

// ---- reading arguments ----------------------------------------------------------------------

std::optional<std::string> string_arg(const Json& args, const char* key) {
    if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
    return args[key].get<std::string>();
}

bool bool_arg(const Json& args, const char* key) {
    return args.is_object() && args.contains(key) && args[key].is_boolean() && args[key].get<bool>();
}

// ---- geometry in physical pixels, as the framework reports it ---------------------------------

int scale_of(FrameworkHost& host) { return gtk_widget_get_scale_factor(GTK_WIDGET(host.window)); }

Json size_json(int width, int height, int scale) { return Json{{"width", width * scale}, {"height", height * scale}}; }
Json position_json(int x, int y, int scale) { return Json{{"x", x * scale}, {"y", y * scale}}; }

GdkWindow* gdk_window_of(FrameworkHost& host) { return gtk_widget_get_window(GTK_WIDGET(host.window)); }

GdkWindowState window_state(FrameworkHost& host) {
    GdkWindow* gdk = gdk_window_of(host);
    return gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
}

Json monitor_json(GdkMonitor* monitor) {
    if (!monitor) return nullptr;
    int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geometry, work;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    const char* model = gdk_monitor_get_model(monitor);
    return Json{{"name", model ? Json(model) : Json(nullptr)},
                {"size", size_json(geometry.width, geometry.height, scale)},
                {"position", position_json(geometry.x, geometry.y, scale)},
                {"workArea", {{"position", position_json(work.x, work.y, scale)},
                              {"size", size_json(work.width, work.height, scale)}}},
                {"scaleFactor", scale}};
}

GdkDisplay* display_of(FrameworkHost& host) { return gtk_widget_get_display(GTK_WIDGET(host.window)); }

// ---- app --------------------------------------------------------------------------------------

Result<Json> app_version(FrameworkHost& host, const Json&) { return Json(host.context.version); }
Result<Json> app_identifier(FrameworkHost& host, const Json&) { return Json(host.context.identifier); }
Result<Json> app_supports_multiple_windows(FrameworkHost&, const Json&) { return Json(true); }
Result<Json> app_framework_version(FrameworkHost&, const Json&) {
    return Json(std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
                "." + std::to_string(webkit_get_micro_version()));
}

// ---- event ------------------------------------------------------------------------------------

Result<Json> event_listen(FrameworkHost& host, const Json& args) {
    if (!string_arg(args, "event")) return fail("invalid args `event` for command `listen`");
    host.page_listens();
    return args.contains("id") ? args["id"] : Json(nullptr);
}

Result<Json> event_emit(FrameworkHost& host, const Json& args) {
    auto event = string_arg(args, "event");
    if (!event || event->empty()) return fail("invalid args `event` for command `emit`");
    host.events.emit(*event, args.contains("payload") ? args["payload"] : Json(nullptr));
    return Json(nullptr);
}

// ---- window -----------------------------------------------------------------------------------

Result<Json> window_title(FrameworkHost& host, const Json&) {
    const char* title = gtk_window_get_title(host.window);
    return Json(title ? title : "");
}
Result<Json> window_inner_size(FrameworkHost& host, const Json&) {
    int width = 0, height = 0;
    gtk_window_get_size(host.window, &width, &height);
    return size_json(width, height, scale_of(host));
}
Result<Json> window_outer_size(FrameworkHost& host, const Json& args) {
    GdkWindow* gdk = gdk_window_of(host);
    if (!gdk) return window_inner_size(host, args);
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    return size_json(frame.width, frame.height, scale_of(host));
}
Result<Json> window_inner_position(FrameworkHost& host, const Json&) {
    int x = 0, y = 0;
    if (GdkWindow* gdk = gdk_window_of(host)) gdk_window_get_origin(gdk, &x, &y);
    return position_json(x, y, scale_of(host));
}
Result<Json> window_outer_position(FrameworkHost& host, const Json&) {
    GdkRectangle frame{0, 0, 0, 0};
    if (GdkWindow* gdk = gdk_window_of(host)) gdk_window_get_frame_extents(gdk, &frame);
    return position_json(frame.x, frame.y, scale_of(host));
}
Result<Json> window_scale_factor(FrameworkHost& host, const Json&) { return Json(double(scale_of(host))); }
Result<Json> window_is_maximized(FrameworkHost& host, const Json&) { return Json(bool(gtk_window_is_maximized(host.window))); }
Result<Json> window_is_minimized(FrameworkHost& host, const Json&) {
    return Json((window_state(host) & GDK_WINDOW_STATE_ICONIFIED) != 0);
}
Result<Json> window_is_fullscreen(FrameworkHost& host, const Json&) {
    return Json((window_state(host) & GDK_WINDOW_STATE_FULLSCREEN) != 0);
}
Result<Json> window_is_focused(FrameworkHost& host, const Json&) { return Json(bool(gtk_window_is_active(host.window))); }
Result<Json> window_is_visible(FrameworkHost& host, const Json&) {
    return Json(bool(gtk_widget_get_visible(GTK_WIDGET(host.window))));
}
Result<Json> window_is_resizable(FrameworkHost& host, const Json&) { return Json(bool(gtk_window_get_resizable(host.window))); }
Result<Json> window_is_decorated(FrameworkHost& host, const Json&) { return Json(bool(gtk_window_get_decorated(host.window))); }
Result<Json> window_is_closable(FrameworkHost& host, const Json&) { return Json(bool(gtk_window_get_deletable(host.window))); }
Result<Json> window_is_enabled(FrameworkHost& host, const Json&) {
    return Json(bool(gtk_widget_get_sensitive(GTK_WIDGET(host.window))));
}
Result<Json> window_is_minimizable(FrameworkHost&, const Json&) { return Json(true); }
Result<Json> window_is_always_on_top(FrameworkHost&, const Json&) { return Json(false); }
Result<Json> window_theme(FrameworkHost& host, const Json&) {
    gboolean prefer_dark = FALSE;
    gchar* theme_name = nullptr;
    g_object_get(gtk_widget_get_settings(GTK_WIDGET(host.window)), "gtk-application-prefer-dark-theme", &prefer_dark,
                 "gtk-theme-name", &theme_name, nullptr);
    bool dark = prefer_dark || (theme_name && g_str_has_suffix(theme_name, "-dark"));
    g_free(theme_name);
    return Json(dark ? "dark" : "light");
}
Result<Json> window_toggle_maximize(FrameworkHost& host, const Json&) {
    if (gtk_window_get_resizable(host.window)) {
        if (gtk_window_is_maximized(host.window))
            gtk_window_unmaximize(host.window);
        else
            gtk_window_maximize(host.window);
    }
    return Json(nullptr);
}
Result<Json> window_get_all(FrameworkHost& host, const Json&) { return Json::array({host.context.window.label}); }
Result<Json> window_current_monitor(FrameworkHost& host, const Json&) {
    GdkWindow* gdk = gdk_window_of(host);
    return monitor_json(gdk ? gdk_display_get_monitor_at_window(display_of(host), gdk) : nullptr);
}
Result<Json> window_primary_monitor(FrameworkHost& host, const Json&) {
    GdkMonitor* primary = gdk_display_get_primary_monitor(display_of(host));
    return monitor_json(primary ? primary : gdk_display_get_monitor(display_of(host), 0));
}
Result<Json> window_available_monitors(FrameworkHost& host, const Json&) {
    Json list = Json::array();
    GdkDisplay* display = display_of(host);
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
        list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return list;
}
Result<Json> window_monitor_from_point(FrameworkHost& host, const Json& args) {
    if (!args.is_object() || !args.contains("x") || !args.contains("y") || !args["x"].is_number() ||
        !args["y"].is_number())
        return fail("invalid args `x`, `y` for command `monitor_from_point`");
    int scale = scale_of(host);
    int x = int(args["x"].get<double>()) / scale, y = int(args["y"].get<double>()) / scale;
    return monitor_json(gdk_display_get_monitor_at_point(display_of(host), x, y));
}
Result<Json> window_cursor_position(FrameworkHost& host, const Json&) {
    GdkSeat* seat = gdk_display_get_default_seat(display_of(host));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0, y = 0;
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    return position_json(x, y, scale_of(host));
}

// ---- webview ----------------------------------------------------------------------------------

Result<Json> webview_get_all(FrameworkHost& host, const Json&) {
    return Json::array({Json{{"label", host.context.window.label}, {"windowLabel", host.context.window.label}}});
}
Result<Json> webview_size(FrameworkHost& host, const Json&) {
    GtkWidget* view = GTK_WIDGET(host.view);
    return size_json(gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view), scale_of(host));
}
Result<Json> webview_position(FrameworkHost&, const Json&) { return position_json(0, 0, 1); }

const std::map<std::string, SyncCommand>& sync_commands() {
    static const std::map<std::string, SyncCommand> table = {
        {"app|version", app_version},
        {"app|identifier", app_identifier},
        {"app|supports_multiple_windows", app_supports_multiple_windows},
        {"app|framework_version", app_framework_version},
        {"event|listen", event_listen},
        {"event|emit", event_emit},
        {"event|emit_to", event_emit},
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

// ---- commands that wait for the user or the system: run on a blocking worker ----------------

os::DialogKind dialog_kind(const std::optional<std::string>& kind) {
    if (kind == "warning") return os::DialogKind::Warning;
    if (kind == "error") return os::DialogKind::Error;
    return os::DialogKind::Info;
}

void dialog_message(FrameworkHost& host, const Json& args, const ReplyFn& reply) {
    std::string text = string_arg(args, "message").value_or("");
    std::string title = string_arg(args, "title").value_or(host.context.product_name);
    std::string ok_label = string_arg(args, "okLabel").value_or("Ok");
    os::DialogKind kind = dialog_kind(string_arg(args, "kind"));
    host.runtime.spawn_blocking([=] {
        auto pressed = os::dialogs().message(title, text, kind, {ok_label});
        reply(pressed ? Json(ok_label) : Json(nullptr));
    });
}

void dialog_open(FrameworkHost& host, const Json& args, const ReplyFn& reply) {
    if (!bool_arg(args, "directory")) return reply(Json(nullptr));  // file picking is not offered here
    std::string title = string_arg(args, "title").value_or("");
    host.runtime.spawn_blocking([=] {
        auto folder = os::dialogs().pick_folder(title);
        reply(folder ? Json(*folder) : Json(nullptr));
    });
}

void opener_open_url(FrameworkHost& host, const Json& args, const ReplyFn& reply) {
    std::string url = string_arg(args, "url").value_or("");  // checked by the grant decision
    host.runtime.spawn_blocking([=] {
        Status opened = os::opener().open_url(url);
        reply(opened ? Result<Json>(Json(nullptr)) : Result<Json>(fail(opened.error())));
    });
}

void opener_reveal(FrameworkHost& host, const Json& args, const ReplyFn& reply) {
    std::vector<std::string> paths;
    if (auto path = string_arg(args, "path")) paths.push_back(*path);
    if (args.is_object() && args.contains("paths") && args["paths"].is_array())
        for (const auto& p : args["paths"])
            if (p.is_string()) paths.push_back(p.get<std::string>());
    if (paths.empty()) return reply(fail("invalid args `path` for command `reveal_item_in_dir`"));
    host.runtime.spawn_blocking([=] {
        for (const auto& path : paths)
            if (Status shown = os::opener().reveal_in_folder(path); !shown) return reply(fail(shown.error()));
        reply(Json(nullptr));
    });
}

using WaitingCommand = void (*)(FrameworkHost&, const Json&, const ReplyFn&);

const std::map<std::string, WaitingCommand>& waiting_commands() {
    static const std::map<std::string, WaitingCommand> table = {
        {"dialog|message", dialog_message},
        {"dialog|open", dialog_open},
        {"opener|open_url", opener_open_url},
        {"opener|reveal_item_in_dir", opener_reveal},
    };
    return table;
}

}  // namespace

void run_framework_command(FrameworkHost& host, const std::string& name, const Json& args, const ReplyFn& reply) {
    if (Status allowed = check_framework_call(name, args); !allowed) return reply(fail(allowed.error()));
    auto call = parse_framework_command(name);  // well-formed: the check passed
    const std::string key = call->module + "|" + call->command;
    if (auto sync = sync_commands().find(key); sync != sync_commands().end()) return reply(sync->second(host, args));
    if (auto waiting = waiting_commands().find(key); waiting != waiting_commands().end())
        return waiting->second(host, args, reply);
    // Granted, but nothing in this window for it to do (menus, tray, images, paths, listeners).
    reply(Json(nullptr));
}

void open_with_system(Runtime& runtime, const std::string& url) {
    if (!os::url_allowed_for_opener(url)) return;
    runtime.spawn_blocking([url] {
        if (Status opened = os::opener().open_url(url); !opened)
            std::fprintf(stderr, "[orvel-deskapp] ouverture de %s impossible : %s\n", url.c_str(), opened.error().c_str());
    });
}

}  // namespace orvel::host
