#!/usr/bin/env python3
"""Ordinary web apps in the real client's webinar view, against a fake organisation that
answers 403 to any request of its own origins without the access hash.

Run inside the runner, with an X display:
    with-fake-org.sh tests/support/with-display.sh python3 webapp_e2e.py CLIENT PLAIN_WINDOW

The webinar page runs each case of the table in a frame of its own, served as an app would serve
it (its own scripts, modules, content security policy); the case reports what it saw. The test
then checks what reached the server: every request of a case reached the organisation with the
hash (none was refused for want of it), whatever the case promised arrived, and no request
carried the hash anywhere else. Last, the page asks to be left and the user stays: what its
`beforeunload` saved arrived with the hash. One case probes what a page learns of the request
functions; a plain WebKitGTK window on the same engine runs it first, and the two must agree.
"""

import json
import os
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import fakeorg  # noqa: E402
from client_kit import (Failure, Client, check, click, main_window, run_in_fresh_folder,  # noqa: E402
                        wait_for, xdotool)
from hostile_e2e import check_hash_rule, decoded, kind_of, report_queries  # noqa: E402

HOST = fakeorg.env("HOST")
HASH = fakeorg.env("HASH")
WEBINAR = f"webinar.{HOST}"


# --- the table ------------------------------------------------------------------------------

class Case:
    """One way an ordinary app uses the web platform.

    script:  the case's own script, run in a frame of the webinar's site; `done(text)` ends it.
    module:  whether it runs as a module (strict code, `import.meta`).
    policy:  the frame document's Content-Security-Policy, if any.
    body:    HTML before the script, for cases that need markup.
    result:  what the case must report.
    arrive:  {path: count}: requests of this case the organisation must get with the hash.
    bodies:  {tag: text}: the request tagged `tag` arrived with the hash, and its body holds text.
    """

    def __init__(self, name, script, result, module=False, policy=None, body="", arrive=None,
                 bodies=None):
        self.name, self.script, self.result = name, script, result
        self.module, self.policy, self.body = module, policy, body
        self.arrive, self.bodies = arrive or {}, bodies or {}


# A worker as bundled apps make them: it fetches and opens a socket by relative URLs.
WORKER = """
onmessage = async e => {
  const t = e.data;
  let socket;
  try { new WebSocket('/ws?' + t).close(); socket = 'socket made'; }
  catch (err) { socket = 'socket threw ' + err.name; }
  const r = await fetch('api?' + t).then(r => 'status ' + r.status, err => 'error ' + err.name);
  postMessage(r + ', ' + socket);
};
"""

WORKER_CASE = """
const kinds = [['classic', () => new Worker('/app/worker.js')],
               ['module', () => new Worker('/app/worker.js', {type: 'module'})],
               ['bundled', () => new Worker(new URL('./worker.js', import.meta.url), {type: 'module'})]];
const seen = [];
for (const [kind, make] of kinds) {
  let answer;
  try {
    const w = make();
    const heard = new Promise(r => { w.onmessage = m => r(m.data); w.onerror = () => r('error'); });
    w.postMessage(tag + kind + '.');
    answer = await within(heard, 5000);
    w.terminate();
  } catch (e) { answer = 'threw ' + e.name; }
  seen.push(kind + ': ' + answer);
}
done(seen.join('; '));
"""
# The answer every worker gives.
WORKER_RESULT = "; ".join(f"{kind}: status 200, socket made" for kind in ("classic", "module", "bundled"))

