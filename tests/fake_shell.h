#pragma once
// An in-memory window shell for tests of the application's flows: it keeps
// windows and web views by label, records every operation and event in order
// as readable lines, fails any operation on request, and lets a test fire the
// hooks and window events that the real shell would.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"

namespace lumacast::test {

struct FakeWebview {
  std::string window;  // label of the hosting window
  std::string url;
  bool embedded = false;  // a child view rather than a window's own view
  bool visible = true;
  bool focused = false;
  Point position;
  Extent size;
  NavigationHook on_navigation;
  NewWindowHook on_new_window;
  PageLoadHook on_page_load;
};

struct FakeWindow {
  std::string title;
  PhysicalSize inner;
  double scale = 1.0;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool minimized = false;
  bool focused = false;
};

struct FakeEvent {
  std::string target;
  std::string event;
  PageJson payload;
};

class FakeShell final : public Shell {
 public:
  // How `run_in_webview` treats its closures.
  enum class ClosureMode {
    run,   // at once, with a fake handle
    hold,  // kept until run_held_closures() or drop_held_closures()
  };

  // The handle closures receive.
  static NativeWebview fake_handle();

  // --- arranging the scene ---
  // A top-level window with its own web view of the same label.
  void add_window(const std::string& label, PhysicalSize inner, double scale = 1.0);
  void set_inner_size(const std::string& window, PhysicalSize inner);
  void set_scale_factor(const std::string& window, double scale);
  // Every later call of `operation` (its name as in the log) fails with `text`.
  void fail(const std::string& operation, const std::string& text);
  void clear_failures();
  void set_closure_mode(ClosureMode mode);
  void set_file_dialog_answer(Result<std::optional<PickedFile>> answer);

  // --- observing ---
  std::vector<std::string> log() const;
  std::vector<std::string> take_log();
  std::vector<FakeEvent> events() const;
  std::optional<FakeWebview> webview(const std::string& label) const;
  std::optional<FakeWindow> window(const std::string& label) const;
  int restart_requests() const;

  // --- firing what the real shell would ---
  void fire_window_event(const std::string& window, WindowEventKind kind);
  void fire_page_load(const std::string& webview, const std::string& url, LoadStage stage);
  // The view's navigation hook decides (true without a hook); an allowed
  // navigation changes the view's URL.
  bool request_navigation(const std::string& webview, const std::string& url);
  void request_new_window(const std::string& webview, const std::string& url);
  // A page call as the bridge would hand it on; waits for the answer, so a
  // handler that answers from a task must be given a run time that runs it.
  Result<nlohmann::json> invoke(const std::string& name, nlohmann::json args,
                                const std::string& webview);
  std::size_t run_held_closures();
  std::size_t drop_held_closures();

  // --- Shell ---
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

 private:
  // Logs `line` and answers the injected failure of `operation`, if any.
  std::optional<Message> record(std::string_view operation, const std::string& line);
  FakeWebview* view_locked(std::string_view label);
  Status with_view(std::string_view operation, std::string_view label, const std::string& detail,
                   const std::function<void(FakeWebview&)>& change);
  Status with_window(std::string_view operation, std::string_view label,
                     const std::function<void(FakeWindow&)>& change);
  void notify_window_event(const std::string& label, WindowEventKind kind);

  mutable std::mutex mutex_;
  std::vector<std::string> log_;
  std::vector<FakeEvent> events_;
  std::map<std::string, std::string, std::less<>> failures_;
  std::map<std::string, FakeWindow, std::less<>> windows_;
  std::map<std::string, FakeWebview, std::less<>> webviews_;
  std::function<void()> setup_hook_;
  std::function<void(const WindowEvent&)> window_listener_;
  CommandHandler command_handler_;
  ClosureMode closure_mode_ = ClosureMode::run;
  std::vector<std::pair<std::string, UniqueFunction<void(NativeWebview)>>> held_;
  Result<std::optional<PickedFile>> dialog_answer_ = std::optional<PickedFile>();
  int restart_requests_ = 0;
};

// "1360x844 logical" and "0,56 physical", as the log writes them.
std::string describe(const Point& point);
std::string describe(const Extent& extent);

}  // namespace lumacast::test
