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
// engine follows without send-request. It is a function of the process's
// table of stand-ins (see stand_in_texts):
// - `fetch` sends a kept-alive request as an ordinary one: the engine follows a
//   kept-alive request's redirects on its own once its page is gone. Like an
//   engine without keepalive, the request then ends with its page. The init is
//   read once, as the engine reads it, and only that copy goes on. The Cache
//   API's `add` and `addAll` load requests too, and do the same.
// - `XMLHttpRequest` refuses synchronous requests, whose redirects the engine
//   always follows on its own.
// - `navigator.sendBeacon` (beacons are off) sends as the engine's beacon would,
//   through the native fetch, not kept alive.
// Each stand-in is a Proxy of the native (or, for sendBeacon, of a function of
// its shape) with the native's attributes, so pages and libraries can wrap,
// replace or delete it as they would the native, and `Function.prototype.toString`
// shows it as the native. `Request` and workers are the engine's own.
constexpr char kOrdinaryRequests[] = R"js((standIns => {
  const apply = Reflect.apply, construct = Reflect.construct;
  const describe = Object.getOwnPropertyDescriptor, define = Object.defineProperty;
  const Proxy0 = Proxy, DOMException0 = DOMException, TypeError0 = TypeError, URL0 = URL;
  const Request0 = Request, window0 = window;
  const textOf = WeakMap.prototype.get, known = WeakMap.prototype.has, remember = WeakMap.prototype.set;
  const toString0 = Function.prototype.toString;
  const then = Promise.prototype.then, reject = Promise.reject, Promise0 = Promise;
  const getter = (proto, name) => describe(proto, name).get;
  // Whether `value` is what `check` (a getter or a method without arguments) is for.
  const is = (check, value) => {
    try { apply(check, value, []); return true; } catch (e) { return false; }
  };
  // Puts a Proxy of `native` (a stand-in with `trap`) at holder[name], with the native's
  // attributes; Function.prototype.toString then shows it as the native.
  const standIn = (holder, name, native, trap, attributes = describe(holder, name),
                   text = apply(toString0, native, [])) => {
    // Traps are anonymous functions, as the engine's own frames are in a stack.
    const value = new Proxy0(native, {__proto__: null, apply: trap});
    apply(remember, standIns, [value, text]);
    define(holder, name, {value, writable: attributes.writable, enumerable: attributes.enumerable,
                          configurable: attributes.configurable});
    return value;
  };
  const fetch0 = describe(window0, 'fetch').value;
  // A window object the engine keeps for the frame's next document has them already.
  if (apply(known, standIns, [fetch0])) return;

  standIn(Function.prototype, 'toString', toString0, function (target, thisArg, args) {
    const text = apply(textOf, standIns, [thisArg]);
    return text !== undefined ? text : apply(target, thisArg, args);
  });

  // --- fetch: a kept-alive request leaves as an ordinary one -----------------------------
  const urlOf = getter(Request0.prototype, 'url'), keptAlive = getter(Request0.prototype, 'keepalive');
  const methodOf = getter(Request0.prototype, 'method');
  const arrayBuffer = Request0.prototype.arrayBuffer;
  const bytesIn = getter(ArrayBuffer.prototype, 'byteLength');
  // The members of a request's init, in the order the engine reads them.
  const INIT = ['body', 'cache', 'credentials', 'headers', 'integrity', 'keepalive', 'method',
                'mode', 'priority', 'redirect', 'referrer', 'referrerPolicy', 'signal', 'window'];
  // What a request keeps of its init, read back to remake it.
  const KEPT = ['method', 'headers', 'mode', 'credentials', 'cache', 'redirect', 'referrer',
                'referrerPolicy', 'integrity', 'signal'];
  const KEPT_GETTERS = [];
  for (let i = 0; i < KEPT.length; i++) KEPT_GETTERS[i] = getter(Request0.prototype, KEPT[i]);
  const isRequest = value => is(urlOf, value);
  // Requests without a body: they can be made again at once.
  const bodiless = request => {
    const method = apply(methodOf, request, []);
    return method === 'GET' || method === 'HEAD';
  };
  const isDictionary = value =>
    value !== null && (typeof value === 'object' || typeof value === 'function');
  // The page's init as the engine reads it: each member once, in its order. Only this copy
  // goes on, so a member can't answer differently the second time.
  const copyOf = init => {
    const copy = {__proto__: null};
    for (let i = 0; i < INIT.length; i++) {
      const value = init[INIT[i]];
      if (value !== undefined) copy[INIT[i]] = value;
    }
    return copy;
  };
  // `request` as an ordinary request, with `body` if it has one.
  const remade = (request, body) => {
    const init = {__proto__: null, keepalive: false};
    for (let i = 0; i < KEPT.length; i++) init[KEPT[i]] = apply(KEPT_GETTERS[i], request, []);
    if (init.mode === 'navigate') init.mode = 'same-origin';
    if (body !== undefined && apply(bytesIn, body, []) > 0) init.body = body;
    return construct(Request0, [apply(urlOf, request, []), init]);
  };
  const rejected = error => apply(reject, Promise0, [error]);
  standIn(window0, 'fetch', fetch0, function (target, thisArg, args) {
    const input = args[0], init = args[1];
    const dictionary = isDictionary(init);
    const request = isRequest(input);
    const keptInput = request && apply(keptAlive, input, []);
    if (!dictionary && !keptInput) return apply(target, thisArg, args);
    let resource = input, copy;
    try {
      // The engine reads the input before the init.
      if (!request) resource = `${input}`;
      copy = dictionary ? copyOf(init) : {__proto__: null};
    } catch (e) {
      return rejected(e);
    }
    if (copy.keepalive) copy.keepalive = false;
    if (!keptInput) return apply(target, thisArg, [resource, copy]);
    // A request made from a kept-alive one stays kept alive: it is made again from its
    // fields, after its body is read.
    let made;
    try {
      made = construct(Request0, [input, copy]);
    } catch (e) {
      return rejected(e);
    }
    if (bodiless(made)) return apply(target, thisArg, [remade(made)]);
    return apply(then, apply(arrayBuffer, made, []),
                 [body => apply(target, thisArg, [remade(made, body)])]);
  });

  // --- the Cache API loads a request as fetch does: a kept-alive one goes as an ordinary one
  // (it takes only GET requests, which have no body).
  const iteratorKey = Symbol.iterator;
  const ordinary = value => {
    return isRequest(value) && apply(keptAlive, value, []) && bodiless(value) ? remade(value)
                                                                              : value;
  };
  // The page's list, iterated once as the engine would; the engine then iterates this copy,
  // with an iterator of its own.
  const listed = list => {
    const method = list[iteratorKey];
    if (method === undefined || method === null) throw new TypeError0('Type error');
    const iterator = apply(method, list, []);
    const next = iterator.next;
    const items = {__proto__: null, length: 0};
    for (;;) {
      const step = apply(next, iterator, []);
      if (!isDictionary(step)) throw new TypeError0('Type error');
      if (step.done) break;
      items[items.length++] = ordinary(step.value);
    }
    let i = 0;
    return {[iteratorKey]: () => ({next: () => i < items.length ? {value: items[i++], done: false}
                                                                 : {value: undefined, done: true}})};
  };
  if (typeof Cache === 'function') {
    const CacheProto = Cache.prototype;
    standIn(CacheProto, 'add', describe(CacheProto, 'add').value, function (target, thisArg, args) {
      return args.length ? apply(target, thisArg, [ordinary(args[0])]) : apply(target, thisArg, args);
    });
    standIn(CacheProto, 'addAll', describe(CacheProto, 'addAll').value, function (target, thisArg, args) {
      const list = args[0];
      if (!isDictionary(list)) return apply(target, thisArg, args);
      let items;
      try {
        items = listed(list);
      } catch (e) {
        return rejected(e);
      }
      return apply(target, thisArg, [items]);
    });
  }

  // --- XMLHttpRequest: synchronous requests are refused ----------------------------------
  const XHR = XMLHttpRequest.prototype;
  const readyState = getter(XHR, 'readyState');
  const isXhr = value => is(readyState, value);
  standIn(XHR, 'open', describe(XHR, 'open').value, function (target, thisArg, args) {
    if (args.length > 2 && !args[2] && isXhr(thisArg)) {
      throw new DOMException0('Synchronous requests are turned off in this app',
                              'InvalidAccessError');
    }
    return apply(target, thisArg, args);
  });

  // --- navigator.sendBeacon: an ordinary request, as the engine's beacon -----------------
  const NavigatorProto = Navigator.prototype;
  if ('sendBeacon' in NavigatorProto) return;
  const userAgent = getter(NavigatorProto, 'userAgent');
  const documentOf = describe(window0, 'document').get;
  const defaultView = getter(Document.prototype, 'defaultView');
  const baseURI = getter(Node.prototype, 'baseURI');
  const href = getter(URL0.prototype, 'href'), protocol = getter(URL0.prototype, 'protocol');
  const streamLocked = getter(ReadableStream.prototype, 'locked');
  const blobSize = getter(Blob.prototype, 'size'), blobType = getter(Blob.prototype, 'type');
  const fileName = getter(File.prototype, 'name');
  const isView = ArrayBuffer.isView;
  const viewBytes = getter(Object.getPrototypeOf(Uint8Array.prototype), 'byteLength');
  const dataViewBytes = getter(DataView.prototype, 'byteLength');
  const formDataHas = FormData.prototype.has, formDataEntries = FormData.prototype.entries;
  const entryNext = Object.getPrototypeOf(new FormData().entries()).next;
  const paramsText = URLSearchParams.prototype.toString;
  const replace = String.prototype.replace, charCodeAt = String.prototype.charCodeAt;
  // UTF-8 length of a string, lone surrogates as U+FFFD.
  const utf8Length = text => {
    let length = 0;
    for (let i = 0; i < text.length; i++) {
      const unit = apply(charCodeAt, text, [i]);
      if (unit < 0x80) length += 1;
      else if (unit < 0x800) length += 2;
      else if (unit >= 0xd800 && unit < 0xdc00 && i + 1 < text.length &&
               (apply(charCodeAt, text, [i + 1]) & 0xfc00) === 0xdc00) { length += 4; i++; }
      else length += 3;
    }
    return length;
  };
  // Sizes as the engine encodes multipart/form-data: newlines as CRLF, names escaped.
  const BOUNDARY = 38, HEAD = 'Content-Disposition: form-data; name=""'.length;
  const lines = text => apply(replace, text, [/\r\n|\r|\n/g, '\r\n']);
  const escaped = text => apply(replace, lines(text), [/[\r\n"]/g, c => c === '"' ? '%22' : c === '\r' ? '%0D' : '%0A']);
  const formDataLength = data => {
    let length = BOUNDARY + 6;
    const entries = apply(formDataEntries, data, []);
    for (;;) {
      const step = apply(entryNext, entries, []);
      if (step.done) return length;
      const name = step.value[0], value = step.value[1];
      length += BOUNDARY + 4 + HEAD + utf8Length(escaped(name)) + 4 + 2;
      if (typeof value === 'string') {
        length += utf8Length(lines(value));
      } else {
        const type = apply(blobType, value, []);
        length += '; filename=""\r\nContent-Type: '.length + utf8Length(escaped(apply(fileName, value, []))) +
                  (type ? type.length : 'application/octet-stream'.length) + apply(blobSize, value, []);
      }
    }
  };
  // A body as the engine converts it, with its length in bytes.
  const bodyOf = data => {
    if (data === undefined || data === null) return [undefined, 0];
    if (is(streamLocked, data)) return [data, -1];
    if (is(blobSize, data)) return [data, apply(blobSize, data, [])];
    if (is(bytesIn, data)) return [data, apply(bytesIn, data, [])];
    if (isView(data)) return [data, is(viewBytes, data) ? apply(viewBytes, data, []) : apply(dataViewBytes, data, [])];
    try { apply(formDataHas, data, ['']); return [data, formDataLength(data)]; } catch (e) {}
    if (is(paramsText, data)) return [data, apply(paramsText, data, []).length];
    const text = `${data}`;
    return [text, utf8Length(text)];
  };
  const toLowerCase = String.prototype.toLowerCase, trim = String.prototype.trim;
  const indexOf = String.prototype.indexOf, slice = String.prototype.slice;
  const essence = type => {
    const end = apply(indexOf, type, [';']);
    return apply(toLowerCase, apply(trim, end < 0 ? type : apply(slice, type, [0, end]), []), []);
  };
  const includes = Array.prototype.includes;
  const SAFE_TYPES = ['application/x-www-form-urlencoded', 'multipart/form-data', 'text/plain'];
  const QUOTA = 65536;
  let inFlight = 0;
  const sendBeacon = {sendBeacon(url) {}}.sendBeacon;
  standIn(NavigatorProto, 'sendBeacon', sendBeacon, function (target, thisArg, args) {
    if (!is(userAgent, thisArg)) {
      throw new TypeError0('Can only call Navigator.sendBeacon on instances of Navigator');
    }
    if (args.length < 1) throw new TypeError0('Not enough arguments');
    const text = `${args[0]}`;
    const converted = bodyOf(args[1]), body = converted[0], size = converted[1];
    const document = apply(documentOf, window0, []);
    let url;
    try {
      url = new URL0(text, apply(baseURI, document, []));
    } catch (e) {
      throw new TypeError0('This URL is invalid');
    }
    const scheme = apply(protocol, url, []);
    if (scheme !== 'http:' && scheme !== 'https:') {
      throw new TypeError0('Beacons can only be sent over HTTP(S)');
    }
    if (!apply(defaultView, document, [])) return false;
    if (size < 0) throw new TypeError0('Beacons cannot send ReadableStream body');
    if (inFlight + size > QUOTA) return false;
    const init = {__proto__: null, method: 'POST', credentials: 'include', cache: 'no-cache',
                  mode: 'no-cors'};
    if (body !== undefined) {
      init.body = body;
      // A body whose type a cross-site page may not send on its own goes in CORS mode.
      if (is(blobSize, body)) {
        const type = apply(blobType, body, []);
        if (type && (type.length > 128 || !apply(includes, SAFE_TYPES, [essence(type)]))) init.mode = 'cors';
      }
    }
    inFlight += size;
    const done = () => { inFlight -= size; };
    apply(then, apply(fetch0, window0, [apply(href, url, []), init]), [done, done]);
    return true;
  }, {writable: true, enumerable: true, configurable: true},
  'function sendBeacon() {\n    [native code]\n}');
}))js";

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