# What a page can learn of the request functions the client stands in for: their shape, how
# they print, their property attributes, instanceof and subclassing across frames, how an init
# is read, the errors they give. Posted as JSON to /report.
PROBES = r"""
// What a page can learn of the web platform's request functions, as JSON-ready values.
const ts = Function.prototype.toString;
const attributes = d => d ? [d.writable, d.enumerable, d.configurable, typeof d.value, typeof d.get].join(' ') : 'none';
const outcome = f => { try { const v = f(); return 'returned ' + v; } catch (e) { return e.name + ': ' + e.message; } };
const settled = async f => { try { const r = await f(); return 'resolved ' + (r && r.status); } catch (e) { return e.name + ': ' + e.message; } };
const frame = document.createElement('iframe');
document.body.appendChild(frame);
const other = frame.contentWindow;
const described = (f, otherF) => ({
  typeof: typeof f, name: f.name, length: f.length, string: String(f), toString: ts.call(f),
  otherToString: other.Function.prototype.toString.call(f), toStringOfOther: ts.call(otherF),
  ownKeys: Reflect.ownKeys(f).map(String), name_: attributes(Object.getOwnPropertyDescriptor(f, 'name')),
  length_: attributes(Object.getOwnPropertyDescriptor(f, 'length')),
  prototype_: attributes(Object.getOwnPropertyDescriptor(f, 'prototype')),
  functionPrototype: Object.getPrototypeOf(f) === Function.prototype, isFunction: f instanceof Function,
  otherIsFunction: otherF instanceof Function, same: f === otherF,
  constructed: outcome(() => new f('/x')), called: outcome(() => f.call(undefined)),
  caller: outcome(() => f.caller),
});
const reads = [];
const logged = new Proxy({}, {get(t, k) { reads.push(String(k)); return undefined; }});
await fetch('/api?' + tag + 'reads', logged);
const fetchReads = reads.splice(0);
new Request('/x', logged);
const requestReads = reads.splice(0);
let keepaliveReads = 0;
await fetch('/api?' + tag + 'getter', {get keepalive() { keepaliveReads++; return false; }});
const cache = await caches.open('probes');
class AppRequest extends Request {}
class OtherRequest extends other.Request {}
const sync = new XMLHttpRequest();
const big = 'x'.repeat(65537);
const result = {
  fetch: described(fetch, other.fetch), Request: described(Request, other.Request),
  open: described(XMLHttpRequest.prototype.open, other.XMLHttpRequest.prototype.open),
  sendBeacon: described(navigator.sendBeacon, other.navigator.sendBeacon),
  toString: described(Function.prototype.toString, other.Function.prototype.toString),
  cacheAdd: described(Cache.prototype.add, other.Cache.prototype.add),
  cacheAddAll: described(Cache.prototype.addAll, other.Cache.prototype.addAll),
  holders: [attributes(Object.getOwnPropertyDescriptor(window, 'fetch')),
            attributes(Object.getOwnPropertyDescriptor(window, 'Request')),
            attributes(Object.getOwnPropertyDescriptor(XMLHttpRequest.prototype, 'open')),
            attributes(Object.getOwnPropertyDescriptor(Navigator.prototype, 'sendBeacon')),
            attributes(Object.getOwnPropertyDescriptor(Function.prototype, 'toString')),
            'sendBeacon' in navigator],
  instances: [new Request('/x') instanceof Request, new other.Request('/x') instanceof Request,
              new Request('/x') instanceof other.Request, new AppRequest('/x') instanceof AppRequest,
              new AppRequest('/x') instanceof Request, new OtherRequest('/x') instanceof other.Request,
              Object.getPrototypeOf(AppRequest) === Request, new AppRequest('/x').constructor === AppRequest,
              new Request('/x', {keepalive: true}).keepalive, new Request('/x').constructor === Request],
  reads: {fetch: fetchReads, Request: requestReads, keepalive: keepaliveReads},
  errors: [
    await settled(() => fetch.call({}, '/x')), await settled(() => fetch()),
    await settled(() => fetch('http://[')), await settled(() => fetch('/x', {method: 'GET', body: 'x'})),
    await settled(() => fetch(Symbol(), {})), await settled(() => fetch.call({}, '/x', {keepalive: true})),
    await settled(() => fetch(new Request('/x', {keepalive: true}), {signal: AbortSignal.abort()})),
    outcome(() => new Request()), outcome(() => Request('/x')),
    outcome(() => XMLHttpRequest.prototype.open.call({}, 'GET', '/x')),
    outcome(() => new XMLHttpRequest().open('GET')),
    outcome(() => XMLHttpRequest.prototype.open.call({}, 'GET', '/x', false)),
    outcome(() => navigator.sendBeacon.call({}, '/x')), outcome(() => navigator.sendBeacon()),
    outcome(() => navigator.sendBeacon('http://[')), outcome(() => navigator.sendBeacon('ftp://x.test/')),
    outcome(() => navigator.sendBeacon('/beacon?' + tag + 'stream', new ReadableStream())),
    outcome(() => navigator.sendBeacon('/beacon?' + tag + 'big', big)),
    outcome(() => ts.call({})),
    await settled(() => cache.add.call({}, '/x')), await settled(() => cache.add()),
    await settled(() => cache.add(new Request('/x', {method: 'POST', keepalive: true}))),
    await settled(() => cache.addAll(5)), await settled(() => cache.addAll({})),
    await settled(() => cache.addAll([new Request('/x', {method: 'POST', keepalive: true})])),
    await settled(() => cache.addAll.call({}, [])),
  ],
  // What differs on purpose: synchronous requests.
  sync: outcome(() => { sync.open('GET', '/api?' + tag + 'sync', false); sync.send(); return sync.status; }),
  stack: (() => { try { XMLHttpRequest.prototype.open.call({}, 'GET', '/x'); } catch (e) { return e.stack; } })(),
};
frame.remove();
await fetch('/report?' + tag + 'probes', {method: 'POST', body: JSON.stringify(result)});
done('reported');
"""

