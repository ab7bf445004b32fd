/*
 * RecordingShell forwards every Shell call to the shell it wraps and also records show, hide and
 * emitted window events, so tests can read, in order, what the application told the pages. Scene
 * builds the real GtkShell, the recorder over it, the engine and an App that talks only to the
 * recorder, so the app's calls pass through the record. WebviewTest resets the fake organisation
 * and reloads the access state before each test, and closes windows afterwards; its view hooks log
 * navigation decisions and denied new windows into decisions_ and new_windows_, which tests clear
 * and inspect between steps.
 */
#pragma once
// The web-view tests' world: the fake organisation (run inside
// tests/e2e/with-fake-org.sh) with its control endpoint and request log, and
// the scene every test shares: one shell, one engine, one app. Every wait runs
// the main loop until the awaited event has happened, with a limit that only a
// broken engine reaches.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access_header.h"
#include "app.h"
#include "navigation.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/webview_engine.h"
#include "platform/webview.h"
#include "support/app_builder.h"
#include "support/real_view.h"

namespace lumacast::gtk {

// --- the fake organisation ---

struct Org {
  // Base domain: webinar., control. and keycloak. hosts are built on it; empty means the tests are
  // not run inside the fake organisation.
  std::string host;
  // A host outside the organisation, used as a target that must be refused.
  std::string foreign;
  // The hash put into the access file that SetUp loads.
  std::string hash;
  // Path of the request log that read_log parses.
  std::string log;
};

const Org& org();
std::string webinar_origin();

// Control requests go over plain HTTP, which stays up when a test closes 443.
nlohmann::json control(const std::string& endpoint,
                       const nlohmann::json& body = nlohmann::json::object());
// A page of the test's own at `path` on `host`.
void serve_page(const std::string& host, const std::string& path, const std::string& html);

// Only complete, newline-ended lines are returned, so an entry still being written is left for a
// later read.
std::vector<nlohmann::json> read_log();
std::int64_t last_seq();
std::vector<nlohmann::json> log_since(std::int64_t seq);
// The request's velbit-hash values, joined ("" when it had none).
std::string access_header_of(const nlohmann::json& entry);

std::string url_encode(const std::string& text);

// --- a shell that records what the application tells the pages ---

class RecordingShell final : public Shell {
 public:
  // The wrapped shell is held by reference and must outlive this recorder.
  explicit RecordingShell(Shell& inner) : inner_(inner) {}

