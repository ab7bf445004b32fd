// Runs in the private script world of the top frame of each view opened on a
// local page (remote views get neither script nor handler), the only place
// that can reach the shell's message handler. The shell, not this script,
// decides what a page may do, from the view's own URI. The page's
// address goes along so that the shell can drop a call from a page that is no
// longer the one shown.
//
// Injected by the shell as a user script at document start; the local scheme
// never serves it.
(function () {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.lumacast;
  if (!handler) return;
  function answer(detail) {
    document.dispatchEvent(new CustomEvent('lumacast:reply', { detail: detail }));
  }
  document.addEventListener('lumacast:call', function (event) {
    if (typeof event.detail !== 'string') return;
    let id;
    try { id = JSON.parse(event.detail).id; } catch (_) { return; }
    handler.postMessage(JSON.stringify({ href: location.href, call: event.detail })).then(
      function (reply) { answer(String(reply)); },
      function (error) {
        answer(JSON.stringify({ id: id, ok: false, error: String(error && error.message || error) }));
      });
  });
})();
