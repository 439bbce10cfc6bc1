#include "host/webkit.bridge.hpp"

#include <atomic>
#include <cstdio>

#include "shell/framework_permissions.hpp"
#include "host/gtk.window_commands.hpp"
#include "host/page_api_script.hpp"
#include "host/ui_queue.hpp"
#include "host/webkit.scheme.hpp"

namespace orvel::host {

namespace {

// Events the page has not subscribed to yet are held back up to this many; older ones go first.
constexpr size_t MAX_HELD_EVENTS = 10000;

// The JavaScript context in which every reply value is made, on the GTK main thread, for the
// program's whole life. The value of a page message lives in a context that WebKit shares
// between messages and drops about 10 s after the last one; a reply made in that context after
// a long wait (a call held by a silent platform) used a context WebKit had already let go, and
// the program crashed soon after in JavaScriptCore. Only the reply's serialized form leaves the
// value's context, so the reply needs no context of the page's.
JSCContext* reply_context() {
    static JSCContext* const context = jsc_context_new();
    return context;
}

// One pending Promise of the page. The answer is built on the GTK main thread, whatever thread
// the core replies from; an answer that never came rejects the Promise instead of leaking it.
// Nothing of the message's own JavaScript world is kept across the wait, only the reply handle.
class PendingReply {
public:
    explicit PendingReply(WebKitScriptMessageReply* reply) : reply_(webkit_script_message_reply_ref(reply)) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        if (answered_.exchange(true)) return;
        WebKitScriptMessageReply* reply = reply_;
        post_to_ui([reply] { send(reply, fail("no reply")); });
    }

    // First call wins; later calls are ignored.
    void answer(Result<Json> result) {
        if (answered_.exchange(true)) return;
        WebKitScriptMessageReply* reply = reply_;
        post_to_ui([reply, result = std::move(result)] { send(reply, result); });
    }

private:
    // The Promise always resolves with one JSON text; the page API turns {"ok": false} into a
    // rejection with the plain error text.
    static void send(WebKitScriptMessageReply* reply, const Result<Json>& result) {
        Json envelope = result.ok() ? Json{{"ok", true}, {"value", result.value()}}
                                    : Json{{"ok", false}, {"error", result.error()}};
        JSCValue* value = jsc_value_new_string(reply_context(), dump_json(envelope).c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(reply);
    }

    WebKitScriptMessageReply* const reply_;
    std::atomic<bool> answered_{false};
};

ReplyFn reply_to_page(WebKitScriptMessageReply* reply) {
    auto pending = std::make_shared<PendingReply>(reply);
    return [pending](Result<Json> result) { pending->answer(std::move(result)); };
}

// Where the view itself may go: our page, blank frames, and blobs the page made.
bool stays_in_view(std::string_view uri) {
    return is_app_uri(uri) || uri == "about:blank" || uri == "about:srcdoc" ||
           (uri.starts_with("blob:") && is_app_uri(uri.substr(5)));
}

}  // namespace

PageBridge::PageBridge(const AppContext& context, GtkWindow* window, WebKitWebView* view, Runtime& runtime)
    : framework_{context, runtime, *this, [this] { page_listens(); }, gtk_window_commands(context, window, view)},
      view_(view),
      runtime_(runtime) {}

void PageBridge::attach(CommandEnv& commands) {
    commands_ = &commands;
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
    const std::string own_pages = std::string(APP_ORIGIN) + "*";
    const char* const allow_list[] = {own_pages.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(PAGE_API_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    const std::string signal = std::string("script-message-with-reply-received::") + BRIDGE_CHANNEL;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, BRIDGE_CHANNEL, nullptr);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
}

gboolean PageBridge::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                       gpointer self) {
    auto* bridge = static_cast<PageBridge*>(self);
    ReplyFn answer = reply_to_page(reply);
    // Only our own page may call: never a page from elsewhere, even if one got into the view.
    const char* uri = webkit_web_view_get_uri(bridge->view_);
    if (!uri || !is_app_uri(uri)) {
        answer(fail("calls are accepted only from the application's own page"));
        return TRUE;
    }
    if (!jsc_value_is_string(value)) {
        answer(fail("invalid message: expected JSON text"));
        return TRUE;
    }
    gchar* text = jsc_value_to_string(value);
    bridge->handle_call(text ? text : "", std::move(answer));
    g_free(text);
    return TRUE;
}

void PageBridge::handle_call(const std::string& message, ReplyFn reply) {
    auto parsed = parse_json_strict(message);
    if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string())
        return reply(fail("invalid message: expected {\"cmd\": name, \"args\": object}"));
    const std::string name = (*parsed)["cmd"].get<std::string>();
    Json args = parsed->contains("args") ? (*parsed)["args"] : Json::object();
    if (is_framework_command_name(name)) return run_framework_command(framework_, name, args, reply);
    if (!commands_ || !dispatch_command(*commands_, name, std::move(args), reply))
        reply(fail(unknown_command_text(name)));
}

void PageBridge::emit(const std::string& event, const Json& payload) {
    post_to_ui([this, event, payload] { deliver(event, payload); });
}

void PageBridge::deliver(const std::string& event, const Json& payload) {
    if (!page_ready_) {
        if (held_events_.size() == MAX_HELD_EVENTS) held_events_.pop_front();
        held_events_.emplace_back(event, payload);
        return;
    }
    const std::string script =
        "window.__ORVEL_DELIVER__(" + dump_json(Json(event)) + "," + dump_json(payload) + ");";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void PageBridge::page_listens() {
    if (page_ready_) return;
    page_ready_ = true;
    auto held = std::exchange(held_events_, {});
    for (auto& [event, payload] : held) deliver(event, payload);
}

gboolean PageBridge::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer self) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* bridge = static_cast<PageBridge*>(self);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && stays_in_view(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Leaving our page (a link, a dropped file, a new window): the view stays where it is; a web,
    // mail or phone address the user asked for opens with the system.
    webkit_policy_decision_ignore(decision);
    if (uri && webkit_navigation_action_is_user_gesture(action)) open_with_system(bridge->runtime_, uri);
    return TRUE;
}

void PageBridge::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    // A new document has no listeners until its scripts subscribe again.
    if (event == WEBKIT_LOAD_STARTED) static_cast<PageBridge*>(self)->page_ready_ = false;
}

void PageBridge::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    auto* bridge = static_cast<PageBridge*>(self);
    bridge->page_ready_ = false;
    // Reload after a crash, but not in a loop when the page dies again at once.
    const gint64 now = g_get_monotonic_time();
    const bool recent = bridge->last_reload_us_ && now - bridge->last_reload_us_ < 10 * G_USEC_PER_SEC;
    std::fprintf(stderr, "[orvel-deskapp] la page s'est arrêtée (%s)%s\n",
                 reason == WEBKIT_WEB_PROCESS_CRASHED ? "plantage" : "mémoire épuisée", recent ? "" : " : rechargement");
    if (recent) return;
    bridge->last_reload_us_ = now;
    webkit_web_view_load_uri(view, APP_START_URI);
}

}  // namespace orvel::host