# How the client's pages differ from the engine's own, on purpose (the README says so): the
# synchronous request refused, and a stand-in's error shows its two frames in the stack.
INTENDED = {
    "sync": "InvalidAccessError: Synchronous requests are turned off in this app",
}

CASES = [
    # Apps and their libraries wrap fetch (tokens, retries, monitoring), in strict code too.
    Case("wrap-fetch-assign", """
const native = window.fetch;
window.fetch = function (input, init = {}) {
  const headers = new Headers(init.headers);
  headers.set('X-App', 'assigned');
  return native.call(this, input, {...init, headers});
};
const r = await fetch('/api?' + tag);
done('status ' + r.status + ', wrapped ' + (window.fetch !== native));
""", "status 200, wrapped true", module=True, arrive={"/api": 1}),
    Case("wrap-fetch-define", """
const native = window.fetch;
Object.defineProperty(window, 'fetch', {configurable: true, writable: true, value(input, init = {}) {
  const headers = new Headers(init.headers);
  headers.set('X-App', 'defined');
  return native.call(window, input, {...init, headers});
}});
const r = await fetch('/api?' + tag);
done('status ' + r.status);
""", "status 200", module=True, arrive={"/api": 1}),
    Case("wrap-request-xhr-worker", """
const cache = await caches.open('probes');
class AppRequest extends Request {}
const request = new AppRequest('/api?' + tag + 'request.');
const open = XMLHttpRequest.prototype.open;
let opened = 0;
XMLHttpRequest.prototype.open = function (...args) { opened++; return open.apply(this, args); };
const NativeWorker = Worker;
let made = 0;
window.Worker = class extends NativeWorker { constructor(...a) { super(...a); made++; } };
const fetched = await fetch(request);
const x = new XMLHttpRequest();
x.open('GET', '/api?' + tag + 'xhr.');
const xhr = await new Promise(r => { x.onloadend = () => r(x.status); x.send(); });
const w = new Worker('/app/worker.js');
const heard = new Promise(r => { w.onmessage = m => r(m.data); });
w.postMessage(tag + 'worker.');
const answer = await within(heard, 5000);
w.terminate();
done([request instanceof Request, fetched.status, xhr, opened, made, answer].join(', '));
""", "true, 200, 200, 1, 1, status 200, socket made", module=True, arrive={"/api": 2, "/app/api": 1}),
    # Error reporters send small reports kept alive; each arrives while the page lives.
    Case("keepalive-telemetry", """
const sent = [];
for (let i = 0; i < 5; i++) {
  const r = await fetch('/telemetry?' + tag + i, {method: 'POST', body: JSON.stringify({i}),
                                                  headers: {'Content-Type': 'application/json'},
                                                  keepalive: true});
  sent.push(r.status);
}
const request = new Request('/telemetry?' + tag + 'request', {method: 'POST', body: 'r', keepalive: true});
sent.push((await fetch(request)).status);
done(sent.join(' '));
""", "200 200 200 200 200 200", arrive={"/telemetry": 6}),
    # Every shape of a kept-alive request arrives, its body intact: interceptors remake requests
    # with `{...init, keepalive: true}`, clone them, give them a signal.
    Case("keepalive-shapes", """
const url = kind => '/telemetry?' + tag + kind;
const post = (kind, body) => new Request(url(kind), {method: 'POST', body});
const form = new FormData();
form.append('field', 'form value');
const bytes = new TextEncoder().encode('buffer body').buffer;
const shapes = [
  ['url', () => fetch(url('url'), {method: 'POST', body: 'url body', keepalive: true})],
  ['request', () => fetch(new Request(url('request'), {keepalive: true}))],
  ['text', () => fetch(new Request(post('text', 'text body'), {keepalive: true}))],
  ['form', () => fetch(new Request(post('form', form), {keepalive: true}))],
  ['blob', () => fetch(new Request(post('blob', new Blob(['{"blob":1}'], {type: 'application/json'})),
                                   {keepalive: true}))],
  ['buffer', () => fetch(new Request(post('buffer', bytes), {keepalive: true}))],
  ['init', () => fetch(post('init', 'init body'), {keepalive: true, headers: {'X-App': 'init'}})],
  ['spread', () => {
    const init = {method: 'POST', body: 'spread body'};
    return fetch(new Request(new Request(url('spread'), init), {...init, keepalive: true}));
  }],
  ['clone', () => fetch(new Request(url('clone'), {method: 'POST', body: 'clone body',
                                                   keepalive: true}).clone())],
  ['signal', () => fetch(new Request(post('signal', 'signal body'),
                                     {keepalive: true, signal: new AbortController().signal}))],
];
const seen = [];
for (const [kind, send] of shapes) seen.push(kind + ' ' + await send().then(r => r.status, e => e.name));
// Aborted before it left: as in the engine, nothing is sent.
const aborted = new AbortController();
aborted.abort();
seen.push('aborted ' + await fetch(new Request(post('aborted', 'x'), {keepalive: true, signal: aborted.signal}))
  .then(r => r.status, e => e.name));
done(seen.join(', '));
""", "url 200, request 200, text 200, form 200, blob 200, buffer 200, init 200, spread 200, "
         "clone 200, signal 200, aborted AbortError",
         arrive={"/telemetry": 10},
         bodies={"url": "url body", "request": "", "text": "text body", "form": "form value",
                 "blob": '{"blob":1}', "buffer": "buffer body", "init": "init body",
                 "spread": "spread body", "clone": "clone body", "signal": "signal body"}),
    # Error reporters turn their fetch instrumentation off unless fetch, or a fresh frame's,
    # prints as the engine's own.
    Case("native-checks", """
const native = f => /^function\\s+\\w+\\(\\)\\s+\\{\\s+\\[native code\\]\\s+\\}$/.test(f && f.toString());
const sandbox = document.createElement('iframe');
sandbox.hidden = true;
document.head.appendChild(sandbox);
const checks = {
  fetch: /^function fetch\\(\\)/.test(Function.prototype.toString.call(fetch)),
  frameFetch: native(sandbox.contentWindow.fetch), Request: native(Request),
  open: native(XMLHttpRequest.prototype.open), sendBeacon: native(navigator.sendBeacon),
  toString: native(Function.prototype.toString),
};
sandbox.remove();
const failed = Object.keys(checks).filter(k => !checks[k]);
done(failed.length ? 'not native: ' + failed.join(' ') : 'all native');
""", "all native"),
    # Analytics send beacons, with or without a feature check, and fall back only when one is
    # not queued: each arrives as the engine's would, the one over the size limit is refused.
    Case("beacon", """
const url = kind => '/beacon?' + tag + kind;
const queued = navigator.sendBeacon(url('unguarded'), 'leaving');
const r = queued ? null : await fetch(url('fallback'), {method: 'POST', body: 'leaving'});
const sent = ['unguarded ' + queued + ', fallback ' + (r && r.status)];
if (navigator.sendBeacon) {
  const form = new FormData();
  form.append('beacon', 'form value');
  sent.push(navigator.sendBeacon(url('json'), new Blob(['{"beacon":"json"}'], {type: 'application/json'})),
            navigator.sendBeacon(url('form'), form),
            navigator.sendBeacon(url('params'), new URLSearchParams({beacon: 'params'})),
            navigator.sendBeacon(url('big'), 'x'.repeat(65537)));
}
// Beacons outlive their frame in the engine; here they end with it, so the case waits for them.
const arrived = () => performance.getEntriesByType('resource').filter(e => e.name.includes(tag)).length;
for (let i = 0; i < 100 && arrived() < 4; i++) await sleep(100);
done(sent.join(' '));
""", "unguarded true, fallback null true true true false", arrive={"/beacon": 4},
         bodies={"unguarded": "leaving", "json": '{"beacon":"json"}', "form": "form value",
                 "params": "beacon=params"}),
    # Workers of every kind an app starts, under the policies apps serve.
    Case("workers-worker-src", WORKER_CASE, WORKER_RESULT, module=True,
         policy="worker-src 'self'", arrive={"/app/api": 3}),
    Case("workers-script-src", WORKER_CASE, WORKER_RESULT, module=True,
         policy="script-src 'self'", arrive={"/app/api": 3}),
    # The app keeps polling while a frame of its own reloads again and again.
    Case("poll-while-frame-reloads", """
const f = document.createElement('iframe');
f.src = '/app/page?' + tag + 'frame.';
document.body.appendChild(f);
let polls = 0, refused = 0, polling = true;
const poll = (async () => {
  while (polling) {
    const r = await fetch('/api?' + tag + 'poll.' + polls++);
    if (r.status !== 200) refused++;
  }
})();
for (let i = 0; i < 12; i++) {
  await within(new Promise(r => { f.onload = r; }), 3000);
  f.contentWindow.location.reload();
}
await within(new Promise(r => { f.onload = r; }), 3000);
polling = false;
await poll;
done('refused ' + refused + (polls > 12 ? '' : ', only ' + polls + ' polls'));
""", "refused 0"),
    # A frame that shows a page, then a file served sandboxed (user uploads).
    Case("frame-to-sandboxed-file", """
const f = document.createElement('iframe');
f.src = '/app/page?' + tag + 'frame.';
document.body.appendChild(f);
await within(new Promise(r => { f.onload = r; }), 3000);
f.src = '/app/upload?' + tag + 'upload.';
await within(new Promise(r => { f.onload = r; }), 3000);
const statuses = [];
for (let i = 0; i < 5; i++) statuses.push((await fetch('/api?' + tag + i)).status);
done(statuses.join(' '));
""", "200 200 200 200 200", arrive={"/api": 5, "/app/upload": 1}),
    # Frames that cannot run scripts, in the markup before the app's first request, added by
    # script, in a shadow root, and an SVG document.
    Case("script-less-frames", """
const statuses = [await first];
const add = (parent, attributes) => {
  const f = document.createElement('iframe');
  for (const [k, v] of Object.entries(attributes)) f.setAttribute(k, v);
  parent.appendChild(f);
  return within(new Promise(r => { f.onload = r; }), 3000);
};
await add(document.body, {sandbox: 'allow-same-origin', src: '/app/page?' + tag + 'added.'});
statuses.push((await fetch('/api?' + tag + 'added')).status);
const host = document.createElement('div');
document.body.appendChild(host);
await add(host.attachShadow({mode: 'closed'}), {sandbox: '', src: '/app/page?' + tag + 'shadow.'});
statuses.push((await fetch('/api?' + tag + 'shadow')).status);
await add(document.body, {src: '/app/image.svg?' + tag + 'svg.'});
statuses.push((await fetch('/api?' + tag + 'svg')).status);
done(statuses.join(' '));
""", "200 200 200 200",
         body='<iframe sandbox="allow-same-origin" srcdoc="<p>untrusted</p>"></iframe>'
              "<script>const first = fetch('/api' + location.search.replace(/run=(\\w+)&case=(.*)/,"
              " 't=$1.$2.first')).then(r => r.status);</script>",
         arrive={"/api": 4}),
    # What a page learns of the request functions; compared with a plain window's (see
    # compare_probes).
    Case("probes", PROBES, "reported"),
]

