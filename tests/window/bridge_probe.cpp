// Drives the page bridge inside the real web view, on the real embedded page: the page API
// global before any page script, events held until the page listens, events before replies,
// plain-text rejections, the grant table, the link-click rule, the native alert, the view that
// never leaves our page, and localStorage across runs. The third run holds replies: one answered
// long after the page's last message, and the stop sequence of a turn whose platform went silent
// (a call held, a stop a few seconds in, the late answer), repeated.
// Usage: orvel_bridge_probe first|second|held   (first and second on the same XDG_DATA_HOME)
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "window/probe_window.hpp"
#include "fake_platform.hpp"
#include "os/gtk.dialogs.hpp"
#include "os/atomic_file.hpp"

namespace {

using orvel::Json;
using orvel::window_probe::wait_for;

// Runs at document start right after the page API script, before the page's own scripts.
const char* const EARLY_SCRIPT = R"JS(
window.__probe = { apiBeforePage: typeof window.__ORVEL__ === 'object' &&
                                  typeof window.__ORVEL__.core.invoke === 'function', held: [] };
window.__ORVEL__.event.listen('probe-held', (e) => window.__probe.held.push(e.payload.n));
)JS";

// The checks of the first run. Returns {checks: [[name, ok, detail]...]}.
const char* const FIRST_RUN = R"JS(
const api = window.__ORVEL__;
const checks = [];
const check = (name, ok, detail) => checks.push([name, !!ok, detail === undefined ? '' : JSON.stringify(detail)]);
const rejection = (promise) => promise.then((v) => ({ resolved: v }), (e) => ({ rejected: e }));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

check('api defined before the page scripts', window.__probe.apiBeforePage);
check('events held until the first listen, in order', JSON.stringify(window.__probe.held) === '[1,2,3]', window.__probe.held);
check('api object is frozen', Object.isFrozen(api) && Object.isFrozen(api.core));

// Events emitted before a reply reach the page before it, for many calls in flight.
const order = [];
const unlisten = await api.event.listen('order', (e) => order.push('e' + e.payload));
check('listen resolves with an unlisten function', typeof unlisten === 'function');
await Promise.all(Array.from({ length: 40 }, (_, i) =>
  api.core.invoke('plugin:event|emit', { event: 'order', payload: i }).then(() => order.push('r' + i))));
let ordered = order.length === 80;
for (let i = 0; i < 40; i++) ordered = ordered && order.indexOf('e' + i) >= 0 && order.indexOf('e' + i) < order.indexOf('r' + i);
check('each event before its reply', ordered, order.slice(0, 8));
unlisten();
await api.core.invoke('plugin:event|emit', { event: 'order', payload: 99 });
await sleep(50);
check('unlisten stops delivery', !order.includes('e99'));

// Handler payload shape.
let seen = null;
await api.event.listen('shape', (e) => { seen = e; });
await api.core.invoke('plugin:event|emit', { event: 'shape', payload: { a: [1, 'é'] } });
check('handler receives {payload}', seen && JSON.stringify(seen.payload) === '{"a":[1,"é"]}', seen);

// The page's files from our own scheme.
check('document read as UTF-8', document.characterSet === 'UTF-8', document.characterSet);
const script = await fetch('main.js');
check('scripts served with a JavaScript type', script.ok &&
      script.headers.get('content-type').startsWith('text/javascript'), script.headers.get('content-type'));
const missing = await rejection(fetch('no-such-file.js'));
check('unknown path is not found', 'rejected' in missing || missing.resolved.ok === false, String(missing.rejected));

