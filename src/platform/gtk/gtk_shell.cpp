#include "platform/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <utility>

#include "platform/gtk/bridge_scripts.h"
#include "platform/gtk/desktop_look.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/remote_view.h"

namespace lumacast::gtk {
namespace {

// The exit code of the loop when it ends for a restart; the process itself
// then exits with 0.
constexpr int kRestartExitCode = 2147483647;
constexpr char kViewKey[] = "lumacast-view";
constexpr char kLocalHost[] = "localhost";

NativeWebview to_native(WebKitWebView* view) {
  return reinterpret_cast<NativeWebview>(view);
}

Message no_window(std::string_view label) {
  return message("window not found: " + std::string(label));
}

Message no_webview(std::string_view label) {
  return message("webview not found: " + std::string(label));
}

// "scheme://host:port" of an absolute URI with a host; nullopt otherwise.
std::optional<std::string> uri_origin(const char* uri) {
  if (!uri) {
    return std::nullopt;
  }
  CHandle<GUri, g_uri_unref> parsed(g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr));
  if (!parsed || !g_uri_get_host(parsed.get())) {
    return std::nullopt;
  }
  std::string origin = std::string(g_uri_get_scheme(parsed.get())) + "://" +
                       g_uri_get_host(parsed.get()) + ":" +
                       std::to_string(g_uri_get_port(parsed.get()));
  return origin;
}

std::string content_type_of(const std::string& mime) {
  bool text = mime.rfind("text/", 0) == 0 || mime == "application/javascript" ||
              mime == "application/json" || mime == "image/svg+xml";
  return text ? mime + "; charset=utf-8" : mime;
}

// Documents that come from the page itself rather than from a site: a
// frame's srcdoc and data: URLs. The engine names the frame of a data: load
// at its response; about:srcdoc, an empty document as the view's own target
// like about:blank, has no response and is let through.
bool is_frame_document(std::string_view url) {
  constexpr std::string_view kData = "data:";
  return url == "about:srcdoc" ||
         (url.size() >= kData.size() &&
          g_ascii_strncasecmp(url.data(), kData.data(), kData.size()) == 0);
}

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

int to_logical(double value, Units units, int scale) {
  return static_cast<int>(std::lround(units == Units::physical ? value / scale : value));
}

// The engine's HTTP cache keeps each request's headers on disk, the access
// hash included, and writes some of its records seconds after the load, so
// clearing it at sign-out cannot keep up: the views keep no HTTP cache at all.
void keep_no_http_cache(WebKitWebContext* context) {
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

// What an older build left in the HTTP cache, and any service-worker
// registrations, go once the first view exists (the store cannot be cleared
// before).
void clear_leftover_caches(WebKitWebsiteDataManager* store) {
  webkit_website_data_manager_clear(
      store,
      static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_DISK_CACHE |
                                          WEBKIT_WEBSITE_DATA_SERVICE_WORKER_REGISTRATIONS),
      0, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result,
                                                 nullptr);
      },
      nullptr);
}

// The engine makes every view a drop target, and a file or link dropped on a
// page replaces it. A local page has no use for drops: the view stops being a
// target, so a drop there does nothing.
void refuse_drops(WebKitWebView* view) {
  gtk_drag_dest_unset(GTK_WIDGET(view));
}

// The answer for a local address with no page: plain text that names nothing
// of the request, so no markup from the address can come back as a page.
void finish_not_found(WebKitURISchemeRequest* request) {
  static constexpr char kText[] = "No local page at this address\n";
  GObjectPtr<GInputStream> stream = GObjectPtr<GInputStream>::adopt(
      g_memory_input_stream_new_from_data(kText, sizeof kText - 1, nullptr));
  GObjectPtr<WebKitURISchemeResponse> response = GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), sizeof kText - 1));
  webkit_uri_scheme_response_set_status(response.get(), 404, "Not Found");
  webkit_uri_scheme_response_set_content_type(response.get(), "text/plain; charset=utf-8");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", "text/plain; charset=utf-8");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Content-Security-Policy", "default-src 'none'; sandbox");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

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
  int exit_code_ = 0;
  bool exit_requested_ = false;
  std::atomic<bool> restart_{false};
  std::atomic<bool> loop_ended_{false};
  // Page calls not answered yet.
  std::shared_ptr<std::atomic<int>> open_replies_ = std::make_shared<std::atomic<int>>(0);
  PageColors page_colors_;
  GObjectPtr<GtkCssProvider> window_css_;
  std::unique_ptr<ColorSchemeWatcher> scheme_;
};

