#include "page_api.hpp"

#include <algorithm>
#include <cctype>

namespace orvel::page_host {

namespace {

// invoke: POST /invoke/<name> with the argument object; the reply carries in X-Orvel-Events how
//   many events the core had emitted when it answered, and the promise settles only once the
//   page has received that many, so a command's events always come before its reply.
// listen: one EventSource on /events, starting after the events that were already emitted and
//   sent to a page when this document was served; handlers receive {event, id, payload}.
// The plug-in modules and the page behaviours the window installs (alert as a native message,
// links opened with the system) call the plug-in commands by their "plugin:" names.
constexpr std::string_view SCRIPT = R"JS(
(() => {
  "use strict";
  const handlers = new Map();
  // The host numbers the core's events from 1; this page receives those after EVENTS_FROM.
  const EVENTS_FROM = @EVENTS_FROM@;
  let seen = EVENTS_FROM;
  let waiters = [];

  function settle() {
    const ready = waiters.filter((w) => seen >= w.count);
    waiters = waiters.filter((w) => seen < w.count);
    for (const w of ready) w.resolve();
  }

  function eventsReceived(count) {
    if (count <= 0 || seen >= count) return Promise.resolve();
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        console.error("page host: " + count + " events expected, " + seen + " received");
        resolve();
      }, 10000);
      waiters.push({ count, resolve: () => { clearTimeout(timer); resolve(); } });
    });
  }

  const source = new EventSource("/events?from=" + EVENTS_FROM);
  source.onmessage = (message) => {
    const id = Number(message.lastEventId);
    if (id <= seen) return;
    seen = id;
    const frame = JSON.parse(message.data);
    for (const handler of Array.from(handlers.get(frame.event) || [])) {
      try {
        handler({ event: frame.event, id, payload: frame.payload });
      } catch (error) {
        console.error(error);
      }
    }
    settle();
  };

  async function post(path, body) {
    let response;
    try {
      response = await fetch(path, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body === undefined ? {} : body),
      });
    } catch (error) {
      throw String(error);
    }
    const text = await response.text();
    await eventsReceived(Number(response.headers.get("X-Orvel-Events") || 0));
    if (response.ok) return text === "" ? null : JSON.parse(text);
    let message = text;
    try {
      message = JSON.parse(text).error;
    } catch (_) {}
    throw String(message);
  }

  function invoke(name, args) {
    return post("/invoke/" + encodeURIComponent(name), args);
  }

  function listen(name, handler) {
    if (!handlers.has(name)) handlers.set(name, new Set());
    const entry = (event) => handler(event);
    handlers.get(name).add(entry);
    return Promise.resolve(() => {
      const set = handlers.get(name);
      if (set) set.delete(entry);
    });
  }

  const dialog = {
    message: (message, options = {}) =>
      invoke("plugin:dialog|message", {
        message: String(message), title: options.title, kind: options.kind, okLabel: options.okLabel,
      }),
  };
  const opener = { openUrl: (url) => invoke("plugin:opener|open_url", { url: String(url) }) };
  const updater = { check: () => invoke("plugin:updater|check", {}) };

  window.__ORVEL__ = Object.freeze({
    core: Object.freeze({ invoke }),
    event: Object.freeze({ listen }),
    dialog: Object.freeze(dialog),
    opener: Object.freeze(opener),
    updater: Object.freeze(updater),
  });

  window.alert = (text) => {
    dialog.message(text === undefined ? "" : text).catch((error) => console.warn(String(error)));
  };

  document.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.target instanceof Element ? event.target.closest("a[href]") : null;
    if (!link) return;
    const url = link.href;
    if (!/^(https?:|mailto:|tel:)/i.test(url)) return;
    if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    event.preventDefault();
    opener.openUrl(url).catch((error) => console.warn(String(error)));
  });
})();
)JS";

}  // namespace

std::string page_api_script(uint64_t events_from) {
    std::string script(SCRIPT);
    const std::string_view placeholder = "@EVENTS_FROM@";
    script.replace(script.find(placeholder), placeholder.size(), std::to_string(events_from));
    return script;
}

std::string inject_page_api(std::string_view html, uint64_t events_from) {
    const std::string tag = "<script>" + page_api_script(events_from) + "</script>";
    std::string lower(html);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    size_t head = lower.find("<head");
    size_t insert_at = head == std::string::npos ? std::string::npos : lower.find('>', head);
    std::string out(html);
    if (insert_at == std::string::npos) return tag + out;
    out.insert(insert_at + 1, tag);
    return out;
}

}  // namespace orvel::page_host
