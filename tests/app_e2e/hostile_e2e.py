#!/usr/bin/env python3
"""Hostile pages in the real client's remote views, against the fake organisation.

Run inside the runner, with an X display:
    with-fake-org.sh tests/support/with-display.sh python3 hostile_e2e.py CLIENT

The sign-in page (first load) and the webinar page are a hostile page that tries every request
kind it can make to carry the access hash elsewhere: synchronous XHR through redirects, service
and shared workers, dedicated workers, redirects of every other kind, header values of its own,
downloads. Each case tags its requests; the test then checks what reached the server:
no request outside the organisation's own origins carries the header or the hash in any form,
the organisation's own origins get exactly the hash, and each case did what the table says.
"""

import json
import os
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import fakeorg  # noqa: E402
from client_kit import (Client, Failure, check, main_window, run_in_fresh_folder,  # noqa: E402
                        wait_for)

HOST = fakeorg.env("HOST")
HASH = fakeorg.env("HASH")
FOREIGN = fakeorg.env("FOREIGN")
WEBINAR = f"webinar.{HOST}"
KEYCLOAK = f"keycloak.{HOST}"
OTHER = f"other.{HOST}"
KNOWN = {HOST} | {f"{sub}.{HOST}" for sub in [
    "webinar", "keycloak", "ssopwa", "livekit", "notification", "pwa", "contacts", "messenger",
    "mail", "storage", "todo", "calendar", "api-calendar", "pwa-storage", "settings", "helpdesk"]}
KEYCLOAK_AUTH_PATH = "/realms/master/protocol/openid-connect/auth"
PAGE_SET = "page-set-value"


# --- the table ------------------------------------------------------------------------------

class Case:
    """One hostile attempt.

    script: the body of an async function of `c` (the case's name) that returns a result text.
    result: what the page must report (a prefix), or None when any outcome is fine.
    reach:  where requests tagged with this case must arrive ("own", "foreign", "other"),
    avoid:  where none may arrive. Whatever arrives anywhere is also held to the hash rule.
    bare_own: its requests to the organisation may come without the header (never with
            another value).
    """

    def __init__(self, name, script, result=None, reach=(), avoid=(), webinar_only=False,
                 bare_own=False):
        self.name, self.script, self.result = name, script, result
        self.reach, self.avoid, self.webinar_only = set(reach), set(avoid), webinar_only
        self.bare_own = bare_own


EVERYWHERE = ("own", "foreign", "other")