  // "target event payload", in order; "account-changed" left out.
  std::vector<std::string> events() {
    // Returns a copy taken under the lock, so the caller can iterate it while new lines are
    // recorded.
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  void set_setup_hook(std::function<void()> hook) override { inner_.set_setup_hook(hook); }
  void set_window_event_listener(std::function<void(const WindowEvent&)> l) override {
    inner_.set_window_event_listener(l);
  }
  void set_command_handler(CommandHandler handler) override { inner_.set_command_handler(handler); }
  int run() override { return inner_.run(); }
  void ask_restart() override { inner_.ask_restart(); }
  bool find_window(std::string_view l) override { return inner_.find_window(l); }
  bool find_webview(std::string_view l) override { return inner_.find_webview(l); }
  bool find_app_window(std::string_view l) override { return inner_.find_app_window(l); }
  Result<PhysicalSize> window_inner_size(std::string_view w) override {
    return inner_.window_inner_size(w);
  }
  Result<double> window_scale_factor(std::string_view w) override {
    return inner_.window_scale_factor(w);
  }
  Status build_browser_window(WindowSpec spec) override {
    return inner_.build_browser_window(std::move(spec));
  }
  Status add_embedded_webview(std::string_view w, WebviewSpec spec, Point p, Extent s) override {
    return inner_.add_embedded_webview(w, std::move(spec), p, s);
  }
  Status navigate_webview(std::string_view v, std::string_view url) override {
    return inner_.navigate_webview(v, url);
  }
  // The line is recorded before forwarding, whether or not the inner call then succeeds.
  Status show_webview(std::string_view v) override {
    record("show " + std::string(v));
    return inner_.show_webview(v);
  }
  Status hide_webview(std::string_view v) override {
    record("hide " + std::string(v));
    return inner_.hide_webview(v);
  }
  Status focus_webview(std::string_view v) override { return inner_.focus_webview(v); }
  Status set_webview_position(std::string_view v, Point p) override {
    return inner_.set_webview_position(v, p);
  }
  Status set_webview_size(std::string_view v, Extent s) override {
    return inner_.set_webview_size(v, s);
  }
  Status close_webview(std::string_view v) override { return inner_.close_webview(v); }
  Status close_window(std::string_view w) override { return inner_.close_window(w); }
  Status unminimize_window(std::string_view w) override { return inner_.unminimize_window(w); }
  Status focus_window(std::string_view w) override { return inner_.focus_window(w); }
  Status emit_to_window(std::string_view target, std::string_view event,
                        PageJson payload) override {
    if (event != "account-changed") {
      // Gives lines such as "main webinar-load {...}", the payload as its JSON dump.
      record(std::string(target) + ' ' + std::string(event) + ' ' + payload.dump());
    }
    return inner_.emit_to_window(target, event, std::move(payload));
  }
  Status run_in_webview(std::string_view v, UniqueFunction<void(NativeWebview)> c) override {
    return inner_.run_in_webview(v, std::move(c));
  }
  Status run_page_script(std::string_view v, std::string_view script) override {
    return inner_.run_page_script(v, script);
  }
  Result<std::optional<PickedFile>> pick_file_dialog(FileDialogOptions o) override {
    return inner_.pick_file_dialog(std::move(o));
  }

 private:
  // Every access to events_ goes through mutex_.
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(line));
  }
  Shell& inner_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// --- the scene shared by every test: one shell, one engine, one app ---

class Scene {
 public:
  // Members initialise in declaration order: shell_ first, then the recorder and the engine over
  // it; the prompt observer keeps each permission dialog so a test can read and answer it.
  Scene() : shell_(options()), recording_(shell_), engine_(shell_) {
    follow_access_state(access_, engine_);
    engine_.set_prompt_observer([this](GtkDialog* dialog) { prompts_.push_back(dialog); });
  }

  static GtkShellOptions options() {
    GtkShellOptions o;
    o.product_name = "Lumacast";
    o.version = "0.1.0";
    o.identifier = "tech.vornik.lumacast.webview-test";
    // dir() is one temporary directory made on first use and shared by data and cache for the
    // whole run.
    o.data_dir = dir() + "/data";
    o.cache_dir = dir() + "/cache";
    o.web_extensions_dir = LUMACAST_WEBEXT_DIR;
    // No local files are served and every permission check fails, so only remote pages load.
    o.read_local_file = [](std::string_view) { return std::nullopt; };
    o.check_permission = [](std::string_view, const CallerInfo&) {
      return Status(message("no local pages here"));
    };
    return o;
  }
  static std::string dir() {
    static const test::TempDir temp;
    return temp.path().string();
  }

