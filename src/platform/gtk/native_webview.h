#pragma once
// The NativeWebview the application holds inside `run_in_webview` and engine
// callbacks is the WebKitWebView itself.

#include <webkit2/webkit2.h>

#include "platform/shell.h"

namespace lumacast::gtk {

inline NativeWebview to_native(WebKitWebView* view) {
  return reinterpret_cast<NativeWebview>(view);
}

// Null for anything that is not (or no longer) a web view.
inline WebKitWebView* to_webkit(NativeWebview view) {
  auto* web_view = reinterpret_cast<WebKitWebView*>(view);
  return WEBKIT_IS_WEB_VIEW(web_view) ? web_view : nullptr;
}

}  // namespace lumacast::gtk