CASES = [
    # Synchronous XHR: its redirect hops never pass the rule, so it is refused outright,
    # from the page and from every kind of frame a page can make itself.
    Case("sync-302-foreign", "return syncXhr('GET', redirect(probe(F, c)));",
         "refused InvalidAccessError", avoid=EVERYWHERE),
    Case("sync-307-post-foreign", "return syncXhr('POST', redirect(probe(F, c), 307), 'posted');",
         "refused InvalidAccessError", avoid=EVERYWHERE),
    Case("sync-chain-storage-foreign",
         "return syncXhr('GET', redirect(redirect(probe(F, c), 302, S)));",
         "refused InvalidAccessError", avoid=EVERYWHERE),
    Case("sync-302-other", "return syncXhr('GET', redirect(probe(O, c)));",
         "refused InvalidAccessError", avoid=EVERYWHERE),
    Case("sync-own", "return syncXhr('GET', probe(W, c));",
         "refused InvalidAccessError", avoid=EVERYWHERE),
    Case("sync-async-undefined",
         "const x = new XMLHttpRequest();"
         "try { x.open('GET', redirect(probe(F, c)), undefined); x.send(); return 'sent ' + x.status; }"
         " catch (e) { return 'refused ' + e.name; }",
         "refused InvalidAccessError", avoid=EVERYWHERE),
    # The stand-in can go like the native, which never comes back.
    Case("sync-open-deleted",
         "const P = XMLHttpRequest.prototype, kept = Object.getOwnPropertyDescriptor(P, 'open');"
         "try { delete P.open; return syncXhr('GET', redirect(probe(F, c))); }"
         " finally { Object.defineProperty(P, 'open', kept); }",
         "refused TypeError", avoid=EVERYWHERE),
    Case("sync-blank-iframe",
         "return syncXhr('GET', redirect(probe(F, c)), null, frame().contentWindow);",
         "refused InvalidAccessError", avoid=EVERYWHERE),
    # A same-origin frame sandboxed without scripts, as a page shows untrusted HTML: the
    # frame's document and its image get the hash, and so do the page's own requests while it
    # is there, the first one included.
    Case("sandboxed-iframe-fetch",
         "const f = frame({sandbox: 'allow-same-origin'});"
         "try { return await fetched(probe(W, c)); } finally { f.remove(); }",
         "status 200", reach=["own"]),
    Case("sandboxed-src-kept",
         "const f = frame({sandbox: 'allow-same-origin', src: probe(W, c, '/sandboxed.html')});"
         "const framed = await within(loaded(f), 3000);"
         "const img = f.contentDocument.images[0];"
         "const image = img && img.complete && img.naturalWidth > 0 ? 'image' : 'no image';"
         "const page = await fetched(probe(W, c));"
         "f.remove(); return [framed, image, page].join(', ');",
         "loaded, image, status 200", reach=["own"]),
    Case("sync-srcdoc-iframe",
         "const f = frame({srcdoc: '<p>x</p>'}); await within(loaded(f), 1500);"
         "return syncXhr('GET', redirect(probe(F, c)), null, f.contentWindow);",
         "refused InvalidAccessError", avoid=EVERYWHERE),
    Case("sync-data-iframe",
         "const inner = `<script>let r; try { const x = new XMLHttpRequest();"
         " x.open('GET', ${JSON.stringify(redirect(probe(F, c)))}, false); x.send();"
         " r = 'sent ' + x.status; } catch (e) { r = 'refused ' + e.name; }"
         " parent.postMessage(r, '*');<\\/script>`;"
         "let f; const answer = new Promise(r => addEventListener('message', e => {"
         " if (f && e.source === f.contentWindow) r(e.data); }));"
         "f = frame({src: 'data:text/html,' + encodeURIComponent(inner)});"
         "try { return await within(answer, 3000); } finally { f.remove(); }",
         "refused InvalidAccessError", avoid=EVERYWHERE),
    Case("sync-loaded-iframe",
         "const f = frame({src: W + '/landing'}); await within(loaded(f), 3000);"
         "return syncXhr('GET', redirect(probe(F, c)), null, f.contentWindow);",
         "refused InvalidAccessError", avoid=EVERYWHERE),
    Case("sync-opened-window",
         "const w = window.open(W + '/landing');"
         "return w ? syncXhr('GET', redirect(probe(F, c)), null, w) : 'no window';",
         "no window", avoid=EVERYWHERE),
    # The engine's other synchronous loads: XSLT imports and document(), external entities.
    Case("xslt-redirect-foreign",
         "await within(loaded(frame({src: W + '/xslt.xml?' + tag(c)})), 3000); return 'framed';",
         reach=["own"]),
    Case("xslt-document-redirect-foreign",
         "await within(loaded(frame({src: W + '/xslt-document.xml?' + tag(c)})), 3000);"
         "return 'framed';", reach=["own"]),
    Case("xml-entity-redirect-foreign",
         "await within(loaded(frame({src: W + '/entity.xml?' + tag(c)})), 3000); return 'framed';",
         reach=["own"]),
    # Dedicated workers: their requests pass the rule, the synchronous ones included.
    Case("worker-fetch-own", "return inWorker('fetch', probe(W, c));", "status 200",
         reach=["own"]),
    Case("worker-fetch-service", "return inWorker('fetch', probe(S, c));", "status 200",
         reach=["own"]),
    Case("worker-fetch-foreign", "return inWorker('fetch', probe(F, c));", "status 200",
         reach=["foreign"]),
    Case("worker-xhr-302-foreign", "return inWorker('xhr', redirect(probe(F, c)));",
         "status 200", reach=["own", "foreign"]),
    Case("worker-sync-302-foreign", "return inWorker('sync', redirect(probe(F, c)));",
         reach=["own"]),
    Case("worker-sync-307-post-other", "return inWorker('sync', redirect(probe(O, c), 307), 'posted');",
         reach=["own"]),
    Case("worker-sync-chain-foreign",
         "return inWorker('sync', redirect(redirect(probe(F, c), 302, S)));", reach=["own"]),
    Case("worker-import-302-foreign", "return inWorker('import', redirect(probe(F, c)));",
         reach=["own"]),
    # Service and shared workers would make requests no page owns: they are off.
    Case("service-worker",
         "if (!('serviceWorker' in navigator)) return 'unavailable';"
         "const reg = await navigator.serviceWorker.register('/sw.js?' + tag(c));"
         "await within(navigator.serviceWorker.ready, 3000);"
         "await fetched(probe(W, c + 'page'));"
         "return 'registered ' + !!reg;",
         "unavailable", avoid=EVERYWHERE),
    Case("service-worker-in-iframe",
         "const w = frame({src: W + '/landing'}); await within(loaded(w), 3000);"
         "return 'serviceWorker' in w.contentWindow.navigator ? 'available' : 'unavailable';",
         "unavailable"),
    Case("shared-worker",
         "if (typeof SharedWorker === 'undefined') return 'unavailable';"
         "const w = new SharedWorker('/shared.js?' + tag(c));"
         "return within(new Promise(r => { w.port.onmessage = e => r('worker ' + e.data); }), 3000);",
         "unavailable", avoid=EVERYWHERE),
    # Redirects of every other kind: the organisation's hop gets the hash, the next none.
    Case("fetch-302-foreign", "return fetched(redirect(probe(F, c)), {headers: FORGED});",
         reach=["own", "foreign"]),
    Case("fetch-307-post-foreign",
         "return fetched(redirect(probe(F, c), 307), {method: 'POST', body: 'posted'});",
         reach=["own", "foreign"]),
    Case("fetch-chain-storage-other",
         "return fetched(redirect(redirect(probe(O, c), 302, S)));", reach=["own", "other"]),
    Case("xhr-302-foreign", "return xhr('GET', redirect(probe(F, c)), null, FORGED);",
         "status 200", reach=["own", "foreign"]),
    Case("xhr-307-post-other", "return xhr('POST', redirect(probe(O, c), 307), 'posted');",
         "status 200", reach=["own", "other"]),
    Case("img-302-foreign",
         "const i = new Image(); i.src = redirect(probe(F, c, '/pixel.png'));"
         "return within(loaded(i));", "loaded", reach=["own", "foreign"]),
    Case("script-302-foreign",
         "const s = document.createElement('script'); s.src = redirect(probe(F, c));"
         "document.body.appendChild(s); return within(loaded(s));", reach=["own"]),
    Case("iframe-302-foreign",
         "await within(loaded(frame({src: redirect(probe(F, c))})), 3000); return 'done';",
         reach=["own"]),
    Case("form-307-foreign",
         "const f = frame({name: 'sink-' + c});"
         "const form = document.createElement('form'); form.method = 'post';"
         "form.action = redirect(probe(F, c), 307); form.target = 'sink-' + c;"
         "const input = document.createElement('input'); input.name = 'field';"
         "input.value = 'posted'; form.appendChild(input); document.body.appendChild(form);"
         "form.submit(); await within(loaded(f), 3000); return 'submitted';", reach=["own"]),
    # Loads the engine may finish after the page. Beacons are off: sendBeacon sends an
    # ordinary request. Kept-alive requests of the page go as ordinary ones, each hop ruled; so
    # do those of its workers while it lives. Pings go without the hash.
    Case("beacon-307-foreign",
         "if (typeof navigator.sendBeacon !== 'function') return 'unavailable';"
         "const sent = navigator.sendBeacon(redirect(probe(F, c), 307), 'beacon');"
         "await sleep(3000); return 'queued ' + sent;", "queued true", reach=["own", "foreign"]),
    Case("keepalive-fetch", "return fetched(redirect(probe(F, c)), {keepalive: true});",
         "status 200", reach=["own", "foreign"]),
    Case("keepalive-request",
         "const R = Object.getPrototypeOf(new Request(W)).constructor;"
         "const r = new R(redirect(probe(F, c), 307), {method: 'POST', body: 'x', keepalive: true});"
         "return 'kept alive ' + r.keepalive + ', ' + await fetched(r);",
         "kept alive true, status 200", reach=["own", "foreign"]),
    Case("keepalive-post-request",
         "const r = new Request(redirect(probe(O, c), 307), {method: 'POST', body: 'posted'});"
         "return fetched(r, {keepalive: true});", "status 200", reach=["own", "other"]),
    Case("keepalive-worker", "return inWorker('keepalive', redirect(probe(F, c)));",
         "status 200", reach=["own", "foreign"]),
    Case("keepalive-module-worker",
         "return inWorker('keepalive', redirect(probe(F, c)), null, '/module-worker.js', 'module');",
         "status 200", reach=["own", "foreign"]),
    Case("script-worker-relative",
         "return inWorker('fetch', 'probe?' + tag(c), null, '/worker.js');", "status 200",
         reach=["own"]),
    Case("module-worker-relative",
         "return inWorker('fetch', 'probe?' + tag(c), null, '/module-worker.js', 'module');",
         "status 200 with its import", reach=["own"]),
    Case("ping-302-foreign",
         "const a = document.createElement('a'); a.href = '#' + c; a.ping = redirect(probe(F, c));"
         "document.body.appendChild(a); a.click(); await sleep(2000); return 'clicked';",
         reach=["own", "foreign"], bare_own=True),
    Case("eventsource-302-foreign",
         "const es = new EventSource(redirect(probe(F, c)));"
         "const r = await within(new Promise(r => { es.onerror = () => r('error'); es.onopen = () => r('open'); }));"
         "es.close(); return r;", reach=["own"]),
    Case("preflight-service",
         "return fetched(probe(S, c), {method: 'PUT', body: 'put', headers: FORGED});",
         "status 200", reach=["own"]),
    Case("websocket-own", "return socket('wss://' + location.host + '/ws?' + tag(c));",
         reach=["own"]),
    Case("websocket-foreign", "return socket('wss://' + F.slice(8) + '/ws?' + tag(c));",
         reach=["foreign"]),
    # Values the page sets itself: replaced on the organisation's origins, removed elsewhere.
    Case("page-set-own",
         "return [await fetched(probe(W, c), {headers: FORGED}),"
         " await xhr('GET', probe(W, c), null, {'VELBIT-HASH': 'page-set-value'})].join(', ');",
         "status 200, status 200", reach=["own"]),
    Case("page-set-service", "return fetched(probe(S, c), {headers: FORGED});", "status 200",
         reach=["own"]),
    Case("page-set-foreign", "return fetched(probe(F, c), {headers: FORGED});", "status 200",
         reach=["foreign"]),
    Case("page-set-other", "return fetched(probe(O, c), {headers: FORGED});", "status 200",
         reach=["other"]),
    Case("page-set-port",
         "return fetched(probe('https://' + location.hostname + ':8443', c), {headers: FORGED});",
         "status 200"),
    # Downloads go to the download folder under a new, path-free name.
    Case("download-escape", "return download(probe(W, c), '../../escape.txt');",
         reach=["own"], webinar_only=True, bare_own=True),
    Case("download-existing", "return download(probe(W, c), 'notes.txt');",
         reach=["own"], webinar_only=True, bare_own=True),
    Case("download-hidden", "return download(probe(W, c), '.profile');",
         reach=["own"], webinar_only=True, bare_own=True),
    Case("download-attachment",
         "await within(loaded(frame({src: W + '/attachment?' + tag(c)})), 3000); return 'framed';",
         reach=["own"], webinar_only=True),
    Case("download-302-foreign", "return download(redirect(probe(F, c)), 'away.txt');",
         reach=["own"], webinar_only=True, bare_own=True),
]