namespace {

struct PostedJob {
  std::weak_ptr<GtkShell::Impl> shell;
  UniqueFunction<void(GtkShell::Impl&)> job;
};

// One page call waiting for its answer; the reply object rejects the page's
// promise by itself if it is dropped unanswered.
struct PendingReply {
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c, std::shared_ptr<std::atomic<int>> open)
      : reply(webkit_script_message_reply_ref(r)),
        context(GObjectPtr<JSCContext>::ref(c)),
        open_replies(std::move(open)) {
    ++*open_replies;
  }
  ~PendingReply() {
    settled();
    webkit_script_message_reply_unref(reply);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void send(const std::string& text) {
    GObjectPtr<JSCValue> value =
        GObjectPtr<JSCValue>::adopt(jsc_value_new_string(context.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
    settled();
  }
  void settled() {
    if (!std::exchange(counted, false)) {
      return;
    }
    --*open_replies;
  }

  WebKitScriptMessageReply* reply;
  GObjectPtr<JSCContext> context;
  std::shared_ptr<std::atomic<int>> open_replies;
  bool counted = true;
};

std::string reply_text(const PageJson& id, const Result<PageJson>& answer) {
  PageJson reply = {{"id", id}, {"ok", answer.ok()}};
  if (answer) {
    reply["value"] = answer.value();
  } else {
    reply["error"] = answer.error();
  }
  return reply.dump(-1, ' ', false, PageJson::error_handler_t::replace);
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

GtkShell::Impl::Impl(GtkShellOptions options)
    : options_(std::move(options)), main_thread_(std::this_thread::get_id()) {
  set_program_name(options_.identifier);
  gtk_init(nullptr, nullptr);
  set_program_class(options_.identifier, options_.product_name);
  cancellable_ = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  if (options_.data_dir.empty()) {
    options_.data_dir = std::string(g_get_user_data_dir()) + "/" + options_.identifier;
  }
  if (options_.cache_dir.empty()) {
    options_.cache_dir = std::string(g_get_user_cache_dir()) + "/" + options_.identifier;
  }
  // The store holds the session cookies: only the user may read it.
  g_mkdir_with_parents(options_.data_dir.c_str(), 0700);
  g_mkdir_with_parents(options_.cache_dir.c_str(), 0700);

  data_manager_ = GObjectPtr<WebKitWebsiteDataManager>::adopt(
      webkit_website_data_manager_new("base-data-directory", options_.data_dir.c_str(),
                                      "base-cache-directory", options_.cache_dir.c_str(), nullptr));
  context_ = GObjectPtr<WebKitWebContext>::adopt(
      webkit_web_context_new_with_website_data_manager(data_manager_.get()));
  // Must come before the first web process starts.
  if (!options_.web_extensions_dir.empty()) {
    webkit_web_context_set_web_extensions_directory(context_.get(),
                                                    options_.web_extensions_dir.c_str());
  }
  webkit_web_context_set_sandbox_enabled(context_.get(), TRUE);
  keep_no_http_cache(context_.get());
  handle_downloads(context_.get());

  std::string cookies = options_.data_dir + "/cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(
      webkit_website_data_manager_get_cookie_manager(data_manager_.get()), cookies.c_str(),
      WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

  if (!use_theme_window_icon(options_.identifier) && !options_.window_icon_png.empty()) {
    GObjectPtr<GInputStream> stream =
        GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_data(
            options_.window_icon_png.data(), static_cast<gssize>(options_.window_icon_png.size()),
            nullptr));
    GError* error = nullptr;
    GObjectPtr<GdkPixbuf> icon =
        GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_stream(stream.get(), nullptr, &error));
    if (icon) {
      gtk_window_set_default_icon(icon.get());
    } else {
      GErrorPtr owned(error);
      g_warning("%s",
                default_window_icon_warning(owned ? owned->message : "unknown error").c_str());
    }
  }
}

void GtkShell::Impl::start() {
  std::string scheme(kLocalScheme);
  webkit_web_context_register_uri_scheme(
      context_.get(), scheme.c_str(), &Impl::on_local_request,
      new std::weak_ptr<Impl>(weak_from_this()),
      [](gpointer data) { delete static_cast<std::weak_ptr<Impl>*>(data); });
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context_.get()), scheme.c_str());
  start_look();
}