// Warns of and clears the exception a script left in `context`; whether there was one.
bool had_exception(JSCContext* context) {
  JSCException* exception = jsc_context_get_exception(context);
  if (!exception) {
    return false;
  }
  g_warning("%s", jsc_exception_get_message(exception));
  jsc_context_clear_exception(context);
  return true;
}

// Evaluates `script` in the frame's `world`; the answer, or nothing on any failure.
GObjectPtr<JSCValue> evaluate_in(WebKitFrame* frame, WebKitScriptWorld* world, const char* script) {
  auto context =
      GObjectPtr<JSCContext>::adopt(webkit_frame_get_js_context_for_script_world(frame, world));
  if (!context) {
    return {};
  }
  auto result = GObjectPtr<JSCValue>::adopt(jsc_context_evaluate(context.get(), script, -1));
  return had_exception(context.get()) ? GObjectPtr<JSCValue>{} : std::move(result);
}

// Calls the page function `function` with `argument`, for its effect.
void call_with(JSCValue* function, JSCValue* argument) {
  auto answer = GObjectPtr<JSCValue>::adopt(
      jsc_value_function_call(function, JSC_TYPE_VALUE, argument, G_TYPE_NONE));
  (void)had_exception(jsc_value_get_context(function));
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
  call_with(watch.get(), native.get());
}

// The native text of each stand-in, for `Function.prototype.toString` in any
// frame, also one called on another frame's stand-in: one table for the
// process, weakly keyed, made in a context of the extension's own, so that it
// keeps no frame alive. Web-process main thread only.
JSCValue* stand_in_texts(JSCContext* frame_context) {
  static JSCValue* const table = [frame_context] {
    JSCContext* own =
        jsc_context_new_with_virtual_machine(jsc_context_get_virtual_machine(frame_context));
    return jsc_context_evaluate(own, "new WeakMap", -1);
  }();
  return table;
}

// Puts the stand-ins of kOrdinaryRequests in the frame's `world`.
void guard_ordinary_requests(WebKitFrame* frame, WebKitScriptWorld* world) {
  auto guard = evaluate_in(frame, world, kOrdinaryRequests);
  if (!guard || !jsc_value_is_function(guard.get())) {
    return;
  }
  call_with(guard.get(), stand_in_texts(jsc_value_get_context(guard.get())));
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (!is_ruled(page)) {
    return;
  }
  guard_ordinary_requests(frame, world);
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
