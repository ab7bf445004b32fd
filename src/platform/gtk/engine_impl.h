#pragma once
// What the web-view engine's parts share: its state and small helpers.
// Private to the engine's own files.

#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/native_webview.h"
#include "platform/gtk/webext_protocol.h"
#include "platform/gtk/webview_engine.h"

namespace lumacast::gtk {

// Frees signal and source data of type T.
template <class T>
void delete_data(gpointer data) {
  delete static_cast<T*>(data);
}
template <class T>
void delete_closure_data(gpointer data, GClosure*) {
  delete static_cast<T*>(data);
}

inline bool cancelled(const GError* error) {
  return error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

// Whether an asynchronous step of `work` (which has a `view` and a `done`)
// ends it early: cancelled, as the engine goes away, with no answer; or
// failed, answered with the error.
template <typename Work>
bool ended_early(Work& work, const GError* error) {
  if (cancelled(error)) {
    return true;
  }
  if (error) {
    work.done(to_native(work.view.get()), message(error->message));
    return true;
  }
  return false;
}

struct PermissionAsk {
  std::string kind;  // the key the answer is kept under
  std::string text;  // "use your camera"
};

class GtkWebviewEngine::Impl : public std::enable_shared_from_this<Impl> {
 public:
  explicit Impl(Shell& shell)
      : shell_(shell), cancellable_(GObjectPtr<GCancellable>::adopt(g_cancellable_new())) {}
  ~Impl() { g_cancellable_cancel(cancellable_.get()); }

  Shell& shell_;
  GObjectPtr<GCancellable> cancellable_;
  std::function<void(GtkDialog*)> prompt_observer_;

  // --- the rule's state ---

  void set_access(std::optional<AccessGrant> access) {
    std::lock_guard lock(access_mutex_);
    access_ = std::move(access);
  }

  // Main thread.
  void push_state() {
    if (!context_) {
      return;
    }
    // New web processes start with it; running ones get it before their next
    // load, as messages to them keep their order.
    webkit_web_context_set_web_extensions_initialization_user_data(context_.get(),
                                                                   webext::to_variant(state()));
    webkit_web_context_send_message_to_all_extensions(
        context_.get(),
        webkit_user_message_new(webext::kStateMessage, webext::to_variant(state())));
  }

  // Main thread. The views share one context; the first view handed over
  // tells which it is.
  void learn_context(WebKitWebView* view) {
    if (!context_) {
      context_ = GObjectPtr<WebKitWebContext>::ref(webkit_web_view_get_context(view));
    }
  }

  void add_rule_page(WebKitWebView* view) {
    const std::uint64_t page = webkit_web_view_get_page_id(view);
    if (std::find(rule_pages_.begin(), rule_pages_.end(), page) == rule_pages_.end()) {
      rule_pages_.push_back(page);
    }
  }

  webext::RuleState state() {
    webext::RuleState out;
    {
      std::lock_guard lock(access_mutex_);
      out.access = access_;
    }
    out.pages = rule_pages_;
    return out;
  }

  // --- permissions ---

  void decide_permission(WebKitWebView* view, WebKitPermissionRequest* request);
  void show_prompt(WebKitWebView* view, WebKitPermissionRequest* request, const std::string& origin,
                   const PermissionAsk& ask);
  std::map<std::string, bool> answers_;  // "origin kind" -> allowed; main thread

 private:
  GObjectPtr<WebKitWebContext> context_;
  std::vector<std::uint64_t> rule_pages_;
  std::mutex access_mutex_;
  std::optional<AccessGrant> access_;
};

using ImplRef = std::weak_ptr<GtkWebviewEngine::Impl>;

}  // namespace lumacast::gtk