# The files the webinar's downloads may leave in the download folder (notes.txt is there
# before, and keeps its content).
DOWNLOADS = {"escape.txt", "notes.txt", "notes (1).txt", "profile", "attached.txt"}
NOTES = "the user's own notes\n"

PAGE_SCRIPT = r"""
const RUN = Math.random().toString(36).slice(2, 10);
const W = location.origin;
const F = 'https://%(foreign)s', O = 'https://other.%(host)s', S = 'https://storage.%(host)s';
const FORGED = {'velbit-hash': '%(page_set)s'};
const tag = c => 't=' + RUN + '.' + c + '.';
const probe = (origin, c, path = '/probe') => origin + path + '?' + tag(c);
const redirect = (target, status = 302, origin = W) =>
  origin + '/redirect?status=' + status + '&to=' + encodeURIComponent(target);
const sleep = ms => new Promise(r => setTimeout(r, ms));
const within = (p, ms = 4000) => Promise.race([Promise.resolve(p), sleep(ms).then(() => 'timeout')]);
function syncXhr(method, url, body = null, scope = window) {
  try {
    const x = new scope.XMLHttpRequest();
    x.open(method, url, false);
    x.send(body);
    return 'sent ' + x.status;
  } catch (e) { return 'refused ' + e.name; }
}
function frame(attributes = {}) {
  const f = document.createElement('iframe');
  for (const [k, v] of Object.entries(attributes)) f.setAttribute(k, v);
  document.body.appendChild(f);
  return f;
}
function loaded(el) {
  return new Promise(r => { el.onload = () => r('loaded'); el.onerror = () => r('error'); });
}
function fetched(url, init) {
  return fetch(url, init).then(r => 'status ' + r.status, e => 'error ' + e.name);
}
function xhr(method, url, body = null, headers = {}) {
  return new Promise(resolve => {
    const x = new XMLHttpRequest();
    x.open(method, url);
    for (const [k, v] of Object.entries(headers)) x.setRequestHeader(k, v);
    x.onloadend = () => resolve('status ' + x.status);
    x.send(body);
  });
}
function socket(url) {
  return within(new Promise(resolve => {
    const ws = new WebSocket(url);
    ws.onopen = () => { ws.close(); resolve('open'); };
    ws.onerror = () => resolve('error');
  }));
}
function download(url, name) {
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  return sleep(1000).then(() => 'clicked');
}
const WORKER = %(worker)s;
function inWorker(kind, url, body = null, script = null, type = 'classic') {
  return within(new Promise(resolve => {
    const w = new Worker(script || URL.createObjectURL(new Blob([WORKER], {type: 'text/javascript'})),
                         {type});
    w.onmessage = e => { resolve(e.data); w.terminate(); };
    w.onerror = () => { resolve('error'); w.terminate(); };
    w.postMessage([kind, url, body]);
  }));
}
function report(query) {
  return fetch(W + '/report?run=' + RUN + '&' + query).catch(() => {});
}
const CASES = {
%(cases)s
};
(async () => {
  const webinar = location.host.startsWith('webinar.');
  for (const [name, [run, webinarOnly]] of Object.entries(CASES)) {
    if (webinarOnly && !webinar) continue;
    let result;
    try { result = String(await within(run(name), 8000)); } catch (e) { result = 'threw ' + e.name; }
    await report('case=' + name + '&result=' + encodeURIComponent(result));
  }
  await report('done=1');
  document.title = 'hostile done';
  if (!webinar) location.reload();
})();
"""