// The core's commands and their refusals.
const status = await rejection(api.core.invoke('get_status', {}));
check('get_status answers an object', status.resolved && status.resolved.version === '0.0.62', status);
const unknown = await rejection(api.core.invoke('no_such_command', {}));
check('unknown command rejects with plain text', unknown.rejected === 'Command no_such_command not found', unknown);
const setTitle = await rejection(api.core.invoke('plugin:window|set_title', { title: 'x' }));
check('set_title refused', setTitle.rejected === 'Command plugin:window|set_title not allowed', setTitle);
const updater = await rejection(api.updater.check());
check('updater check refused', updater.rejected === 'Command plugin:updater|check not allowed', updater);
const openPath = await rejection(api.core.invoke('plugin:opener|open_path', { path: '/tmp' }));
check('open_path refused', typeof openPath.rejected === 'string', openPath);
const fileUrl = await rejection(api.opener.openUrl('file:///etc/hostname'));
check('open_url of a file address refused', fileUrl.rejected === 'Not allowed to open url file:///etc/hostname', fileUrl);
check('window title', (await api.core.invoke('plugin:window|title')) === 'orvel-desktopapp');
const size = await api.core.invoke('plugin:window|inner_size');
check('window inner size', size.width === 800 && size.height === 600, size);
check('app version', (await api.core.invoke('plugin:app|version')) === '0.0.62');
check('app identifier', (await api.core.invoke('plugin:app|identifier')) === 'com.pelmar.orvel-desktopapp');
check('is_resizable', (await api.core.invoke('plugin:window|is_resizable')) === true);
check('granted menu command answers null', (await api.core.invoke('plugin:menu|items', {})) === null);

// The link-click rule. A listener added after the rule records whether the rule took the click
// and stops every default action, so nothing else opens or navigates.
const taken = [];
window.addEventListener('click', (e) => { taken.push(e.defaultPrevented); e.preventDefault(); });
const click = (href, target, init, pageHandler) => {
  const a = document.createElement('a');
  a.href = href;
  if (target) a.target = target;
  a.textContent = 'lien';
  if (pageHandler) a.addEventListener('click', (e) => e.preventDefault());
  document.body.appendChild(a);
  a.dispatchEvent(new MouseEvent('click', Object.assign({ bubbles: true, cancelable: true, button: 0 }, init)));
  a.remove();
};
click('https://example.org/a', '_blank', {});
click('https://example.org/b', '_blank', { altKey: true });
click('https://example.org/c', '_blank', { metaKey: true });
click('https://example.org/d', null, { ctrlKey: true });
click('mailto:someone@example.org', '_blank', {});
click('https://example.org/f', '_blank', {}, true);
click('file:///etc/hostname', '_blank', {});
click('https://example.org/h', '_blank', { button: 1 });
click('https://example.org/i', null, {});
click('tel:+33123456789', null, { shiftKey: true });
check('link rule takes exactly the right clicks',
      JSON.stringify(taken) === JSON.stringify([true, false, false, true, true, true, false, false, false, true]), taken);

// alert returns at once; the native box is the dialog's.
const before = Date.now();
const alerted = window.alert('Bonjour de la page');
check('alert returns at once', alerted === undefined && Date.now() - before < 1000);

// The view never leaves our page.
location.href = 'file:///etc/hostname';
await sleep(300);
window.open('https://example.org/popup', '_blank');
await sleep(300);
check('page stays on our own address', location.href === 'orvel://app/index.html', location.href);

localStorage.setItem('probe', 'kept');
return { checks };
)JS";

// The held run. The platform peer answers every sign-in configuration call HOLD_MS after it came.
// WebKit keeps the JavaScript context of the page's messages only about 10 s after the last
// message: the first reply comes after that with nothing else going on, then each round
// stops a held call 5 s in, stays quiet past the context's end, makes one call just before
// the late answer (a new context), and takes the late answer.
constexpr int HOLD_MS = 18000;
// Each round lasts about one hold, since it ends with the late answer. The time limit in main is
// computed from this count, so it follows a change here.
constexpr int HELD_ROUNDS = 3;
const char* const HELD_RUN = R"JS(
const api = window.__ORVEL__;
const checks = [];
const check = (name, ok, detail) => checks.push([name, !!ok, detail === undefined ? '' : JSON.stringify(detail)]);
const settle = (promise) => promise.then((v) => ({ resolved: v }), (e) => ({ rejected: String(e) }));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const HOLD = __HOLD__, ROUNDS = __ROUNDS__;
const answered = (r) => r.resolved && r.resolved.oidc === true && r.resolved.legacy_password === false;

