// The web-process extension: applies the access-header rule to every request
// a page sends, redirect hops included, with the rule state the client hands
// over (see protocol.h). In pages under the rule it also closes the ways a
// request gets past it: the engine follows the redirect hops of synchronous
// XHR, and of requests that outlive their page, without asking the extension.

#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/webext_protocol.h"
#include "request_rule.h"

namespace {

using lumacast::ConfigSnapshot;
using lumacast::Status;
using lumacast::gtk::GObjectPtr;

// Web-process main thread only.
struct Rule {
  std::optional<ConfigSnapshot> snapshot;
  std::vector<std::uint64_t> pages;
};

Rule& rule() {
  static Rule instance;
  return instance;
}

void apply_state(GVariant* value) {
  auto state = lumacast::webext::from_variant(value);
  if (!state) {
    return;
  }
  Rule& current = rule();
  current.snapshot.reset();
  if (state->access) {
    // The same derivation as the client's: the host alone decides the origins.
    if (auto config = lumacast::from_host(state->access->host)) {
      current.snapshot = ConfigSnapshot{std::move(config).value(), state->access->hash};
    }
  }
  current.pages = std::move(state->pages);
}

bool is_ruled(WebKitWebPage* page) {
  const Rule& current = rule();
  return std::find(current.pages.begin(), current.pages.end(), webkit_web_page_get_id(page)) !=
         current.pages.end();
}

class SoupHeaders final : public lumacast::RequestHeaders {
 public:
  explicit SoupHeaders(SoupMessageHeaders* headers) : headers_(headers) {}
  void remove(std::string_view name) override {
    soup_message_headers_remove(headers_, std::string(name).c_str());
  }
  Status set(std::string_view name, std::string_view value) override {
    soup_message_headers_replace(headers_, std::string(name).c_str(), std::string(value).c_str());
    set_ = true;
    return {};
  }
  bool did_set() const { return set_; }

