// bridge.js: the page-side bridge, injected at document start into the
// pages of our own origin: __BRIDGE__ (invoke, openExternal, listen,
// currentWindow), __BRIDGE_INTERNALS__ and the data-drag-region handling.
// Calls travel as JSON text through the "kmr" script message handler; every
// answer is JSON text {ok, value} that is parsed, never evaluated.
(function () {
  "use strict";
  const ORIGIN = "@KMR_ORIGIN@";
  const TOKEN = "@KMR_TOKEN@";
  if (window.origin !== ORIGIN || typeof window.__BRIDGE__ !== "undefined") return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.kmr) return;
  const channel = handlers.kmr;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;

  let nextId = 1;
  function call(kind, name, args) {
    const message = stringify({ id: nextId++, kind: kind, name: String(name),
                                args: args === undefined ? {} : args, token: TOKEN });
    return post(message).then(function (text) {
      const answer = parse(text);
      if (answer.ok) return answer.value;
      throw answer.value;
    });
  }
  function op(name, args) { return call("op", name, args); }

  const listeners = new Map();
  function listen(event, handler) {
    if (typeof handler !== "function") throw new TypeError("listen: handler is not a function");
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = { handler: handler };
    listeners.get(name).add(entry);
    return function unlisten() {
      const set = listeners.get(name);
      if (set) set.delete(entry);
    };
  }
  // Called by the host with the event name and the payload as JSON text.
  function deliver(event, payloadText) {
    const set = listeners.get(event);
    if (!set) return;
    const payload = parse(payloadText);
    for (const entry of Array.from(set)) {
      try {
        entry.handler(payload);
      } catch (error) {
        setTimeout(function () { throw error; });
      }
    }
  }

  const currentWindow = Object.freeze({
    minimize: function () { return op("window.minimize"); },
    close: function () { return op("window.close"); },
    hide: function () { return op("window.hide"); },
    show: function () { return op("window.show"); },
    setSize: function (width, height) { return op("window.set_size", { width: width, height: height }); },
    setAlwaysOnTop: function (flag) { return op("window.set_always_on_top", { on: flag }); },
  });

  function define(name, value) {
    Object.defineProperty(window, name, { value: Object.freeze(value), writable: false,
                                          configurable: false, enumerable: false });
  }
  define("__BRIDGE_INTERNALS__", { invoke: op, deliver: deliver });
  define("__BRIDGE__", {
    invoke: function (command, args) { return call("command", command, args); },
    openExternal: function (url) { return op("opener.open_url", { url: url }); },
    listen: listen,
    currentWindow: function () { return currentWindow; },
  });

  // A primary press on an element that itself carries data-drag-region
  // (any value but "false") moves the window; a double press toggles
  // maximised.
  window.addEventListener("mousedown", function (event) {
    const target = event.target;
    if (event.button !== 0 || !(target instanceof Element)) return;
    const region = target.getAttribute("data-drag-region");
    if (region === null || region === "false") return;
    event.preventDefault();
    event.stopImmediatePropagation();
    op(event.detail === 2 ? "window.toggle_maximize" : "window.start_dragging").catch(function () {});
  }, true);
})();
