// The native file dialog, awaited from a worker thread.

#include <optional>
#include <string>

#include "platform/gtk/gtk_shell_impl.h"

namespace lumacast::gtk {
namespace {

// GTK's patterns match letters in their case only: "*.json" becomes
// "*.[jJ][sS][oO][nN]", so that ORG.JSON is offered too.
std::string any_case_pattern(std::string_view pattern) {
  std::string out;
  for (char c : pattern) {
    if (g_ascii_isalpha(c)) {
      out += '[';
      out += g_ascii_tolower(c);
      out += g_ascii_toupper(c);
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

struct DialogAnswer {
  OneShotSender<Result<std::optional<PickedFile>>> answer;
};

// GTK's own file dialog (the fallback of the native one without a portal)
// comes with spinners that spin where nobody sees them (in its sidebar rows
// and on its hidden page of other locations): they keep the frame clock
// ticking, about 60 wake-ups a second, for as long as the dialog is open.
// Stopped once as it opens; one GTK shows later (a row ejecting a volume)
// then stands still.
void stop_hidden_spinners(GtkWidget* widget, gpointer) {
  if (GTK_IS_SPINNER(widget) && !gtk_widget_get_mapped(widget)) {
    gtk_spinner_stop(GTK_SPINNER(widget));
  }
  if (GTK_IS_CONTAINER(widget)) {
    gtk_container_forall(GTK_CONTAINER(widget), &stop_hidden_spinners, nullptr);
  }
}

void quiet_file_dialogs() {
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(item->data)) {
      stop_hidden_spinners(GTK_WIDGET(item->data), nullptr);
    }
  }
  g_list_free(windows);
}

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<DialogAnswer*>(data);
  std::optional<PickedFile> picked;
  if (response == GTK_RESPONSE_ACCEPT) {
    GObjectPtr<GFile> file =
        GObjectPtr<GFile>::adopt(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)));
    if (file) {
      GCharPtr path(g_file_get_path(file.get()));
      if (path) {
        picked = PickedFile{path.get(), false};
      } else {
        GCharPtr uri(g_file_get_uri(file.get()));
        picked = PickedFile{uri.get(), true};
      }
    }
  }
  state->answer.send(std::move(picked));
  // One answer per dialog: the dialog may report more responses as it closes.
  // Disconnecting frees the answer state; then the dialog's own reference goes.
  g_signal_handlers_disconnect_by_data(dialog, data);
  g_object_unref(dialog);
}

}  // namespace

void GtkShell::Impl::show_file_dialog(FileDialogOptions options,
                                      OneShotSender<Result<std::optional<PickedFile>>> answer) {
  GtkWindow* parent = nullptr;
  if (WindowRecord* owner = window(options.owner_window)) {
    parent = owner->window.get();
  }
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      options.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, options.filter_name.c_str());
  for (const auto& pattern : options.filter_patterns) {
    gtk_file_filter_add_pattern(filter, any_case_pattern(pattern).c_str());
  }
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_dialog_response), new DialogAnswer{std::move(answer)},
      [](gpointer data, GClosure*) { delete static_cast<DialogAnswer*>(data); }, GConnectFlags{});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  quiet_file_dialogs();
}

Result<std::optional<PickedFile>> GtkShell::pick_file_dialog(FileDialogOptions options) {
  if (impl_->on_main_thread()) {
    return message("The file dialog cannot be awaited on the main thread");
  }
  auto [tx, rx] = oneshot<Result<std::optional<PickedFile>>>();
  bool posted = impl_->post([options = std::move(options), tx = std::move(tx)](Impl& self) mutable {
    self.show_file_dialog(std::move(options), std::move(tx));
  });
  if (!posted) {
    return shell_stopped();
  }
  auto answer = rx.recv();
  if (!answer) {
    return message("The file dialog closed without an answer");
  }
  return std::move(*answer);
}

}  // namespace lumacast::gtk
