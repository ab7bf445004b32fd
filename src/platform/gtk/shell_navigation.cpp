// Where the shell's own web views may go, and their page loads.

#include <string>

#include "platform/gtk/gtk_shell_impl.h"

namespace lumacast::gtk {
namespace {

// Documents that come from the page itself rather than from a site: a
// frame's srcdoc and data: URLs. The engine names the frame of a data: load
// at its response; about:srcdoc, an empty document as the view's own target
// like about:blank, has no response and is let through.
bool is_frame_document(std::string_view url) {
  constexpr std::string_view kData = "data:";
  return url == "about:srcdoc" ||
         (url.size() >= kData.size() &&
          g_ascii_strncasecmp(url.data(), kData.data(), kData.size()) == 0);
}

}  // namespace

gboolean GtkShell::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer data) {
  auto* record = static_cast<ViewRecord*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Where a frame-only document turns out to be the view's own target.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const char* uri =
        webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (record->on_navigation && uri && is_frame_document(uri) &&
        webkit_response_policy_decision_is_main_frame_main_resource(response) &&
        !record->on_navigation(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string url = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Pages never open windows.
    if (record->on_new_window) {
      record->on_new_window(url);
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (record->local_only && !is_local_page_url(url)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // The engine does not say which frame navigates. A document that only a
  // frame inside a page can hold is decided once its frame is known.
  if (record->on_navigation && !is_frame_document(url) && !record->on_navigation(url)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  record->decided = true;
  return FALSE;
}

GtkWidget* GtkShell::Impl::on_create(WebKitWebView*, WebKitNavigationAction* action,
                                     gpointer data) {
  auto* record = static_cast<ViewRecord*>(data);
  if (record->on_new_window) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    record->on_new_window(uri ? uri : "");
  }
  return nullptr;
}

void GtkShell::Impl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* record = static_cast<ViewRecord*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  std::string url = uri ? uri : "";
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new document: what the old page registered goes with it.
    record->listeners.clear();
    record->resources.clear();
    record->shell->paint_base(*record);
    record->shell->page_gone(record->label);
    return;
  }
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) {
    return;
  }
  if (event == WEBKIT_LOAD_STARTED) {
    const bool error_page =
        record->error_page_for && !record->decided && *record->error_page_for == url;
    record->error_page_for.reset();
    record->decided = false;
    record->in_error_page = error_page;
  }
  if (record->in_error_page) {
    record->in_error_page = event != WEBKIT_LOAD_FINISHED;
    return;
  }
  if (event == WEBKIT_LOAD_FINISHED) {
    g_debug("web view %s: load finished", record->label.c_str());
  }
  if (record->on_page_load) {
    // The hook may close this very view; keep what it needs.
    PageLoadHook hook = record->on_page_load;
    std::string label = record->label;
    hook(label, url, event == WEBKIT_LOAD_STARTED ? LoadStage::started : LoadStage::finished);
  }
}

gboolean GtkShell::Impl::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri,
                                        GError* error, gpointer data) {
  auto* record = static_cast<ViewRecord*>(data);
  record->decided = false;
  // WebKit shows no error page for these.
  const bool no_error_page =
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
  if (!record->in_error_page && !no_error_page && failing_uri) {
    record->error_page_for = failing_uri;
  }
  return FALSE;
}

}  // namespace lumacast::gtk