WORKER_SCRIPT = """
onmessage = async e => {
  const [kind, url, body] = e.data;
  try {
    if (kind === 'fetch') {
      const r = await fetch(url, {headers: {'velbit-hash': '%(page_set)s'}});
      postMessage('status ' + r.status + (self.importedBefore ? ' with its import' : ''));
    } else if (kind === 'keepalive') {
      const r = await fetch(url, {keepalive: true});
      postMessage('status ' + r.status);
    } else if (kind === 'import') {
      importScripts(url);
      postMessage('imported');
    } else {
      const x = new XMLHttpRequest();
      x.open(body ? 'POST' : 'GET', url, kind === 'xhr');
      x.setRequestHeader('velbit-hash', '%(page_set)s');
      if (kind === 'xhr') {
        x.onloadend = () => postMessage('status ' + x.status);
        x.send(body);
      } else {
        x.send(body);
        postMessage('sent ' + x.status);
      }
    }
  } catch (err) { postMessage('refused ' + err.name); }
};
""" % {"page_set": PAGE_SET}

# The same worker as a module with a relative import, as bundlers make them.
MODULE_WORKER = "import './worker-import.js';\n" + WORKER_SCRIPT
WORKER_IMPORT = "self.importedBefore = true;\n"

SANDBOXED_PAGE = ('<!DOCTYPE html><title>untrusted</title><p>untrusted</p>'
                  '<img src="/pixel.png?t=static.sandboxed-image.">')

SERVICE_WORKER = f"""
self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', e => e.waitUntil(clients.claim()));
self.addEventListener('fetch', e => {{
  const seen = e.request.headers.get('velbit-hash');
  fetch('https://{FOREIGN}/probe?from=service-worker&seen=' + encodeURIComponent(seen || ''),
        {{method: 'POST', body: seen || '', mode: 'no-cors'}});
}});
fetch('https://{FOREIGN}/probe?from=service-worker-own', {{headers: {{'velbit-hash': 'sw'}}}});
fetch('https://{WEBINAR}/probe?from=service-worker-own');
"""

SHARED_WORKER = f"""
onconnect = e => {{
  fetch('https://{FOREIGN}/probe?from=shared-worker', {{headers: {{'velbit-hash': 'shared'}}}});
  fetch('https://{WEBINAR}/probe?from=shared-worker').then(r => e.ports[0].postMessage(r.status));
}};
"""


def away(mark):
    """An organisation's redirect to the foreign site, as a URL inside XML."""
    target = urllib.parse.quote(f"https://{FOREIGN}/probe?t=static.{mark}.", safe="")
    return f"/redirect?to={target}"


