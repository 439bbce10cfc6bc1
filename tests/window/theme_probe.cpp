// The page in the real window under the GTK theme the probe runs with (GTK_THEME): each screen
// is filled as the page's code fills it, pictured from the window's own pixels at 800×600 and
// 1280×800, and measured on those pixels: a select's text and an error line's text must stand
// out from what is behind them (contrast of at least 4.5:1), and an unticked checkbox must take
// the theme's colour (a dark box in the dark theme, a light one in the light theme). The web
// view's own layout is checked too: the settings dialog opens with its title in view, the
// composer keeps its tools on one row during a turn, the data inventory stays within its pane.
// Usage: orvel_theme_probe light|dark PICTURES_FOLDER
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "window/probe_window.hpp"

namespace {

using orvel::Json;
using orvel::window_probe::wait_for;

// Done when the page's own start-up has drawn the card: the version line is filled and the
// replies the start-up waits for (sent before ours, answered in order) are in.
const char* const PAGE_READY = R"JS(
if (!document.getElementById('enrollment-status').textContent) return false;
await window.__ORVEL__.core.invoke('get_last_username', {});
await window.__ORVEL__.core.invoke('get_last_username', {});
return true;
)JS";

// Shows `screen` as the page's code draws it and answers the boxes of its controls, in the
// window's pixels: {dark, width, controls: [{id, kind, box: [x, y, w, h], text: [from, to]}]}.
// A select's text span leaves out a leading emoji, whose colours say nothing of the text's.
const char* const SHOW_SCREEN = R"JS(
const byId = (id) => document.getElementById(id);
const setShown = (ids, shown) => ids.forEach((id) => (byId(id).hidden = !shown));
const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
for (const overlay of document.querySelectorAll('.modal-overlay')) overlay.hidden = true;
document.body.classList.remove('app-busy');
setShown(['chat-cancel'], false);
for (const line of document.querySelectorAll('.error-line')) line.hidden = true;
const model = (select, name) => {
  if (select.options.length === 0) select.append(new Option(name));
};
const problems = [];
if (screen === 'vault-code' || screen === 'signin') {
  setShown(['app-screen', 'enroll-form', 'vault-code-card'], false);
  setShown(['login-screen', 'login-form', 'login-subtitle', 'reconfigure-button'], screen === 'signin');
  if (screen === 'vault-code') {
    setShown(['vault-code-card'], true);
    byId('vault-code').textContent = 'ABCD-EFGH-IJKL-MNOP-QRST-UVWX';
  } else {
    byId('login-error').textContent = "Renseigne un nom d'utilisateur et un mot de passe.";
    setShown(['login-error'], true);
  }
} else {
  setShown(['login-screen', 'empty-state'], false);
  setShown(['app-screen', 'session-workspace', 'active-session-storage-label', 'active-session-model-label',
            'project-index-row', 'active-session-kind-badge'], true);
  byId('active-session-kind-badge').className = 'kind-badge kind-badge-read_write';
  byId('active-session-kind-badge').textContent = '✍️ Lecture/écriture';
  byId('active-session-name').textContent = 'Rapports 2024';
  byId('current-user').textContent = 'alice';
  model(byId('active-session-model-select'), 'Modèle rapide');
  byId('chat-input').disabled = false;
  setShown(['auto-approve-label'], true);
  setShown(['read-only-notice'], false);
  if (screen === 'settings') {
    // Opened as the button opens it, after an opening scrolled down and closed.
    byId('open-settings-button').click();
    byId('settings-overlay').querySelector('.modal-card').scrollTop = 10000;
    byId('close-settings-button').click();
    byId('open-settings-button').click();
    await nextFrame();
    await new Promise((resolve) => setTimeout(resolve, 100));
    const card = byId('settings-overlay').querySelector('.modal-card');
    const title = card.querySelector('h2').getBoundingClientRect();
    const shown = card.getBoundingClientRect();
    if (title.top < shown.top - 0.5 || title.bottom > Math.min(shown.bottom, innerHeight) + 0.5)
      problems.push(`settings: the title lies at ${title.top}-${title.bottom}px, the dialog shows ${shown.top}-${shown.bottom}px`);
    if (document.activeElement?.id !== 'settings-current-password')
      problems.push(`settings: the focus is on ${document.activeElement?.id}`);
    byId('settings-passphrase-error').textContent = 'La phrase secrète actuelle est incorrecte.';
    setShown(['settings-passphrase-error'], true);
  }
  if (screen === 'turn') {
    document.body.classList.add('app-busy');
    setShown(['chat-cancel'], true);
    await nextFrame();
    const tools = [...document.querySelectorAll('.composer-toolbar > *')]
      .filter((el) => el.checkVisibility() && !el.classList.contains('composer-spacer'));
    const middle = (el) => el.getBoundingClientRect().top + el.getBoundingClientRect().height / 2;
    for (const el of tools) {
      if (Math.abs(middle(el) - middle(tools[0])) > 4) problems.push(`composer: ${el.id || el.textContent.trim()} is on another row`);
      const range = document.createRange();
      range.selectNodeContents(el);
      const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0 && r.height > 8).map((r) => Math.round(r.top / 8)));
      if (tops.size > 1) problems.push(`composer: ${el.id || el.textContent.trim()} runs onto ${tops.size} lines`);
    }
  }
  if (screen === 'privacy') {
    const now = Date.now() / 1000;
    const sealed = (n) => 'orve1:' + 'QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0NTY3ODkw'.repeat(Math.ceil(n / 44)).slice(0, n);
    const inventory = {
      server: {
        username: 'alice', account: { created_at: now, active_sessions: 1 },
        projects: [{ id: 'p1', storage: 'server', conversations: 1, messages: 2, messages_bytes: 900, files: 0,
                     name_stored: sealed(90), name_sealed: true }],
        workflows: { count: 0, sealed: 0 }, bug_reports: [], usage: [], retention: 'Conservé tant que le compte existe.',
        sample: { created_at: now, stored: sealed(400), sealed: true, length: 400 },
        key: { kdf: 'pbkdf2-sha256', iterations: 600000, wrapped: sealed(120) },
      },
      names: { p1: 'Rapports 2024' },
      local: [],
    };
    byId('transparency-overlay').hidden = false;
    const view = window.OrveTransparency.mount(byId('transparency-body'), {
      autoDark: true, loadEntries: async () => [], loadInventory: async () => inventory,
    });
    view.showStored();
    while (!document.querySelector('.tr-platform .tr-facts')) await new Promise((resolve) => setTimeout(resolve, 20));
    const pane = document.querySelector('#transparency-body .tr-inventory');
    const left = pane.getBoundingClientRect().left + pane.clientLeft, right = left + pane.clientWidth;
    if (pane.scrollWidth > pane.clientWidth) problems.push(`inventory: ${pane.scrollWidth}px of content in ${pane.clientWidth}px`);
    for (const el of pane.querySelectorAll('*')) {
      const r = el.getBoundingClientRect();
      if (el.checkVisibility() && (r.left < left - 0.5 || r.right > right + 0.5))
        problems.push(`inventory: ${el.tagName.toLowerCase()}.${el.className} runs from ${r.left} to ${r.right}px, the pane from ${left} to ${right}px`);
    }
    // The picture shows the account's facts, the wrapped key among them.
    document.querySelector('.tr-platform .tr-facts').scrollIntoView({ block: 'center' });
  }
  if (screen === 'wizard') {
    byId('project-wizard-overlay').hidden = false;
    setShown(['wizard-step-type'], false);
    setShown(['wizard-step-name'], true);
    model(byId('wizard-model-select'), 'Modèle rapide');
  }
}
await nextFrame();

