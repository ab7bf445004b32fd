// The web-process extension: applies the access-header rule to every request
// a page sends, redirect hops included, with the rule state the client hands
// over (see protocol.h). In pages under the rule it also refuses synchronous
// XHR, whose redirect hops the engine follows without asking the extension.

#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "access.h"
#include "access_header.h"
#include "config.h"
#include "platform/gtk/webext_protocol.h"

namespace {

using lumacast::ConfigSnapshot;
using lumacast::Status;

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

// Runs in a frame's main world as its window object is made, before any of
// its own script and before another frame can reach it: the redirect hops of
// a synchronous load never pass send-request, so such a load would carry the
// first hop's access header to wherever the server sends it.
constexpr char kRefuseSyncXhr[] = R"js((() => {
  const proto = XMLHttpRequest.prototype;
  const open = proto.open;
  const apply = Reflect.apply;
  const Refusal = DOMException;
  Object.defineProperty(proto, 'open', {
    // Not named "open": that name would be the wrapper itself inside it.
    value: function (method, url, async) {
      if (arguments.length > 2 && !async) {
        throw new Refusal('Synchronous requests are turned off in this app', 'InvalidAccessError');
      }
      return apply(open, this, arguments);
    },
    writable: false, enumerable: true, configurable: false,
  });
})();)js";

// A frame that cannot run scripts (sandboxed without allow-scripts) gets no
// window object hook, yet a same-origin frame can still use its
// XMLHttpRequest. Sealed frames carry a mark in a world of our own, which
// pages cannot reach; a request that would get the hash first looks for
// frames without it.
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

// In the same frame's private world, which page scripts cannot change: is a
// frame this frame's origin can reach left unsealed?
constexpr char kFindUnsealed[] = R"js((() => {
  const unsealed = w => {
    try { return w.lumacastSealed !== true; } catch (e) { return false; }
  };
  const walk = (w, depth) => {
    for (let i = 0; depth < 32 && i < 1000; i++) {
      let child;
      try { child = w[i]; } catch (e) { return false; }
      if (child === undefined || child === null) return false;
      if (unsealed(child) || walk(child, depth + 1)) return true;
    }
    return false;
  };
  return unsealed(top) || walk(top, 0);
})())js";

WebKitScriptWorld* seal_world() {
  static WebKitScriptWorld* world = webkit_script_world_new_with_name("lumacast-seal");
  return world;
}

struct SealedFrame {
  std::uint64_t page = 0;
  GWeakRef frame;
  SealedFrame(std::uint64_t p, WebKitFrame* f) : page(p) { g_weak_ref_init(&frame, f); }
  ~SealedFrame() { g_weak_ref_clear(&frame); }
  SealedFrame(const SealedFrame&) = delete;
  SealedFrame& operator=(const SealedFrame&) = delete;
};

// Web-process main thread only.
std::vector<std::unique_ptr<SealedFrame>>& sealed_frames() {
  static std::vector<std::unique_ptr<SealedFrame>> frames;
  return frames;
}

void remember_frame(std::uint64_t page, WebKitFrame* frame) {
  auto& frames = sealed_frames();
  std::erase_if(frames, [](const auto& known) {
    GObject* alive = static_cast<GObject*>(g_weak_ref_get(&known->frame));
    if (alive) {
      g_object_unref(alive);
    }
    return alive == nullptr;
  });
  for (const auto& known : frames) {
    GObject* same = static_cast<GObject*>(g_weak_ref_get(&known->frame));
    if (same) {
      g_object_unref(same);
    }
    if (same == G_OBJECT(frame)) {
      return;
    }
  }
  frames.push_back(std::make_unique<SealedFrame>(page, frame));
}

// Evaluates `script` in the frame's `world`; the answer's truth, false on any failure.
bool evaluate_in(WebKitFrame* frame, WebKitScriptWorld* world, const char* script) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!context) {
    return false;
  }
  JSCValue* result = jsc_context_evaluate(context, script, -1);
  bool truth = false;
  if (JSCException* exception = jsc_context_get_exception(context)) {
    g_warning("%s", jsc_exception_get_message(exception));
    jsc_context_clear_exception(context);
  } else if (result) {
    truth = jsc_value_to_boolean(result);
  }
  if (result) {
    g_object_unref(result);
  }
  g_object_unref(context);
  return truth;
}

void mark_sealed(WebKitFrame* frame) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, seal_world());
  if (!context) {
    return;
  }
  JSCValue* mark = jsc_value_new_boolean(context, TRUE);
  jsc_context_set_value(context, kSealedMark, mark);
  g_object_unref(mark);
  g_object_unref(context);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (!is_ruled(page)) {
    return;
  }
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!context) {
    return;
  }
  JSCValue* result = jsc_context_evaluate(context, kRefuseSyncXhr, -1);
  const bool sealed = jsc_context_get_exception(context) == nullptr;
  if (!sealed) {
    g_warning("could not refuse synchronous requests: %s",
              jsc_exception_get_message(jsc_context_get_exception(context)));
    jsc_context_clear_exception(context);
  }
  if (result) {
    g_object_unref(result);
  }
  g_object_unref(context);
  if (sealed) {
    mark_sealed(frame);
  }
  remember_frame(webkit_web_page_get_id(page), frame);
}

// Whether some frame of the page can be reached by script while it still
// allows synchronous XHR.
bool unsealed_frame_reachable(WebKitWebPage* page) {
  const std::uint64_t id = webkit_web_page_get_id(page);
  std::vector<WebKitFrame*> frames;
  for (const auto& known : sealed_frames()) {
    if (known->page != id) {
      continue;
    }
    if (auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&known->frame))) {
      frames.push_back(frame);
    }
  }
  bool found = false;
  for (WebKitFrame* frame : frames) {
    if (!found) {
      (void)evaluate_in(frame, webkit_script_world_get_default(), kTouchFrames);
      found = evaluate_in(frame, seal_world(), kFindUnsealed);
    }
    g_object_unref(frame);
  }
  return found;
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
  if (editor.did_set() && unsealed_frame_reachable(page)) {
    // A frame of the page could send this very request synchronously: its
    // redirects would take the hash along, so it goes without.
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
