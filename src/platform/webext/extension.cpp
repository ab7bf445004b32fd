// The web-process extension: applies the access-header rule to every request
// a page sends, redirect hops included, with the rule state the client hands
// over (see protocol.h). In pages under the rule it also refuses synchronous
// XHR, whose redirect hops the engine follows without asking the extension.

#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "access.h"
#include "config.h"
#include "hash_win.h"
#include "platform/webext/protocol.h"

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
    return {};
  }

 private:
  SoupMessageHeaders* headers_;
};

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
  return FALSE;
}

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
  if (JSCException* exception = jsc_context_get_exception(context)) {
    g_warning("could not refuse synchronous requests: %s", jsc_exception_get_message(exception));
    jsc_context_clear_exception(context);
  }
  if (result) {
    g_object_unref(result);
  }
  g_object_unref(context);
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