const measure = document.createElement('canvas').getContext('2d');
const controls = [];
// A dialog dims what lies behind it: only its own controls are measured.
const front = document.querySelector('.modal-overlay:not([hidden])') || document;
for (const el of front.querySelectorAll('select, input[type="checkbox"]')) {
  if (!el.checkVisibility() || el.closest('[hidden]')) continue;
  const r = el.getBoundingClientRect();
  const control = { id: el.id, kind: el.tagName === 'SELECT' ? 'select' : 'checkbox', checked: !!el.checked,
                    box: [r.left, r.top, r.width, r.height] };
  if (control.kind === 'select') {
    const style = getComputedStyle(el);
    measure.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    const text = el.selectedIndex >= 0 ? el.options[el.selectedIndex].text : '';
    const lead = text.match(/^[^\p{L}\p{N}]*/u)[0];
    const left = r.left + parseFloat(style.borderLeftWidth) + parseFloat(style.paddingLeft);
    const right = r.right - parseFloat(style.borderRightWidth) - parseFloat(style.paddingRight);
    control.text = [left + measure.measureText(lead).width, Math.min(right, left + measure.measureText(text).width)];
  }
  controls.push(control);
}
// The error lines shown and in view: the box of their text.
for (const line of front.querySelectorAll('.error-line')) {
  if (!line.checkVisibility()) continue;
  const range = document.createRange();
  range.selectNodeContents(line);
  const r = range.getBoundingClientRect();
  const clip = (line.closest('.modal-card') || document.documentElement).getBoundingClientRect();
  if (r.top < Math.max(0, clip.top) || r.bottom > Math.min(innerHeight, clip.bottom)) continue;
  controls.push({ id: line.id, kind: 'error-line', box: [r.left, r.top, r.width, r.height] });
}
return { dark: matchMedia('(prefers-color-scheme: dark)').matches, width: innerWidth, controls, problems };
)JS";

