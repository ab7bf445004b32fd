/*
 * Turns the webinar view's navigations into reports for the main page and answers the remote
 * views' navigation hooks. track_webinar_navigation gives both handlers one shared pending cell:
 * the starting handler records the id of a navigation to a webinar or sign-in URL and reports
 * "loading", and the completed handler reports only that same id, as "ready" or "error".
 * report_webinar_load shows the view only when the page is ready and the user is signed in.
 */
#include "navigation.h"

#include "app_handle.h"
#include "app_window.h"
#include "config.h"
#include "labels.h"
#include "page_signals.h"
#include "platform/url.h"
#include "platform/webview.h"

namespace lumacast {

PageJson serialize_webinar_load(const WebinarLoad& load) {
  return PageJson{{"phase", load.phase}, {"http_status", load.http_status}};
}

Status track_webinar_navigation(App& app, NativeWebview view) {
  if (!app.webviews) {
    return message("no web-view engine");
  }
  // Held by shared_ptr so both lambdas keep the cell alive; `app` is captured by reference and
  // must outlive the view's handlers.
  auto pending = std::make_shared<PendingNavigationCell>();
  return app.webviews->add_navigation_handlers(
      view,
      [&app, pending](const NavigationStarting& event) {
        on_webinar_navigation_starting(app, *pending, event);
      },
      [&app, pending](const NavigationCompleted& event) {
        on_webinar_navigation_completed(app, *pending, event);
      });
}

void on_webinar_navigation_starting(App& app, PendingNavigationCell& pending,
                                    const NavigationStarting& event) {
  if (event.cancelled) {
    return;
  }
  const auto url = url_parse(event.uri);
  if (!url) {
    return;
  }
  const auto snapshot = current_desktop_config(app.access);
  if (!snapshot || !is_webinar_or_sign_in_url(snapshot->config, *url)) {
    return;
  }
  // A newer start overwrites the id, so the completion of an earlier navigation is then ignored.
  pending.id = event.id;
  report_webinar_load(app, "loading", 0);
}

void on_webinar_navigation_completed(App& app, PendingNavigationCell& pending,
                                     const NavigationCompleted& event) {
  // An empty id never equals event.id, so completions that were never tracked are dropped.
  if (pending.id != event.id) {
    return;
  }
  pending.id.reset();
  // A 404 that loaded still counts as "error"; a 302 or 200 counts as "ready".
  const bool ready = event.success && event.http_status < 400;
  report_webinar_load(app, ready ? "ready" : "error", event.http_status);
}

void report_webinar_load(App& app, std::string_view phase, std::int32_t http_status) {
  const bool signed_in = app.session.is_signed_in();
  const bool ready = phase == "ready";
  if (app.shell.find_webview(kWebinarLabel)) {
    if (ready && signed_in) {
      (void)app.shell.show_webview(kWebinarLabel);
    } else {
      (void)app.shell.hide_webview(kWebinarLabel);
    }
  }
  // A ready page with no signed-in user sends "login-required" instead of "webinar-load".
  if (ready && !signed_in) {
    (void)app.shell.emit_to_window(kMainLabel, "login-required", nullptr);
  } else {
    (void)app.shell.emit_to_window(kMainLabel, "webinar-load",
                                   serialize_webinar_load({std::string(phase), http_status}));
  }
}

bool is_navigation_allowed(AccessState& access, const std::string& url) {
  // Allowed before any configuration is read; every other URL is refused without a snapshot.
  if (url == "about:blank") {
    return true;
  }
  const auto snapshot = current_desktop_config(access);
  if (!snapshot) {
    return false;
  }
  const auto parsed = url_parse(url);
  return parsed && is_webinar_or_sign_in_url(snapshot->config, *parsed);
}

void deny_new_window(const std::string&) {
  // The shell never opens a window for a page; being the hook is the refusal.
}

void on_webinar_page_load(App& app, const std::string&, const std::string&, LoadStage stage) {
  if (stage != LoadStage::finished) {
    return;
  }
  announce_account_changed(app.shell);
}

}  // namespace lumacast
