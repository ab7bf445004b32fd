#include "fake_shell.h"

#include <sstream>
#include <utility>

namespace lumacast::test {
namespace {

// Any value other than Units::logical prints as "physical".
const char* units_name(Units units) {
  return units == Units::logical ? "logical" : "physical";
}

// Builds the shared not-found text, e.g. ("window", "main") gives "window not found: main".
std::string not_found(std::string_view what, std::string_view label) {
  return std::string(what) + " not found: " + std::string(label);
}

}  // namespace

// Writes the form the log uses, e.g. Point{0, 56} in physical units gives "0,56 physical".
std::string describe(const Point& point) {
  std::ostringstream out;
  out << point.x << ',' << point.y << ' ' << units_name(point.units);
  return out.str();
}

std::string describe(const Extent& extent) {
  std::ostringstream out;
  out << extent.width << 'x' << extent.height << ' ' << units_name(extent.units);
  return out.str();
}

// The address of a function-local static, so every call returns the same non-null value; it points
// at an int, not at any web view.
NativeWebview FakeShell::fake_handle() {
  static int marker;
  return reinterpret_cast<NativeWebview>(&marker);
}

// Replaces any window and view already under this label. The new view is neither embedded nor
// focused, and the window's title stays empty.
void FakeShell::add_window(const std::string& label, PhysicalSize inner, double scale) {
  std::lock_guard lock(mutex_);
  FakeWindow window;
  window.inner = inner;
  window.scale = scale;
  windows_[label] = window;
  FakeWebview view;
  view.window = label;
  webviews_[label] = view;
}

void FakeShell::set_inner_size(const std::string& window, PhysicalSize inner) {
  std::lock_guard lock(mutex_);
  // at() throws std::out_of_range for an unknown label, so a test that names a missing window
  // stops there.
  windows_.at(window).inner = inner;
}

void FakeShell::set_scale_factor(const std::string& window, double scale) {
  std::lock_guard lock(mutex_);
  windows_.at(window).scale = scale;
}

void FakeShell::fail(const std::string& operation, const std::string& text) {
  std::lock_guard lock(mutex_);
  // Keyed by the operation name as it appears at the start of a log line. A second call for the
  // same name replaces the text, and the failure lasts until clear_failures.
  failures_[operation] = text;
}

void FakeShell::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

void FakeShell::set_closure_mode(ClosureMode mode) {
  std::lock_guard lock(mutex_);
  closure_mode_ = mode;
}

void FakeShell::set_file_dialog_answer(Result<std::optional<PickedFile>> answer) {
  std::lock_guard lock(mutex_);
  dialog_answer_ = std::move(answer);
}

std::vector<std::string> FakeShell::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<std::string> FakeShell::take_log() {
  std::lock_guard lock(mutex_);
  // Leaves the log empty, so the next take_log returns only the lines recorded after this call.
  return std::exchange(log_, {});
}

std::vector<FakeEvent> FakeShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// Returns a copy, so later changes to the view do not show in the result.
std::optional<FakeWebview> FakeShell::webview(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = webviews_.find(label);
  if (it == webviews_.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::optional<FakeWindow> FakeShell::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) {
    return std::nullopt;
  }
  return it->second;
}

int FakeShell::restart_requests() const {
  std::lock_guard lock(mutex_);
  return restart_requests_;
}

// The caller must hold mutex_. The line is logged either way; a failed call gets " (failed)"
// appended, e.g. "show_webview main (failed)". The lookup by string_view works because the map
// uses std::less<>.
std::optional<Message> FakeShell::record(std::string_view operation, const std::string& line) {
  auto failure = failures_.find(operation);
  if (failure == failures_.end()) {
    log_.push_back(line);
    return std::nullopt;
  }
  log_.push_back(line + " (failed)");
  return message(failure->second);
}

// The caller must hold mutex_, and the pointer is only good while that lock is held and the entry
// is not erased.
FakeWebview* FakeShell::view_locked(std::string_view label) {
  auto it = webviews_.find(label);
  return it == webviews_.end() ? nullptr : &it->second;
}

Status FakeShell::with_view(std::string_view operation, std::string_view label,
                            const std::string& detail,
                            const std::function<void(FakeWebview&)>& change) {
  std::lock_guard lock(mutex_);
  std::string line = std::string(operation) + ' ' + std::string(label);
  if (!detail.empty()) {
    line += ' ' + detail;
  }
  if (auto failure = record(operation, line)) {
    return *failure;
  }
  FakeWebview* view = view_locked(label);
  if (!view) {
    return message(not_found("web view", label));
  }
  change(*view);
  return {};
}

// Works like with_view for windows, but with no detail on the log line.
Status FakeShell::with_window(std::string_view operation, std::string_view label,
                              const std::function<void(FakeWindow&)>& change) {
  std::lock_guard lock(mutex_);
  if (auto failure = record(operation, std::string(operation) + ' ' + std::string(label))) {
    return *failure;
  }
  auto it = windows_.find(label);
  if (it == windows_.end()) {
    return message(not_found("window", label));
  }
  change(it->second);
  return {};
}

// The listener is copied under the lock and called outside it, so it may call back into the shell.
void FakeShell::notify_window_event(const std::string& label, WindowEventKind kind) {
  std::function<void(const WindowEvent&)> listener;
  {
    std::lock_guard lock(mutex_);
    listener = window_listener_;
  }
  if (listener) {
    listener(WindowEvent{label, kind});
  }
}

void FakeShell::fire_window_event(const std::string& window, WindowEventKind kind) {
  notify_window_event(window, kind);
}

void FakeShell::fire_page_load(const std::string& webview, const std::string& url,
                               LoadStage stage) {
  PageLoadHook hook;
  {
    std::lock_guard lock(mutex_);
    // For an unknown view the hook stays empty and nothing fires.
    if (FakeWebview* view = view_locked(webview)) {
      hook = view->on_page_load;
    }
  }
  if (hook) {
    hook(webview, url, stage);
  }
}

bool FakeShell::request_navigation(const std::string& webview, const std::string& url) {
  NavigationHook hook;
  {
    std::lock_guard lock(mutex_);
    if (FakeWebview* view = view_locked(webview)) {
      hook = view->on_navigation;
    }
  }
  // Without a hook the navigation is allowed. The hook runs unlocked, and the view is looked up
  // again afterwards because it may have been closed meanwhile; if it is gone, no URL is stored
  // but the call still returns true.
  bool allowed = !hook || hook(url);
  if (allowed) {
    std::lock_guard lock(mutex_);
    if (FakeWebview* view = view_locked(webview)) {
      view->url = url;
    }
  }
  return allowed;
}

void FakeShell::request_new_window(const std::string& webview, const std::string& url) {
  NewWindowHook hook;
  {
    std::lock_guard lock(mutex_);
    if (FakeWebview* view = view_locked(webview)) {
      hook = view->on_new_window;
    }
  }
  if (hook) {
    hook(url);
  }
}

// The window label stays empty when the view is unknown. The responder forwards its answer into a
// one-shot channel. A missing handler, or one that returns false, gets a command-not-found
// rejection.
Result<nlohmann::json> FakeShell::invoke(const std::string& name, nlohmann::json args,
                                         const std::string& webview) {
  CommandHandler handler;
  std::string window;
  {
    std::lock_guard lock(mutex_);
    handler = command_handler_;
    if (FakeWebview* view = view_locked(webview)) {
      window = view->window;
    }
  }
  auto [tx, rx] = oneshot<Result<nlohmann::json>>();
  CommandCall call{name, std::move(args), webview, window,
                   Responder([tx = std::move(tx)](Result<nlohmann::json> answer) mutable {
                     tx.send(std::move(answer));
                   })};
  if (!handler || !handler(call)) {
    call.responder.reject(command_not_found_message(name));
  }
  call = CommandCall{};  // a handler that kept nothing has its responder dropped here
  auto answer = rx.recv();
  // An empty result from the channel is turned into the "no answer" error.
  if (!answer) {
    return message("no answer");
  }
  return std::move(*answer);
}

// The held list is swapped out under the lock so the closures run unlocked; closures held while
// they run wait for the next call. A closure runs only if its view still exists at that moment,
// and the others are destroyed with the local vector. Returns the number that ran.
std::size_t FakeShell::run_held_closures() {
  std::vector<std::pair<std::string, UniqueFunction<void(NativeWebview)>>> held;
  {
    std::lock_guard lock(mutex_);
    held.swap(held_);
  }
  std::size_t ran = 0;
  for (auto& [label, closure] : held) {
    bool present;
    {
      std::lock_guard lock(mutex_);
      present = view_locked(label) != nullptr;
    }
    if (present) {
      closure(fake_handle());
      ++ran;
    }
  }
  return ran;
}

// Destroys the held closures without running them and returns how many there were.
std::size_t FakeShell::drop_held_closures() {
  std::vector<std::pair<std::string, UniqueFunction<void(NativeWebview)>>> held;
  {
    std::lock_guard lock(mutex_);
    held.swap(held_);
  }
  return held.size();
}

void FakeShell::set_setup_hook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  setup_hook_ = std::move(hook);
}