  GtkShell shell_;
  RecordingShell recording_;
  GtkWebviewEngine engine_;
  Runtime runtime_{2, 8};
  AccessState access_;
  SessionState session_;
  // Built over recording_, so its show, hide and emit calls land in the record; declared last so
  // everything it takes already exists.
  App app_ = test::make_app(recording_, runtime_, access_, session_, &engine_);
  // Raw dialog pointers, cleared in SetUp; tests compare its size before and after a page asks.
  std::vector<GtkDialog*> prompts_;
};

extern Scene* scene;

class WebviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (org().host.empty()) {
      // Skipping in SetUp also skips the test body.
      GTEST_SKIP() << "run inside tests/e2e/with-fake-org.sh";
    }
    // Undoes rules, listeners and served pages left by an earlier test.
    control("/reset");
    load_access(org().hash);
    scene->recording_.clear_events();
    scene->prompts_.clear();
  }
  void TearDown() override {
    // Close results are ignored; the wait below then runs the main loop until main, auth and
    // second are gone.
    for (const char* label : {"webinar", "main", "auth", "second"}) {
      if (scene->shell_.find_window(label)) {
        (void)scene->shell_.close_window(label);
      }
    }
    test::spin_until([] {
      return !scene->shell_.find_window("main") && !scene->shell_.find_window("auth") &&
             !scene->shell_.find_window("second");
    });
  }

  App& app() { return scene->app_; }
  Shell& shell() { return scene->recording_; }

  static void load_access(const std::string& hash) {
    nlohmann::json file = {{"host", org().host}, {"hash", hash}};
    scene->access_.lock()->set(parse_access_file(file.dump()).value());
  }

  // A top-level window with its own web view, on about:blank.
  static void add_window(const std::string& label, WebviewSpec spec = {}) {
    // The label always overrides whatever the caller put in spec.
    spec.label = label;
    WindowSpec window;
    window.webview = std::move(spec);
    window.title = label;
    ASSERT_TRUE(scene->shell_.build_browser_window(std::move(window)));
  }

  // The `main` window with the webinar view inside, under the page header.
  void add_webinar_view(WebviewSpec spec) {
    add_window("main");
    spec.label = "webinar";
    // The view sits 56 pixels down in main, 800 by 500.
    ASSERT_TRUE(
        shell().add_embedded_webview("main", std::move(spec), Point{0, 56}, Extent{800, 500}));
  }

  // The hooks the remote views get.
  WebviewSpec remote_view_hooks(bool page_load = true) {
    WebviewSpec spec;
    // Returns the decision to the engine and logs it as e.g. "about:blank allowed" or "<url>
    // refused".
    spec.on_navigation = [this](const std::string& url) {
      const bool allowed = is_navigation_allowed(scene->access_, url);
      decisions_.push_back(url + (allowed ? " allowed" : " refused"));
      return allowed;
    };
    spec.on_new_window = [this](const std::string& url) {
      // The URL is recorded before it is denied, so a test can see the request even though no
      // window opens.
      new_windows_.push_back(url);
      deny_new_window(url);
    };
    // With false no page-load hook is set, so a test can install its own.
    if (page_load) {
      spec.on_page_load = [](const std::string& label, const std::string& url, LoadStage stage) {
        on_webinar_page_load(scene->app_, label, url, stage);
      };
    }
    return spec;
  }

  static WebKitWebView* native(const std::string& label) {
    WebKitWebView* found = test::webkit_view(scene->shell_, label);
    EXPECT_NE(found, nullptr) << label;
    return found;
  }

  static std::string title(WebKitWebView* view) {
    const char* t = webkit_web_view_get_title(view);
    // A null title reads as "", so comparisons never see a null pointer.
    return t ? t : "";
  }
  static std::string uri(WebKitWebView* view) {
    const char* u = webkit_web_view_get_uri(view);
    return u ? u : "";
  }
  static bool wait_for_title(WebKitWebView* view, const std::string& expected) {
    const bool seen = test::spin_until([&] { return title(view) == expected; });
    EXPECT_TRUE(seen) << "title is \"" << title(view) << "\", not \"" << expected << "\"";
    return seen;
  }
  static bool wait_for_load(WebKitWebView* view, const std::string& target) {
    // Both must hold: a matching URI while the view is still loading does not count.
    const bool seen =
        test::spin_until([&] { return uri(view) == target && !webkit_web_view_is_loading(view); });
    EXPECT_TRUE(seen) << "still at " << uri(view) << ", not " << target;
    return seen;
  }

  Status install(const std::string& label, const std::string& target) {
    // Installs the access header for the parsed target on a worker thread and returns its Status.
    return test::on_worker([&] { return install_access_header(app(), label, *url_parse(target)); });
  }

  // Filled by the on_navigation hook, one line per decision in the order made.
  std::vector<std::string> decisions_;
  // URLs that reached on_new_window, in the order asked.
  std::vector<std::string> new_windows_;
};

}  // namespace lumacast::gtk
