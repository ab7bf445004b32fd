// The web-process extension: applies the access-header rule to every request
// a page sends, redirect hops included, with the rule state the client hands
// over (see protocol.h). In pages under the rule it also closes the ways a
// request gets past it: the engine follows the redirect hops of synchronous
// XHR, and of requests that outlive their page, without asking the extension.

#include <webkit2/webkit-web-extension.h>

#include <algorithm>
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

// Runs in each frame's main world as its window object is made, before any
// page script, so that the page's ordinary requests never take a hop the
// engine follows without send-request:
// - `fetch` and `Request` make a kept-alive request an ordinary one: the engine
//   follows a kept-alive request's redirects on its own once its page is gone.
//   It is remade from its URL, since a request remade from a kept-alive one
//   stays kept alive. Like an engine without keepalive, the request then ends
//   with its page.
// - `XMLHttpRequest` refuses synchronous requests, whose redirects the engine
//   always follows on its own.
// - `navigator.sendBeacon` answers "not queued" (beacons are off), so callers
//   fall back to their other transport.
// Each stand-in wraps the native it replaces and has its attributes, so pages
// and libraries can wrap, replace or delete it as they would the native; the
// native stays inside. Workers are the engine's own.
constexpr char kOrdinaryRequests[] = R"js((() => {
  const apply = Reflect.apply, construct = Reflect.construct;
  const describe = Object.getOwnPropertyDescriptor, define = Object.defineProperty;
  const Proxy0 = Proxy, DOMException0 = DOMException;
  const then = Promise.prototype.then;
  const Request0 = Request;
  const getter = name => describe(Request0.prototype, name).get;
  const keptAlive = getter('keepalive'), urlOf = getter('url'), methodOf = getter('method');
  const bodyOf = describe(Request0.prototype, 'body') ? getter('body') : null;
  const arrayBuffer = Request0.prototype.arrayBuffer;
  const FIELDS = ['method', 'headers', 'mode', 'credentials', 'cache', 'redirect', 'referrer',
                  'referrerPolicy', 'integrity', 'signal']
    .filter(name => describe(Request0.prototype, name)).map(name => [name, getter(name)]);
  const INIT = ['body', 'cache', 'credentials', 'duplex', 'headers', 'integrity', 'method',
                'mode', 'priority', 'redirect', 'referrer', 'referrerPolicy', 'signal', 'window'];
  const stand = (target, name, handler) => {
    const native = describe(target, name);
    if (!native || typeof native.value !== 'function') return undefined;
    const value = new Proxy0(native.value, handler);
    define(target, name, {value, writable: native.writable, enumerable: native.enumerable,
                          configurable: native.configurable});
    return value;
  };
  const isRequest = value => {
    try { apply(urlOf, value, []); return true; } catch (e) { return false; }
  };
  // The page's init without keepalive.
  const ordinaryInit = init => {
    const copy = {__proto__: null};
    for (const name of INIT) {
      const value = init[name];
      if (value !== undefined) copy[name] = value;
    }
    copy.keepalive = false;
    return copy;
  };
  const hasBody = request => bodyOf ? apply(bodyOf, request, []) !== null
    : !['GET', 'HEAD'].includes(apply(methodOf, request, []));
  // A request like `request`, not kept alive, with `body` if it has one.
  const remade = (target, request, body, newTarget = target) => {
    const init = {__proto__: null, keepalive: false};
    for (const [name, get] of FIELDS) init[name] = apply(get, request, []);
    if (init.mode === 'navigate') init.mode = 'same-origin';
    if (body !== undefined) init.body = body;
    return construct(target, [apply(urlOf, request, []), init], newTarget);
  };
  const keeps = init => init !== null && typeof init === 'object' && !!init.keepalive;
  const RequestStand = stand(self, 'Request', {__proto__: null, construct(target, args, newTarget) {
    const [input, init] = args;
    if (!isRequest(input)) {
      return construct(target, keeps(init) ? [input, ordinaryInit(init)] : args, newTarget);
    }
    const request = construct(target, args, newTarget);
    // A body can only be read later: fetch remakes such a request.
    if (!apply(keptAlive, request, []) || hasBody(request)) return request;
    return remade(target, request, undefined, newTarget);
  }});
  if (RequestStand) {
    define(Request0.prototype, 'constructor', {...describe(Request0.prototype, 'constructor'),
                                               value: RequestStand});
  }
  stand(self, 'fetch', {__proto__: null, apply(target, thisArg, args) {
    const [input, init] = args;
    if (!keeps(init) && !(isRequest(input) && apply(keptAlive, input, []))) {
      return apply(target, thisArg, args);
    }
    let request;
    try {
      request = construct(RequestStand, args);
    } catch (e) {
      return apply(target, thisArg, args);  // the engine's own error
    }
    if (!apply(keptAlive, request, [])) return apply(target, thisArg, [request]);
    // Left kept alive for its body, which is read first.
    return apply(then, apply(arrayBuffer, request, []),
                 [body => apply(target, thisArg, [remade(Request0, request, body)])]);
  }});
  stand(XMLHttpRequest.prototype, 'open', {__proto__: null, apply(target, thisArg, args) {
    if (args.length > 2 && !args[2]) {
      throw new DOMException0('Synchronous requests are turned off in this app',
                              'InvalidAccessError');
    }
    return apply(target, thisArg, args);
  }});
  if (!('sendBeacon' in Navigator.prototype)) {
    define(Navigator.prototype, 'sendBeacon', {
      value: {sendBeacon(url) { return false; }}.sendBeacon,
      writable: true, enumerable: true, configurable: true,
    });
  }
})())js";