 private:
  SoupMessageHeaders* headers_;
  bool set_ = false;
};

// Seals one global scope, a frame's window or a dedicated worker, before any
// of its own script. In a frame it runs in the main world as the window object
// is made, before another frame can reach it.
// - A window refuses synchronous XHR: the engine follows its redirect hops
//   without send-request, so it would carry the first hop's access header to
//   wherever the server sends it. Workers keep it.
// - `fetch` and `Request` refuse `keepalive`: such a request goes on after its
//   page, and the engine then follows its redirects the same way. Each
//   dedicated worker the scope starts runs this first. A worker from a script
//   URL then runs from a wrapper that loads the script, so in there the URLs a
//   script resolves against its own address (fetch, Request, XHR,
//   importScripts, EventSource, workers, `location`) are resolved against
//   `base`, the script's address. Its own source comes as `source`.
// A window object the engine reuses for the frame's next document still holds
// what it was given the first time: nothing else can have made those
// properties fixed before this script, so a fixed one counts as done.
constexpr char kSealScope[] = R"js((scope, base, source) => {
  const apply = Reflect.apply;
  const construct = Reflect.construct;
  const describe = Object.getOwnPropertyDescriptor;
  const define = Object.defineProperty;
  const stringify = JSON.stringify;
  const encode = encodeURIComponent;
  const startsWith = String.prototype.startsWith;
  const Promise0 = Promise, reject = Promise.reject, TypeError0 = TypeError;
  const URL0 = scope.URL, Blob0 = scope.Blob, DOMException0 = scope.DOMException;
  const createURL = URL0.createObjectURL, revokeURL = URL0.revokeObjectURL;
  const hrefOf = describe(URL0.prototype, 'href').get;
  const originOf = describe(URL0.prototype, 'origin').get;
  const seal = (target, name, value) => {
    const now = describe(target, name);
    if (now && !now.configurable && !now.writable) return;
    define(target, name, {
      value, writable: false, enumerable: now ? now.enumerable : true, configurable: false,
    });
  };
  const XHR = scope.XMLHttpRequest.prototype;
  const xhrOpen = XHR.open, xhrSend = XHR.send;
  const xhrText = describe(XHR, 'responseText').get;
  if (scope.document !== undefined) {
    // First, so that it holds whatever fails below.
    seal(XHR, 'open', function (method, url, async) {
      if (arguments.length > 2 && !async) {
        throw new DOMException0('Synchronous requests are turned off in this app',
                                'InvalidAccessError');
      }
      return apply(xhrOpen, this, arguments);
    });
  }
  const resolve = (u, against) => apply(hrefOf, new URL0(u, against), []);
  const at = base === null ? u => u
    : u => (typeof u === 'string' || u instanceof URL0 ? resolve(u, base) : u);
  const refused = () => new TypeError0('Kept-alive requests are turned off in this app');
  const Request = scope.Request, fetch = scope.fetch;
  const keptAlive = describe(Request.prototype, 'keepalive').get;
  seal(scope, 'fetch', function (input, init) {
    let request;
    try {
      request = construct(Request, [at(input), init]);
    } catch (e) {
      return apply(reject, Promise0, [e]);
    }
    if (apply(keptAlive, request, [])) return apply(reject, Promise0, [refused()]);
    return apply(fetch, this, [request]);
  });
  const SealedRequest = function (input, init) {
    if (new.target === undefined) return apply(Request, this, arguments);
    const request = construct(Request, [at(input), init], new.target);
    if (apply(keptAlive, request, [])) throw refused();
    return request;
  };
  SealedRequest.prototype = Request.prototype;
  seal(Request.prototype, 'constructor', SealedRequest);
  seal(scope, 'Request', SealedRequest);
  if (base !== null) {
    seal(XHR, 'open', function (method, url, ...rest) {
      return apply(xhrOpen, this, [method, at(url), ...rest]);
    });
    const importScripts0 = scope.importScripts;
    seal(scope, 'importScripts', function (...urls) {
      return apply(importScripts0, this, urls.map(at));
    });
    const EventSource0 = scope.EventSource;
    if (EventSource0) {
      const SealedEventSource = function (url, init) {
        return construct(EventSource0, [at(url), init], new.target || EventSource0);
      };
      SealedEventSource.prototype = EventSource0.prototype;
      seal(scope, 'EventSource', SealedEventSource);
    }
    const place = new URL0(base);
    try {
      define(scope, 'location', {get: () => place, enumerable: true, configurable: false});
    } catch (e) {}
  }
  const Worker0 = scope.Worker;
  if (!Worker0) return;
  const origin = apply(originOf, new URL0(base === null ? scope.location.href : base), []);
  const prelude = start =>
    '(' + source + ')(self, ' + stringify(start) + ', ' + stringify(source) + ');\n';
  const blobURL = text => apply(createURL, URL0, [new Blob0([text], {type: 'text/javascript'})]);
  const SealedWorker = function (url, options) {
    if (new.target === undefined) return apply(Worker0, this, arguments);
    const href = resolve(at(url), scope.document ? scope.document.baseURI : undefined);
    const given = options || {};
    const module = given.type === 'module';
    const settings = {type: module ? 'module' : 'classic'};
    if (given.name !== undefined) settings.name = '' + given.name;
    if (given.credentials !== undefined) settings.credentials = '' + given.credentials;
    const revoke = target => `URL.revokeObjectURL(${stringify(target)});`;
    // A classic script runs the prelude, then loads the script in place. A
    // module imports the prelude first, as a module of its own: modules a
    // script imports run before its own body.
    const wrap = (start, target, copy, asURL) => {
      if (!module) return prelude(start) + `importScripts(${stringify(target)});` +
        (copy ? revoke(target) : '');
      const first = asURL(prelude(start));
      return `import ${stringify(first)};\nimport ${stringify(target)};\n` +
        (copy ? revoke(target) : '') + (apply(startsWith, first, ['blob:']) ? revoke(first) : '');
    };
    const dataURL = text => 'data:text/javascript,' + encode(text);
    if (apply(startsWith, href, ['data:'])) {
      // Stays a worker of no origin.
      return construct(Worker0, [dataURL(wrap(null, href, false, dataURL)), settings], new.target);
    }
    let start = href, script = href;
    if (apply(startsWith, href, ['blob:'])) {
      // Read now: the page may revoke its URL as soon as the worker is made.
      const x = new scope.XMLHttpRequest();
      apply(xhrOpen, x, ['GET', href, false]);
      apply(xhrSend, x, []);
      script = blobURL(apply(xhrText, x, []));
      start = null;
    } else if (apply(originOf, new URL0(href), []) !== origin) {
      throw new DOMException0('Workers must come from this site', 'SecurityError');
    }
    const wrapper = blobURL(wrap(start, script, script !== href, blobURL));
    try {
      return construct(Worker0, [wrapper, settings], new.target);
    } finally {
      apply(revokeURL, URL0, [wrapper]);
    }
  };
  SealedWorker.prototype = Worker0.prototype;
  seal(Worker0.prototype, 'constructor', SealedWorker);
  seal(scope, 'Worker', SealedWorker);
})js";

