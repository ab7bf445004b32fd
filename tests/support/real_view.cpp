/*
 * Helpers and fixture methods for tests that drive real WebKitGTK views through a GtkShell. Every
 * wait spins the GLib main loop with spin_until, so callbacks from the shell and the engine run on
 * the waiting test thread. Finished loads are counted per view label by the callback view_spec
 * installs, and local page requests are answered from pages_ before any earlier reader.
 */
#include "support/real_view.h"

#include <utility>

#include "platform/gtk/gobject_ptr.h"

namespace lumacast::test {

WebKitWebView* webkit_view(Shell& shell, const std::string& label) {
  WebKitWebView* found = nullptr;
  bool ran = false;
  // The callback may run later on the main loop, so the call's status is checked first and then
  // the loop is spun until it has run.
  Status status = shell.run_in_webview(label, [&](NativeWebview handle) {
    found = reinterpret_cast<WebKitWebView*>(handle);
    ran = true;
  });
  if (!status) {
    return nullptr;
  }
  // If the callback does not run within the limit, found stays null.
  spin_until([&] { return ran; });
  return found;
}

nlohmann::json run_javascript(WebKitWebView* view, const std::string& script) {
  struct State {
    bool done = false;
    std::string json;
  } state;
  // Length -1 means the script is NUL-terminated; state lives on this stack frame, which stays
  // valid because the loop is spun until the callback sets done.
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<State*>(data);
        GError* error = nullptr;
        // adopt takes over the returned reference and GErrorPtr owns the error, so both are
        // released when the callback returns.
        gtk::GObjectPtr<JSCValue> value = gtk::GObjectPtr<JSCValue>::adopt(
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error));
        gtk::GErrorPtr owned(error);
        if (value) {
          gtk::GCharPtr text(jsc_value_to_json(value.get(), 0));
          // When jsc_value_to_json gives no text, the result is JSON null.
          out->json = text ? text.get() : "null";
        } else {
          // A failed evaluation becomes the JSON string "error".
          out->json = "\"error\"";
        }
        out->done = true;
      },
      &state);
  EXPECT_TRUE(spin_until([&] { return state.done; }));
  // With exceptions off, malformed text gives a discarded value instead of throwing.
  return nlohmann::json::parse(state.json, nullptr, false);
}

std::string mime_of(std::string_view path) {
  if (path.ends_with(".html")) {
    return "text/html";
  }
  if (path.ends_with(".js")) {
    return "text/javascript";
  }
  return "application/octet-stream";
}

gtk::GtkShellOptions RealViewTest::shell_options() {
  gtk::GtkShellOptions options;
  options.product_name = "Lumacast";
  options.version = "0.1.0";
  options.identifier = "tech.vornik.lumacast.desktop";
  use_test_files(options);
  return options;
}

void RealViewTest::use_test_files(gtk::GtkShellOptions& options) {
  options.data_dir = (dir_ / "data").string();
  options.cache_dir = (dir_ / "cache").string();
  // The earlier reader is moved into the lambda and asked only for paths not in pages_; pages_ is
  // looked up at request time, so pages added after this call are still served.
  options.read_local_file = [this, others = std::move(options.read_local_file)](
                                std::string_view path) -> std::optional<gtk::LocalFile> {
    if (auto it = pages_.find(path); it != pages_.end()) {
      return gtk::LocalFile{it->second, mime_of(path)};
    }
    return others ? others(path) : std::nullopt;
  };
}

void RealViewTest::start_shell(gtk::GtkShellOptions options) {
  shell_ = std::make_unique<gtk::GtkShell>(std::move(options));
}

bool RealViewTest::record_report(CommandCall& call) {
  // Any other call is left unanswered and reported with false.
  if (call.name != "report" && call.name != "ready" && call.name != "got") {
    return false;
  }
  reports_.push_back(Report{call.name, call.args, call.webview_label});
  // Each recorded call is answered with null.
  call.responder.resolve(nullptr);
  return true;
}

bool RealViewTest::wait_reports(std::size_t count) {
  return spin_until([&] { return reports_.size() >= count; });
}

WebviewSpec RealViewTest::view_spec(const std::string& label, const std::string& url) {
  WebviewSpec spec;
  spec.label = label;
  spec.url = url;
  spec.on_page_load = [this](const std::string& view, const std::string&, LoadStage stage) {
    if (stage == LoadStage::finished) {
      // Only finished stages count, so wait_loaded is satisfied by the first finished load and
      // stays satisfied afterwards.
      ++finished_[view];
    }
  };
  return spec;
}

void RealViewTest::open_main(const std::string& page) {
  WindowSpec spec;
  spec.webview = view_spec("main", local_page_url(page));
  spec.title = "Lumacast";
  spec.width = 1360;
  spec.height = 900;
  spec.min_width = 800;
  spec.min_height = 600;
  spec.center = true;
  ASSERT_TRUE(shell_->build_browser_window(std::move(spec)));
  ASSERT_TRUE(wait_loaded("main"));
}

bool RealViewTest::wait_loaded(const std::string& label) {
  // operator[] adds a zero count for an unseen label, so waiting on a view not made by view_spec
  // runs to the limit.
  return spin_until([&] { return finished_[label] > 0; });
}

bool RealViewTest::wait_until_load_finished(const std::string& label) {
  WebKitWebView* view = webkit_view(label);
  // Asks the engine's loading state directly, so it also works for views not made by view_spec.
  return view != nullptr && spin_until([&] { return !webkit_web_view_is_loading(view); });
}

}  // namespace lumacast::test