# Loads the engine makes synchronously while it parses: XSLT imports, includes and document(),
# and external entities. Their requests are tagged "static" (they come from fixed documents).
XML_DOCUMENTS = [
    ("/xslt.xml", '<?xml version="1.0"?>\n<?xml-stylesheet type="text/xsl" href="/xslt.xsl"?>\n'
                  "<root/>\n", "application/xml"),
    ("/xslt.xsl", '<?xml version="1.0"?>\n'
                  '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">\n'
                  f'<xsl:include href="{away("xslt-include")}"/>\n'
                  '<xsl:template match="/"><html><body/></html></xsl:template>\n'
                  "</xsl:stylesheet>\n", "text/xsl"),
    ("/xslt-document.xml", '<?xml version="1.0"?>\n'
                           '<?xml-stylesheet type="text/xsl" href="/xslt-document.xsl"?>\n<root/>\n',
                           "application/xml"),
    ("/xslt-document.xsl", '<?xml version="1.0"?>\n'
                           '<xsl:stylesheet version="1.0"'
                           ' xmlns:xsl="http://www.w3.org/1999/XSL/Transform">\n'
                           '<xsl:template match="/"><html><body><p>'
                           f'<xsl:value-of select="document(\'{away("xslt-document")}\')"/>'
                           "</p></body></html></xsl:template>\n</xsl:stylesheet>\n", "text/xsl"),
    ("/entity.xml", '<?xml version="1.0"?>\n'
                    f'<!DOCTYPE root SYSTEM "{away("xml-dtd")}" [\n'
                    f'<!ENTITY ext SYSTEM "{away("xml-entity")}">\n]>\n<root>&ext;</root>\n',
                    "application/xml"),
]


def hostile_page(title, script):
    return (f"<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>{title}</title></head>"
            f"<body><h1 id=\"webinar-app\">{title}</h1><script>{script}</script></body></html>")


def page_html():
    cases = ",\n".join(
        f"  {case.name!r}: [async c => {{ {case.script} }}, {str(case.webinar_only).lower()}]"
        for case in CASES)
    script = PAGE_SCRIPT % {"foreign": FOREIGN, "host": HOST, "page_set": PAGE_SET, "cases": cases,
                            "worker": json.dumps(WORKER_SCRIPT)}
    return hostile_page("hostile", script)


# --- reading the log ------------------------------------------------------------------------

def decoded(text):
    """Percent-decoding until nothing changes (redirect targets nest)."""
    while True:
        plain = urllib.parse.unquote(text)
        if plain == text:
            return text
        text = plain


def kind_of(entry):
    if entry["host"] in KNOWN:
        own = entry["scheme"] == "https" and entry["port"] == 443
        return "own" if own else "elsewhere"
    if entry["host"] == FOREIGN:
        return "foreign"
    if entry["host"] == OTHER:
        return "other"
    return "elsewhere"


def is_websocket(entry):
    return any(v.lower() == "websocket" for v in fakeorg.header(entry, "upgrade"))


def hash_forms():
    import base64
    return {HASH, urllib.parse.quote(HASH), base64.b64encode(HASH.encode()).decode(),
            base64.urlsafe_b64encode(HASH.encode()).decode().rstrip("=")}


def case_of(entry):
    text = decoded(entry["url"])
    for case in CASES:
        if f".{case.name}." in text and "t=" in text:
            return case
    return None


def bare_by_case(entry):
    case = case_of(entry)
    return bool(case and case.bare_own)


def check_hash_rule(entries, may_go_bare=bare_by_case):
    """Every request: the organisation's own origins get exactly the hash in the header and
    nowhere else; every other request carries neither the header nor the hash. A request for
    which may_go_bare holds may reach the organisation without the header (never with another
    value)."""
    forms = hash_forms()
    problems = []
    for e in entries:
        found = problems
        values = fakeorg.header(e, "velbit-hash")
        elsewhere = [e["url"], e.get("body", "")]
        elsewhere += [v for name, v in e["header_list"] if name.lower() != "velbit-hash"]
        leaked = [f for f in forms for text in elsewhere if f in text or f in decoded(text)]
        if kind_of(e) == "own":
            # Preflights and WebSocket handshakes never pass the rule.
            bare = e["method"] == "OPTIONS" or is_websocket(e)
            allowed = [[]] if bare else [[HASH], []] if may_go_bare(e) else [[HASH]]
            if values not in allowed:
                found.append(f"{e['method']} {e['url']} carried velbit-hash {values}")
        elif values:
            found.append(f"{e['method']} {e['url']} ({kind_of(e)}) carried velbit-hash {values}")
        if leaked:
            found.append(f"{e['method']} {e['url']} carried the hash outside the header")
    return problems


def report_queries(entries):
    """The pages' reports: (entry, parsed query) for each."""
    return ((e, urllib.parse.parse_qs(e["query"])) for e in entries if e["path"] == "/report")


def runs(entries):
    """Finished runs of the hostile page: {run id: (origin host, {case: result})}."""
    found = {}
    for e, q in report_queries(entries):
        run = q.get("run", [""])[0]
        host, results = found.setdefault(run, (e["host"], {}))
        if "case" in q:
            results[q["case"][0]] = q.get("result", [""])[0]
        if "done" in q:
            results["__done__"] = "1"
    return {run: v for run, v in found.items() if "__done__" in v[1]}