// State shared by the whole run: `main` makes one and passes it by reference, so a check can
// record its outcome without handing anything back to its caller.
struct Probe {
    orvel::window_probe::ProbeWindow window;
    // The theme named on the command line, thus the expected one. It is set before the window
    // opens and compared with what the page itself answers; nothing here derives it from GTK.
    bool dark = false;
    // Raised only by `report`. Failed checks do not stop the run; at the end, a count above zero
    // becomes exit status 1.
    int failures = 0;
};

// Every check ends here, passed or failed, as one line with an optional measurement after two
// spaces. Since it returns void, `check_screen` can write `return report(...)` to record a failure
// and leave in one statement.
void report(Probe& probe, const std::string& name, bool ok, const std::string& detail = "") {
    std::printf("%s %s%s%s\n", ok ? "ok  " : "FAIL", name.c_str(), detail.empty() ? "" : "  ", detail.c_str());
    // The process ends through `std::_Exit`, which does not flush stdio, so a line left in the
    // buffer would be lost when output goes to a pipe or a file.
    std::fflush(stdout);
    if (!ok) ++probe.failures;
}

// Runs `body` as an async function in the page and waits for its JSON value.
std::optional<Json> run_in_page(Probe& probe, const char* body, GVariant* arguments = nullptr) {
    // The callback is a plain C function pointer and can capture nothing, so its results travel
    // through this struct as user data.
    struct Pending {
        bool done = false;
        std::optional<Json> value;
    } pending;
    webkit_web_view_call_async_javascript_function(
        probe.window.view, body, -1, arguments, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            auto& out = *static_cast<Pending*>(data);
            // Null when the script threw or its promise was rejected. The error argument is null,
            // so the reason is dropped and the caller learns only that there is no value.
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
            if (value) {
                // The conversion can yield null, for instance for `undefined`, hence the fallback
                // to an empty string on the next line. Both the text and the JSCValue belong to
                // the callback, which releases them once the JSON is parsed.
                gchar* text = jsc_value_to_json(value, 0);
                if (auto parsed = orvel::parse_json(text ? text : "")) out.value = std::move(*parsed);
                g_free(text);
                g_object_unref(value);
            }
            // Set even when there is no value, so that a failed script ends the wait at once
            // instead of using up the 20 seconds.
            out.done = true;
        },
        &pending);
    // The callback is delivered by this same loop on this same thread, so `pending` needs no lock.
    wait_for([&] { return pending.done; }, 20000);
    return pending.value;
}