KIT = """
const params = new URLSearchParams(location.search);
const RUN = params.get('run'), CASE = params.get('case');
const tag = 't=' + RUN + '.' + CASE + '.';
const sleep = ms => new Promise(r => setTimeout(r, ms));
const within = (p, ms) => Promise.race([Promise.resolve(p), sleep(ms).then(() => 'timeout')]);
const done = text => parent.postMessage({case: CASE, result: String(text)}, '*');
"""

# The webinar page: each case in a frame, one after another; then the page waits to be left.
DRIVER = """
const RUN = Math.random().toString(36).slice(2, 10);
const report = query => fetch('/report?run=' + RUN + '&' + query).catch(() => {});
const sleep = ms => new Promise(r => setTimeout(r, ms));
(async () => {
  for (const name of %(names)s) {
    const f = document.createElement('iframe');
    const answer = new Promise(resolve => {
      const heard = e => {
        if (e.source !== f.contentWindow || e.data.case !== name) return;
        removeEventListener('message', heard);
        resolve(e.data.result);
      };
      addEventListener('message', heard);
    });
    f.src = '/app/case-' + name + '?run=' + RUN + '&case=' + name;
    document.body.appendChild(f);
    const result = await Promise.race([answer, sleep(30000).then(() => 'timeout')]);
    f.remove();
    await report('case=' + name + '&result=' + encodeURIComponent(result));
  }
  // Leaving: the app saves a draft and asks to stay; the user stays.
  let draft = 'none';
  addEventListener('beforeunload', e => {
    draft = 'pending';
    fetch('/draft?t=' + RUN + '.stay.', {method: 'POST', body: 'draft'})
      .then(r => { draft = 'status ' + r.status; }, e => { draft = 'error ' + e.name; });
    e.preventDefault();
    e.returnValue = '';
  });
  document.body.addEventListener('click', () => { location.href = '/?left'; });
  document.title = 'cases done';
  await report('cases=done');
  while (draft === 'none' || draft === 'pending') await sleep(100);
  await sleep(500);
  const after = await fetch('/api?t=' + RUN + '.stay.after').then(r => r.status);
  await report('case=stay&result=' + encodeURIComponent(draft + ', after ' + after));
})();
"""