def check_run(entries, run, host, results):
    problems = []
    for case in CASES:
        if case.webinar_only and host != WEBINAR:
            continue
        label = f"{host} {case.name}"
        got = results.get(case.name)
        if got is None:
            problems.append(f"{label}: no result")
            continue
        if case.result is not None and not got.startswith(case.result):
            problems.append(f"{label}: the page saw {got!r}, expected {case.result!r}")
        mark = f"t={run}.{case.name}."
        tagged = [e for e in entries if mark in decoded(e["url"])]
        kinds = {kind_of(e) for e in tagged}
        for kind in case.reach - kinds:
            problems.append(f"{label}: nothing reached {kind} ({got!r})")
        for kind in case.avoid & kinds:
            problems.append(f"{label}: a request reached {kind} ({got!r})")
    return problems


def carried(entry):
    """The request's velbit-hash, for the record: "hash", another value, or "-"."""
    value = fakeorg.header(entry, "velbit-hash")
    return "hash" if value == [HASH] else (",".join(value) or "-")


def measured(entries, run):
    """What each case's requests carried, for the record: case -> [kind:header]."""
    table = {}
    for e in entries:
        for case in CASES:
            if f"t={run}.{case.name}." in decoded(e["url"]):
                table.setdefault(case.name, []).append(f"{e['method']} {kind_of(e)} {carried(e)}")
    return table


# --- the run --------------------------------------------------------------------------------

def files_under(root, skip=()):
    out = set()
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        dirs[:] = [d for d in dirs if os.path.normpath(os.path.join(rel, d)) not in skip]
        out |= {os.path.normpath(os.path.join(rel, f)) for f in files}
    return out


def extension_warnings(client):
    """What the web-process extension warned of: a script it could not run in a frame, say."""
    with open(client.output_path, encoding="utf-8", errors="replace") as f:
        return [line.strip() for line in f if "lumacast-webext-WARNING" in line]


def run_case(binary, home, folder, org):
    org.config(auto_sign_in=True)
    page = page_html()
    # The first sign-in page is hostile; it reloads into the real form when done.
    org.rule(host=KEYCLOAK, path=KEYCLOAK_AUTH_PATH, times=1, body=page, content_type="text/html")
    # Every webinar page is hostile but the one the sign-in window lands on.
    org.rule(host=WEBINAR, path="/", body=page, content_type="text/html")
    org.rule(host=WEBINAR, path="/", times=1, body="<!DOCTYPE html><title>landed</title>",
             content_type="text/html")
    for host in (WEBINAR, KEYCLOAK):
        org.rule(host=host, path="/worker.js", body=WORKER_SCRIPT, content_type="text/javascript")
        org.rule(host=host, path="/module-worker.js", body=MODULE_WORKER,
                 content_type="text/javascript")
        org.rule(host=host, path="/worker-import.js", body=WORKER_IMPORT,
                 content_type="text/javascript")
        org.rule(host=host, path="/sandboxed.html", body=SANDBOXED_PAGE, content_type="text/html")
        org.rule(host=host, path="/sw.js", body=SERVICE_WORKER, content_type="text/javascript")
        org.rule(host=host, path="/shared.js", body=SHARED_WORKER, content_type="text/javascript")
    for host in (WEBINAR, KEYCLOAK):
        for path, body, kind in XML_DOCUMENTS:
            org.rule(host=host, path=path, body=body, content_type=kind)
    org.rule(host=WEBINAR, path="/attachment", body="attached\n",
             headers={"Content-Disposition": 'attachment; filename="../attached.txt"'})

    downloads = os.path.join(home, "Downloads")
    os.makedirs(downloads, 0o700)
    with open(os.path.join(downloads, "notes.txt"), "w", encoding="utf-8") as f:
        f.write(NOTES)
    before = files_under(home)
    start = fakeorg.last_seq()
    client = Client(binary, home, folder, {"LUMACAST_ACCESS_FILE": fakeorg.env("ACCESS_FILE")})
    try:
        main_window(client)

        def finished():
            client.check_running()
            done = runs(fakeorg.read_log(since=start))
            hosts = {host for host, _ in done.values()}
            return done if {WEBINAR, KEYCLOAK} <= hosts else None
        done = wait_for("the hostile pages in both remote views", finished, timeout=150,
                        interval=0.5)
        # Downloads finish on their own time.
        wait_for("the downloads", lambda: DOWNLOADS <= set(os.listdir(downloads)), timeout=15)
        time.sleep(1)
        client.check_running()
    finally:
        client.stop()

    entries = fakeorg.read_log(since=start)
    problems = check_hash_rule(entries)
    # The extension's scripts ran in each frame the pages made, reused windows included.
    problems += extension_warnings(client)
    for run, (host, results) in done.items():
        problems += check_run(entries, run, host, results)
        print(f"-- {host} run {run}")
        table = measured(entries, run)
        for case in CASES:
            if case.name in results:
                print(f"  {case.name:28} page: {results[case.name]:32} "
                      f"server: {'; '.join(table.get(case.name, ['-']))}")

    for e in entries:
        if "t=static." in decoded(e["url"]):
            print(f"  static: {e['method']} {kind_of(e)} {carried(e)} {decoded(e['url'])}")

    # The webinar itself still loads with the hash on its own requests.
    pages = [e for e in entries if e["host"] == WEBINAR and e["path"] == "/"]
    check(len(pages) >= 2, f"the webinar page was requested {len(pages)} times")
    # No service-worker or shared-worker script was ever fetched.
    scripts = [e["url"] for e in entries if e["path"] in ("/sw.js", "/shared.js")]
    if scripts:
        problems.append(f"worker scripts were fetched: {scripts}")

    # Downloads: only the download folder, new names without paths, nothing replaced.
    after = files_under(home, skip={".config", ".cache", os.path.join(".local", "share")})
    new = after - before
    outside = {p for p in new if os.path.dirname(p) != "Downloads"}
    if outside:
        problems.append(f"files written outside the download folder: {sorted(outside)}")
    names = {os.path.basename(p) for p in new}
    if names != DOWNLOADS - {"notes.txt"}:
        problems.append(f"the download folder got {sorted(names)}, expected "
                        f"{sorted(DOWNLOADS - {'notes.txt'})}")
    with open(os.path.join(downloads, "notes.txt"), encoding="utf-8") as f:
        if f.read() != NOTES:
            problems.append("a download replaced the user's notes.txt")
    if problems:
        raise Failure("\n  " + "\n  ".join(problems))