// The main-world script: the scope sealing, run on the frame's window.
const std::string& seal_main_world() {
  static const std::string script =
      std::string("(seal => seal(self, null, String(seal)))(") + kSealScope + ");";
  return script;
}

// A same-origin frame that cannot run scripts (sandboxed without
// allow-scripts) gets no window-object hook, yet the page can still use its
// XMLHttpRequest, fetch and Worker. Such a frame is sealed from outside, in a
// world of our own that page scripts cannot reach: its document gets a policy
// that lets it connect nowhere and start no worker, which the engine applies at
// once, also to a request on its way and to constructors the page took from
// the frame before. Sealed windows and documents carry a mark in that world; a
// request that would get the hash first looks for frames without it.
constexpr char kSealedMark[] = "lumacastSealed";

// In a frame's main world: reaching every frame by index makes their window
// objects, so each one that can run scripts is sealed now. The bounds are the
// engine's own limits on frames, against a page that answers indexes itself.
constexpr char kTouchFrames[] = R"js((() => {
  const touch = (w, depth) => {
    for (let i = 0; depth < 32 && i < 1000; i++) {
      let child;
      try { child = w[i]; } catch (e) { return; }
      if (child === undefined || child === null) return;
      touch(child, depth + 1);
    }
  };
  touch(top, 0);
})())js";

// In the same frame's private world: seals each frame this frame's origin can
// reach and that is not sealed yet; true when there was one.
constexpr char kSealUnsealed[] = R"js((() => {
  const sealed = w => {
    try {
      return w.lumacastSealed === true || w.document.lumacastSealed === true;
    } catch (e) {
      return true;  // another origin: the page cannot use it
    }
  };
  const seal = w => {
    try {
      const d = w.document;
      if (!d.head) {
        d.documentElement.insertBefore(d.createElement('head'), d.documentElement.firstChild);
      }
      const policy = d.createElement('meta');
      policy.httpEquiv = 'Content-Security-Policy';
      policy.content = "connect-src 'none'; worker-src 'none'";
      d.head.insertBefore(policy, d.head.firstChild);
      if (policy.parentNode === d.head) d.lumacastSealed = true;
    } catch (e) {}
  };
  let found = false;
  const walk = (w, depth) => {
    if (!sealed(w)) {
      found = true;
      seal(w);
    }
    for (let i = 0; depth < 32 && i < 1000; i++) {
      let child;
      try { child = w[i]; } catch (e) { return; }
      if (child === undefined || child === null) return;
      walk(child, depth + 1);
    }
  };
  walk(top, 0);
  return found;
})())js";

// In a frame's private world, with the native report as its argument: the
// page's requests made while it is being dismissed (before unload, on page
// hide) may be sent as kept-alive loads, whose redirects the extension never
// sees. A beforeunload the user cancels ends with the task.
constexpr char kWatchDismissal[] = R"js((report => {
  addEventListener('beforeunload', () => { report(true); setTimeout(() => report(false)); }, true);
  addEventListener('pagehide', () => report(true), true);
  addEventListener('pageshow', () => report(false), true);
}))js";

WebKitScriptWorld* seal_world() {
  static WebKitScriptWorld* world = webkit_script_world_new_with_name("lumacast-seal");
  return world;
}

// A frame of a page, held weakly: the engine drops frames as they go.
struct KnownFrame {
  std::uint64_t page = 0;
  GWeakRef frame;
  KnownFrame(std::uint64_t p, WebKitFrame* f) : page(p) { g_weak_ref_init(&frame, f); }
  ~KnownFrame() { g_weak_ref_clear(&frame); }
  KnownFrame(const KnownFrame&) = delete;
  KnownFrame& operator=(const KnownFrame&) = delete;
};

using FrameList = std::vector<std::unique_ptr<KnownFrame>>;