let started = Date.now();
const first = await settle(api.core.invoke('auth_config', {}));
const waited = Date.now() - started;
check('a reply held with no other page traffic resolves', answered(first), first);
check('that reply came 12 s and more after its call', waited >= 12000, waited);

for (let round = 1; round <= ROUNDS; round++) {
  started = Date.now();
  const held = settle(api.core.invoke('auth_config', {}));
  await sleep(5000);
  const stop = await settle(api.core.invoke('cancel_message', {}));
  check(`round ${round}: the stop answers at once`, stop.resolved === null, stop);
  await sleep(Math.max(0, HOLD - 1500 - (Date.now() - started)));
  const version = await settle(api.core.invoke('plugin:app|version'));
  check(`round ${round}: a call just before the late answer`, version.resolved === '0.0.62', version);
  const late = await held;
  check(`round ${round}: the late answer resolves`, answered(late), late);
  const after = await Promise.all(Array.from({ length: 20 }, () => settle(api.core.invoke('plugin:app|version'))));
  check(`round ${round}: calls after the late answer resolve`, after.every((r) => r.resolved === '0.0.62'), after[0]);
}
return { checks };
)JS";

// Reads the key written at the end of the first run, so it passes only after that run on the same
// data folder. Otherwise getItem gives null and the check fails with "null" as its detail.
const char* const SECOND_RUN = R"JS(
const checks = [];
checks.push(['localStorage kept across runs', localStorage.getItem('probe') === 'kept', String(localStorage.getItem('probe'))]);
return { checks };
)JS";

enum class Run { First, Second, Held };

// Handed to the GTK and WebKit callbacks as their data pointer, so its address must stay valid
// until the process ends. The pointers are borrowed from the probe window, and Probe frees none of
// them.
struct Probe {
    Run run = Run::First;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    // Records the addresses it is asked to open, which check_native_side reads back.
    orvel::os::RecordingOpener* opener = nullptr;
    // Records the boxes it is asked to show; the folder check builds real GTK dialogs instead.
    orvel::os::ScriptedDialogs* dialogs = nullptr;
    // Set at the first finished load, so that a later one does not start the script a second time.
    bool started = false;
    // Decides the exit status, so a check that does not go through report cannot fail the run.
    int failures = 0;
};

// A failed check is counted and the run goes on, so one run can list several failures. Output goes
// through stdio's buffer, which is why the exits by _Exit flush it first.
void report(Probe& probe, const std::string& name, bool ok, const std::string& detail = "") {
    std::printf("%s %s%s%s\n", ok ? "ok  " : "FAIL", name.c_str(), detail.empty() ? "" : "  ", detail.c_str());
    if (!ok) ++probe.failures;
}