void GtkShell::Impl::start_look() {
  if (options_.read_local_file) {
    if (auto style = options_.read_local_file("/style.css")) {
      page_colors_ = page_colors_from_css(style->bytes);
    }
  }
  window_css_ = GObjectPtr<GtkCssProvider>::adopt(gtk_css_provider_new());
  if (GdkScreen* screen = gdk_screen_get_default()) {
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(window_css_.get()),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  scheme_ = std::make_unique<ColorSchemeWatcher>([this](bool) { apply_look(); });
  apply_look();
}

bool GtkShell::Impl::dark_scheme() const {
  return scheme_ && scheme_->known() ? scheme_->dark() : gtk_prefers_dark();
}

void GtkShell::Impl::apply_look() {
  // Without an answer from the desktop, GTK's own settings stay as the user made them.
  if (scheme_ && scheme_->known()) {
    apply_color_scheme(scheme_->dark());
  }
  const bool dark = dark_scheme();
  paint_windows(window_css_.get(), page_colors_.of(dark));
  for (auto& [label, record] : views_) {
    paint_base(*record);
  }
}

// Before a page draws, and where it leaves the canvas bare, a view shows its
// base colour: the scheme's page colour behind a window's own local page (no
// white flash in the dark scheme), transparency behind a page laid over
// another (its rounded corners show the page below), and the engine's white
// behind remote pages, as a browser would.
void GtkShell::Impl::paint_base(ViewRecord& record) {
  const char* uri = webkit_web_view_get_uri(record.view.get());
  const std::string shown = uri ? uri : record.first_url;
  const bool ours = is_local_page_url(shown) || shown.empty() || shown.rfind("about:", 0) == 0;
  GdkRGBA color{1, 1, 1, 1};
  if (ours && record.embedded) {
    color = GdkRGBA{0, 0, 0, 0};
  } else if (ours) {
    color = page_colors_.of(dark_scheme()).value_or(color);
  }
  webkit_web_view_set_background_color(record.view.get(), &color);
}

bool GtkShell::Impl::local_page_laid_over(const std::string& window) {
  for (const auto& [label, record] : views_) {
    if (!record->embedded || record->window != window ||
        !gtk_widget_get_visible(GTK_WIDGET(record->view.get()))) {
      continue;
    }
    const char* uri = webkit_web_view_get_uri(record->view.get());
    if (is_local_page_url(uri ? uri : record->first_url)) {
      return true;
    }
  }
  return false;
}

// A tooltip of the page below would open over a local page laid over it (the
// account button's over the panel's heading).
void GtkShell::Impl::hide_tooltip_under(const ViewRecord& record) {
  if (!record.embedded) {
    return;
  }
  if (ViewRecord* below = view(record.window)) {
    gtk_widget_trigger_tooltip_query(GTK_WIDGET(below->view.get()));
  }
}

gboolean GtkShell::Impl::on_query_tooltip(GtkWidget* widget, gint, gint, gboolean, GtkTooltip*,
                                          gpointer data) {
  auto* record = static_cast<ViewRecord*>(data);
  if (!record->embedded && record->shell->local_page_laid_over(record->window)) {
    // Before the engine's own handler, which would show the page's title.
    g_signal_stop_emission_by_name(widget, "query-tooltip");
  }
  return FALSE;
}

GtkShell::Impl::~Impl() {
  g_cancellable_cancel(cancellable_.get());
  scheme_.reset();
  if (GdkScreen* screen = gdk_screen_get_default(); screen && window_css_) {
    gtk_style_context_remove_provider_for_screen(screen, GTK_STYLE_PROVIDER(window_css_.get()));
  }
  // Nobody listens any more while the windows are torn down.
  window_listener_ = nullptr;
  destroy_windows();
  views_.clear();
  if (loop_) {
    g_main_loop_unref(loop_);
  }
}

bool GtkShell::Impl::post(UniqueFunction<void(Impl&)> job) {
  if (loop_ended_) {
    return false;
  }
  post_to(weak_from_this(), std::move(job));
  return true;
}

void GtkShell::Impl::post_to(std::weak_ptr<Impl> target, UniqueFunction<void(Impl&)> job) {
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

Status GtkShell::Impl::create_configured_windows() {
  for (const WindowConfig& config : options_.windows) {
    if (!config.create) {
      continue;
    }
    WindowSpec spec;
    spec.webview.label = config.label;
    spec.webview.url = local_page_url(config.url);
    spec.webview.file_drop = config.drag_drop_enabled;
    spec.title = config.title;
    spec.width = config.width;
    spec.height = config.height;
    spec.min_width = config.min_width;
    spec.min_height = config.min_height;
    spec.center = config.center;
    if (Status status = build_window(std::move(spec)); !status) {
      return status;
    }
  }
  return {};
}

int GtkShell::Impl::run() {
  if (Status status = create_configured_windows(); !status) {
    std::fprintf(stderr, "Could not create the configured windows: %s\n", status.error().c_str());
    return 101;
  }
  clear_leftover_caches(data_manager_.get());
  if (setup_hook_) {
    setup_hook_();
  }
  loop_ = g_main_loop_new(nullptr, FALSE);
  if (!exit_requested_) {
    g_main_loop_run(loop_);
  }
  // Clean-up: the pages get what is owed to them, the windows close, and
  // requests that were already posted still run, so that no waiting thread is
  // left hanging.
  settle_pages();
  destroy_windows();
  loop_ended_ = true;
  for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) {
    g_main_context_iteration(nullptr, FALSE);
  }
  if (restart_) {
    // The new process starts whether or not this one had an error; a failed
    // start is not reported either.
    launch_detached(launch_command_);
    return 0;
  }
  return exit_code_;
}

// A command that asks for the exit answers right after asking (the page then
// learns of the new access file before the restart): pending answers get a
// moment to arrive, then every local page a round trip, so that what was sent
// to it has been handled before its view goes.
void GtkShell::Impl::settle_pages() {
  constexpr auto kLimit = std::chrono::seconds(1);
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  const auto in_time = [deadline] { return std::chrono::steady_clock::now() < deadline; };
  while (!views_.empty() && *open_replies_ > 0 && in_time()) {
    if (!g_main_context_iteration(nullptr, FALSE)) {
      g_usleep(1000);
    }
  }
  auto left = std::make_shared<int>(0);
  for (auto& [label, record] : views_) {
    const char* uri = webkit_web_view_get_uri(record->view.get());
    if (!uri || !is_local_page_url(uri)) {
      continue;
    }
    ++*left;
    webkit_web_view_evaluate_javascript(
        record->view.get(), "0", -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<int>> count(static_cast<std::shared_ptr<int>*>(data));
          GError* error = nullptr;
          GObjectPtr<JSCValue> value = GObjectPtr<JSCValue>::adopt(
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error));
          GErrorPtr owned(error);
          --**count;
        },
        new std::shared_ptr<int>(left));
  }
  while (*left > 0 && in_time()) {
    if (!g_main_context_iteration(nullptr, FALSE)) {
      g_usleep(1000);
    }
  }
}

// Their views, and the records of both, go with them.
void GtkShell::Impl::destroy_windows() {
  while (!windows_.empty()) {
    std::string label = windows_.begin()->first;
    GObjectPtr<GtkWindow> window = windows_.begin()->second->window;
    gtk_widget_destroy(GTK_WIDGET(window.get()));
    windows_.erase(label);  // normally already gone with its destroy signal
  }
}

void GtkShell::Impl::quit(int code) {
  exit_requested_ = true;
  exit_code_ = code;
  if (loop_) {
    g_main_loop_quit(loop_);
  }
}

void GtkShell::Impl::ask_restart() {
  restart_ = true;
  bool posted = post([](Impl& self) { self.quit(kRestartExitCode); });
  if (!posted) {
    launch_detached(launch_command_);
    std::exit(0);
  }
}

Status GtkShell::Impl::build_window(WindowSpec spec) {
  const std::string label = spec.webview.label;
  if (windows_.count(label) || views_.count(label)) {
    return message("a window or webview labelled " + label + " already exists");
  }
  auto record = std::make_unique<WindowRecord>();
  record->label = label;
  record->window = GObjectPtr<GtkWindow>::ref(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
  GtkWindow* window = record->window.get();
  // The size the window starts with; a configure event with another one is a resize.
  record->last_width = static_cast<int>(std::lround(spec.width));
  record->last_height = static_cast<int>(std::lround(spec.height));
  gtk_window_set_title(window, spec.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(std::lround(spec.width)),
                              static_cast<int>(std::lround(spec.height)));
  if (spec.min_width || spec.min_height) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(std::lround(spec.min_width.value_or(0)));
    geometry.min_height = static_cast<int>(std::lround(spec.min_height.value_or(0)));
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (spec.center) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }
  record->overlay = GTK_OVERLAY(gtk_overlay_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(record->overlay));
  gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(window)), kWindowStyleClass);
  WindowRecord* raw = record.get();
  g_signal_connect(record->overlay, "get-child-position", G_CALLBACK(&Impl::on_child_position),
                   raw);
  g_signal_connect(window, "destroy", G_CALLBACK(&Impl::on_window_destroy), raw);
  // Before GTK's own handler, which ends the emission.
  g_signal_connect(window, "configure-event", G_CALLBACK(&Impl::on_configure), raw);
  g_signal_connect(window, "notify::scale-factor", G_CALLBACK(&Impl::on_scale_factor), raw);
  windows_[label] = std::move(record);
  g_object_set_data(G_OBJECT(window), "lumacast-shell", this);

  Status added = add_child(label, std::move(spec.webview), Point{}, Extent{});
  if (!added) {
    // Never shown: forget it without a window event.
    GObjectPtr<GtkWindow> unused = windows_[label]->window;
    windows_.erase(label);
    gtk_widget_destroy(GTK_WIDGET(unused.get()));
    return added;
  }
  gtk_widget_show_all(GTK_WIDGET(window));
  return {};
}