// In a frame's private world, with the native report as its argument: loads a
// document starts while one of its dismissal events is dispatched leave as
// loads the engine finishes on its own, after the document. The report gets a
// function that answers whether that dispatch is still going on: it ends with
// the dispatch, so nothing outlives it, whatever the frame shows next.
constexpr char kWatchDismissal[] = R"js((report => {
  const apply = Reflect.apply;
  const phase = Object.getOwnPropertyDescriptor(Event.prototype, 'eventPhase').get;
  const note = e => report(() => apply(phase, e, []) !== 0);
  for (const name of ['beforeunload', 'pagehide', 'unload']) addEventListener(name, note, true);
}))js";

WebKitScriptWorld* watch_world() {
  static WebKitScriptWorld* world = webkit_script_world_new_with_name("lumacast-watch");
  return world;
}

// A page's document dispatching a dismissal event, and how to ask whether it still is.
struct Dismissal {
  std::uint64_t page = 0;
  GObjectPtr<JSCValue> dispatching;
};

// Web-process main thread only.
std::vector<Dismissal>& dismissals() {
  static std::vector<Dismissal> found;
  return found;
}

bool still_dispatching(const Dismissal& dismissal) {
  auto answer = GObjectPtr<JSCValue>::adopt(
      jsc_value_function_call(dismissal.dispatching.get(), G_TYPE_NONE));
  return answer && jsc_value_to_boolean(answer.get());
}

void forget_finished_dismissals() {
  std::erase_if(dismissals(), [](const Dismissal& d) { return !still_dispatching(d); });
}

// Whether a document of `page` is dispatching a dismissal event now.
bool page_dismissing(std::uint64_t page) {
  if (dismissals().empty()) {
    return false;
  }
  forget_finished_dismissals();
  return std::any_of(dismissals().begin(), dismissals().end(),
                     [page](const Dismissal& d) { return d.page == page; });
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

// The native end of a frame's dismissal watch; `data` is its page's id.
void on_dismissal_report(JSCValue* dispatching, gpointer data) {
  forget_finished_dismissals();
  dismissals().push_back(
      Dismissal{*static_cast<std::uint64_t*>(data), GObjectPtr<JSCValue>::ref(dispatching)});
}

void free_page_id(gpointer data) {
  delete static_cast<std::uint64_t*>(data);
}

void watch_dismissal(std::uint64_t page, WebKitFrame* frame) {
  auto watch = evaluate_in(frame, watch_world(), kWatchDismissal);
  if (!watch || !jsc_value_is_function(watch.get())) {
    return;
  }
  auto native = GObjectPtr<JSCValue>::adopt(jsc_value_new_function(
      jsc_value_get_context(watch.get()), nullptr, G_CALLBACK(on_dismissal_report),
      new std::uint64_t(page), free_page_id, G_TYPE_NONE, 1, JSC_TYPE_VALUE));
  auto done = GObjectPtr<JSCValue>::adopt(
      jsc_value_function_call(watch.get(), JSC_TYPE_VALUE, native.get(), G_TYPE_NONE));
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (!is_ruled(page)) {
    return;
  }
  (void)evaluate_in(frame, world, kOrdinaryRequests);
  watch_dismissal(webkit_web_page_get_id(page), frame);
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

// A request a script made itself (fetch, XHR): for no element, and in CORS
// mode unless the script asked otherwise. An element load the engine finishes
// on its own after its document is marked for no element and no-cors.
bool is_scripted(SoupMessageHeaders* headers) {
  const char* destination = soup_message_headers_get_one(headers, "Sec-Fetch-Dest");
  const char* mode = soup_message_headers_get_one(headers, "Sec-Fetch-Mode");
  return (!destination || g_strcmp0(destination, "empty") == 0) && g_strcmp0(mode, "no-cors") != 0;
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
  if (!editor.did_set()) {
    return FALSE;
  }
  // Pings, and element loads a document starts while it is dismissed, follow
  // their redirects unseen, also after the page: they would take the hash
  // along, so they go without. A navigation, or a script's own request, is
  // never such a load.
  if (is_ping(headers) || (!is_navigation(headers) && !is_scripted(headers) &&
                           page_dismissing(webkit_web_page_get_id(page)))) {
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