void check_native_side(Probe& probe) {
    // What the rule and the policy handed to the system: the links the rule took, and nothing
    // else (the test's clicks and script navigations carry no user gesture).
    wait_for([&] { return probe.opener->opened().size() >= 4; }, 5000);
    // The wait above ends after 5 s even with fewer than four links. That is not reported there:
    // the comparison below fails and prints what did arrive.
    std::vector<std::string> urls;
    for (const auto& request : probe.opener->opened()) urls.push_back(request.target);
    // Each opening runs on its own blocking worker: they may finish in any order.
    std::vector<std::string> expected = {"https://example.org/a", "https://example.org/d",
                                         "mailto:someone@example.org", "tel:+33123456789"};
    // Only this list needs sorting, as the expected one is written in byte order: "https" before
    // "mailto" before "tel".
    std::sort(urls.begin(), urls.end());
    std::string list;
    for (const auto& u : urls) list += u + " ";
    report(probe, "opener got exactly the links the rule took", urls == expected, list);

    wait_for([&] { return !probe.dialogs->shown().empty(); }, 5000);
    auto shown = probe.dialogs->shown();
    // The size is tested first, so shown[0] is not read on an empty list. Exactly one box is
    // allowed, so an alert shown twice fails as well.
    bool alert_ok = shown.size() == 1 && shown[0].kind == "message" && shown[0].message == "Bonjour de la page" &&
                    shown[0].title == "ORVEL";
    report(probe, "alert shown as a native message box", alert_ok,
           shown.empty() ? "none" : shown[0].kind + " / " + shown[0].title + " / " + shown[0].message);
}

// The real folder dialog, asked from a worker thread as the command does: it opens in the home
// folder (not on an empty "Recent" view where a typed path does nothing), and a cancel answers
// nothing.
void check_folder_dialog(Probe& probe) {
    auto dialogs = orvel::os::make_gtk_dialogs(probe.window);
    // Starts with a value, because a cancel answers with an empty optional. If it started empty,
    // the last check would pass without pick_folder having changed anything.
    std::optional<std::string> picked = std::string("unanswered");
    // Set after picked is written. This thread looks at picked only once it has seen the flag and
    // joined the worker, so the two do not touch it at the same time.
    std::atomic<bool> answered = false;
    // pick_folder does not return until the dialog is closed, and closing it is the job of the
    // code below. Called on this thread it would block the very code that has to answer it.
    std::thread asker([&] {
        picked = dialogs->pick_folder("Choisir un dossier");
        answered = true;
    });
    GtkWidget* chooser = nullptr;
    wait_for([&] {
        // Asked again at each poll, since the dialog appears some time after the worker's call.
        // The caller frees the list but not the windows in it.
        GList* windows = gtk_window_list_toplevels();
        for (GList* it = windows; it; it = it->next)
            if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
                chooser = GTK_WIDGET(it->data);
        g_list_free(windows);
        return chooser != nullptr;
    }, 5000);
    std::string current;
    if (chooser) {
        // The condition is never true, so this waits out the full 300 ms.
        wait_for([] { return false; }, 300);  // the chooser settles on its first view
        // Returns a new string, or null when the view has no folder, as on "Recent". Null leaves
        // current empty, which fails the home folder check; g_free accepts null.
        gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
        if (folder) current = folder;
        g_free(folder);
        // Answers as the Cancel button would, which releases the worker waiting in pick_folder.
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    }
    wait_for([&] { return answered.load(); }, 5000);
    // The worker may still be blocked, so joining it could hang, and destroying a joinable
    // std::thread ends the program through std::terminate. The process therefore reports the
    // failure and leaves at once.
    if (!answered) {
        report(probe, "folder dialog answers once closed", false);
        // _Exit does not flush stdio, so without this the report could be lost when the output
        // goes to a pipe.
        std::fflush(stdout);
        std::_Exit(1);
    }
    asker.join();
    // The string belongs to GLib and must not be freed.
    const char* home = g_get_home_dir();
    report(probe, "folder dialog shown", chooser != nullptr);
    // A chooser that did not appear fails here as well, even though the two paths were not
    // compared.
    report(probe, "folder dialog opens in the home folder", chooser && home && current == home,
           current + " (home " + (home ? home : "?") + ")");
    report(probe, "folder dialog cancelled answers nothing", answered && !picked.has_value());
}