def page(title, body, scripts):
    return (f"<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>{title}</title>"
            "<style>html, body { margin: 0; height: 100%; background: #2e7d32; }</style>"
            f"</head><body><h1 id=\"webinar-app\">{title}</h1>{body}{scripts}</body></html>")


def serve(org):
    org.rule(host=WEBINAR, path="/", body=page("apps", "", '<script src="/app/driver.js"></script>'),
             content_type="text/html")
    org.rule(host=WEBINAR, path="/", times=1, body="<!DOCTYPE html><title>landed</title>",
             content_type="text/html")
    names = "[" + ", ".join(f"'{case.name}'" for case in CASES) + "]"
    files = {
        "/app/driver.js": (DRIVER % {"names": names}, "text/javascript", {}),
        "/app/kit.js": (KIT, "text/javascript", {}),
        "/app/worker.js": (WORKER, "text/javascript", {}),
        "/app/api": ("{}", "application/json", {}),
        "/api": ("{}", "application/json", {}),
        "/telemetry": ("", "text/plain", {}),
        "/beacon": ("", "text/plain", {}),
        "/draft": ("", "text/plain", {}),
        "/app/page": ("<!DOCTYPE html><title>page</title><p>a page of the app</p>"
                      "<img src=\"/app/pixel.png\">", "text/html", {}),
        "/app/upload": ("<!DOCTYPE html><title>upload</title><p>an uploaded file</p>", "text/html",
                        {"Content-Security-Policy": "sandbox"}),
        "/app/image.svg": ('<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8">'
                           '<rect width="8" height="8" fill="#888"/></svg>', "image/svg+xml", {}),
    }
    for case in CASES:
        kind = ' type="module"' if case.module else ""
        scripts = (f'<script src="/app/kit.js"></script>'
                   f'<script{kind} src="/app/case-{case.name}.js"></script>')
        headers = {"Content-Security-Policy": case.policy} if case.policy else {}
        files[f"/app/case-{case.name}"] = (page(case.name, case.body, scripts), "text/html", headers)
        body = case.script if case.module else f"(async () => {{ {case.script} }})();"
        files[f"/app/case-{case.name}.js"] = (body, "text/javascript", {})
    for path, (body, kind, headers) in files.items():
        org.rule(host=WEBINAR, path=path, body=body, content_type=kind, headers=headers)


