/*
 * Turns a granted framework call into a "module|command" key and looks it up in two static tables.
 * Entries of the first return their answer at once on the calling thread; those of the second read
 * their arguments there, then leave the waiting and the reply to a blocking worker. A key in
 * neither table goes to the window's own commands when there are any, and a granted key that
 * nobody takes is answered with null.
 */
#include "host/framework_commands.hpp"

#include <cstdio>
#include <map>
#include <vector>

#include "os/dialogs.hpp"
#include "os/opener.hpp"
#include "shell/framework_permissions.hpp"

namespace orvel::host {

namespace {

using SyncCommand = Result<Json> (*)(FrameworkHost&, const Json& args);

// A missing key, a value of another type and arguments that are not an object all give nothing, so
// {"title": 5} is treated as if no title had been sent.
std::optional<std::string> string_arg(const Json& args, const char* key) {
    if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
    return args[key].get<std::string>();
}

bool bool_arg(const Json& args, const char* key) {
    return args.is_object() && args.contains(key) && args[key].is_boolean() && args[key].get<bool>();
}

// ---- app --------------------------------------------------------------------------------------

Result<Json> app_version(FrameworkHost& host, const Json&) { return Json(host.context.version); }
Result<Json> app_identifier(FrameworkHost& host, const Json&) { return Json(host.context.identifier); }
Result<Json> app_supports_multiple_windows(FrameworkHost&, const Json&) { return Json(true); }

// ---- event ------------------------------------------------------------------------------------

Result<Json> event_listen(FrameworkHost& host, const Json& args) {
    // The name is checked but not kept. Finding a string also proves that args is an object, which
    // the lookup of `id` below relies on.
    if (!string_arg(args, "event")) return fail("invalid args `event` for command `listen`");
    if (host.page_listens) host.page_listens();
    return args.contains("id") ? args["id"] : Json(nullptr);
}

Result<Json> event_emit(FrameworkHost& host, const Json& args) {
    auto event = string_arg(args, "event");
    if (!event || event->empty()) return fail("invalid args `event` for command `emit`");
    host.events.emit(*event, args.contains("payload") ? args["payload"] : Json(nullptr));
    return Json(nullptr);
}

// emit_to runs the same function as emit, which reads no target, so both reach the same sink.
const std::map<std::string, SyncCommand>& sync_commands() {
    static const std::map<std::string, SyncCommand> table = {
        {"app|version", app_version},
        {"app|identifier", app_identifier},
        {"app|supports_multiple_windows", app_supports_multiple_windows},
        {"event|listen", event_listen},
        {"event|emit", event_emit},
        {"event|emit_to", event_emit},
    };
    return table;
}

// ---- commands that wait for the user or the system: run on a blocking worker ----------------

os::DialogKind dialog_kind(const std::optional<std::string>& kind) {
    // An empty optional equals no string, so a missing kind, like an unknown one, ends up as Info.
    if (kind == "warning") return os::DialogKind::Warning;
    if (kind == "error") return os::DialogKind::Error;
    return os::DialogKind::Info;
}

void dialog_message(FrameworkHost& host, const Json& args, const ReplyFn& reply) {
    std::string text = string_arg(args, "message").value_or("");
    std::string title = string_arg(args, "title").value_or(host.context.product_name);
    std::string ok_label = string_arg(args, "okLabel").value_or("Ok");
    os::DialogKind kind = dialog_kind(string_arg(args, "kind"));
    // [=] copies the strings and the reply function themselves, not the references, because this
    // function can return before the worker runs.
    host.runtime.spawn_blocking([=] {
        auto pressed = os::dialogs().message(title, text, kind, {ok_label});
        reply(pressed ? Json(ok_label) : Json(nullptr));
    });
}

void dialog_open(FrameworkHost& host, const Json& args, const ReplyFn& reply) {
    // The page gets the same null when the dialog gives back no folder.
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
    // Both forms add up: {"path": "/a", "paths": ["/b", 3]} gives /a then /b, and the number is
    // skipped.
    std::vector<std::string> paths;
    if (auto path = string_arg(args, "path")) paths.push_back(*path);
    if (args.is_object() && args.contains("paths") && args["paths"].is_array())
        for (const auto& p : args["paths"])
            if (p.is_string()) paths.push_back(p.get<std::string>());
    if (paths.empty()) return reply(fail("invalid args `path` for command `reveal_item_in_dir`"));
    host.runtime.spawn_blocking([=] {
        // The first failure ends the loop with its error as the one reply; the paths before it
        // have already been handed to the opener.
        for (const auto& path : paths)
            if (Status shown = os::opener().reveal_in_folder(path); !shown) return reply(fail(shown.error()));
        reply(Json(nullptr));
    });
}

using WaitingCommand = void (*)(FrameworkHost&, const Json&, const ReplyFn&);

// These functions return nothing and must see to the reply themselves, since run_framework_command
// ends right after calling them.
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
    // "plugin:dialog|open" gives the key "dialog|open".
    const std::string key = call->module + "|" + call->command;
    if (auto sync = sync_commands().find(key); sync != sync_commands().end()) return reply(sync->second(host, args));
    if (auto waiting = waiting_commands().find(key); waiting != waiting_commands().end())
        return waiting->second(host, args, reply);
    // An empty std::function throws when called, hence the outer test; an empty answer falls
    // through to the null reply.
    if (host.window_commands)
        if (auto answer = host.window_commands(key, args)) return reply(std::move(*answer));
    // Granted, but nothing here for it to do (menus, tray, images, paths, listeners).
    reply(Json(nullptr));
}

void open_with_system(Runtime& runtime, const std::string& url) {
    // There is no reply to carry a refusal, so a refused address is dropped silently; a failed
    // opening is printed by the worker.
    if (!os::url_allowed_for_opener(url)) return;
    runtime.spawn_blocking([url] {
        if (Status opened = os::opener().open_url(url); !opened)
            std::fprintf(stderr, "[orvel-deskapp] ouverture de %s impossible : %s\n", url.c_str(), opened.error().c_str());
    });
}

}  // namespace orvel::host