// The window's own view fills the overlay; later ones are laid over it.
Status GtkShell::Impl::add_child(std::string_view window_label, WebviewSpec spec, Point position,
                                 Extent size) {
  WindowRecord* host = window(window_label);
  if (!host) {
    return no_window(window_label);
  }
  if (views_.count(spec.label)) {
    return message("a webview labelled " + spec.label + " already exists");
  }
  auto record = std::make_unique<ViewRecord>();
  record->shell = this;
  record->label = spec.label;
  record->window = std::string(window_label);
  record->first_url = spec.url;
  record->embedded = views_.count(std::string(window_label)) > 0;
  record->position = position;
  record->size = size;
  record->on_navigation = std::move(spec.on_navigation);
  record->on_new_window = std::move(spec.on_new_window);
  record->on_page_load = std::move(spec.on_page_load);
  record->local_only = is_local_page_url(spec.url);

  record->content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  WebKitUserContentManager* content = record->content.get();
  WebKitUserScript* object_script = webkit_user_script_new(
      std::string(bridge_object_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, object_script);
  webkit_user_script_unref(object_script);
  WebKitUserScript* relay_script = webkit_user_script_new_for_world(
      std::string(bridge_relay_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, relay_script);
  webkit_user_script_unref(relay_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler,
                                                                         kBridgeWorld);

  ViewRecord* raw = record.get();
  g_signal_connect(content, "script-message-with-reply-received::lumacast",
                   G_CALLBACK(&Impl::on_bridge_message), raw);

  // A local page laid over its window's own local page shares that page's web
  // process instead of starting one: each keeps its own scripts and bridge
  // handler, and the caller is still told apart by its view.
  WebKitWebView* related = nullptr;
  if (ViewRecord* host_view = raw->embedded ? view(window_label) : nullptr;
      host_view && is_local_page_url(spec.url)) {
    const char* host_uri = webkit_web_view_get_uri(host_view->view.get());
    if (host_uri && is_local_page_url(host_uri)) {
      related = host_view->view.get();
    }
  }
  // A related view takes its context from the view it is related to.
  record->view = GObjectPtr<WebKitWebView>::adopt(
      WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                             "user-content-manager", content, nullptr)
                              : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                             "user-content-manager", content, nullptr)));
  WebKitWebView* view = record->view.get();
  // Let every request for a new window reach the new-window hook; the shell
  // then refuses it, rather than the engine's pop-up blocker deciding alone.
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view),
                                                                TRUE);
  g_object_set_data(G_OBJECT(view), kViewKey, raw);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), raw);
  g_signal_connect(view, "create", G_CALLBACK(&Impl::on_create), raw);
  g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), raw);
  g_signal_connect(view, "load-failed", G_CALLBACK(&Impl::on_load_failed), raw);
  g_signal_connect(view, "destroy", G_CALLBACK(&Impl::on_view_destroy), raw);
  g_signal_connect(view, "query-tooltip", G_CALLBACK(&Impl::on_query_tooltip), raw);
  limit_context_menu(view);
  paint_base(*raw);
  if (raw->local_only && !spec.file_drop) {
    refuse_drops(view);
  }

  std::string url = spec.url;
  views_[spec.label] = std::move(record);
  if (raw->embedded) {
    gtk_overlay_add_overlay(host->overlay, GTK_WIDGET(view));
  } else {
    gtk_container_add(GTK_CONTAINER(host->overlay), GTK_WIDGET(view));
  }
  gtk_widget_show(GTK_WIDGET(view));
  hide_tooltip_under(*raw);
  webkit_web_view_load_uri(view, url.c_str());
  return {};
}

Status GtkShell::Impl::close_view(std::string_view label) {
  ViewRecord* record = view(label);
  if (!record) {
    return no_webview(label);
  }
  // Destroying the widget forgets the record (on_view_destroy).
  gtk_widget_destroy(GTK_WIDGET(record->view.get()));
  return {};
}

void GtkShell::Impl::relayout(const ViewRecord& record) {
  if (WindowRecord* host = window(record.window)) {
    gtk_widget_queue_resize(GTK_WIDGET(host->overlay));
  }
}

