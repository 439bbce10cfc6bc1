#include "host/page_api_script.hpp"

namespace orvel::host {

// Every message is the JSON text {"cmd": name, "args": object}; every answer is the JSON text
// {"ok": true, "value": v} or {"ok": false, "error": "text"}, so a rejection is the plain text.
// Events arrive through __ORVEL_DELIVER__(name, payload), called by the host.
const char* const PAGE_API_SCRIPT = R"JS((() => {
  'use strict';
  if (window.__ORVEL__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.orvel;
  const post = channel ? channel.postMessage.bind(channel) : null;

  function toText(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }

  function invoke(cmd, args) {
    if (!post) return Promise.reject('bridge unavailable');
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(toText(error));
    }
    return post(message).then(
      (answer) => {
        const reply = JSON.parse(answer);
        if (reply.ok) return reply.value;
        throw reply.error;
      },
      (error) => { throw toText(error); });
  }

  const listeners = new Map();  // event name -> Map(id -> handler)
  let nextListenerId = 1;

  function unlisten(event, id) {
    const forEvent = listeners.get(event);
    if (forEvent && forEvent.delete(id) && forEvent.size === 0) listeners.delete(event);
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('handler must be a function');
    const name = String(event);
    const id = nextListenerId++;
    // Registered before the core hears of it: events the core held back until now are sent
    // as soon as it does.
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return invoke('plugin:event|listen', { event: name, id }).then(
      () => () => {
        unlisten(name, id);
        invoke('plugin:event|unlisten', { event: name, eventId: id }).catch(() => {});
      },
      (error) => { unlisten(name, id); throw error; });
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: String(event), payload: payload === undefined ? null : payload });
  }

  Object.defineProperty(window, '__ORVEL_DELIVER__', {
    value: (event, payload) => {
      const forEvent = listeners.get(event);
      if (!forEvent) return;
      for (const [id, handler] of Array.from(forEvent)) {
        try {
          handler({ event, id, payload });
        } catch (error) {
          console.error(error);
        }
      }
    },
    writable: false, enumerable: false, configurable: false,
  });

  const api = {
    core: { invoke },
    event: { listen, emit },
    dialog: {
      message: (message, options = {}) => invoke('plugin:dialog|message', {
        message: String(message), title: options.title, kind: options.kind, okLabel: options.okLabel,
      }),
      open: (options = {}) => invoke('plugin:dialog|open', options),
      save: (options = {}) => invoke('plugin:dialog|save', options),
    },
    opener: {
      openUrl: (url) => invoke('plugin:opener|open_url', { url: String(url) }),
      revealItemInDir: (path) => invoke('plugin:opener|reveal_item_in_dir', { path: String(path) }),
    },
    updater: {
      check: () => invoke('plugin:updater|check', {}),
    },
  };
  for (const module of Object.values(api)) Object.freeze(module);
  Object.defineProperty(window, '__ORVEL__', {
    value: Object.freeze(api), writable: false, enumerable: false, configurable: false,
  });

  // The native message box; the page does not wait for it.
  window.alert = function alert(message) {
    const text = arguments.length ? String(message) : '';
    invoke('plugin:dialog|message', { message: text }).catch((error) => console.error(error));
  };

  // A primary click the page left alone, without Meta or Alt, on a web, mail or phone link
  // meant for a new window (target "_blank", or Ctrl/Shift held) opens with the system instead.
  const systemProtocols = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.composedPath().find((node) => node instanceof Element && node.localName === 'a');
    if (!link || !link.href) return;
    if (!(link.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    let url;
    try { url = new URL(link.href, document.baseURI); } catch (error) { return; }
    if (!systemProtocols.includes(url.protocol)) return;
    event.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href }).catch((error) => console.error(error));
  });
})();)JS";

}  // namespace orvel::host
