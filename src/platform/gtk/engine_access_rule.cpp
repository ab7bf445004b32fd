// The access-header rule: the state the web-process extension holds, and its
// confirmation for each view.

#include <memory>
#include <optional>
#include <utility>

#include "platform/gtk/engine_impl.h"
#include "platform/gtk/remote_view.h"

namespace lumacast::gtk {
namespace {

// A view's rule until its page's web process confirms it. There is no time
// limit: a loaded machine only makes the answer later. The wait ends with the
// answer, with the end of the page's web process, or with the view.
struct PendingRule {
  GObjectPtr<WebKitWebView> view;
  ImplRef engine;
  UniqueFunction<void(NativeWebview, Status)> done;
  gulong destroy_handler = 0;
  gulong terminated_handler = 0;
  guint ask_again = 0;
  int dropped = 0;  // replies WebKit dropped in a row
  bool finished = false;
};
using PendingRuleRef = std::shared_ptr<PendingRule>;

constexpr int kMaxDroppedReplies = 3;

void send_ping(const PendingRuleRef& pending);

// Answers once; `result` empty means the view went away and nobody is told.
void finish_rule(const PendingRuleRef& pending, std::optional<Status> result) {
  if (pending->finished) {
    return;
  }
  pending->finished = true;
  if (pending->ask_again) {
    g_source_remove(std::exchange(pending->ask_again, 0));
  }
  GObjectPtr<WebKitWebView> view = std::move(pending->view);
  for (gulong* handler : {&pending->destroy_handler, &pending->terminated_handler}) {
    if (*handler) {
      g_signal_handler_disconnect(view.get(), std::exchange(*handler, 0));
    }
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

void on_rule_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  PendingRuleRef pending = *static_cast<PendingRuleRef*>(data);
  finish_rule(pending, message("the page's web process ended before it answered"));
}

gboolean on_ask_again(gpointer data) {
  PendingRuleRef pending = *static_cast<PendingRuleRef*>(data);
  pending->ask_again = 0;
  send_ping(pending);
  return G_SOURCE_REMOVE;
}

void on_pong(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingRuleRef> pending(static_cast<PendingRuleRef*>(data));
  GError* error = nullptr;
  auto reply = GObjectPtr<WebKitUserMessage>::adopt(
      webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error));
  GErrorPtr owned(error);
  if ((*pending)->finished) {
    return;
  }
  if (cancelled(error)) {
    if (!(*pending)->engine.lock()) {
      return;  // the engine is going away
    }
    // WebKit dropped the reply: the page left the process it was sent to, or
    // the process is ending. Ask again once the main loop has handled what
    // came with it; an ending process has answered through
    // web-process-terminated by then. A page without a process drops every
    // ping, however fast or slow the machine.
    if (++(*pending)->dropped > kMaxDroppedReplies) {
      finish_rule(*pending, message("the page has no web process that answers"));
      return;
    }
    (*pending)->ask_again = g_idle_add_full(
        G_PRIORITY_LOW, on_ask_again, new PendingRuleRef(*pending), &delete_data<PendingRuleRef>);
    return;
  }
  (*pending)->dropped = 0;
  const bool pong =
      reply && g_strcmp0(webkit_user_message_get_name(reply.get()), webext::kPongMessage) == 0;
  // No extension in the page's process: WebKit answers the message as unhandled.
  finish_rule(*pending, pong ? Status{} : message("no web-process extension answered"));
}

// The page's own process answers once it holds the current state: only then
// is the rule in force for the view's next request.
void send_ping(const PendingRuleRef& pending) {
  auto impl = pending->engine.lock();
  if (!impl) {
    return;
  }
  webkit_web_view_send_message_to_page(
      pending->view.get(),
      webkit_user_message_new(webext::kPingMessage, webext::to_variant(impl->state())),
      impl->cancellable_.get(), on_pong, new PendingRuleRef(pending));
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
  pending->engine = impl_;
  pending->done = std::move(done);
  pending->destroy_handler = g_signal_connect_data(
      web_view, "destroy", G_CALLBACK(on_rule_view_destroyed), new PendingRuleRef(pending),
      &delete_closure_data<PendingRuleRef>, GConnectFlags(0));
  pending->terminated_handler = g_signal_connect_data(
      web_view, "web-process-terminated", G_CALLBACK(on_rule_process_ended),
      new PendingRuleRef(pending), &delete_closure_data<PendingRuleRef>, GConnectFlags(0));
  send_ping(pending);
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
