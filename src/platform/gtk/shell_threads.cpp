// Thread hops: work handed to the main thread from any other.

#include "platform/gtk/gtk_shell_impl.h"
#include "platform/gtk/native_webview.h"

namespace lumacast::gtk {
namespace {

// Carries a job to the main loop with only a weak hold on the shell, so a queued job never keeps
// the shell alive and is skipped if the shell died first.
struct PostedJob {
  std::weak_ptr<GtkShell::Impl> shell;
  UniqueFunction<void(GtkShell::Impl&)> job;
};

}  // namespace

bool GtkShell::Impl::post(UniqueFunction<void(Impl&)> job) {
  // Once the loop has ended no idle source would run, so the job is refused and the caller must
  // fall back.
  if (loop_ended_) {
    return false;
  }
  post_to(weak_from_this(), std::move(job));
  return true;
}

void GtkShell::Impl::post_to(std::weak_ptr<Impl> target, UniqueFunction<void(Impl&)> job) {
  // The idle source owns the heap job from here on. Its destroy function deletes the job whether
  // the callback ran or the source was removed unrun.
  auto* posted = new PostedJob{std::move(target), std::move(job)};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* posted_job = static_cast<PostedJob*>(data);
        if (auto shell = posted_job->shell.lock()) {
          posted_job->job(*shell);
        }
        return G_SOURCE_REMOVE;
      },
      posted, [](gpointer data) { delete static_cast<PostedJob*>(data); });
}

Status GtkShell::run_in_webview(std::string_view webview,
                                UniqueFunction<void(NativeWebview)> closure) {
  // On the main thread the closure runs at once and a missing view is reported. From any other
  // thread it is queued, and success only means it was posted.
  if (impl_->on_main_thread()) {
    ViewRecord* record = impl_->view(webview);
    if (!record) {
      return no_webview(webview);
    }
    closure(to_native(record->view.get()));
    return {};
  }
  // A view gone by then drops the closure unrun.
  bool posted =
      impl_->post([label = std::string(webview), closure = std::move(closure)](Impl& self) mutable {
        if (ViewRecord* record = self.view(label)) {
          closure(to_native(record->view.get()));
        }
      });
  return posted ? Status() : Status(shell_stopped());
}

}  // namespace lumacast::gtk
