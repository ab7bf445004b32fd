#pragma once
// The window shell on GTK 3 and WebKitGTK: one web context with one persistent
// data store for every view, local pages served from the embedded assets under
// our own scheme, and the page bridge.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/manifest.h"
#include "platform/permissions.h"
#include "platform/plugin_host.h"
#include "platform/result.h"
#include "platform/shell.h"

namespace lumacast::gtk {

struct LocalFile {
  std::string bytes;
  std::string mime;  // bare media type
};

// A "plugin:" operation added by another module (the updater): gets the call
// with the labels of its caller, after the permission check.
using PluginHandler = std::function<void(CommandCall& call)>;

struct GtkShellOptions {
  std::string product_name;
  std::string version;     // answers "plugin:app|version"
  std::string identifier;  // names the data directories
  // Windows created when the event loop starts; their pages are paths of the
  // local assets ("index.html").
  std::vector<WindowConfig> windows;
  // Sent with every local page.
  std::string content_security_policy;
  // A local page by its path with a leading "/"; nullopt when there is none.
  std::function<std::optional<LocalFile>(std::string_view path)> read_local_file;
  // The decision on every page call; the shell itself refuses remote pages
  // before asking.
  std::function<Status(std::string_view key, const CallerInfo& caller)> check_permission;
  // Web-engine data (cookies, storage) and cache; empty: under $XDG_DATA_HOME
  // and $XDG_CACHE_HOME, named by the identifier.
  std::string data_dir;
  std::string cache_dir;
  // Where the web-process extension lives; empty: none is loaded.
  std::string web_extensions_dir;
  // PNG bytes of the default window icon; empty: none.
  std::span<const std::uint8_t> window_icon_png;
  // Whether a window's own local page goes through the engine's compositor.
  // Where the web processes paint on the CPU anyway, the compositor only adds
  // a software GL behind them: such a page then paints straight into its
  // window (about half the time to the first frame, and less memory). Remote
  // pages always keep the engine's compositing (video, WebGL).
  bool composite_local_pages = true;
};

// Opens the default display for GTK, once; fails with a text, rather than
// ending the process, when there is none.
Status open_display();

// The options for the application itself, from its manifest and embedded assets.
GtkShellOptions options_from_manifest(const AppManifest& manifest);

class GtkShell final : public Shell {
 public:
  // Initialises GTK; construct on the main thread, before any other thread
  // calls into the shell.
  explicit GtkShell(GtkShellOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Creates the configured windows, as `run` does first; for tests that drive
  // the main loop themselves.
  Status create_configured_windows();
  // Adds a "plugin:" operation (set-up time, main thread).
  void add_plugin_command(std::string key, PluginHandler handler);
  // Queued, any thread: `message` to the channel `channel` that the local page
  // shown in `webview` made; dropped when the view shows no local page.
  void send_to_channel(std::string_view webview, std::uint64_t channel, PageJson message);
  // Set-up time: `listener` hears, on the main thread, of every web view whose
  // page was replaced by another or that was closed.
  void add_page_gone_listener(std::function<void(const std::string& webview)> listener);
  // The three above, as plug-in modules take them. "plugin:resources|close" for
  // a handle the shell does not hold goes to the plug-in that registered it.
  PluginHost plugin_host();

  void set_setup_hook(std::function<void()> hook) override;
  void set_window_event_listener(std::function<void(const WindowEvent&)> listener) override;
  void set_command_handler(CommandHandler handler) override;
  int run() override;
  void ask_restart() override;
  bool find_window(std::string_view label) override;
  bool find_webview(std::string_view label) override;
  bool find_app_window(std::string_view label) override;
  Result<PhysicalSize> window_inner_size(std::string_view window) override;
  Result<double> window_scale_factor(std::string_view window) override;
  Status build_browser_window(WindowSpec spec) override;
  Status add_embedded_webview(std::string_view window, WebviewSpec spec, Point position,
                              Extent size) override;
  Status navigate_webview(std::string_view webview, std::string_view url) override;
  Status show_webview(std::string_view webview) override;
  Status hide_webview(std::string_view webview) override;
  Status focus_webview(std::string_view webview) override;
  Status set_webview_position(std::string_view webview, Point position) override;
  Status set_webview_size(std::string_view webview, Extent size) override;
  Status close_webview(std::string_view webview) override;
  Status close_window(std::string_view window) override;
  Status unminimize_window(std::string_view window) override;
  Status focus_window(std::string_view window) override;
  Status emit_to_window(std::string_view target, std::string_view event, PageJson payload) override;
  Status run_in_webview(std::string_view webview,
                        UniqueFunction<void(NativeWebview)> closure) override;
  Status run_page_script(std::string_view webview, std::string_view script) override;
  Result<std::optional<PickedFile>> pick_file_dialog(FileDialogOptions options) override;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The process's own executable and its arguments (without the program name),
// as a restart starts them again.
struct LaunchCommand {
  std::string executable;
  std::vector<std::string> arguments;
};
LaunchCommand current_launch_command();
// Starts the command without waiting for it; false when it cannot be started.
bool launch_detached(const LaunchCommand& command);

}  // namespace lumacast::gtk
