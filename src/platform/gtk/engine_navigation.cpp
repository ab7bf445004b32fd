// Navigation events from the views' load signals.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/gtk/engine_impl.h"

namespace lumacast::gtk {
namespace {

struct NavigationTracker {
  std::function<void(const NavigationStarting&)> starting;
  std::function<void(const NavigationCompleted&)> completed;
  std::uint64_t last_id = 0;
  std::optional<std::uint64_t> loading;  // the main-frame load under way
  std::uint64_t last_completed = 0;
  std::int32_t response_status = 0;  // of the load's main resource
  // A navigation was decided since the last load started or failed.
  bool decided = false;
  // After a failed load WebKit shows its error page for the failed URI: a
  // load with no navigation decided before it, which is no navigation.
  std::optional<std::string> error_page_for;
  bool in_error_page = false;
  // A load cut short by a newer navigation: it completes, as a failure, once
  // the newer one has started (which alone counts if it is tracked too).
  std::optional<NavigationCompleted> superseded;

  void complete_superseded() {
    if (auto done = std::exchange(superseded, std::nullopt)) {
      auto handler = completed;
      handler(*done);
    }
  }

  void complete(bool success) {
    if (!loading || *loading == last_completed) {
      return;
    }
    last_completed = *loading;
    auto handler = completed;
    handler(NavigationCompleted{*loading, success, response_status});
  }
};

gboolean on_navigation_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                              WebKitPolicyDecisionType type, gpointer data) {
  auto* tracker = static_cast<NavigationTracker*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    tracker->decided = true;
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) {
      tracker->response_status = static_cast<std::int32_t>(webkit_uri_response_get_status_code(
          webkit_response_policy_decision_get_response(response_decision)));
    }
  }
  return FALSE;
}

void on_navigation_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* tracker = static_cast<NavigationTracker*>(data);
  const std::string uri = webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "";
  switch (event) {
    case WEBKIT_LOAD_STARTED: {
      const bool error_page =
          tracker->error_page_for && !tracker->decided && *tracker->error_page_for == uri;
      tracker->error_page_for.reset();
      tracker->decided = false;
      if (error_page) {
        tracker->in_error_page = true;
        break;
      }
      tracker->in_error_page = false;
      const std::uint64_t id = ++tracker->last_id;
      tracker->loading = id;
      tracker->response_status = 0;
      auto handler = tracker->starting;
      handler(NavigationStarting{false, uri, id});
      tracker->complete_superseded();
      break;
    }
    case WEBKIT_LOAD_REDIRECTED:
      if (tracker->loading && !tracker->in_error_page) {
        tracker->response_status = 0;
        auto handler = tracker->starting;
        handler(NavigationStarting{false, uri, *tracker->loading});
      }
      break;
    case WEBKIT_LOAD_FINISHED:
      if (std::exchange(tracker->in_error_page, false)) {
        break;
      }
      tracker->complete(true);
      break;
    case WEBKIT_LOAD_COMMITTED:
      break;
  }
}

gboolean on_navigation_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri,
                                   GError* error, gpointer data) {
  auto* tracker = static_cast<NavigationTracker*>(data);
  if (tracker->in_error_page) {
    return FALSE;
  }
  const char* current = webkit_web_view_get_uri(view);
  if (tracker->loading &&
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) &&
      g_strcmp0(current, failing_uri) != 0) {
    // Replaced by a newer navigation (the view already names its target),
    // whose start comes next.
    tracker->complete_superseded();
    tracker->superseded = NavigationCompleted{*tracker->loading, false, tracker->response_status};
    tracker->last_completed = *tracker->loading;
    return FALSE;
  }
  tracker->complete_superseded();
  tracker->complete(false);
  tracker->decided = false;
  if (failing_uri) {
    tracker->error_page_for = failing_uri;
  }
  return FALSE;
}

}  // namespace

Status GtkWebviewEngine::navigate(NativeWebview view, std::string_view uri) {
  WebKitWebView* web_view = to_webkit(view);
  if (!web_view) {
    return message("not a web view");
  }
  webkit_web_view_load_uri(web_view, std::string(uri).c_str());
  return {};
}

Status GtkWebviewEngine::add_navigation_handlers(
    NativeWebview view, std::function<void(const NavigationStarting&)> starting,
    std::function<void(const NavigationCompleted&)> completed) {
  WebKitWebView* web_view = to_webkit(view);
  if (!web_view || !starting || !completed) {
    return message("not a web view");
  }
  auto* tracker = new NavigationTracker;
  tracker->starting = std::move(starting);
  tracker->completed = std::move(completed);
  // The view owns the tracker; its handlers go with the view.
  static std::uint64_t trackers = 0;
  const std::string key = "lumacast-navigation-" + std::to_string(++trackers);
  g_object_set_data_full(G_OBJECT(web_view), key.c_str(), tracker, &delete_data<NavigationTracker>);
  g_signal_connect(web_view, "decide-policy", G_CALLBACK(on_navigation_policy), tracker);
  g_signal_connect(web_view, "load-changed", G_CALLBACK(on_navigation_load_changed), tracker);
  g_signal_connect(web_view, "load-failed", G_CALLBACK(on_navigation_load_failed), tracker);
  return {};
}

}  // namespace lumacast::gtk
