#pragma once
// The framework's own commands and the plug-in commands ("plugin:<module>|<command>"): application
// reads, the event plumbing, the message and folder dialogs and the opener. Every call is checked
// against the grant table first; a refused call gets the refusal text as its reply.
//
// Nothing here needs a toolkit: the window and the test page host both run these commands, and
// the window adds the commands about itself (title, geometry, state, monitors) through
// `window_commands`.
#include <functional>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "shell/app_context.hpp"
#include "shell/dispatcher.hpp"
#include "shell/runtime.hpp"

namespace orvel::host {

// The window's answer to "<module>|<command>", or nothing when it is not a command about the window.
using WindowCommands = std::function<std::optional<Result<Json>>(const std::string& key, const Json& args)>;

struct FrameworkHost {
    const AppContext& context;
    Runtime& runtime;
    EventSink& events;
    std::function<void()> page_listens;  // the page has subscribed to an event: it is ready
    WindowCommands window_commands;      // empty without a window
};

// Called on the thread that owns the window, if any. `reply` is called exactly once, on this
// thread or on a blocking worker (dialogs and the system opener wait, so they never run here).
void run_framework_command(FrameworkHost& host, const std::string& name, const Json& args, const ReplyFn& reply);

// Opens an address with the system when the opener accepts it (mailto:, tel:, http:, https:);
// used by the link rule and the navigation policy. The opening runs on a blocking worker.
void open_with_system(Runtime& runtime, const std::string& url);

}  // namespace orvel::host