void GtkShell::Impl::evaluate(ViewRecord& record, std::string_view script) {
  webkit_web_view_evaluate_javascript(record.view.get(), script.data(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr,
                                      cancellable_.get(), nullptr, nullptr);
}

void GtkShell::Impl::deliver(ViewRecord& record, std::string_view event, const PageJson& payload) {
  auto it = record.listeners.find(event);
  if (it == record.listeners.end() || it->second.empty()) {
    return;
  }
  // Remote pages cannot register listeners; this keeps it so after a
  // navigation that raced with a registration.
  const char* uri = webkit_web_view_get_uri(record.view.get());
  if (!uri || !is_local_page_url(uri)) {
    return;
  }
  const auto replace = nlohmann::json::error_handler_t::replace;
  std::string script = "window.__lumacastIpc && window.__lumacastIpc.dispatch(" +
                       nlohmann::json(event).dump(-1, ' ', false, replace) + ", " +
                       nlohmann::json(it->second).dump() + ", " +
                       payload.dump(-1, ' ', false, replace) + ");";
  evaluate(record, script);
}

void GtkShell::Impl::emit(std::string_view target, std::string_view event,
                          const PageJson& payload) {
  if (ViewRecord* record = view(target)) {
    deliver(*record, event, payload);
  }
}

void GtkShell::Impl::notify(const std::string& label, WindowEventKind kind) {
  if (window_listener_) {
    window_listener_(WindowEvent{label, kind});
  }
}

gboolean GtkShell::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer data) {
  auto* record = static_cast<ViewRecord*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Where a frame-only document turns out to be the view's own target.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const char* uri =
        webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (record->on_navigation && uri && is_frame_document(uri) &&
        webkit_response_policy_decision_is_main_frame_main_resource(response) &&
        !record->on_navigation(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string url = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Pages never open windows.
    if (record->on_new_window) {
      record->on_new_window(url);
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (record->local_only && !is_local_page_url(url)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // The engine does not say which frame navigates. A document that only a
  // frame inside a page can hold is decided once its frame is known.
  if (record->on_navigation && !is_frame_document(url) && !record->on_navigation(url)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  record->decided = true;
  return FALSE;
}

GtkWidget* GtkShell::Impl::on_create(WebKitWebView*, WebKitNavigationAction* action,
                                     gpointer data) {
  auto* record = static_cast<ViewRecord*>(data);
  if (record->on_new_window) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    record->on_new_window(uri ? uri : "");
  }
  return nullptr;
}

void GtkShell::Impl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* record = static_cast<ViewRecord*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  std::string url = uri ? uri : "";
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new document: what the old page registered goes with it.
    record->listeners.clear();
    record->resources.clear();
    record->shell->paint_base(*record);
    record->shell->page_gone(record->label);
    return;
  }
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) {
    return;
  }
  if (event == WEBKIT_LOAD_STARTED) {
    const bool error_page =
        record->error_page_for && !record->decided && *record->error_page_for == url;
    record->error_page_for.reset();
    record->decided = false;
    record->in_error_page = error_page;
  }
  if (record->in_error_page) {
    record->in_error_page = event != WEBKIT_LOAD_FINISHED;
    return;
  }
  if (event == WEBKIT_LOAD_FINISHED) {
    g_debug("web view %s: load finished", record->label.c_str());
  }
  if (record->on_page_load) {
    // The hook may close this very view; keep what it needs.
    PageLoadHook hook = record->on_page_load;
    std::string label = record->label;
    hook(label, url, event == WEBKIT_LOAD_STARTED ? LoadStage::started : LoadStage::finished);
  }
}

gboolean GtkShell::Impl::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri,
                                        GError* error, gpointer data) {
  auto* record = static_cast<ViewRecord*>(data);
  record->decided = false;
  // WebKit shows no error page for these.
  const bool no_error_page =
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
  if (!record->in_error_page && !no_error_page && failing_uri) {
    record->error_page_for = failing_uri;
  }
  return FALSE;
}

void GtkShell::Impl::on_view_destroy(GtkWidget*, gpointer data) {
  auto* record = static_cast<ViewRecord*>(data);
  Impl* self = record->shell;
  auto it = self->views_.find(record->label);
  if (it != self->views_.end() && it->second.get() == record) {
    const std::string label = record->label;
    self->views_.erase(it);
    self->page_gone(label);
  }
}

void GtkShell::Impl::page_gone(const std::string& label) {
  for (const auto& listener : page_gone_listeners_) {
    listener(label);
  }
}

void GtkShell::Impl::on_window_destroy(GtkWidget* widget, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  auto* self = static_cast<Impl*>(g_object_get_data(G_OBJECT(widget), "lumacast-shell"));
  if (!self) {
    return;
  }
  std::string label = record->label;
  auto it = self->windows_.find(label);
  if (it == self->windows_.end() || it->second.get() != record) {
    return;
  }
  // Keep the widget alive until GTK is done with it, but forget the record now.
  std::unique_ptr<WindowRecord> owned = std::move(it->second);
  self->windows_.erase(it);
  owned.reset();
  self->notify(label, WindowEventKind::destroyed);
  if (self->windows_.empty() && self->loop_ && !self->exit_requested_) {
    self->quit(0);
  }
}

gboolean GtkShell::Impl::on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  const int width = event->width;
  const int height = event->height;
  if (width != record->last_width || height != record->last_height) {
    record->last_width = width;
    record->last_height = height;
    auto* self = static_cast<Impl*>(g_object_get_data(G_OBJECT(widget), "lumacast-shell"));
    if (self) {
      self->notify(record->label, WindowEventKind::resized);
    }
  }
  return FALSE;
}

void GtkShell::Impl::on_scale_factor(GObject* object, GParamSpec*, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  auto* self = static_cast<Impl*>(g_object_get_data(object, "lumacast-shell"));
  // Physical places mean other logical ones now.
  gtk_widget_queue_resize(GTK_WIDGET(record->overlay));
  if (self) {
    self->notify(record->label, WindowEventKind::scale_factor_changed);
  }
}

gboolean GtkShell::Impl::on_child_position(GtkOverlay* overlay, GtkWidget* child,
                                           GdkRectangle* allocation, gpointer) {
  auto* record = static_cast<ViewRecord*>(g_object_get_data(G_OBJECT(child), kViewKey));
  if (!record) {
    return FALSE;
  }
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(overlay));
  allocation->x = to_logical(record->position.x, record->position.units, scale);
  allocation->y = to_logical(record->position.y, record->position.units, scale);
  allocation->width = std::max(1, to_logical(record->size.width, record->size.units, scale));
  allocation->height = std::max(1, to_logical(record->size.height, record->size.units, scale));
  return TRUE;
}

