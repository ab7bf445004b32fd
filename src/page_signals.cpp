/*
 * Holds the steps the flows share to hide the webinar view or the account panel and send their
 * events to the client's own pages; emit results are ignored.
 */
#include "page_signals.h"

#include "labels.h"

namespace lumacast {

void require_login(App& app) {
  if (app.shell.find_webview(kWebinarLabel)) {
    (void)app.shell.hide_webview(kWebinarLabel);
  }
  (void)app.shell.emit_to_window(kMainLabel, "login-required", nullptr);
}

// The generation advances before the view is hidden and the page is told.
void invalidate_session(App& app) {
  app.session.next_generation();
  require_login(app);
}

void close_profile_panel(App& app) {
  if (app.shell.find_webview(kProfileLabel)) {
    (void)app.shell.hide_webview(kProfileLabel);
  }
  (void)app.shell.emit_to_window(kMainLabel, "profile-closed", nullptr);
}

void announce_account_changed(Shell& shell) {
  (void)shell.emit_to_window(kMainLabel, "account-changed", nullptr);
  (void)shell.emit_to_window(kProfileLabel, "account-changed", nullptr);
}

}  // namespace lumacast