void FakeShell::set_window_event_listener(std::function<void(const WindowEvent&)> listener) {
  std::lock_guard lock(mutex_);
  window_listener_ = std::move(listener);
}

void FakeShell::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(mutex_);
  command_handler_ = std::move(handler);
}

// Logs "run", calls the setup hook outside the lock, and always returns 0.
int FakeShell::run() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    log_.push_back("run");
    hook = setup_hook_;
  }
  if (hook) {
    hook();
  }
  return 0;
}

void FakeShell::ask_restart() {
  std::lock_guard lock(mutex_);
  log_.push_back("ask_restart");
  ++restart_requests_;
}

bool FakeShell::find_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  log_.push_back("find_window " + std::string(label));
  return windows_.find(label) != windows_.end();
}

bool FakeShell::find_webview(std::string_view label) {
  std::lock_guard lock(mutex_);
  log_.push_back("find_webview " + std::string(label));
  return view_locked(label) != nullptr;
}

// True only when both a window and a web view carry this label.
bool FakeShell::find_app_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  log_.push_back("find_app_window " + std::string(label));
  return windows_.find(label) != windows_.end() && view_locked(label) != nullptr;
}

Result<PhysicalSize> FakeShell::window_inner_size(std::string_view window) {
  PhysicalSize size;
  // The lambda fills `size` only when the window exists and no failure is injected.
  Status status = with_window("window_inner_size", window, [&](FakeWindow& w) { size = w.inner; });
  if (!status) {
    return std::move(status).take_error();
  }
  return size;
}

