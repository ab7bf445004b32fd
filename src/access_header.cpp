/*
 * Links the access state to the web view engine and puts the access-header rule on a labelled web
 * view. follow_access_state registers an observer that pushes each new grant to the engine, then
 * pushes the current one. install_access_header queues access_header_hook to run on the view and
 * blocks on a one-shot channel until the hook answers. The hook first adds navigation tracking
 * (webinar only), then asks for permissions, adds the rule and navigates to the target only after
 * the rule reports success; each failure answers with the same message.
 */
#include "access_header.h"

#include <utility>

#include "app_handle.h"
#include "config.h"
#include "labels.h"
#include "navigation.h"
#include "platform/webview.h"

namespace lumacast {

namespace {

constexpr const char* kCouldNotAccess = "Could not access WebView2";
constexpr const char* kViewClosed = "The webinar window was closed";
constexpr const char* kRuleFailed =
    "Could not configure the access header. Update WebView2 Runtime";

}  // namespace

// A file without a desktop configuration gives no grant, and the engine is then handed nothing.
std::optional<AccessGrant> access_grant(const AccessFile& file) {
  if (!file.desktop_config) {
    return std::nullopt;
  }
  return AccessGrant{file.desktop_config->host, file.hash};
}

void follow_access_state(AccessState& access, WebviewEngine& engine) {
  // The engine is captured by reference, so it must outlive the observer held by the access state.
  access.set_observer(
      [&engine](const AccessFile& file) { engine.set_access_grant(access_grant(file)); });
  // A value stored before the observer was set would otherwise be missed; a
  // replacement racing with this read is pushed again by the observer.
  std::optional<AccessGrant> current;
  if (auto guard = access.lock(); guard && guard->value()) {
    current = access_grant(*guard->value());
  }
  if (current) {
    engine.set_access_grant(current);
  }
}

Status install_access_header(App& app, std::string_view webview_label, const Url& target) {
  const bool is_webinar = webview_label == kWebinarLabel;
  auto [reply, answer] = oneshot<Status>();
  // The target is copied into the closure as its href string, because the closure runs later while
  // this call blocks and may outlive the caller's Url.
  Status queued = app.shell.run_in_webview(
      webview_label, [&app, is_webinar, target = target.href(),
                      reply = std::move(reply)](NativeWebview view) mutable {
        access_header_hook(app, view, is_webinar, std::move(target), std::move(reply));
      });
  if (!queued) {
    return message(kCouldNotAccess);
  }
  // No value means the sender was dropped unanswered, which happens when the view goes away first.
  std::optional<Status> result = answer.recv();
  if (!result) {
    return message(kViewClosed);
  }
  return std::move(*result);
}

void access_header_hook(App& app, NativeWebview view, bool track_navigation, std::string target,
                        OneShotSender<Status> reply) {
  if (!view || !app.webviews) {
    reply.send(message(kRuleFailed));
    return;
  }
  WebviewEngine& engine = *app.webviews;
  // Before the first navigation, so that the tracking sees it.
  if (track_navigation && !track_webinar_navigation(app, view)) {
    reply.send(message(kRuleFailed));
    return;
  }
  if (!engine.ask_user_for_permissions(view)) {
    reply.send(message(kRuleFailed));
    return;
  }
  // The reply moves into the rule's callback, so the answer comes only once the rule is in place
  // and the navigation has been started.
  engine.add_access_header_rule(view,
                                [&engine, target = std::move(target), reply = std::move(reply)](
                                    NativeWebview ready_view, Status rule) mutable {
                                  if (!rule || !engine.navigate(ready_view, target)) {
                                    reply.send(message(kRuleFailed));
                                    return;
                                  }
                                  reply.send(Status{});
                                });
}

}  // namespace lumacast
