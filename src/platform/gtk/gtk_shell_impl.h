#pragma once
// What the window shell's parts share: its state, and the records of its
// windows and web views. Private to the shell's own files.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/gtk/desktop_look.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/handles.h"

namespace lumacast::gtk {

inline constexpr char kViewKey[] = "lumacast-view";

inline Message no_window(std::string_view label) {
  return message("window not found: " + std::string(label));
}

inline Message no_webview(std::string_view label) {
  return message("webview not found: " + std::string(label));
}

inline Message shell_stopped() {
  return message("The window shell has stopped");
}

struct ViewRecord {
  GtkShell::Impl* shell = nullptr;
  std::string label;
  std::string window;
  std::string first_url;
  bool embedded = false;
  GObjectPtr<WebKitWebView> view;
  GObjectPtr<WebKitUserContentManager> content;
  Point position;
  Extent size;
  NavigationHook on_navigation;
  NewWindowHook on_new_window;
  PageLoadHook on_page_load;
  // Opened on a local page: it never leaves the local pages.
  bool local_only = false;
  // WebKit's error page after a failed load is no page load of its own: the
  // failed load has already finished. It loads the failed URI with no
  // navigation decided before it.
  bool decided = false;
  std::optional<std::string> error_page_for;
  bool in_error_page = false;
  // Listener ids by event name, registered by the page now shown.
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners;
  // Native handles the page holds by number; freed with the page.
  std::map<std::uint64_t, std::shared_ptr<void>> resources;

  ~ViewRecord() {
    if (view) {
      g_signal_handlers_disconnect_by_data(view.get(), this);
      g_object_set_data(G_OBJECT(view.get()), kViewKey, nullptr);
    }
    if (content) {
      g_signal_handlers_disconnect_by_data(content.get(), this);
    }
  }
};

struct WindowRecord {
  std::string label;
  GObjectPtr<GtkWindow> window;
  GtkOverlay* overlay = nullptr;  // owned by the window
  int last_width = 0;
  int last_height = 0;

  ~WindowRecord() {
    if (window) {
      g_signal_handlers_disconnect_by_data(window.get(), this);
      if (overlay) {
        g_signal_handlers_disconnect_by_data(overlay, this);
      }
    }
  }
};

class GtkShell::Impl : public std::enable_shared_from_this<Impl> {
 public:
  explicit Impl(GtkShellOptions options);
  ~Impl();
  // The part of set-up that needs weak_from_this().
  void start();
  // Once, before the first window shows.
  void set_default_window_icon();

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // Runs `job` on the main thread later, if this shell still exists then.
  bool post(UniqueFunction<void(Impl&)> job);
  static void post_to(std::weak_ptr<Impl> shell, UniqueFunction<void(Impl&)> job);

  // Runs `job` at once on the main thread, else posts it and waits.
  template <class T>
  T await(UniqueFunction<T(Impl&)> job, T when_stopped) {
    if (on_main_thread()) {
      return job(*this);
    }
    auto [tx, rx] = oneshot<T>();
    bool posted = post(
        [job = std::move(job), tx = std::move(tx)](Impl& self) mutable { tx.send(job(self)); });
    if (!posted) {
      return when_stopped;
    }
    auto answer = rx.recv();
    return answer ? std::move(*answer) : when_stopped;
  }

  Status create_configured_windows();
  int run();
  void ask_restart();
  void quit(int code);
  // SIGINT, SIGTERM and SIGHUP end the loop from now until the shell goes.
  void watch_stop_signals();
  // Lets the pages take what is on its way to them before the windows go.
  void settle_pages();
  void destroy_windows();

  ViewRecord* view(std::string_view label) {
    auto it = views_.find(label);
    return it == views_.end() ? nullptr : it->second.get();
  }
  WindowRecord* window(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }

  Status build_window(WindowSpec spec);
  Status add_child(std::string_view window, WebviewSpec spec, Point position, Extent size);
  Status close_view(std::string_view label);
  void relayout(const ViewRecord& record);
  void emit(std::string_view target, std::string_view event, const PageJson& payload);
  void deliver(ViewRecord& record, std::string_view event, const PageJson& payload);
  void show_file_dialog(FileDialogOptions options,
                        OneShotSender<Result<std::optional<PickedFile>>> answer);
  void evaluate(ViewRecord& record, std::string_view script);
  // The desktop's look: the scheme, the colours painted before the pages draw.
  void start_look();
  void apply_look();
  bool dark_scheme() const;
  void paint_base(ViewRecord& record);
  bool local_page_laid_over(const std::string& window);
  void hide_tooltip_under(const ViewRecord& record);

  // Signal handlers.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer);
  static void on_view_destroy(GtkWidget*, gpointer);
  static void on_window_destroy(GtkWidget*, gpointer);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer);
  static void on_scale_factor(GObject*, GParamSpec*, gpointer);
  static gboolean on_child_position(GtkOverlay*, GtkWidget*, GdkRectangle*, gpointer);
  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                                    gpointer);
  static void on_local_request(WebKitURISchemeRequest*, gpointer);
  static gboolean on_query_tooltip(GtkWidget*, gint, gint, gboolean, GtkTooltip*, gpointer);

  void handle_call(ViewRecord& record, const std::string& href, const PageJson& call,
                   Responder responder);
  // `payload`: the call's "payload" argument as the page wrote it.
  void handle_plugin(ViewRecord& record, CommandCall& call, const PageJson& payload);
  void notify(const std::string& label, WindowEventKind kind);
  void page_gone(const std::string& label);
  void send_to_channel(std::string label, std::uint64_t channel, PageJson message);
  void serve(WebKitURISchemeRequest* request);

  GtkShellOptions options_;
  std::thread::id main_thread_;
  GObjectPtr<WebKitWebsiteDataManager> data_manager_;
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<GCancellable> cancellable_;
  std::map<std::string, std::unique_ptr<WindowRecord>, std::less<>> windows_;
  std::map<std::string, std::unique_ptr<ViewRecord>, std::less<>> views_;
  std::map<std::string, PluginHandler, std::less<>> plugins_;
  std::vector<std::function<void(const std::string&)>> page_gone_listeners_;
  // Taken at start: an update swaps the installation away from under the
  // running executable, after which /proc/self/exe names the removed tree.
  LaunchCommand launch_command_ = current_launch_command();
  std::function<void()> setup_hook_;
  std::function<void(const WindowEvent&)> window_listener_;
  CommandHandler command_handler_;
  GMainLoop* loop_ = nullptr;
  std::vector<guint> stop_sources_;
  int exit_code_ = 0;
  bool exit_requested_ = false;
  bool window_icon_set_ = false;
  std::atomic<bool> restart_{false};
  std::atomic<bool> loop_ended_{false};
  // Page calls not answered yet.
  std::shared_ptr<std::atomic<int>> open_replies_ = std::make_shared<std::atomic<int>>(0);
  PageColors page_colors_;
  GObjectPtr<GtkCssProvider> window_css_;
  std::unique_ptr<ColorSchemeWatcher> scheme_;
};

}  // namespace lumacast::gtk
