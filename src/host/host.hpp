#pragma once
// The desktop host: one GTK window with one web view that shows the embedded page from
// "orvel://app/index.html", and the bridge between that page and the core.
//
// The page API. Before any page script runs, the page gets one global, `window.__ORVEL__`:
//   core.invoke(name, args)    -> Promise: resolves with the command's JSON reply, rejects with
//                                 the core's error text as a plain string. `args` is an object
//                                 with camelCase keys. Framework and plug-in commands are named
//                                 "plugin:<module>|<command>" and only the granted ones run
//                                 (others: "Command plugin:window|set_title not allowed").
//   event.listen(name, handler)-> Promise of an unlisten function; `handler` receives
//                                 {event, id, payload}. Events emitted before the page's first
//                                 listen are held and then delivered in order; an event emitted
//                                 before a reply reaches the page before that reply.
//   event.emit(name, payload)  -> Promise (the page's own listeners receive it).
//   dialog.message/open/save, opener.openUrl/revealItemInDir, updater.check: the plug-in
//                                 modules (the page does not use them; updater.check is refused).
// `window.alert(text)` shows a native message box and returns at once. A primary click the page
// left alone, without Meta or Alt, on an http:, https:, mailto: or tel: link with target
// "_blank" or with Ctrl or Shift held opens the address with the system instead.
// Calls are answered only for our own page; the view never leaves it.

namespace orvel::host {

// The process's run: builds the application context on a thread with an 8 MiB stack, opens the
// window, runs start-up, serves the page and runs the GTK main loop. When the window closes the
// process ends (the worker threads may still be inside a request: nothing waits for them).
[[noreturn]] void run_desktop_app();

}  // namespace orvel::host
