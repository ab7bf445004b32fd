// Publishes window.lumacast in the local pages (lumacast: URLs), in the page's
// own world. Calls go out as "lumacast:call" events with {id, key, args};
// answers come back as "lumacast:reply" events with {id, ok, value | error}.
// Events from the shell arrive through __lumacastIpc.dispatch, only for
// handler ids this page registered.
//
// Injected by the shell as a user script at document start; the local scheme
// never serves it.
(function () {
  'use strict';
  if (location.protocol !== 'lumacast:' || window.lumacast) return;
  const pending = new Map();
  const listeners = new Map();
  const channels = new Map();
  let nextId = 1;

  document.addEventListener('lumacast:reply', function (event) {
    let reply;
    try { reply = JSON.parse(event.detail); } catch (_) { return; }
    const call = pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    if (reply.ok) call.resolve(reply.value); else call.reject(reply.error);
  });

  function call(key, args) {
    return new Promise(function (resolve, reject) {
      const id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      const detail = JSON.stringify({ id: id, key: key, args: args === undefined ? {} : args });
      document.dispatchEvent(new CustomEvent('lumacast:call', { detail: detail }));
    });
  }

  function unlisten(event, id) {
    listeners.delete(id);
    return call('plugin:event|unlisten', { event: event, eventId: id });
  }

  function listen(event, handler) {
    const id = nextId++;
    listeners.set(id, handler);
    return call('plugin:event|listen', { event: event, handler: id }).then(
      function () { return function () { return unlisten(event, id); }; },
      function (error) { listeners.delete(id); throw error; });
  }

  function channel(handler) {
    const id = nextId++;
    if (typeof handler === 'function') channels.set(id, handler);
    return id;
  }

  Object.defineProperty(window, '__lumacastIpc', {
    value: Object.freeze({
      dispatch: function (event, ids, payload) {
        for (const id of ids) {
          const handler = listeners.get(id);
          if (!handler) continue;
          try { handler({ event: event, id: id, payload: payload }); } catch (error) { console.error(error); }
        }
      },
      channel: function (id, message) {
        const handler = channels.get(id);
        if (handler) handler(message);
      },
    }),
  });

  function timeoutOf(options) { return options && options.timeout !== undefined ? options.timeout : null; }

  Object.defineProperty(window, 'lumacast', {
    enumerable: true,
    value: Object.freeze({
      core: Object.freeze({ invoke: function (name, args) { return call(name, args); } }),
      event: Object.freeze({
        listen: listen,
        unlisten: unlisten,
        emit: function (event, payload) { return call('plugin:event|emit', { event: event, payload: payload }); },
        emitTo: function (target, event, payload) {
          return call('plugin:event|emit_to', { target: target, event: event, payload: payload });
        },
      }),
      app: Object.freeze({
        getVersion: function () { return call('plugin:app|version', {}); },
        getName: function () { return call('plugin:app|name', {}); },
        getIdentifier: function () { return call('plugin:app|identifier', {}); },
      }),
      updater: Object.freeze({
        check: function (options) { return call('plugin:updater|check', { timeout: timeoutOf(options) }); },
        download: function (rid, onEvent, options) {
          return call('plugin:updater|download', { rid: rid, onEvent: channel(onEvent), timeout: timeoutOf(options) });
        },
        install: function (rid, packageRid) { return call('plugin:updater|install', { rid: rid, packageRid: packageRid }); },
      }),
      resources: Object.freeze({ close: function (rid) { return call('plugin:resources|close', { rid: rid }); } }),
    }),
  });
})();
