#pragma once
// Tests with real WebKitGTK views, in the manner of WebKit's own WebViewTest:
// the fixture owns a GtkShell in a directory of the test's own, serves the
// test's pages as the local pages, records the pages' reports, waits for a
// view's load to finish and runs scripts in a page for their result.

#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/gtk/gtk_shell.h"
#include "platform/runtime.h"
#include "support/files.h"
#include "support/main_loop.h"

namespace lumacast::test {

// The engine's view behind `label`, reached the way the web-view layer reaches
// it; null when the shell has no such view.
WebKitWebView* webkit_view(Shell& shell, const std::string& label);

// The page's answer to `script`, as JSON; "error" when the script failed.
nlohmann::json run_javascript(WebKitWebView* view, const std::string& script);

// "text/html", "text/javascript" or "application/octet-stream", by extension.
std::string mime_of(std::string_view path);

// A page call the fixture answered by recording it.
struct Report {
  std::string name;
  nlohmann::json args;
  std::string webview;
};

class RealViewTest : public ::testing::Test {
 protected:
  void TearDown() override { shell_.reset(); }

  // Options of a shell named as the client, with this test's data and cache
  // and `pages_` as its local pages.
  gtk::GtkShellOptions shell_options();
  // Points `options` at this test's data and cache and serves `pages_` before
  // whatever local pages `options` already had.
  void use_test_files(gtk::GtkShellOptions& options);
  // A new shell with these options.
  void start_shell(gtk::GtkShellOptions options);

  // Records the calls "report", "ready" and "got" in `reports_` and answers
  // them; false for any other call.
  bool record_report(CommandCall& call);
  bool wait_reports(std::size_t count);

  // A view whose finished loads are counted for `wait_loaded`.
  WebviewSpec view_spec(const std::string& label, const std::string& url);
  // The 1360 x 900 main window on a local page, once its page has loaded.
  void open_main(const std::string& page);
  // Waits for a finished load of a view made by `view_spec`.
  bool wait_loaded(const std::string& label);
  // Waits until the view has no load in progress.
  bool wait_until_load_finished(const std::string& label);

  WebKitWebView* webkit_view(const std::string& label) { return test::webkit_view(*shell_, label); }
  nlohmann::json run_javascript(const std::string& label, const std::string& script) {
    return test::run_javascript(webkit_view(label), script);
  }

  TempDir dir_;
  std::map<std::string, std::string, std::less<>> pages_;
  std::vector<Report> reports_;
  std::map<std::string, int> finished_;
  Runtime runtime_{2};
  std::unique_ptr<gtk::GtkShell> shell_;
};

}  // namespace lumacast::test