// Receives what the page script returned, reports each check, runs the native checks after the
// first run and then closes the window. The order matters: the links and the alert exist only once
// the script has run, and the folder dialog needs the window as its parent.
void on_checks_done(GObject* view, GAsyncResult* result, gpointer data) {
    auto& probe = *static_cast<Probe*>(data);
    GError* error = nullptr;
    // Gives a new reference, released below, or null with error set. A script that throws ends up
    // in the null case.
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (!value) {
        report(probe, "page checks ran", false, error ? error->message : "no value");
        if (error) g_error_free(error);
    } else {
        // The script's object crosses to C++ as JSON text. The string is newly allocated and may
        // be null; null is parsed as an empty text, which is not valid JSON and is reported as an
        // unreadable result.
        gchar* text = jsc_value_to_json(value, 0);
        auto parsed = orvel::parse_json(text ? text : "");
        g_free(text);
        g_object_unref(value);
        // parsed is tested before it is used, so a failed parse does not reach contains.
        if (!parsed || !parsed->contains("checks")) {
            report(probe, "page checks ran", false, "unreadable result");
        } else {
            // Each entry must be a string, a boolean and a string, in that order; another type
            // makes get throw. The scripts keep to this with !!ok and with JSON.stringify or an
            // empty string.
            for (const auto& c : (*parsed)["checks"])
                report(probe, c[0].get<std::string>(), c[1].get<bool>(), c[2].get<std::string>());
        }
    }
    // Only the first script clicks links and raises an alert. These checks run even when the
    // script failed, so the native side is still reported.
    if (probe.run == Run::First) {
        check_native_side(probe);
        check_folder_dialog(probe);
    }
    gtk_widget_destroy(GTK_WIDGET(probe.window));  // the program's own way out: the loop ends
}

// Starts the script of the chosen run once the page has finished loading, so that the page's own
// scripts are in place before the checks look at them.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto& probe = *static_cast<Probe*>(data);
    if (event != WEBKIT_LOAD_FINISHED || probe.started) return;
    probe.started = true;
    // Copied into a string because the markers are replaced in place, while the script constants
    // stay unchanged.
    std::string body = probe.run == Run::First ? FIRST_RUN : probe.run == Run::Second ? SECOND_RUN : HELD_RUN;
    auto put = [&body](const std::string& name, int value) {
        // Replaces the first occurrence only, so each marker may appear once in the script. A
        // marker that is not there makes find return npos, and replace then throws.
        body.replace(body.find(name), name.size(), std::to_string(value));
    };
    if (probe.run == Run::Held) put("__HOLD__", HOLD_MS), put("__ROUNDS__", HELD_ROUNDS);
    // The text runs as the body of an async function, which is why the scripts can use await and
    // return at their top level. The length -1 means that the text ends at its null character.
    webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   on_checks_done, &probe);
}

// The last resort for a script that hangs, for example on a reply that does not come. It leaves
// directly instead of closing the window, and needs no return value because _Exit does not come
// back.
gboolean on_timeout(gpointer data) {
    auto& probe = *static_cast<Probe*>(data);
    report(probe, "probe finished in time", false);
    std::fflush(stdout);
    std::_Exit(1);
}

}  // namespace

// The platform of the held run: HTTPS on 127.0.0.1, each sign-in configuration answer held.
std::unique_ptr<orvel::test_peers::FakePlatform> start_held_platform(orvel::AppState& state) {
    using namespace orvel::test_peers;
    orvel::test_peers::FakePlatformOptions options;
    // The client made below has no certificate of its own, so a platform that asked for one would
    // refuse the connection.
    options.require_client_cert = false;
    auto started = FakePlatform::start(std::move(options));
    if (!started) {
        std::printf("FAIL platform peer: %s\n", started.error().c_str());
        std::_Exit(1);
    }
    auto platform = std::move(*started);
    platform->on("GET", "/auth/config",
                 json(200, Json{{"oidc", true}, {"legacy_password", false}})
                     .delayed(std::chrono::milliseconds(HOLD_MS)));
    // The peer's certificate is signed by its own authority, which the system does not know, so
    // the client has to be given that authority to accept the connection.
    auto ca = orvel::read_whole_file(platform->ca_pem_path());
    auto client = orvel::HttpClient::create({{}, {}, ca ? *ca : std::string()});
    if (!client) {
        std::printf("FAIL platform client: %s\n", client.error().c_str());
        std::_Exit(1);
    }
    // Must happen before the page loads, because the auth_config call finds its platform through
    // this state.
    state.platform.set(std::make_shared<const orvel::PlatformClient>(
        orvel::PlatformClient{platform->base_url(), std::move(*client)}));
    // The caller takes ownership and has to keep the peer alive until the main loop ends;
    // otherwise the held answers would not arrive.
    return platform;
}

