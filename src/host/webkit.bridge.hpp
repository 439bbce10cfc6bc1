#pragma once
// The bridge between the page and the core: the page API script, the message channel that
// carries `invoke` calls (answered by a Promise), event delivery, and the navigation rules that
// keep the view on our own page.
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/app_context.hpp"
#include "shell/dispatcher.hpp"
#include "host/framework_commands.hpp"
#include "shell/runtime.hpp"

namespace orvel::host {

class PageBridge final : public EventSink {
public:
    // Creates nothing yet: `attach` wires the view once the application state exists.
    PageBridge(const AppContext& context, GtkWindow* window, WebKitWebView* view, Runtime& runtime);
    PageBridge(const PageBridge&) = delete;
    PageBridge& operator=(const PageBridge&) = delete;

    // Installs the page API script, the message channel and the navigation rules. Calls from
    // the page go to `commands` (the program's own) or to the framework commands.
    void attach(CommandEnv& commands);

    // Any thread. Queued in order with replies; held back until the page has subscribed to an
    // event (module scripts may run after the load), then delivered to every listener.
    void emit(const std::string& event, const Json& payload) override;

private:
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);

    void handle_call(const std::string& message, ReplyFn reply);
    void deliver(const std::string& event, const Json& payload);
    void page_listens();

    FrameworkHost framework_;
    WebKitWebView* view_;
    Runtime& runtime_;
    CommandEnv* commands_ = nullptr;
    // UI thread only.
    bool page_ready_ = false;
    std::deque<std::pair<std::string, Json>> held_events_;
    gint64 last_reload_us_ = 0;  // last reload after the page's process ended
};

}  // namespace orvel::host
