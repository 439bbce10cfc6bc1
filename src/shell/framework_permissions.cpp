/*
 * Decides whether the page may call a given framework or plug-in command. check_framework_call
 * takes the name apart, looks the pair up in the grant table and, for the opener's open_url, also
 * tests the address. A name that does not parse is refused like one that is not listed, so a
 * command becomes callable only by being added to its module's row.
 */
#include "shell/framework_permissions.hpp"

#include <algorithm>

#include "os/opener.hpp"

namespace orvel {

// Built at the first call and kept until the program ends, so callers may hold the reference. The
// rows are views, so entries must be string literals or other text that lives as long.
const std::vector<FrameworkGrant>& framework_grants() {
    // Reads of the application, event plumbing, window and web view state reads (and the
    // maximize toggle of drag regions), path helpers, images, resources, menus, tray, three
    // dialog commands and the opener's default set. Nothing that changes the window, no other
    // dialog command, no `open_path`, and no updater command.
    static const std::vector<FrameworkGrant> grants = {
        {"app",
         {"version", "identifier", "bundle_type", "register_listener", "remove_listener",
          "supports_multiple_windows", "framework_version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"window",
         {"activity_name", "available_monitors", "current_monitor", "cursor_position",
          "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
          "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
          "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
          "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
          "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"resources", {"close"}},
        {"menu",
         {"append", "create_default", "insert", "is_checked", "is_enabled", "items", "popup",
          "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
          "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
          "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
        {"tray",
         {"get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
          "set_visible"}},
        {"dialog", {"message", "open", "save"}},
        {"opener", {"open_url", "reveal_item_in_dir"}},
        {"updater", {}},
    };
    return grants;
}

bool is_framework_command_name(std::string_view name) { return name.starts_with(FRAMEWORK_COMMAND_PREFIX); }

std::optional<FrameworkCommand> parse_framework_command(std::string_view name) {
    if (!is_framework_command_name(name)) return std::nullopt;
    std::string_view rest = name.substr(FRAMEWORK_COMMAND_PREFIX.size());
    size_t bar = rest.find('|');
    // In "plugin:event|listen" the rest is "event|listen" and the bar is at 5, giving "event" and
    // "listen". A bar at 0 means no module, a bar at the end no command; both are refused.
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return std::nullopt;
    std::string_view module = rest.substr(0, bar), command = rest.substr(bar + 1);
    // A second bar, as in "plugin:a|b|c", would leave the split ambiguous, so it is not accepted.
    if (command.find('|') != std::string_view::npos) return std::nullopt;
    return FrameworkCommand{std::string(module), std::string(command)};
}

// The first row of the module settles the answer, so a second row for the same module would never
// be read. A module with an empty row, such as `updater`, is refused just like an unknown one.
// Names are compared exactly, case included.
bool framework_command_granted(std::string_view module, std::string_view command) {
    for (const auto& grant : framework_grants())
        if (grant.module == module)
            return std::find(grant.commands.begin(), grant.commands.end(), command) != grant.commands.end();
    return false;
}

Status check_framework_call(std::string_view name, const Json& args) {
    auto call = parse_framework_command(name);
    // A malformed name and a command not granted get the same reply. The order matters: the pair
    // is read only once parsing has succeeded.
    if (!call || !framework_command_granted(call->module, call->command))
        return fail("Command " + std::string(name) + " not allowed");
    if (call->module == "opener" && call->command == "open_url") {
        // The key is looked for before it is read, because [] on a const object requires it to be
        // there. Arguments that are not an object count as a missing address.
        const Json* url = args.is_object() && args.contains("url") ? &args["url"] : nullptr;
        if (!url || !url->is_string()) return fail("Not allowed to open url: missing address");
        if (!os::url_allowed_for_opener(url->get<std::string>()))
            return fail("Not allowed to open url " + url->get<std::string>());
    }
    return {};
}

}  // namespace orvel