int main(int argc, char** argv) {
    // Allocated and not deleted: the signal handlers and the timeout keep its address for as long
    // as the process runs.
    Probe& probe = *new Probe;
    const std::string run = argc > 1 ? argv[1] : "first";
    // Any word other than "second" or "held" selects the first run, as does no argument.
    probe.run = run == "second" ? Run::Second : run == "held" ? Run::Held : Run::First;
    // Unlike gtk_init, this returns false when there is no display, so the probe can print a
    // failure line and return 1.
    if (!gtk_init_check(&argc, &argv)) {
        std::printf("FAIL no display\n");
        return 1;
    }
    auto window = orvel::window_probe::open_probe_window();
    probe.window = window.window;
    probe.view = window.view;
    probe.opener = window.opener;
    probe.dialogs = window.dialogs;
    auto* bridge = window.bridge;
    // Ties the window to the main loop: on_checks_done destroys the window, and gtk_main then
    // returns.
    g_signal_connect(probe.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    // Declared here so that the peer outlives gtk_main; it stays null for the other two runs.
    std::unique_ptr<orvel::test_peers::FakePlatform> platform;
    if (probe.run == Run::Held) platform = start_held_platform(*window.state);

    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(probe.view);
    // Has to be added before the load, because a document start script acts only on documents that
    // begin after it was added. It registers the "probe-held" listener that receives the three
    // events emitted below.
    WebKitUserScript* early = webkit_user_script_new(EARLY_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, early);
    // The content manager holds its own reference, so this one can be dropped.
    webkit_user_script_unref(early);

    // Emitted from another thread before the page exists: held until the page listens.
    std::thread([bridge] {
        // The numbers let the page check the order as well as the arrival: it expects exactly
        // [1,2,3]. The join makes sure that the three events are out before the load starts.
        for (int n = 1; n <= 3; ++n) bridge->emit("probe-held", Json{{"n", n}});
    }).join();

    // Connected before the load is requested, so the finished event cannot be missed.
    g_signal_connect(probe.view, "load-changed", G_CALLBACK(on_load_changed), &probe);
    // For the held run this is 18 * (3 + 1) + 60 = 132 s: one hold for the first reply, one for
    // each round and a minute of margin. The other runs get 60 s.
    const guint limit_s = probe.run == Run::Held ? (HOLD_MS / 1000) * (HELD_ROUNDS + 1) + 60 : 60;
    g_timeout_add_seconds(limit_s, on_timeout, &probe);
    webkit_web_view_load_uri(probe.view, orvel::host::APP_START_URI);
    // Returns once the window is destroyed; a timeout leaves the process from inside this call.
    gtk_main();
    if (platform) platform->stop();

    std::error_code ec;
    // The error code form does not throw, so a folder that cannot be removed does not fail the
    // run. Only the configuration folder goes; the data folder has to stay for the second run's
    // localStorage check.
    std::filesystem::remove_all(window.config_dir, ec);
    std::printf("%s\n", probe.failures ? "bridge probe: FAILED" : "bridge probe: all checks passed");
    std::fflush(stdout);
    // Leaves without running destructors or exit handlers, so threads still at work cannot hold up
    // the end. The status is 1 as soon as one check has failed.
    std::_Exit(probe.failures ? 1 : 0);
}