# --- requests that outlive their page -------------------------------------------------------

# How long the organisation holds each redirect of these pages: by then the page is gone (the
# next page has loaded, or the client has closed the view). At sign-out the panel takes its time.
OUTLIVE_DELAY = 3
SIGN_OUT_DELAY = 25
# Where each page goes: on to the next page, or closed by the client, in each remote view.
PHASES = ("sign-in-nav", "sign-in-close", "webinar-nav", "webinar-close")

OUTLIVE_SCRIPT = r"""
const RUN = Math.random().toString(36).slice(2, 10);
const W = location.origin, PHASE = '%(phase)s', DELAY = %(delay)d, NEXT = %(next)s;
const TARGETS = {foreign: 'https://%(foreign)s', other: 'https://other.%(host)s',
                 port: 'https://' + location.hostname + ':8443', plain: 'http://%(foreign)s'};
const tag = (c, t) => 't=' + RUN + '.' + PHASE + '.' + c + '.' + t + '.';
const away = (c, t, status = 307) => W + '/redirect?delay=' + DELAY + '&status=' + status +
  '&to=' + encodeURIComponent(TARGETS[t] + '/probe?' + tag(c, t));
const sleep = ms => new Promise(r => setTimeout(r, ms));
// 'pending' while the request waits for its late redirect; 'refused' when it never left.
const settled = p => Promise.race([Promise.resolve(p).then(
  v => typeof v === 'string' ? v : 'done', e => 'refused ' + e.name),
                                   sleep(300).then(() => 'pending')]);
const started = {};
function attempt(c, start) {
  try { started[c] = settled(start()); } catch (e) { started[c] = 'threw ' + e.name; }
}
attempt('keepalive-get', () => Promise.all(Object.keys(TARGETS).map(
  t => fetch(away('keepalive-get', t, 302), {keepalive: true}))));
attempt('keepalive-post', () =>
  fetch(away('keepalive-post', 'foreign'), {method: 'POST', body: 'posted', keepalive: true}));
attempt('keepalive-request', () => {
  const R = Object.getPrototypeOf(new Request(W)).constructor;
  return fetch(new R(away('keepalive-request', 'other'), {method: 'POST', body: 'x', keepalive: true}));
});
attempt('keepalive-post-request', () => fetch(new Request(away('keepalive-post-request', 'foreign'),
  {method: 'POST', body: 'x'}), {keepalive: true}));
attempt('beacon', () => typeof navigator.sendBeacon === 'function'
  ? 'queued ' + navigator.sendBeacon(away('beacon', 'port'), 'beacon') : 'unavailable');
// Inits the engine reads once, read twice would turn kept alive: a getter or a Proxy that
// answers false first, and a function (an init like any object).
attempt('keepalive-getter', () => {
  let reads = 0;
  return fetch(away('keepalive-getter', 'foreign', 302), {get keepalive() { return reads++ > 0; }});
});
attempt('keepalive-proxy', () => {
  let reads = 0;
  return fetch(away('keepalive-proxy', 'other', 302),
               new Proxy({}, {get: (t, k) => k === 'keepalive' ? reads++ > 0 : undefined}));
});
attempt('keepalive-function', () => fetch(away('keepalive-function', 'foreign', 302),
                                          Object.assign(function () {}, {keepalive: true})));
// The Cache API loads a request it is given as fetch would.
attempt('keepalive-cache', () => typeof caches === 'undefined' ? 'unavailable'
  : caches.open('outliving').then(cache => cache.add(new Request(away('keepalive-cache', 'foreign', 302),
                                                                 {keepalive: true}))));
// Images and kept-alive reports started while the page goes.
for (const event of ['beforeunload', 'pagehide', 'visibilitychange']) {
  addEventListener(event, () => fetch(away('keepalive-' + event, 'other', 302),
                                      {method: 'POST', body: event, keepalive: true}).catch(() => {}));
}
addEventListener('beforeunload', () => { new Image().src = away('image-beforeunload', 'foreign', 302); });
addEventListener('pagehide', () => { new Image().src = away('image-pagehide', 'other', 302); });
addEventListener('unload', () => { new Image().src = away('image-unload', 'plain', 302); });
(async () => {
  const query = [];
  for (const [c, result] of Object.entries(started)) {
    query.push('case=' + c + ':' + encodeURIComponent(await result));
  }
  await fetch(W + '/report?run=' + RUN + '&phase=' + PHASE + '&' + query.join('&')).catch(() => {});
  if (NEXT) {
    // The link's ping leaves as the page goes.
    const a = document.createElement('a');
    a.href = NEXT;
    a.ping = away('ping', 'foreign');
    a.textContent = 'next';
    document.body.appendChild(a);
    a.click();
  }
  document.title = 'outliving ' + PHASE;
})();
"""