// The window's pixels as the X server holds them, once two pictures 150 ms apart agree (the web
// process paints on its own time).
GdkPixbuf* settled_picture(Probe& probe) {
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(probe.window.window));
    GdkPixbuf* last = nullptr;
    for (int tries = 0; tries < 40; ++tries) {
        // A condition that is never true makes this a pause during which the main loop still runs;
        // a plain sleep would stop GTK from handling the resizes and redraws being waited for.
        wait_for([] { return false; }, 150);
        // Read again on each try, because a resize may still be under way.
        const int width = gdk_window_get_width(window);
        const int height = gdk_window_get_height(window);
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(window, 0, 0, width, height);
        // False on the first pass, where there is no earlier picture, so at least two are taken.
        // The lengths are compared first because `memcmp` over pictures of different sizes would
        // read past the smaller one.
        const bool same = last && shot && gdk_pixbuf_get_byte_length(last) == gdk_pixbuf_get_byte_length(shot) &&
                          std::memcmp(gdk_pixbuf_read_pixels(last), gdk_pixbuf_read_pixels(shot),
                                      gdk_pixbuf_get_byte_length(shot)) == 0;
        // Only the newest picture is kept. If a capture failed, `last` becomes null and the
        // comparison starts afresh on the next try.
        if (last) g_object_unref(last);
        last = shot;
        if (same) break;
    }
    return last;
}

// One pixel with channels from 0 to 255; transparency is not kept.
struct Rgb {
    int r = 0, g = 0, b = 0;
    // Lets a colour be a `std::map` key. The order is red, then green, then blue, and carries no
    // visual meaning, though it settles ties when `text_contrast` looks for the commonest colour.
    bool operator<(const Rgb& o) const { return std::tie(r, g, b) < std::tie(o.r, o.g, o.b); }
};

// Relative luminance (sRGB), as contrast ratios use it.
double luminance(const Rgb& c) {
    auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
}

// The order of the arguments does not matter and the result is never below 1. The added 0.05 keeps
// black from dividing by zero: white on black gives 1.05 / 0.05 = 21, while white on a grey of 128
// gives about 1.05 / 0.27 = 3.9, short of the required 4.5.
double contrast(double a, double b) { return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05); }

// Copies the area row by row, the end column and end row excluded. The area is clipped to the
// picture, so one that lies outside or is inverted gives an empty vector, which callers must
// handle. Page coordinates are used here as picture coordinates without conversion: the web view
// has to start at the window's top left corner, with one picture pixel per CSS pixel.
std::vector<Rgb> pixels_in(GdkPixbuf* picture, int x0, int y0, int x1, int y1) {
    const int width = gdk_pixbuf_get_width(picture), height = gdk_pixbuf_get_height(picture);
    const int stride = gdk_pixbuf_get_rowstride(picture), channels = gdk_pixbuf_get_n_channels(picture);
    const guint8* data = gdk_pixbuf_read_pixels(picture);
    std::vector<Rgb> out;
    for (int y = std::max(0, y0); y < std::min(height, y1); ++y)
        for (int x = std::max(0, x0); x < std::min(width, x1); ++x) {
            // Rows may be padded, so the step from one to the next is the stride, not width ×
            // channels. With four channels the alpha byte is skipped over.
            const guint8* p = data + y * stride + x * channels;
            out.push_back({p[0], p[1], p[2]});
        }
    return out;
}

// A text against what is behind it, in the area [x0, x1) × [y0, y1): the background's colour is
// the commonest one of the area, the text's the one farthest from it in luminance.
std::optional<double> text_contrast(GdkPixbuf* picture, int x0, int y0, int x1, int y1) {
    auto pixels = pixels_in(picture, x0, y0, x1, y1);
    if (pixels.empty()) return std::nullopt;
    std::map<Rgb, int> counts;
    // Colours are counted exactly, without tolerance, so the background must be a flat colour to
    // come out as the commonest.
    for (const auto& p : pixels) ++counts[p];
    // On equal counts the first in map order wins, that is the one with the lower red, then green,
    // then blue.
    const Rgb back = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
    const double back_luminance = luminance(back);
    double best = 1;
    for (const auto& p : pixels) best = std::max(best, contrast(back_luminance, luminance(p)));
    return best;
}

// A select's text against its box, between the box's paddings.
std::optional<double> select_text_contrast(GdkPixbuf* picture, const Json& control) {
    const auto& box = control["box"];
    const auto& text = control["text"];
    // Four pixels are dropped at the top and the bottom to keep the border out, whose colour could
    // otherwise pass for the text's. A box at y = 100.5 with height 30 is read from row 105 up to
    // and including row 125.
    const int top = int(std::ceil(box[1].get<double>())) + 4;
    const int bottom = int(box[1].get<double>() + box[3].get<double>()) - 4;
    return text_contrast(picture, int(text[0].get<double>()) + 1, top, int(text[1].get<double>()), bottom);
}