bool is_frame(KnownFrame& known, GObject* frame) {
  GObject* alive = static_cast<GObject*>(g_weak_ref_get(&known.frame));
  if (alive) {
    g_object_unref(alive);
  }
  return alive == frame;
}

// Drops `frame` and the frames that are gone.
void forget(FrameList& frames, WebKitFrame* frame) {
  std::erase_if(frames, [frame](const auto& known) {
    return is_frame(*known, G_OBJECT(frame)) || is_frame(*known, nullptr);
  });
}

void remember(FrameList& frames, std::uint64_t page, WebKitFrame* frame) {
  forget(frames, frame);
  frames.push_back(std::make_unique<KnownFrame>(page, frame));
}

// The live frames of `page`.
std::vector<GObjectPtr<WebKitFrame>> frames_of(FrameList& frames, std::uint64_t page) {
  std::vector<GObjectPtr<WebKitFrame>> found;
  for (const auto& known : frames) {
    if (known->page != page) {
      continue;
    }
    auto frame =
        GObjectPtr<WebKitFrame>::adopt(static_cast<WebKitFrame*>(g_weak_ref_get(&known->frame)));
    if (frame) {
      found.push_back(std::move(frame));
    }
  }
  return found;
}

// Web-process main thread only.
FrameList& sealed_frames() {
  static FrameList frames;
  return frames;
}

// Frames being dismissed. Web-process main thread only.
FrameList& dismissed_frames() {
  static FrameList frames;
  return frames;
}

bool page_being_dismissed(std::uint64_t page) {
  return !frames_of(dismissed_frames(), page).empty();
}

// Evaluates `script` in the frame's `world`; the answer, or nothing on any failure.
GObjectPtr<JSCValue> evaluate_in(WebKitFrame* frame, WebKitScriptWorld* world, const char* script) {
  auto context =
      GObjectPtr<JSCContext>::adopt(webkit_frame_get_js_context_for_script_world(frame, world));
  if (!context) {
    return {};
  }
  auto result = GObjectPtr<JSCValue>::adopt(jsc_context_evaluate(context.get(), script, -1));
  if (JSCException* exception = jsc_context_get_exception(context.get())) {
    g_warning("%s", jsc_exception_get_message(exception));
    jsc_context_clear_exception(context.get());
    return {};
  }
  return result;
}

bool truth_in(WebKitFrame* frame, WebKitScriptWorld* world, const char* script) {
  auto result = evaluate_in(frame, world, script);
  return result && jsc_value_to_boolean(result.get());
}

void mark_sealed(WebKitFrame* frame) {
  auto context = GObjectPtr<JSCContext>::adopt(
      webkit_frame_get_js_context_for_script_world(frame, seal_world()));
  if (!context) {
    return;
  }
  auto mark = GObjectPtr<JSCValue>::adopt(jsc_value_new_boolean(context.get(), TRUE));
  jsc_context_set_value(context.get(), kSealedMark, mark.get());
}

// The native end of a frame's dismissal watch: the frame it reports for.
void on_dismissal_report(gboolean dismissing, gpointer data) {
  auto* report = static_cast<KnownFrame*>(data);
  auto frame =
      GObjectPtr<WebKitFrame>::adopt(static_cast<WebKitFrame*>(g_weak_ref_get(&report->frame)));
  if (!frame) {
    return;
  }
  if (dismissing) {
    remember(dismissed_frames(), report->page, frame.get());
  } else {
    forget(dismissed_frames(), frame.get());
  }
}

void free_dismissal_report(gpointer data) {
  delete static_cast<KnownFrame*>(data);
}

void watch_dismissal(std::uint64_t page, WebKitFrame* frame) {
  auto watch = evaluate_in(frame, seal_world(), kWatchDismissal);
  if (!watch || !jsc_value_is_function(watch.get())) {
    return;
  }
  auto* report = new KnownFrame(page, frame);
  auto native = GObjectPtr<JSCValue>::adopt(jsc_value_new_function(
      jsc_value_get_context(watch.get()), nullptr, G_CALLBACK(on_dismissal_report), report,
      free_dismissal_report, G_TYPE_NONE, 1, G_TYPE_BOOLEAN));
  auto done = GObjectPtr<JSCValue>::adopt(
      jsc_value_function_call(watch.get(), JSC_TYPE_VALUE, native.get(), G_TYPE_NONE));
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (!is_ruled(page)) {
    return;
  }
  const std::uint64_t id = webkit_web_page_get_id(page);
  // A new document: whatever dismissed the frame's last one is over.
  forget(dismissed_frames(), frame);
  if (evaluate_in(frame, world, seal_main_world().c_str())) {
    mark_sealed(frame);
  }
  remember(sealed_frames(), id, frame);
  watch_dismissal(id, frame);
}

