#pragma once
// The window shell as the application sees it: windows and web views addressed
// by label, the page bridge's commands and events, hooks, and the event loop.
// The real one lives in platform/gtk; tests use an in-memory fake.
//
// Threads. Everything that touches a window or a web view happens on the main
// thread (the one that runs the event loop). Unless an operation says
// otherwise it is *awaited*: called on the main thread it runs at once; called
// from any other thread it is posted to the event loop and the caller waits for
// its result. Operations marked *queued* return as soon as the request is
// posted and report only whether it could be. Posted requests run in the order
// they were posted. Nothing on the main thread may wait for another thread:
// awaited calls from there never post and wait, and `pick_file_dialog` refuses
// to run there. Hooks and handlers are called on the main thread.
//
// Errors are the shell's own texts; callers pass them on or drop them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/permissions.h"
#include "platform/result.h"
#include "platform/runtime.h"

namespace lumacast {

// The engine's web view as the web-view layer receives it inside
// `run_in_webview` (WebKitWebView* in the GTK shell). Valid only during the
// closure's call.
struct NativeWebviewHandle;
using NativeWebview = NativeWebviewHandle*;

// The URL under which the shell serves an embedded page ("index.html").
inline std::string local_page_url(std::string_view page) {
  std::string url(kLocalOrigin);
  if (page.empty() || page.front() != '/') {
    url += '/';
  }
  url += page;
  return url;
}

enum class Units { logical, physical };

// A position or size in logical pixels or in physical (device) pixels; one
// logical pixel is `window_scale_factor` physical pixels.
struct Point {
  double x = 0;
  double y = 0;
  Units units = Units::logical;
};

struct Extent {
  double width = 0;
  double height = 0;
  Units units = Units::logical;
};

// The inner (client-area) size of a window in physical pixels.
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

enum class LoadStage { started, finished };

// Called before every navigation of the web view (its first load included)
// with the target URL; false refuses it and nothing of it loads. The GTK
// shell cannot tell a frame's navigation from the view's own at first, so it
// asks for frames too, except for documents that come from the page (data:,
// asked only once they turn out to be the view's own target; about:srcdoc,
// never asked).
using NavigationHook = std::function<bool(const std::string& url)>;
// Told of every request of the page to open a new window (a script or a link
// with a target). The shell never opens one for a page; the hook cannot change
// that.
using NewWindowHook = std::function<void(const std::string& url)>;
// Page loads of the web view: its label, the page URL and the stage.
using PageLoadHook =
    std::function<void(const std::string& webview_label, const std::string& url, LoadStage)>;

// A web view: its label (unique among all web views), its first URL (a local
// page from `local_page_url` or any absolute URL) and its hooks.
struct WebviewSpec {
  std::string label;
  std::string url = "about:blank";
  NavigationHook on_navigation;
  NewWindowHook on_new_window;
  PageLoadHook on_page_load;
  // The shell's own file-drop handling; off means no drop ever reaches the page
  // as a file.
  bool file_drop = false;
};

// A top-level window holding one web view with the same label.
struct WindowSpec {
  WebviewSpec webview;
  std::string title;
  double width = 800;  // inner size, logical pixels
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool center = false;
};

enum class WindowEventKind { resized, scale_factor_changed, destroyed };

struct WindowEvent {
  std::string label;
  WindowEventKind kind;
};

// Answers and event payloads travel to the pages in this form: members keep
// the order they were written in, as the pages receive them.
using PageJson = nlohmann::ordered_json;

// Answers one page call exactly once, from any thread. Answering twice is
// ignored; a responder dropped unanswered rejects the call with
// "The command was dropped without an answer", so no page waits forever.
class Responder {
 public:
  using Sink = UniqueFunction<void(Result<PageJson>)>;

  Responder() = default;
  explicit Responder(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

  void resolve(PageJson value) { answer(Result<PageJson>(std::move(value))); }
  void reject(std::string text) { answer(Result<PageJson>(message(std::move(text)))); }
  void answer(Result<PageJson> result) {
    if (state_) {
      state_->answer(std::move(result));
    }
  }

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    ~State() { answer(message("The command was dropped without an answer")); }
    void answer(Result<PageJson> result) {
      if (!answered.exchange(true)) {
        sink(std::move(result));
      }
    }
    Sink sink;
    std::atomic<bool> answered{false};
  };
  std::shared_ptr<State> state_;
};

// One application command from a page: the shell has already applied the
// permission check. Native arguments (the labels) come from the shell, never
// from the page.
struct CommandCall {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  std::string webview_label;
  std::string window_label;
  Responder responder;
};

// Returns whether it handled the call (and so owns its responder). For false
// the shell rejects the call with "Command {} not found".
using CommandHandler = std::function<bool(CommandCall& call)>;

// A file picked in the native dialog: a local path, or a URL when the chosen
// file has no local path.
struct PickedFile {
  std::string value;
  bool is_url = false;
  friend bool operator==(const PickedFile&, const PickedFile&) = default;
};

struct FileDialogOptions {
  std::string title;
  std::string filter_name;
  std::vector<std::string> filter_patterns;  // "*.json"
  std::string owner_window;                  // label; ignored when no such window
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Set-up, before `run`: main thread only.
  virtual void set_setup_hook(std::function<void()> hook) = 0;
  virtual void set_window_event_listener(std::function<void(const WindowEvent&)> listener) = 0;
  virtual void set_command_handler(CommandHandler handler) = 0;