Result<double> FakeShell::window_scale_factor(std::string_view window) {
  double scale = 0;
  Status status =
      with_window("window_scale_factor", window, [&](FakeWindow& w) { scale = w.scale; });
  if (!status) {
    return std::move(status).take_error();
  }
  return scale;
}

// Logs e.g. "build_browser_window main url=u title="T" size=1360x844", and adds " min=WxH" when
// either minimum is set, printing 0 for the one that is not. The injected failure is checked
// before the duplicate-label check. The new window is marked focused, but other windows keep their
// focus flag.
Status FakeShell::build_browser_window(WindowSpec spec) {
  std::lock_guard lock(mutex_);
  const std::string& label = spec.webview.label;
  std::ostringstream line;
  line << "build_browser_window " << label << " url=" << spec.webview.url << " title=\""
       << spec.title << "\" size=" << spec.width << 'x' << spec.height;
  if (spec.min_width || spec.min_height) {
    line << " min=" << spec.min_width.value_or(0) << 'x' << spec.min_height.value_or(0);
  }
  if (auto failure = record("build_browser_window", line.str())) {
    return *failure;
  }
  if (windows_.count(label) || view_locked(label)) {
    return message("a window or web view labelled " + label + " already exists");
  }
  FakeWindow window;
  window.title = spec.title;
  // Width and height are cast to std::uint32_t for the physical inner size.
  window.inner = {static_cast<std::uint32_t>(spec.width), static_cast<std::uint32_t>(spec.height)};
  window.min_width = spec.min_width;
  window.min_height = spec.min_height;
  window.focused = true;
  windows_[label] = window;
  FakeWebview view;
  view.window = label;
  view.url = spec.webview.url;
  view.on_navigation = std::move(spec.webview.on_navigation);
  view.on_new_window = std::move(spec.webview.on_new_window);
  view.on_page_load = std::move(spec.webview.on_page_load);
  webviews_[label] = std::move(view);
  return {};
}

// The host window must exist and the view label must be unused. Only the views are checked for
// that label, so a window of the same name does not block it.
Status FakeShell::add_embedded_webview(std::string_view window, WebviewSpec spec, Point position,
                                       Extent size) {
  std::lock_guard lock(mutex_);
  std::string line = "add_embedded_webview " + std::string(window) + ' ' + spec.label +
                     " url=" + spec.url + " at " + describe(position) + " size " + describe(size);
  if (auto failure = record("add_embedded_webview", line)) {
    return *failure;
  }
  if (windows_.find(window) == windows_.end()) {
    return message(not_found("window", window));
  }
  if (view_locked(spec.label)) {
    return message("a web view labelled " + spec.label + " already exists");
  }
  FakeWebview view;
  view.window = std::string(window);
  view.url = spec.url;
  view.embedded = true;
  view.position = position;
  view.size = size;
  view.on_navigation = std::move(spec.on_navigation);
  view.on_new_window = std::move(spec.on_new_window);
  view.on_page_load = std::move(spec.on_page_load);
  webviews_[spec.label] = std::move(view);
  return {};
}

Status FakeShell::navigate_webview(std::string_view webview, std::string_view url) {
  return with_view("navigate_webview", webview, std::string(url),
                   [&](FakeWebview& view) { view.url = std::string(url); });
}