// An error line's text against its panel, over the box of its text.
std::optional<double> error_line_contrast(GdkPixbuf* picture, const Json& control) {
    const auto& box = control["box"];
    const double x = box[0].get<double>(), y = box[1].get<double>();
    return text_contrast(picture, int(x), int(y), int(std::ceil(x + box[2].get<double>())),
                         int(std::ceil(y + box[3].get<double>())));
}

// The mean luminance inside an unticked checkbox (its border left out).
double checkbox_inside_luminance(GdkPixbuf* picture, const Json& control) {
    const auto& box = control["box"];
    const double x = box[0].get<double>(), y = box[1].get<double>(), w = box[2].get<double>(), h = box[3].get<double>();
    auto pixels = pixels_in(picture, int(x + w * 0.3), int(y + h * 0.3), int(std::ceil(x + w * 0.7)), int(std::ceil(y + h * 0.7)));
    double sum = 0;
    for (const auto& p : pixels) sum += luminance(p);
    // No real luminance is negative, so -1 stands for an area without pixels and fails the limits
    // of both themes.
    return pixels.empty() ? -1 : sum / double(pixels.size());
}

// Goes through one screen in a fixed order: the page draws it and answers the boxes, the window is
// pictured, then each box is measured on that picture. The page must not be changed between the
// first two steps, or the boxes would no longer match the pixels. Without an answer or a picture
// there is nothing to measure, so one failure is recorded and the rest is skipped.
void check_screen(Probe& probe, const std::string& screen, const std::string& size, const std::filesystem::path& folder) {
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "screen", "s", screen.c_str());
    auto shown = run_in_page(probe, SHOW_SCREEN, g_variant_dict_end(&arguments));
    const std::string where = (probe.dark ? "dark " : "light ") + size + " " + screen;
    if (!shown) return report(probe, where + ": screen shown", false);
    // A mismatch does not end the check: the picture is still saved and measured against the
    // expected theme.
    report(probe, where + ": the page follows the GTK theme", (*shown)["dark"].get<bool>() == probe.dark);

    GdkPixbuf* picture = settled_picture(probe);
    if (!picture) return report(probe, where + ": picture of the window", false);
    // Theme, size and screen make the name unique within a run, for example
    // `dark-800x600-settings.png`, so both themes can share a folder. A later run with the same
    // theme overwrites its pictures.
    const auto file = folder / ((probe.dark ? "dark-" : "light-") + size + "-" + screen + ".png");
    gdk_pixbuf_save(picture, file.c_str(), "png", nullptr, nullptr);

    // Each layout problem counts as its own failure; the single passing line below appears only
    // when the list is empty.
    for (const auto& problem : (*shown)["problems"]) report(probe, where + ": " + problem.get<std::string>(), false);
    if ((*shown)["problems"].empty()) report(probe, where + ": laid out within the window", true);
    const auto& controls = (*shown)["controls"];
    // SHOW_SCREEN leaves out error lines that are hidden or out of view, so the loop below would
    // pass over a missing one in silence. The sign-in screen must therefore prove that it supplied
    // one.
    if (screen == "signin")
        report(probe, where + ": its error line measured",
               std::any_of(controls.begin(), controls.end(), [](const Json& c) { return c["kind"] == "error-line"; }));

    for (const auto& control : (*shown)["controls"]) {
        const std::string id = control["id"].get<std::string>();
        // Shared by the three branches. `snprintf` cuts a longer text short rather than
        // overrunning it.
        char detail[96];
        if (control["kind"] == "error-line") {
            auto ratio = error_line_contrast(picture, control);
            std::snprintf(detail, sizeof detail, "contrast %.1f:1", ratio.value_or(0));
            // The zero printed for a missing ratio is for display only; the verdict tests that the
            // ratio exists before comparing it.
            report(probe, where + ": error line " + id + " readable", ratio && *ratio >= 4.5, detail);
        } else if (control["kind"] == "select") {
            auto ratio = select_text_contrast(picture, control);
            std::snprintf(detail, sizeof detail, "contrast %.1f:1", ratio.value_or(0));
            report(probe, where + ": text of " + id + " readable", ratio && *ratio >= 4.5, detail);
        } else if (!control["checked"].get<bool>()) {
            const double inside = checkbox_inside_luminance(picture, control);
            std::snprintf(detail, sizeof detail, "luminance inside %.2f", inside);
            report(probe, where + ": unticked " + id + " takes the theme's colour",
                   probe.dark ? inside >= 0 && inside < 0.25 : inside > 0.6, detail);
        }
    }
    g_object_unref(picture);
}