  // Runs the event loop on the calling (main) thread: creates the configured
  // windows, calls the set-up hook once, and returns when the last window has
  // closed or an exit was requested. After `ask_restart` the program has been
  // started again and the result is 0; otherwise the loop's exit code.
  virtual int run() = 0;

  // Queued, any thread. Sets the restart flag and asks the loop to exit; the
  // program is started again with the same arguments once the loop has ended.
  // When the loop has already ended it restarts at once and does not return.
  virtual void ask_restart() = 0;

  // Look-ups (awaited). A window, a web view, or a window whose own web view
  // carries the same label.
  virtual bool find_window(std::string_view label) = 0;
  virtual bool find_webview(std::string_view label) = 0;
  virtual bool find_app_window(std::string_view label) = 0;

  // Awaited.
  virtual Result<PhysicalSize> window_inner_size(std::string_view window) = 0;
  virtual Result<double> window_scale_factor(std::string_view window) = 0;

  // Awaited: builds a top-level window with its web view and shows it.
  virtual Status build_browser_window(WindowSpec spec) = 0;
  // Awaited: adds a child web view to `window`, laid over its own page at the
  // given place; the view is shown.
  virtual Status add_embedded_webview(std::string_view window, WebviewSpec spec, Point position,
                                      Extent size) = 0;

  // Awaited; each fails when no web view has the label.
  virtual Status navigate_webview(std::string_view webview, std::string_view url) = 0;
  virtual Status show_webview(std::string_view webview) = 0;
  virtual Status hide_webview(std::string_view webview) = 0;
  virtual Status focus_webview(std::string_view webview) = 0;
  virtual Status set_webview_position(std::string_view webview, Point position) = 0;
  virtual Status set_webview_size(std::string_view webview, Extent size) = 0;
  // Awaited until accepted: the view is closed and the shell forgets it, so a
  // later look-up finds nothing.
  virtual Status close_webview(std::string_view webview) = 0;

  // Awaited until accepted; the window goes away later on the main thread and
  // its `destroyed` event follows.
  virtual Status close_window(std::string_view window) = 0;
  virtual Status unminimize_window(std::string_view window) = 0;
  virtual Status focus_window(std::string_view window) = 0;

  // Queued, any thread: sends `event` with `payload` (null for none) to the
  // listeners of the local pages in the web views labelled `target`. Views
  // that do not listen, and remote pages, get nothing.
  virtual Status emit_to_window(std::string_view target, std::string_view event,
                                PageJson payload) = 0;

  // Queued: runs `closure` on the main thread with the web view's engine
  // handle. Fails at once when the request cannot be posted (on the main
  // thread: when no such web view exists). When the view is gone by the time
  // the closure would run, the closure is dropped unrun, so a channel sender
  // it owns closes. Answers travel through such a channel.
  virtual Status run_in_webview(std::string_view webview,
                                UniqueFunction<void(NativeWebview)> closure) = 0;

  // Awaited until accepted: evaluates `script` in the page; its outcome is not
  // reported.
  virtual Status run_page_script(std::string_view webview, std::string_view script) = 0;

  // Blocks until the user closes the native open-file dialog: the picked file,
  // nullopt when cancelled, or an error. Never on the main thread (it refuses);
  // run it on the blocking pool.
  virtual Result<std::optional<PickedFile>> pick_file_dialog(FileDialogOptions options) = 0;
};

// The window shell and the web-view engine on it, as the platform builds them
// from the manifest (the application context). Whoever destroys the parts
// sees webview.h.
class WebviewEngine;
struct AppManifest;
struct ShellParts {
  std::unique_ptr<Shell> shell;
  std::unique_ptr<WebviewEngine> webviews;
};
// The run time outlives the shell: the shell's plug-ins run their slow calls on it.
using ShellFactory =
    std::function<Result<ShellParts>(const AppManifest& manifest, Runtime& runtime)>;

}  // namespace lumacast