Status FakeShell::show_webview(std::string_view webview) {
  return with_view("show_webview", webview, {}, [](FakeWebview& view) { view.visible = true; });
}

Status FakeShell::hide_webview(std::string_view webview) {
  return with_view("hide_webview", webview, {}, [](FakeWebview& view) { view.visible = false; });
}

Status FakeShell::focus_webview(std::string_view webview) {
  return with_view("focus_webview", webview, {}, [&](FakeWebview& focused) {
    // Runs while with_view holds the lock, so it reads webviews_ directly. Focus is cleared on
    // every view in every window, then set on this one.
    for (auto& [label, view] : webviews_) {
      view.focused = false;
    }
    focused.focused = true;
  });
}

Status FakeShell::set_webview_position(std::string_view webview, Point position) {
  return with_view("set_webview_position", webview, describe(position),
                   [&](FakeWebview& view) { view.position = position; });
}

Status FakeShell::set_webview_size(std::string_view webview, Extent size) {
  return with_view("set_webview_size", webview, describe(size),
                   [&](FakeWebview& view) { view.size = size; });
}

// with_view only logs and checks that the view exists; the view is erased in a second locked
// section once the status is success.
Status FakeShell::close_webview(std::string_view webview) {
  Status status = with_view("close_webview", webview, {}, [](FakeWebview&) {});
  if (status) {
    std::lock_guard lock(mutex_);
    webviews_.erase(webviews_.find(webview));
  }
  return status;
}

// Removes the window and every view whose host is this label, embedded ones included. The
// destroyed event goes to the listener after the lock is released.
Status FakeShell::close_window(std::string_view window) {
  std::string label(window);
  {
    std::lock_guard lock(mutex_);
    if (auto failure = record("close_window", "close_window " + label)) {
      return *failure;
    }
    auto it = windows_.find(label);
    if (it == windows_.end()) {
      return message(not_found("window", label));
    }
    windows_.erase(it);
    std::erase_if(webviews_, [&](const auto& entry) { return entry.second.window == label; });
  }
  // The real shell destroys the window a moment later; here it is gone at once.
  notify_window_event(label, WindowEventKind::destroyed);
  return {};
}

Status FakeShell::unminimize_window(std::string_view window) {
  return with_window("unminimize_window", window, [](FakeWindow& w) { w.minimized = false; });
}

Status FakeShell::focus_window(std::string_view window) {
  return with_window("focus_window", window, [&](FakeWindow& focused) {
    for (auto& [label, w] : windows_) {
      w.focused = false;
    }
    focused.focused = true;
  });
}

Status FakeShell::emit_to_window(std::string_view target, std::string_view event,
                                 PageJson payload) {
  // Does not check that the target exists. Logs e.g. "emit_to_window main profile-closed null" and
  // stores the event for events().
  std::lock_guard lock(mutex_);
  std::string line =
      "emit_to_window " + std::string(target) + ' ' + std::string(event) + ' ' + payload.dump();
  if (auto failure = record("emit_to_window", line)) {
    return *failure;
  }
  events_.push_back(FakeEvent{std::string(target), std::string(event), std::move(payload)});
  return {};
}

// In hold mode the closure is stored with its view label. In run mode it runs after the lock is
// released, so it may call the shell.
Status FakeShell::run_in_webview(std::string_view webview,
                                 UniqueFunction<void(NativeWebview)> closure) {
  {
    std::lock_guard lock(mutex_);
    if (auto failure = record("run_in_webview", "run_in_webview " + std::string(webview))) {
      return *failure;
    }
    if (!view_locked(webview)) {
      return message(not_found("web view", webview));
    }
    if (closure_mode_ == ClosureMode::hold) {
      held_.emplace_back(std::string(webview), std::move(closure));
      return {};
    }
  }
  closure(fake_handle());
  return {};
}

Status FakeShell::run_page_script(std::string_view webview, std::string_view script) {
  return with_view("run_page_script", webview, std::string(script), [](FakeWebview&) {});
}

// Logs e.g. pick_file_dialog "Open" filter="JSON" *.json owner=none, with "none" used when no
// owner is given. Returns a copy of the stored answer, the same on each call until a test replaces
// it.
Result<std::optional<PickedFile>> FakeShell::pick_file_dialog(FileDialogOptions options) {
  std::lock_guard lock(mutex_);
  std::string line =
      "pick_file_dialog \"" + options.title + "\" filter=\"" + options.filter_name + "\"";
  for (const auto& pattern : options.filter_patterns) {
    line += ' ' + pattern;
  }
  line += " owner=" + (options.owner_window.empty() ? std::string("none") : options.owner_window);
  if (auto failure = record("pick_file_dialog", line)) {
    return *failure;
  }
  return dialog_answer_;
}

}  // namespace lumacast::test
