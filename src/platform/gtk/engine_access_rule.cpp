// The access-header rule: the state the web-process extension holds, and its
// confirmation for each view.

#include <memory>
#include <optional>
#include <utility>

#include "platform/gtk/engine_impl.h"
#include "platform/gtk/remote_view.h"

namespace lumacast::gtk {
namespace {

struct PendingRule {
  GObjectPtr<WebKitWebView> view;
  UniqueFunction<void(NativeWebview, Status)> done;
  guint timeout = 0;
  gulong destroy_handler = 0;
  bool finished = false;
};
using PendingRuleRef = std::shared_ptr<PendingRule>;

// Answers once; `result` empty means the view went away and nobody is told.
void finish_rule(const PendingRuleRef& pending, std::optional<Status> result) {
  if (pending->finished) {
    return;
  }
  pending->finished = true;
  if (pending->timeout) {
    g_source_remove(std::exchange(pending->timeout, 0));
  }
  GObjectPtr<WebKitWebView> view = std::move(pending->view);
  if (pending->destroy_handler) {
    g_signal_handler_disconnect(view.get(), std::exchange(pending->destroy_handler, 0));
  }
  auto done = std::move(pending->done);
  if (result && done) {
    done(to_native(view.get()), std::move(*result));
  }
}

void on_rule_view_destroyed(GtkWidget*, gpointer data) {
  PendingRuleRef pending = *static_cast<PendingRuleRef*>(data);
  finish_rule(pending, std::nullopt);
}

gboolean on_rule_timeout(gpointer data) {
  PendingRuleRef pending = *static_cast<PendingRuleRef*>(data);
  pending->timeout = 0;
  finish_rule(pending, message("the web-process extension did not answer"));
  return G_SOURCE_REMOVE;
}

void on_pong(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingRuleRef> pending(static_cast<PendingRuleRef*>(data));
  GError* error = nullptr;
  auto reply = GObjectPtr<WebKitUserMessage>::adopt(
      webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error));
  GErrorPtr owned(error);
  if (cancelled(error)) {
    return;
  }
  const bool pong =
      reply && g_strcmp0(webkit_user_message_get_name(reply.get()), webext::kPongMessage) == 0;
  // No extension in the page's process: WebKit answers the message as unhandled.
  finish_rule(*pending, pong ? Status{} : message("no web-process extension answered"));
}

}  // namespace

void GtkWebviewEngine::add_access_header_rule(NativeWebview view,
                                              UniqueFunction<void(NativeWebview, Status)> done) {
  WebKitWebView* web_view = to_webkit(view);
  if (!web_view) {
    done(view, message("not a web view"));
    return;
  }
  impl_->learn_context(web_view);
  lock_down_remote_view(web_view);
  impl_->add_rule_page(web_view);
  // Every process learns of the page, so that it keeps the rule when WebKit
  // moves it to another process.
  impl_->push_state();

  auto pending = std::make_shared<PendingRule>();
  pending->view = GObjectPtr<WebKitWebView>::ref(web_view);
  pending->done = std::move(done);
  pending->destroy_handler = g_signal_connect_data(
      web_view, "destroy", G_CALLBACK(on_rule_view_destroyed), new PendingRuleRef(pending),
      &delete_closure_data<PendingRuleRef>, GConnectFlags(0));
  pending->timeout = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(impl_->rule_timeout_.count()), on_rule_timeout,
      new PendingRuleRef(pending), &delete_data<PendingRuleRef>);
  // The page's own process answers once it holds the state: only then is the
  // rule in force for the view's next request.
  webkit_web_view_send_message_to_page(
      web_view, webkit_user_message_new(webext::kPingMessage, webext::to_variant(impl_->state())),
      impl_->cancellable_.get(), on_pong, new PendingRuleRef(pending));
}

void GtkWebviewEngine::set_access_grant(const std::optional<AccessGrant>& grant) {
  impl_->set_access(grant);
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        if (auto impl = static_cast<ImplRef*>(data)->lock()) {
          impl->push_state();
        }
        return G_SOURCE_REMOVE;
      },
      new ImplRef(impl_), &delete_data<ImplRef>);
}

}  // namespace lumacast::gtk
