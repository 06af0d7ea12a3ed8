// window.__KORVANE__: the page's only way to the back end. Installed by the
// shell before any page script runs, and only into pages of our own scheme.
(() => {
  'use strict';
  if (window.__KORVANE__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.korvane;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const own = Object.prototype.hasOwnProperty;

  const fetchAnswer = window.fetch.bind(window);

  const errorText = (e) => (typeof e === 'string' ? e : String((e && e.message) || e));

  // A large answer waits in the shell at the address given, as JSON text.
  function fetchParked(at) {
    return fetchAnswer(at, { cache: 'no-store' }).then(
      (response) => {
        if (!response.ok) throw 'the answer is no longer there (' + response.status + ')';
        return response.text().then(parse);
      },
      (e) => {
        throw 'the answer could not be fetched: ' + errorText(e);
      },
    );
  }

  // Every answer is a JSON text {"ok": result} or {"err": text}, so that a
  // failed command rejects with the back end's text itself; a large result
  // comes as {"at": address} instead.
  function send(message) {
    let text;
    try {
      text = stringify(message);
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return post(text).then(
      (answer) => {
        const reply = parse(answer);
        if (own.call(reply, 'err')) throw reply.err;
        if (own.call(reply, 'at')) return fetchParked(reply.at);
        return reply.ok;
      },
      (e) => {
        throw errorText(e);
      },
    );
  }

  function invoke(cmd, args) {
    return send({ cmd: String(cmd), args: args === undefined ? {} : args });
  }

  function shell(op, args) {
    return send({ op: String(op), args: args === undefined ? {} : args });
  }

  const listeners = new Map();

  function listen(event, callback) {
    if (typeof callback !== 'function') throw new TypeError('listen: callback must be a function');
    const name = String(event);
    let set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    const entry = { callback };
    set.add(entry);
    return () => {
      set.delete(entry);
    };
  }

  function dispatch(event, payloadText) {
    const set = listeners.get(event);
    if (!set || set.size === 0) return;
    let payload = null;
    try {
      payload = parse(payloadText);
    } catch (e) {
      console.error('korvane: event payload is not JSON', event, e);
      return;
    }
    for (const entry of Array.from(set)) {
      try {
        entry.callback({ event, payload });
      } catch (e) {
        console.error('korvane: event listener failed', event, e);
      }
    }
  }

  // Work the page must finish before the window closes (pending saves). The
  // shell awaits __beforeClose() for a bounded time when the user closes the
  // window; a failing or hanging hook does not keep the others from running.
  const closeHooks = new Set();

  function onClose(hook) {
    if (typeof hook !== 'function') throw new TypeError('onClose: hook must be a function');
    const entry = { hook };
    closeHooks.add(entry);
    return () => {
      closeHooks.delete(entry);
    };
  }

  function beforeClose() {
    const runs = Array.from(closeHooks, (entry) =>
      new Promise((resolve) => resolve(entry.hook())).catch((e) => console.error('korvane: a save before closing failed', e)),
    );
    return Promise.all(runs).then(() => null);
  }

  const api = Object.freeze({
    invoke,
    listen,
    shell,
    onClose,
    app: Object.freeze({
      getName: () => shell('app.name'),
      getVersion: () => shell('app.version'),
      getIdentifier: () => shell('app.identifier'),
    }),
    window: Object.freeze({
      show: () => shell('window.show'),
      hide: () => shell('window.hide'),
      setFocus: () => shell('window.setFocus'),
      setFullscreen: (fullscreen) => shell('window.setFullscreen', { fullscreen: !!fullscreen }),
      setSize: (width, height) => shell('window.setSize', { width, height }),
      minimize: () => shell('window.minimize'),
      unminimize: () => shell('window.unminimize'),
      maximize: () => shell('window.maximize'),
      unmaximize: () => shell('window.unmaximize'),
      toggleMaximize: () => shell('window.toggleMaximize'),
      isVisible: () => shell('window.isVisible'),
      isFullscreen: () => shell('window.isFullscreen'),
      isMaximized: () => shell('window.isMaximized'),
      isMinimized: () => shell('window.isMinimized'),
      isFocused: () => shell('window.isFocused'),
      innerSize: () => shell('window.innerSize'),
      outerSize: () => shell('window.outerSize'),
      scaleFactor: () => shell('window.scaleFactor'),
      title: () => shell('window.title'),
    }),
    dialog: Object.freeze({
      open: (options) => shell('dialog.open', options || {}),
      save: (options) => shell('dialog.save', options || {}),
      message: (message, options) => shell('dialog.message', Object.assign({}, options || {}, { message: String(message) })),
    }),
    __dispatch: dispatch,
    __beforeClose: beforeClose,
  });

  Object.defineProperty(window, '__KORVANE__', { value: api, writable: false, configurable: false, enumerable: false });
})();