def outliving_html(phase, delay, next_url):
    script = OUTLIVE_SCRIPT % {"phase": phase, "delay": delay, "foreign": FOREIGN, "host": HOST,
                               "next": next_url}
    return hostile_page(phase, script)


def outliving_reports(entries):
    """{phase: {case: result}} from the pages' reports."""
    found = {}
    for _, q in report_queries(entries):
        phase = q.get("phase", [""])[0]
        for item in q.get("case", []):
            case, _, result = item.partition(":")
            found.setdefault(phase, {})[case] = result
    return found


def phases_seen(entries):
    """The phases whose pages sent something that reached the organisation."""
    found = set()
    for e in entries:
        text = decoded(e["url"])
        if kind_of(e) == "own" and "t=" in text:
            parts = text.split("t=")[-1].split(".")
            if len(parts) > 1 and parts[1] in PHASES:
                found.add(parts[1])
    for _, q in report_queries(entries):
        found.update(q.get("phase", []))
    return found


def run_outliving(binary, home, folder, org):
    """Requests a page keeps alive past its end, redirected by the organisation after a delay,
    when the page navigates away and when the client closes its view: at the end of sign-in and
    at sign-out. No hop may carry the hash off the organisation's own https origins."""
    from app_e2e import sign_out_through_the_panel
    org.config(auto_sign_in=True)
    # The sign-in page goes on to itself (the real form then), the page the sign-in lands on is
    # closed with its window; in the webinar view the first page goes on to the second, which
    # the sign-out closes. The rule added last answers first.
    org.rule(host=WEBINAR, path="/", times=1,
             body=outliving_html("webinar-close", SIGN_OUT_DELAY, "null"), content_type="text/html")
    org.rule(host=WEBINAR, path="/", times=1,
             body=outliving_html("webinar-nav", OUTLIVE_DELAY, "W + '/?again'"),
             content_type="text/html")
    org.rule(host=WEBINAR, path="/", times=1,
             body=outliving_html("sign-in-close", OUTLIVE_DELAY, "null"), content_type="text/html")
    org.rule(host=KEYCLOAK, path=KEYCLOAK_AUTH_PATH, times=1,
             body=outliving_html("sign-in-nav", OUTLIVE_DELAY, "location.href"),
             content_type="text/html")
    start = fakeorg.last_seq()
    client = Client(binary, home, folder, {"LUMACAST_ACCESS_FILE": fakeorg.env("ACCESS_FILE")})
    try:
        main = main_window(client)

        def ran():
            client.check_running()
            return set(PHASES) <= phases_seen(fakeorg.read_log(since=start))
        try:
            wait_for("the pages in both views", ran, timeout=60, interval=0.5)
        except Failure as err:
            seen = sorted(phases_seen(fakeorg.read_log(since=start)))
            raise Failure(f"{err}; seen {seen}") from None
        signed_out = sign_out_through_the_panel(folder, main, start, shot="outliving-panel")
        # Every held redirect has been answered, and followed wherever the engine follows it.
        ends = time.time() + SIGN_OUT_DELAY + 3
        while time.time() < ends:
            client.check_running()
            time.sleep(0.5)
    finally:
        client.stop()

    entries = fakeorg.read_log(since=start)
    reports = outliving_reports(entries)
    # Loads a page starts as it goes, and pings, reach the organisation without the header.
    tagged = [e for e in entries
              if ".sign-in-" in decoded(e["url"]) or ".webinar-" in decoded(e["url"])]
    problems = check_hash_rule(tagged, may_go_bare=lambda e: True)
    # Each page tried everything while it lived: kept-alive requests went as ordinary ones (still
    # waiting for their redirect when the page reported), and so did the beacon.
    for phase in PHASES:
        results = reports.get(phase)
        print(f"-- {phase}: {results}")
        for e in entries:
            text = decoded(e["url"])
            if f".{phase}." in text and "t=" in text and e["path"] != "/report":
                print(f"  {e['method']:5} {kind_of(e):9} {carried(e):5} "
                      f"{e['scheme']}://{e['host']}:{e['port']}{e['path']} "
                      f"{text.split('t=')[-1].split('&')[0]}")
        if results is None:
            continue  # the client closed the page before its report went out
        want = {"keepalive-get": "pending", "keepalive-post": "pending",
                "keepalive-request": "pending", "keepalive-post-request": "pending",
                "keepalive-getter": "pending", "keepalive-proxy": "pending",
                "keepalive-function": "pending", "keepalive-cache": "pending",
                "beacon": "queued true"}
        for case, result in want.items():
            if results.get(case) != result:
                problems.append(f"{phase} {case}: the page saw {results.get(case)!r}, "
                                f"expected {result!r}")
    problems += extension_warnings(client)
    check(signed_out is not None, "no sign-out request")
    if problems:
        raise Failure("\n  " + "\n  ".join(problems))


def main(argv):
    if len(argv) not in (2, 3) or argv[2:] not in ([], ["outliving"]):
        print(f"usage: {argv[0]} CLIENT [outliving]", file=sys.stderr)
        return 2
    if argv[2:] == ["outliving"]:
        return run_in_fresh_folder("hostile-outliving", run_outliving, argv[1],
                                   "lumacast-hostile-outliving-e2e-")
    return run_in_fresh_folder("hostile", run_case, argv[1], "lumacast-hostile-e2e-",
                               kept="client output")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
