/*
 * Opens the sign-in window and finishes sign-in once that window finishes loading a page on the
 * webinar origin. open_sign_in_window reuses an existing window; otherwise it builds one whose
 * page-load hook captures the current webinar URL. on_sign_in_page_load then spawns
 * complete_sign_in in a task. That step checks the session, closes the window, and either opens
 * the webinar view or starts a new generation and requires login again.
 */
#include "auth.h"

#include "access.h"
#include "access_header.h"
#include "app_window.h"
#include "child_views.h"
#include "config.h"
#include "cookies.h"
#include "http.h"
#include "labels.h"
#include "navigation.h"
#include "page_signals.h"

namespace lumacast {

Status open_sign_in_window(App& app) {
  close_profile_panel(app);
  // An existing sign-in window is restored and focused instead of a second one being built; the
  // profile panel is closed first in both cases.
  if (app.shell.find_app_window(kAuthLabel)) {
    if (auto restored = app.shell.unminimize_window(kAuthLabel); !restored) {
      return restored;
    }
    return app.shell.focus_window(kAuthLabel);
  }
  auto snapshot = current_desktop_config(app.access);
  if (!snapshot) {
    return std::move(snapshot).take_error();
  }
  WindowSpec spec;
  spec.webview.label = kAuthLabel;
  spec.webview.url = "about:blank";
  spec.webview.on_navigation = [&access = app.access](const std::string& url) {
    return is_navigation_allowed(access, url);
  };
  spec.webview.on_new_window = [](const std::string& url) { deny_new_window(url); };
  // The webinar URL is captured by value when the window opens, so completion can detect that the
  // configuration has since moved to another origin.
  spec.webview.on_page_load = [&app, webinar = snapshot->config.webinar_url](
                                  const std::string&, const std::string& url, LoadStage stage) {
    on_sign_in_page_load(app, webinar, url, stage);
  };
  spec.title = std::string(kSignInTitle);
  spec.width = 540;
  spec.height = 760;
  spec.min_width = 420;
  spec.min_height = 540;
  if (auto built = app.shell.build_browser_window(std::move(spec)); !built) {
    return message("Could not open sign-in: " + built.error());
  }
  const Url target = keycloak_authorization_url(snapshot->config);
  if (auto installed = install_access_header(app, kAuthLabel, target); !installed) {
    (void)app.shell.close_window(kAuthLabel);
    return installed;
  }
  return {};
}

void on_sign_in_page_load(App& app, const Url& captured_webinar_url, const std::string& page_url,
                          LoadStage stage) {
  if (stage != LoadStage::finished) {
    return;
  }
  auto page = url_parse(page_url);
  // Only finished loads on the captured webinar origin go on; unparsable URLs and other origins
  // are ignored.
  if (!page || !same_origin(*page, captured_webinar_url)) {
    return;
  }
  app.runtime.spawn_task(
      [&app, webinar = captured_webinar_url] { complete_sign_in(app, webinar); });
}

void complete_sign_in(App& app, const Url& captured_webinar_url) {
  auto snapshot = current_desktop_config(app.access);
  if (!snapshot || !same_origin(snapshot->config.webinar_url, captured_webinar_url)) {
    return;
  }
  // The generation is taken before the session check, and confirm_generation later decides whether
  // this attempt still counts.
  const auto generation = app.session.next_generation();
  const Result<bool> outcome = check_webinar_session_with(
      *snapshot, app.http, [&app](const Url& url) { return read_session_cookies(app, url); });
  if (app.shell.find_window(kAuthLabel)) {
    (void)app.shell.close_window(kAuthLabel);
  }
  // Each path except a confirmed, successful opening starts a further generation and requires
  // login again; failures also send their text to the main page as "login-error".
  if (!outcome) {
    app.session.next_generation();
    require_login(app);
    (void)app.shell.emit_to_window(kMainLabel, "login-error", outcome.error());
  } else if (*outcome && app.session.confirm_generation(generation)) {
    if (auto opened = open_webinar_view(app); !opened) {
      app.session.next_generation();
      require_login(app);
      (void)app.shell.emit_to_window(kMainLabel, "login-error", opened.error());
    }
  } else {
    app.session.next_generation();
    require_login(app);
  }
  // Runs after every completion that got past the origin check, whatever its outcome.
  announce_account_changed(app.shell);
}

}  // namespace lumacast