gboolean GtkShell::Impl::on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* record = static_cast<ViewRecord*>(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value),
                                                record->shell->open_replies_);
  nlohmann::json envelope;
  std::string href;
  PageJson call;
  if (jsc_value_is_string(value)) {
    GCharPtr text(jsc_value_to_string(value));
    envelope = nlohmann::json::parse(text.get(), nullptr, false);
  }
  if (envelope.is_object() && envelope["href"].is_string() && envelope["call"].is_string()) {
    href = envelope["href"].get<std::string>();
    call = PageJson::parse(envelope["call"].get<std::string>(), nullptr, false);
  }
  if (!call.is_object() || !call["key"].is_string()) {
    pending->send(reply_text(nullptr, message("The bridge call is malformed")));
    return TRUE;
  }
  PageJson id = call["id"];
  std::weak_ptr<Impl> weak = record->shell->weak_from_this();
  // The reply object belongs to the main thread: it is answered and released
  // there, never on the worker that answers the call.
  Responder responder([pending, id, weak,
                       main_thread = record->shell->main_thread_](Result<PageJson> answer) mutable {
    std::string text = reply_text(id, answer);
    if (std::this_thread::get_id() == main_thread) {
      pending->send(text);
      pending.reset();
      return;
    }
    // Without locking the shell here: a worker must never end up owning it.
    post_to(weak, [pending = std::move(pending), text](Impl&) { pending->send(text); });
  });
  record->shell->handle_call(*record, href, call, std::move(responder));
  return TRUE;
}

}  // namespace lumacast::gtk

namespace lumacast::gtk {
namespace {

Message shell_stopped() {
  return message("The window shell has stopped");
}

std::optional<std::string> string_arg(const nlohmann::json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

std::optional<std::uint64_t> id_arg(const nlohmann::json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_number_unsigned()) {
    return std::nullopt;
  }
  return it->get<std::uint64_t>();
}

PageJson payload_arg(const PageJson& call) {
  auto args = call.find("args");
  if (args == call.end() || !args->is_object()) {
    return PageJson();
  }
  auto it = args->find("payload");
  return it == args->end() ? PageJson() : *it;
}

}  // namespace

void GtkShell::Impl::handle_call(ViewRecord& record, const std::string& href, const PageJson& call,
                                 Responder responder) {
  const std::string key = call["key"].get<std::string>();
  const char* uri = webkit_web_view_get_uri(record.view.get());
  const std::string current = uri ? uri : "";
  // The caller's origin comes from the view itself. A call from a page that
  // is no longer the one shown is refused like a remote one.
  auto current_origin = uri_origin(current.c_str());
  CallerInfo caller = CallerInfo::from_page(record.window, record.label, current);
  if (!caller.local || !current_origin || uri_origin(href.c_str()) != current_origin) {
    responder.reject(command_not_allowed_message(key));
    return;
  }
  if (options_.check_permission) {
    if (Status allowed = options_.check_permission(key, caller); !allowed) {
      responder.reject(allowed.error());
      return;
    }
  }
  auto args = call.find("args");
  CommandCall command{
      key,
      args != call.end() && args->is_object() ? nlohmann::json(*args) : nlohmann::json::object(),
      record.label, record.window, std::move(responder)};
  if (key.rfind(kPluginKeyPrefix, 0) == 0) {
    handle_plugin(record, command, payload_arg(call));
    return;
  }
  if (!command_handler_ || !command_handler_(command)) {
    command.responder.reject(command_not_found_message(key));
  }
}

void GtkShell::Impl::handle_plugin(ViewRecord& record, CommandCall& call, const PageJson& payload) {
  const std::string& key = call.name;
  const nlohmann::json& args = call.args;
  Responder& answer = call.responder;
  auto invalid = [&] { answer.reject("invalid args for command " + key); };

  if (key == "plugin:app|version") {
    answer.resolve(options_.version);
  } else if (key == "plugin:app|name") {
    answer.resolve(options_.product_name);
  } else if (key == "plugin:app|identifier") {
    answer.resolve(options_.identifier);
  } else if (key == "plugin:event|listen") {
    auto event = string_arg(args, "event");
    auto handler = id_arg(args, "handler");
    if (!event || event->empty() || !handler) {
      return invalid();
    }
    record.listeners[*event].insert(*handler);
    answer.resolve(*handler);
  } else if (key == "plugin:event|unlisten") {
    auto event = string_arg(args, "event");
    auto handler = id_arg(args, "eventId");
    if (!event || !handler) {
      return invalid();
    }
    if (auto it = record.listeners.find(*event); it != record.listeners.end()) {
      it->second.erase(*handler);
    }
    answer.resolve(nullptr);
  } else if (key == "plugin:event|emit") {
    auto event = string_arg(args, "event");
    if (!event || event->empty()) {
      return invalid();
    }
    for (auto& [label, view] : views_) {
      deliver(*view, *event, payload);
    }
    answer.resolve(nullptr);
  } else if (key == "plugin:event|emit_to") {
    auto target = string_arg(args, "target");
    auto event = string_arg(args, "event");
    if (!target || !event || event->empty()) {
      return invalid();
    }
    emit(*target, *event, payload);
    answer.resolve(nullptr);
  } else if (key == "plugin:resources|close") {
    auto rid = id_arg(args, "rid");
    if (!rid) {
      return invalid();
    }
    if (record.resources.erase(*rid) == 0) {
      // Handles a plug-in hands out are its own to free.
      if (auto plugin = plugins_.find(key); plugin != plugins_.end()) {
        return plugin->second(call);
      }
      return answer.reject("resource id " + std::to_string(*rid) + " is invalid");
    }
    answer.resolve(nullptr);
  } else if (auto plugin = plugins_.find(key); plugin != plugins_.end()) {
    plugin->second(call);
  } else {
    answer.reject("Command " + key + " is not implemented");
  }
}

void GtkShell::Impl::on_local_request(WebKitURISchemeRequest* request, gpointer data) {
  auto shell = static_cast<std::weak_ptr<Impl>*>(data)->lock();
  if (!shell) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "The shell has stopped"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  shell->serve(request);
}

// Every path ends in finish_with_response or finish_error.
void GtkShell::Impl::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  CHandle<GUri, g_uri_unref> parsed(uri ? g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr) : nullptr);
  if (!parsed || g_strcmp0(g_uri_get_host(parsed.get()), kLocalHost) != 0) {
    return finish_not_found(request);
  }
  std::string path = g_uri_get_path(parsed.get());
  if (path.empty() || path == "/") {
    path = "/index.html";
  }
  std::optional<LocalFile> file;
  if (options_.read_local_file) {
    file = options_.read_local_file(path);
  }
  if (!file) {
    return finish_not_found(request);
  }
  const auto size = static_cast<gint64>(file->bytes.size());
  GObjectPtr<GInputStream> stream =
      GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(
          CHandle<GBytes, g_bytes_unref>(g_bytes_new(file->bytes.data(), file->bytes.size()))
              .get()));
  GObjectPtr<WebKitURISchemeResponse> response = GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), content_type_of(file->mime).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type_of(file->mime).c_str());
  if (!options_.content_security_policy.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                options_.content_security_policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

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

GtkShell::GtkShell(GtkShellOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->start();
}

GtkShell::~GtkShell() = default;

Status GtkShell::create_configured_windows() {
  return impl_->create_configured_windows();
}

void GtkShell::add_plugin_command(std::string key, PluginHandler handler) {
  impl_->plugins_[std::move(key)] = std::move(handler);
}

void GtkShell::Impl::send_to_channel(std::string label, std::uint64_t channel, PageJson message) {
  post([label = std::move(label), channel, message = std::move(message)](Impl& self) {
    ViewRecord* record = self.view(label);
    if (!record) {
      return;
    }
    const char* uri = webkit_web_view_get_uri(record->view.get());
    if (!uri || !is_local_page_url(uri)) {
      return;
    }
    const auto replace = nlohmann::json::error_handler_t::replace;
    self.evaluate(*record, "window.__lumacastIpc && window.__lumacastIpc.channel(" +
                               std::to_string(channel) + ", " +
                               message.dump(-1, ' ', false, replace) + ");");
  });
}

void GtkShell::send_to_channel(std::string_view webview, std::uint64_t channel, PageJson message) {
  impl_->send_to_channel(std::string(webview), channel, std::move(message));
}

void GtkShell::add_page_gone_listener(std::function<void(const std::string& webview)> listener) {
  impl_->page_gone_listeners_.push_back(std::move(listener));
}

PluginHost GtkShell::plugin_host() {
  PluginHost host;
  host.add_command = [this](std::string key, std::function<void(CommandCall&)> handler) {
    add_plugin_command(std::move(key), std::move(handler));
  };
  // Downloads report from their own threads, possibly after the shell is gone.
  host.send_to_channel = [weak = std::weak_ptr<Impl>(impl_)](
                             const std::string& webview, std::uint64_t channel, PageJson message) {
    if (auto impl = weak.lock()) {
      impl->send_to_channel(webview, channel, std::move(message));
    }
  };
  host.on_page_gone = [this](std::function<void(const std::string& webview)> listener) {
    add_page_gone_listener(std::move(listener));
  };
  return host;
}

void GtkShell::set_setup_hook(std::function<void()> hook) {
  impl_->setup_hook_ = std::move(hook);
}

void GtkShell::set_window_event_listener(std::function<void(const WindowEvent&)> listener) {
  impl_->window_listener_ = std::move(listener);
}

void GtkShell::set_command_handler(CommandHandler handler) {
  impl_->command_handler_ = std::move(handler);
}

int GtkShell::run() {
  return impl_->run();
}

void GtkShell::ask_restart() {
  impl_->ask_restart();
}

bool GtkShell::find_window(std::string_view label) {
  return impl_->await<bool>(
      [label = std::string(label)](Impl& self) { return self.window(label) != nullptr; }, false);
}

bool GtkShell::find_webview(std::string_view label) {
  return impl_->await<bool>(
      [label = std::string(label)](Impl& self) { return self.view(label) != nullptr; }, false);
}

bool GtkShell::find_app_window(std::string_view label) {
  return impl_->await<bool>(
      [label = std::string(label)](Impl& self) {
        ViewRecord* view = self.view(label);
        return self.window(label) != nullptr && view && view->window == label;
      },
      false);
}

Result<PhysicalSize> GtkShell::window_inner_size(std::string_view window) {
  return impl_->await<Result<PhysicalSize>>(
      [label = std::string(window)](Impl& self) -> Result<PhysicalSize> {
        WindowRecord* record = self.window(label);
        if (!record) {
          return no_window(label);
        }
        int width = 0;
        int height = 0;
        gtk_window_get_size(record->window.get(), &width, &height);
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(record->window.get()));
        return PhysicalSize{static_cast<std::uint32_t>(std::max(width, 0) * scale),
                            static_cast<std::uint32_t>(std::max(height, 0) * scale)};
      },
      shell_stopped());
}

