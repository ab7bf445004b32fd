// The shell's set-up, its main loop and its end, and the options it is made
// with.

#include "platform/gtk/gtk_shell.h"

#include <glib-unix.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/fs.h"
#include "platform/gtk/app_shell.h"
#include "platform/gtk/gtk_shell_impl.h"
#include "platform/gtk/remote_view.h"
#include "platform/gtk/stop_signals.h"
#include "platform/painting.h"

namespace lumacast::gtk {
namespace {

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
  // Folders another user owns or may write to hold nothing of ours: the views
  // then keep their data in memory only.
  const bool keep_data = !fs_foreign_folder(options_.data_dir).has_value() &&
                         !fs_foreign_folder(options_.cache_dir).has_value();
  if (keep_data) {
    // The store holds the session cookies: only the user may read it.
    g_mkdir_with_parents(options_.data_dir.c_str(), 0700);
    g_mkdir_with_parents(options_.cache_dir.c_str(), 0700);
    data_manager_ = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
        "base-data-directory", options_.data_dir.c_str(), "base-cache-directory",
        options_.cache_dir.c_str(), nullptr));
  } else {
    data_manager_ =
        GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new_ephemeral());
  }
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

  if (keep_data) {
    std::string cookies = options_.data_dir + "/cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(data_manager_.get()), cookies.c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
}

// Looked up after the main page has started loading, so that its web process
// starts meanwhile, and before the first window is realized, which takes the
// default icon then.
void GtkShell::Impl::set_default_window_icon() {
  if (window_icon_set_) {
    return;
  }
  window_icon_set_ = true;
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

GtkShell::Impl::~Impl() {
  for (guint source : stop_sources_) {
    g_source_remove(source);
  }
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
  watch_stop_signals();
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

// A desktop session ends its programs with SIGTERM at logout, a terminal with
// SIGINT, or SIGHUP when it closes: each ends the loop as closing the window
// does, so that the clean-up below runs (the pages' handles, a downloaded
// update among them, are released). The signals are caught from main's first
// line (catch_stop_signals); one that came before the loop ends it as soon as
// it runs. The watch stays until the shell goes: a signal during the clean-up
// must not end the process halfway through it.
void GtkShell::Impl::watch_stop_signals() {
  catch_stop_signals();
  if (stop_signal_fd() < 0) {
    return;
  }
  stop_sources_.push_back(g_unix_fd_add(
      stop_signal_fd(), G_IO_IN,
      [](gint fd, GIOCondition, gpointer data) -> gboolean {
        std::uint64_t count = 0;
        static_cast<void>(read(fd, &count, sizeof count));
        // An exit already asked for keeps its code: a restart stays a restart.
        if (auto& self = *static_cast<Impl*>(data); !self.exit_requested_) {
          self.quit(0);
        }
        return G_SOURCE_CONTINUE;
      },
      this));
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

GtkShell::GtkShell(GtkShellOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->start();
}

GtkShell::~GtkShell() = default;

Status GtkShell::create_configured_windows() {
  return impl_->create_configured_windows();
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
  options.composite_local_pages = !cpu_painting_in_effect();
  return options;
}

}  // namespace lumacast::gtk