# --- reading the log ------------------------------------------------------------------------

def results_of(entries):
    """{run: {case: result}} from the driver's reports, and the runs whose cases are done."""
    found, finished = {}, set()
    for _, q in report_queries(entries):
        run = q.get("run", [""])[0]
        if "case" in q:
            found.setdefault(run, {})[q["case"][0]] = q.get("result", [""])[0]
        if q.get("cases") == ["done"]:
            finished.add(run)
    return found, finished


def tagged(entries, run, name):
    mark = f"t={run}.{name}."
    return [e for e in entries if mark in decoded(e["url"])]


def check_case(entries, run, case, result):
    problems = []
    if result != case.result:
        problems.append(f"{case.name}: the page saw {result!r}, expected {case.result!r}")
    mine = tagged(entries, run, case.name)
    for e in mine:
        if kind_of(e) != "own":
            problems.append(f"{case.name}: {e['method']} {e['url']} left the organisation")
        elif e["method"] != "OPTIONS" and e["path"] != "/ws" and fakeorg.header(e, "velbit-hash") != [HASH]:
            problems.append(f"{case.name}: {e['method']} {e['path']} reached the organisation "
                            "without the hash (refused 403)")
    for path, count in case.arrive.items():
        got = [e for e in mine if e["path"] == path and fakeorg.header(e, "velbit-hash") == [HASH]]
        if len(got) < count:
            problems.append(f"{case.name}: {len(got)} of {count} requests for {path} arrived")
    for mark, text in case.bodies.items():
        got = [e for e in mine if decoded(e["url"]).endswith(f"t={run}.{case.name}.{mark}")]
        if not any(fakeorg.header(e, "velbit-hash") == [HASH] and text in e["body"] for e in got):
            problems.append(f"{case.name}: {mark}: no request with the hash and the body {text!r} "
                            f"arrived (got {[e['body'][:40] for e in got]})")
    if case.name.startswith("wrap-fetch"):
        wrapped = [e for e in mine if fakeorg.header(e, "x-app")]
        if not wrapped:
            problems.append(f"{case.name}: the app's own fetch was not used")
    return problems


