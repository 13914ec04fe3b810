// bridge.js: the page-side bridge, injected at document start into the
// pages of our own origin: __BRIDGE__ (invoke, openExternal, listen,
// currentWindow), __BRIDGE_INTERNALS__ and the data-drag-region handling.
// Calls travel as JSON text through the host's script message handler;
// every answer is JSON text {ok, value} that is parsed, never evaluated.
// The host fills in each quoted placeholder below with a JSON value.
(function () {
  "use strict";
  const ORIGIN = "@KMR_ORIGIN@";
  const TOKEN = "@KMR_TOKEN@";
  const HANDLER = "@KMR_HANDLER@";
  // The host's table of operations: [{name, offered, method, params}].
  const OPERATIONS = "@KMR_OPERATIONS@";
  if (window.origin !== ORIGIN || typeof window.__BRIDGE__ !== "undefined") return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers[HANDLER]) return;
  const channel = handlers[HANDLER];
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

  // The operations offered at `place`, as methods named by the table whose
  // arguments become the call's args under the table's keys.
  function methods(place) {
    const offered = {};
    for (const operation of OPERATIONS) {
      if (operation.offered !== place) continue;
      offered[operation.method] = function () {
        const args = {};
        for (let i = 0; i < operation.params.length; i++) args[operation.params[i]] = arguments[i];
        return op(operation.name, args);
      };
    }
    return offered;
  }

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

  const currentWindow = Object.freeze(methods("currentWindow"));
  const dragRegion = methods("dragRegion");

  function define(name, value) {
    Object.defineProperty(window, name, { value: Object.freeze(value), writable: false,
                                          configurable: false, enumerable: false });
  }
  define("__BRIDGE_INTERNALS__", { invoke: op, deliver: deliver });
  define("__BRIDGE__", Object.assign(methods("bridge"), {
    invoke: function (command, args) { return call("command", command, args); },
    listen: listen,
    currentWindow: function () { return currentWindow; },
  }));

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
    const press = event.detail === 2 ? dragRegion.toggleMaximize : dragRegion.startDragging;
    press().catch(function () {});
  }, true);
})();