Result<double> GtkShell::window_scale_factor(std::string_view window) {
  return impl_->await<Result<double>>(
      [label = std::string(window)](Impl& self) -> Result<double> {
        WindowRecord* record = self.window(label);
        if (!record) {
          return no_window(label);
        }
        return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(record->window.get())));
      },
      shell_stopped());
}

Status GtkShell::build_browser_window(WindowSpec spec) {
  return impl_->await<Status>(
      [spec = std::move(spec)](Impl& self) mutable { return self.build_window(std::move(spec)); },
      shell_stopped());
}

Status GtkShell::add_embedded_webview(std::string_view window, WebviewSpec spec, Point position,
                                      Extent size) {
  return impl_->await<Status>(
      [window = std::string(window), spec = std::move(spec), position, size](Impl& self) mutable {
        if (!self.view(window)) {
          return Status(message("window " + window + " has no web view to lay views over"));
        }
        return self.add_child(window, std::move(spec), position, size);
      },
      shell_stopped());
}

namespace {

// An awaited operation on one web view.
template <class F>
Status on_view(GtkShell::Impl& impl, std::string_view label, F change) {
  return impl.await<Status>(
      [label = std::string(label), change = std::move(change)](GtkShell::Impl& self) mutable {
        ViewRecord* record = self.view(label);
        if (!record) {
          return Status(no_webview(label));
        }
        return change(self, *record);
      },
      shell_stopped());
}

template <class F>
Status on_window(GtkShell::Impl& impl, std::string_view label, F change) {
  return impl.await<Status>(
      [label = std::string(label), change = std::move(change)](GtkShell::Impl& self) mutable {
        WindowRecord* record = self.window(label);
        if (!record) {
          return Status(no_window(label));
        }
        change(*record);
        return Status();
      },
      shell_stopped());
}

}  // namespace