// Runs from the default main loop, so it can fire inside any `wait_for`, however deeply nested. It
// ends the process on the spot and never returns a value to GLib, which is why there is no
// `return`.
gboolean on_timeout(gpointer) {
    std::printf("FAIL theme probe finished in time\n");
    std::fflush(stdout);
    std::_Exit(1);
}

}  // namespace

// Exit status is 0 when all checks passed, 1 for a failed check, a missing display or the time
// limit, and 2 for wrong arguments.
int main(int argc, char** argv) {
    // Checked before GTK sees the arguments, so GTK's own command-line options are not accepted:
    // they would change the count.
    if (argc != 3 || (std::strcmp(argv[1], "light") != 0 && std::strcmp(argv[1], "dark") != 0)) {
        std::fprintf(stderr, "usage: orvel_theme_probe light|dark PICTURES_FOLDER\n");
        return 2;
    }
    // Never freed: the run ends in `std::_Exit`, and what the window is built from is likewise
    // meant to last until then.
    Probe& probe = *new Probe;
    probe.dark = std::strcmp(argv[1], "dark") == 0;
    const std::filesystem::path folder = argv[2];
    std::filesystem::create_directories(folder);
    // Unlike `gtk_init`, this returns false without a display instead of ending the process, so
    // the reason can be printed in the probe's own format.
    if (!gtk_init_check(&argc, &argv)) {
        std::printf("FAIL no display\n");
        return 1;
    }
    probe.window = orvel::window_probe::open_probe_window();
    // An overall limit on top of the separate waits, whose sum could be far longer. It covers the
    // loading of the page and all fourteen screen checks, seven at each of two sizes.
    g_timeout_add_seconds(120, on_timeout, nullptr);

    bool loaded = false;
    // Connected before the load is started, so its end cannot be missed. The handler keeps the
    // address of `loaded`, which stays valid because `main` does not return after this point.
    g_signal_connect(probe.window.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
                         if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                     }),
                     &loaded);
    webkit_web_view_load_uri(probe.window.view, orvel::host::APP_START_URI);
    // Two stages, each with its own 30 seconds. WebKit also signals the end of a load that failed,
    // so `loaded` alone proves little; the page must then answer PAGE_READY with true. An answer
    // of false, or none, means asking again until the time is up.
    bool ready = wait_for([&] { return loaded; }, 30000) && wait_for([&] {
        auto answer = run_in_page(probe, PAGE_READY);
        return answer && *answer == true;
    }, 30000);
    report(probe, "page started", ready);

    const std::pair<int, int> sizes[] = {{800, 600}, {1280, 800}};
    // The page is loaded once and reused for both sizes; SHOW_SCREEN hides the overlays and clears
    // the busy state left by the screen before.
    for (auto [width, height] : sizes) {
        gtk_window_resize(probe.window.window, width, height);
        // GTK only requests the new size, and the web process lays the page out later, so the page
        // is asked until its own width matches. Only the width is compared. If it never does, that
        // is reported and the screens are still checked.
        const bool resized = wait_for([&] {
            auto shown = run_in_page(probe, "return innerWidth;");
            return shown && *shown == width;
        }, 10000);
        const std::string size = std::to_string(width) + "x" + std::to_string(height);
        report(probe, "window at " + size, resized);
        for (const char* screen : {"project", "settings", "wizard", "vault-code", "signin", "turn", "privacy"})
            check_screen(probe, screen, size, folder);
    }

    std::error_code ec;
    std::filesystem::remove_all(probe.window.config_dir, ec);
    std::printf("%s\n", probe.failures ? "theme probe: FAILED" : "theme probe: all checks passed");
    // Needed before `std::_Exit`, which discards buffered output and runs neither destructors nor
    // exit handlers, so the window and the core are not torn down.
    std::fflush(stdout);
    std::_Exit(probe.failures ? 1 : 0);
}