// Whether some frame of the page could be reached by script while it still
// allowed synchronous XHR; each such frame is sealed on the way.
bool unsealed_frame_found(WebKitWebPage* page) {
  for (const auto& frame : frames_of(sealed_frames(), webkit_web_page_get_id(page))) {
    (void)evaluate_in(frame.get(), webkit_script_world_get_default(), kTouchFrames);
    if (truth_in(frame.get(), seal_world(), kSealUnsealed)) {
      return true;
    }
  }
  return false;
}

// Link pings and reports leave as loads the engine finishes on its own: it
// follows their redirects without send-request, also while the page lives.
// They are known by what the engine writes on them.
bool is_ping(SoupMessageHeaders* headers) {
  if (soup_message_headers_get_one(headers, "Ping-From") ||
      soup_message_headers_get_one(headers, "Ping-To")) {
    return true;
  }
  const char* type = soup_message_headers_get_content_type(headers, nullptr);
  return type && (g_ascii_strcasecmp(type, "text/ping") == 0 ||
                  g_ascii_strcasecmp(type, "application/csp-report") == 0 ||
                  g_ascii_strcasecmp(type, "application/reports+json") == 0);
}

// What the engine says a request is for, in headers no page can set.
bool is_navigation(SoupMessageHeaders* headers) {
  return g_strcmp0(soup_message_headers_get_one(headers, "Sec-Fetch-Mode"), "navigate") == 0;
}

// A request a script made itself (fetch, XHR), not one for an element or a
// style sheet of a document.
bool is_scripted(SoupMessageHeaders* headers) {
  const char* destination = soup_message_headers_get_one(headers, "Sec-Fetch-Dest");
  return !destination || g_strcmp0(destination, "empty") == 0;
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*,
                         gpointer) {
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  if (!headers) {
    // Not an HTTP request: nothing carries headers.
    return FALSE;
  }
  const char* uri = webkit_uri_request_get_uri(request);
  const Rule& current = rule();
  const bool ruled = is_ruled(page);
  SoupHeaders editor(headers);
  // Pages without the rule (the local pages) only lose the header.
  static const std::optional<ConfigSnapshot> nothing;
  (void)lumacast::on_web_resource_requested(ruled ? current.snapshot : nothing, uri ? uri : "",
                                            editor);
  if (!editor.did_set() || is_navigation(headers)) {
    // A frame's next document follows none of the ways below.
    return FALSE;
  }
  // Sealing on the way, so that what a page took from a frame it made in the
  // same turn fails from now on.
  const bool found_unsealed = unsealed_frame_found(page);
  // A ping, a load a page starts on its way out (the engine lets it outlive
  // the page), and a script's request that may have come from a frame before
  // it was sealed (synchronous, or kept alive) all follow their redirects
  // unseen: they would take the hash along, so they go without.
  if (is_ping(headers) || page_being_dismissed(webkit_web_page_get_id(page)) ||
      (found_unsealed && is_scripted(headers))) {
    editor.remove(lumacast::kAccessHeaderName);
  }
  return FALSE;
}

gboolean on_page_message(WebKitWebPage*, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), lumacast::webext::kPingMessage) != 0) {
    return FALSE;
  }
  apply_state(webkit_user_message_get_parameters(message));
  webkit_user_message_send_reply(message,
                                 webkit_user_message_new(lumacast::webext::kPongMessage, nullptr));
  return TRUE;
}

gboolean on_extension_message(WebKitWebExtension*, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), lumacast::webext::kStateMessage) != 0) {
    return FALSE;
  }
  apply_state(webkit_user_message_get_parameters(message));
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* user_data) {
  apply_state(const_cast<GVariant*>(user_data));
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(extension, "user-message-received", G_CALLBACK(on_extension_message), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