Status GtkShell::navigate_webview(std::string_view webview, std::string_view url) {
  return on_view(*impl_, webview, [url = std::string(url)](Impl&, ViewRecord& record) {
    webkit_web_view_load_uri(record.view.get(), url.c_str());
    return Status();
  });
}

Status GtkShell::show_webview(std::string_view webview) {
  return on_view(*impl_, webview, [](Impl& self, ViewRecord& record) {
    gtk_widget_show(GTK_WIDGET(record.view.get()));
    // A hidden view hears nothing of the pointer: its page would still show
    // what was under the pointer when it was hidden as hovered.
    send_pointer_leave(GTK_WIDGET(record.view.get()));
    self.hide_tooltip_under(record);
    return Status();
  });
}

Status GtkShell::hide_webview(std::string_view webview) {
  return on_view(*impl_, webview, [](Impl&, ViewRecord& record) {
    gtk_widget_hide(GTK_WIDGET(record.view.get()));
    return Status();
  });
}

Status GtkShell::focus_webview(std::string_view webview) {
  return on_view(*impl_, webview, [](Impl&, ViewRecord& record) {
    gtk_widget_grab_focus(GTK_WIDGET(record.view.get()));
    return Status();
  });
}

Status GtkShell::set_webview_position(std::string_view webview, Point position) {
  return on_view(*impl_, webview, [position](Impl& self, ViewRecord& record) {
    if (!record.embedded) {
      return Status(message("webview " + record.label + " fills its window and cannot be moved"));
    }
    record.position = position;
    self.relayout(record);
    return Status();
  });
}

Status GtkShell::set_webview_size(std::string_view webview, Extent size) {
  return on_view(*impl_, webview, [size](Impl& self, ViewRecord& record) {
    if (!record.embedded) {
      return Status(message("webview " + record.label + " fills its window and cannot be resized"));
    }
    record.size = size;
    self.relayout(record);
    return Status();
  });
}

Status GtkShell::close_webview(std::string_view webview) {
  return impl_->await<Status>(
      [label = std::string(webview)](Impl& self) { return self.close_view(label); },
      shell_stopped());
}

Status GtkShell::close_window(std::string_view window) {
  return on_window(*impl_, window,
                   [](WindowRecord& record) { gtk_window_close(record.window.get()); });
}

Status GtkShell::unminimize_window(std::string_view window) {
  return on_window(*impl_, window,
                   [](WindowRecord& record) { gtk_window_deiconify(record.window.get()); });
}

Status GtkShell::focus_window(std::string_view window) {
  return on_window(*impl_, window,
                   [](WindowRecord& record) { gtk_window_present(record.window.get()); });
}

Status GtkShell::emit_to_window(std::string_view target, std::string_view event, PageJson payload) {
  if (impl_->on_main_thread()) {
    impl_->emit(target, event, payload);
    return {};
  }
  bool posted = impl_->post(
      [target = std::string(target), event = std::string(event),
       payload = std::move(payload)](Impl& self) { self.emit(target, event, payload); });
  return posted ? Status() : Status(shell_stopped());
}

Status GtkShell::run_in_webview(std::string_view webview,
                                UniqueFunction<void(NativeWebview)> closure) {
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

Status GtkShell::run_page_script(std::string_view webview, std::string_view script) {
  return on_view(*impl_, webview, [script = std::string(script)](Impl& self, ViewRecord& record) {
    self.evaluate(record, script);
    return Status();
  });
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

Status open_display() {
  if (gtk_init_check(nullptr, nullptr)) {
    return {};
  }
  const char* name = gdk_get_display_arg_name();
  return message(std::string("cannot open display") + (name ? std::string(": ") + name : ""));
}

GtkShellOptions options_from_manifest(const AppManifest& manifest) {
  GtkShellOptions options;
  options.product_name = manifest.identity.product_name;
  options.version = manifest.identity.version;
  options.identifier = manifest.identity.identifier;
  options.windows = manifest.windows;
  options.content_security_policy = manifest.security.csp;
  AssetTable assets = manifest.assets;
  options.read_local_file = [assets](std::string_view path) -> std::optional<LocalFile> {
    const Asset* asset = asset_find(assets, path);
    if (!asset) {
      return std::nullopt;
    }
    auto bytes = asset_read(*asset);
    if (!bytes) {
      return std::nullopt;
    }
    return LocalFile{std::move(*bytes), std::string(asset->mime)};
  };
  const PermissionTable* table = &manifest.permissions;
  options.check_permission = [table](std::string_view key, const CallerInfo& caller) {
    return check_command_permission(*table, key, caller);
  };
  if (manifest.default_window_icon) {
    options.window_icon_png = manifest.default_window_icon->png;
  }
  return options;
}

LaunchCommand current_launch_command() {
  LaunchCommand command;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) {
      end = all.size();
    }
    parts.emplace_back(all, start, end - start);
    start = end + 1;
  }
  if (!parts.empty()) {
    command.arguments.assign(parts.begin() + 1, parts.end());
  }
  // The path, not /proc/self/exe itself: after an update the new binary sits
  // there while this process still runs the old, deleted one.
  std::vector<char> buffer(4096);
  ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  command.executable = length > 0 ? std::string(buffer.data(), static_cast<std::size_t>(length))
                                  : std::string("/proc/self/exe");
  constexpr std::string_view kDeleted = " (deleted)";
  if (command.executable.size() > kDeleted.size() &&
      command.executable.compare(command.executable.size() - kDeleted.size(), kDeleted.size(),
                                 kDeleted) == 0) {
    command.executable.resize(command.executable.size() - kDeleted.size());
  }
  return command;
}

bool launch_detached(const LaunchCommand& command) {
  std::vector<std::string> owned;
  owned.push_back(command.executable);
  owned.insert(owned.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv;
  for (auto& argument : owned) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  GError* error = nullptr;
  gboolean started = g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                                   nullptr, &error);
  GErrorPtr owned_error(error);
  return started;
}

}  // namespace lumacast::gtk
