#pragma once
// The framework's own commands and the plug-in commands ("plugin:<module>|<command>"): window
// and application reads, the event plumbing, the message dialog and the opener. Every call is
// checked against the grant table first; a refused call gets the refusal text as its reply.
#include <functional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/app_context.hpp"
#include "shell/dispatcher.hpp"
#include "base/json.hpp"
#include "shell/runtime.hpp"

namespace orvel::host {

struct FrameworkHost {
    const AppContext& context;
    GtkWindow* window;
    WebKitWebView* view;
    Runtime& runtime;
    EventSink& events;
    std::function<void()> page_listens;  // the page has subscribed to an event: it is ready
};

// Called on the GTK main thread. `reply` is called exactly once, on this thread or on a blocking
// worker (dialogs and the system opener wait, so they never run here).
void run_framework_command(FrameworkHost& host, const std::string& name, const Json& args, const ReplyFn& reply);

// Opens an address with the system when the opener accepts it (mailto:, tel:, http:, https:);
// used by the link rule and the navigation policy. The opening runs on a blocking worker.
void open_with_system(Runtime& runtime, const std::string& url);

}  // namespace orvel::host