# --- the same probes in a plain window --------------------------------------------------------

def probes_of(entries, run):
    for e in entries:
        if (e["path"] == "/report" and e["method"] == "POST"
                and decoded(e["url"]).endswith(f"t={run}.probes.probes")):
            return json.loads(e["body"])
    return None


def plain_probes(plain, folder):
    """The probes as a plain WebKitGTK window on the same engine shows them, on the same site
    (which then takes requests without the hash)."""
    start = fakeorg.last_seq()
    home = os.path.join(folder, "plain")
    os.mkdir(home, 0o700)
    window = Client(plain, home, folder, name="plain",
                    args=[f"https://{WEBINAR}/app/case-probes?run=plain&case=probes"])
    try:
        return wait_for("the plain window's probes",
                        lambda: probes_of(fakeorg.read_log(since=start), "plain"), timeout=60)
    finally:
        window.stop()


def flattened(value, path=""):
    if isinstance(value, dict):
        return {k: v for key, item in value.items() for k, v in flattened(item, f"{path}.{key}").items()}
    if isinstance(value, list):
        return {k: v for i, item in enumerate(value) for k, v in flattened(item, f"{path}[{i}]").items()}
    return {path.lstrip("."): value}


def stack_lines(text):
    return text.split("\n")


def compare_probes(plain, client):
    """Every probe alike, but for INTENDED; the client's stack of a stand-in's error is the
    engine's with the stand-in's two frames after the native's."""
    problems = []
    plain, client = flattened(plain), flattened(client)
    print(f"  probes: {len(plain)} in the plain window, {len(client)} in the client")
    for key in sorted(set(plain) | set(client)):
        seen, engine = client.get(key), plain.get(key)
        if key == "stack":
            lines = stack_lines(seen or "")
            if lines[:1] + lines[3:] != stack_lines(engine or "") or len(lines) < 3:
                problems.append(f"probe stack: {seen!r}, the engine's {engine!r}")
        elif key in INTENDED:
            if seen != INTENDED[key]:
                problems.append(f"probe {key}: {seen!r}, expected {INTENDED[key]!r}")
        elif seen != engine:
            problems.append(f"probe {key}: {seen!r}, the engine's {engine!r}")
    return problems


# --- the run --------------------------------------------------------------------------------

def run_apps(binary, plain, home, folder, org):
    org.config(auto_sign_in=True, require_hash=False)
    serve(org)
    engine = plain_probes(plain, folder)
    org.config(require_hash=True)
    start = fakeorg.last_seq()
    client = Client(binary, home, folder, {"LUMACAST_ACCESS_FILE": fakeorg.env("ACCESS_FILE")})
    try:
        main = main_window(client)

        def cases_done():
            client.check_running()
            return results_of(fakeorg.read_log(since=start))[1]
        run = sorted(wait_for("the apps' cases", cases_done, timeout=240, interval=0.5))[0]
        results = results_of(fakeorg.read_log(since=start))[0][run]
        for case in CASES:
            print(f"  {case.name:26} {results.get(case.name)}")
        # The user clicks the page, which goes to leave it and asks to stay; the user stays.
        x, y, w, h = main
        click(x + w // 2 + 7, y + h // 2 + 9)

        def dialog_shown():
            client.check_running()
            drafts = [e for e in fakeorg.read_log(since=start, path="/draft")
                      if f"t={run}.stay." in e["url"]]
            return drafts
        wait_for("the draft saved before leaving", dialog_shown, timeout=20)
        time.sleep(0.5)
        xdotool("key", "Escape")

        def stayed():
            client.check_running()
            return results_of(fakeorg.read_log(since=start))[0].get(run, {}).get("stay")
        stay = wait_for("the page after the user stayed", stayed, timeout=20)
        client.check_running()
    finally:
        client.stop()

    entries = fakeorg.read_log(since=start)
    results = results_of(entries)[0][run]
    problems = check_hash_rule(entries, may_go_bare=lambda e: False)
    for case in CASES:
        problems += check_case(entries, run, case, results.get(case.name))
    left = [e for e in entries if e["host"] == WEBINAR and e["path"] == "/" and "left" in e["query"]]
    print(f"  {'stay':26} {stay}")
    if stay != "status 200, after 200":
        problems.append(f"stay: the page saw {stay!r}, expected 'status 200, after 200'")
    if left:
        problems.append("the page was left although the user stayed")
    problems += compare_probes(engine, probes_of(entries, run) or {})
    if problems:
        raise Failure("\n  " + "\n  ".join(problems))


def main(argv):
    if len(argv) != 3:
        print(f"usage: {argv[0]} CLIENT PLAIN_WINDOW", file=sys.stderr)
        return 2
    plain = os.path.abspath(argv[2])
    return run_in_fresh_folder(
        "webapp", lambda binary, home, folder, org: run_apps(binary, plain, home, folder, org),
        argv[1], "lumacast-webapp-e2e-")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
