// Where the shell's views may go, with real views: the navigation and
// new-window hooks, and local views that take no drops and never leave the
// local pages.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gtk/shell_fixture.h"

namespace lumacast::gtk {
namespace {

using namespace std::chrono_literals;
using test::spin_until;
using ::testing::ElementsAre;

TEST_F(GtkShellTest, NavigationAndNewWindowHooks) {
  pages_["/page.html"] =
      "<!doctype html><a id=\"a\" href=\"other.html\" target=\"_blank\">x</a>"
      "<script type=\"module\" src=\"page.js\"></script>";
  pages_["/page.js"] = "window.open('popup.html'); document.getElementById('a').click();";
  pages_["/other.html"] = "<!doctype html><p>other</p>";
  start();
  open_main("page.html");
  std::vector<std::string> asked;
  std::vector<std::string> windows;
  WebviewSpec spec = view_spec("guarded", local_page_url("page.html"));
  spec.on_navigation = [&](const std::string& url) {
    asked.push_back(url);
    return url.ends_with("page.html");
  };
  spec.on_new_window = [&](const std::string& url) { windows.push_back(url); };
  ASSERT_TRUE(shell_->add_embedded_webview("main", std::move(spec), Point{0, 0}, Extent{400, 300}));
  ASSERT_TRUE(wait_loaded("guarded"));
  ASSERT_TRUE(spin_until([&] { return windows.size() >= 2; }));
  EXPECT_THAT(windows, ElementsAre(local_page_url("popup.html"), local_page_url("other.html")));

  ASSERT_TRUE(shell_->navigate_webview("guarded", local_page_url("other.html")));
  ASSERT_TRUE(spin_until([&] { return asked.size() >= 2; }));
  EXPECT_THAT(asked, ElementsAre(local_page_url("page.html"), local_page_url("other.html")));
  EXPECT_STREQ(webkit_web_view_get_uri(webkit_view("guarded")), local_page_url("page.html").c_str())
      << "a refused navigation leaves the page in place";
  EXPECT_FALSE(shell_->find_window("guarded")) << "no window was opened";
}

// --- local views: drops and navigations ---

// A remote page nobody answers: the engine may connect ahead of a navigation
// it is then refused, and no test server should wait on such a connection.
constexpr char kClosedPortUrl[] = "http://127.0.0.1:9/page";

// Where a point of a widget is on the screen.
GdkPoint screen_point(GtkWidget* widget, int x, int y) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  int in_top_x = 0;
  int in_top_y = 0;
  gtk_widget_translate_coordinates(widget, top, x, y, &in_top_x, &in_top_y);
  int origin_x = 0;
  int origin_y = 0;
  gdk_window_get_origin(gtk_widget_get_window(top), &origin_x, &origin_y);
  return {origin_x + in_top_x, origin_y + in_top_y};
}

// A small window of our own that a real pointer drags a URI from, as a file
// manager or a browser would.
class DragSource {
 public:
  explicit DragSource(std::string uri) : uri_(std::move(uri)) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_default_size(window_, 120, 120);
    gtk_window_move(window_, 20, 20);
    box_ = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window_), box_);
    GtkTargetEntry targets[] = {{const_cast<char*>("text/uri-list"), 0, 0}};
    gtk_drag_source_set(
        box_, GDK_BUTTON1_MASK, targets, 1,
        static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK));
    g_signal_connect(box_, "drag-data-get", G_CALLBACK(&DragSource::on_data_get), this);
    g_signal_connect(box_, "drag-failed", G_CALLBACK(&DragSource::on_failed), this);
    g_signal_connect(box_, "drag-end", G_CALLBACK(&DragSource::on_end), this);
    gtk_widget_show_all(GTK_WIDGET(window_));
  }
  ~DragSource() {
    g_signal_handlers_disconnect_by_data(box_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
  DragSource(const DragSource&) = delete;
  DragSource& operator=(const DragSource&) = delete;

  bool mapped() const { return gtk_widget_get_mapped(box_); }
  GdkPoint centre() const { return screen_point(box_, 60, 60); }
  bool ended() const { return ended_; }
  bool failed() const { return failed_; }
  bool data_given() const { return data_given_; }

 private:
  static void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint,
                          gpointer self) {
    auto* source = static_cast<DragSource*>(self);
    gchar* uris[] = {source->uri_.data(), nullptr};
    gtk_selection_data_set_uris(data, uris);
    source->data_given_ = true;
  }
  static gboolean on_failed(GtkWidget*, GdkDragContext*, GtkDragResult, gpointer self) {
    static_cast<DragSource*>(self)->failed_ = true;
    return TRUE;  // no fly-back animation
  }
  static void on_end(GtkWidget*, GdkDragContext*, gpointer self) {
    static_cast<DragSource*>(self)->ended_ = true;
  }

  std::string uri_;
  GtkWindow* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  bool ended_ = false;
  bool failed_ = false;
  bool data_given_ = false;
};

// Drags with the real pointer (XTest, through xdotool) from `from` to `to`,
// in small steps with pauses so that the drag's messages go back and forth,
// while the main loop runs.
bool drag_with_pointer(GdkPoint from, GdkPoint to) {
  const auto at = [](int x, int y) {
    return "mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " sleep 0.15 ";
  };
  // Enter the source from outside, so that it sees the pointer arrive.
  std::string steps = at(from.x + 200, from.y + 200) + at(from.x, from.y) +
                      "sleep 0.2 mousedown 1 sleep 0.3 " + at(from.x + 15, from.y + 15) +
                      at(from.x + 30, from.y + 30);
  for (int i = 1; i <= 4; ++i) {
    steps += at(from.x + (to.x - from.x) * i / 4, from.y + (to.y - from.y) * i / 4);
  }
  steps += at(to.x + 4, to.y + 4) + at(to.x, to.y) + "sleep 0.3 mouseup 1";
  auto run = std::async(std::launch::async,
                        [command = "xdotool " + steps] { return std::system(command.c_str()); });
  if (!spin_until([&] { return run.wait_for(0s) == std::future_status::ready; })) {
    return false;
  }
  return run.get() == 0;
}

// Dropping a file or a link on the main window leaves the main page in place:
// the local view is no drop target, and nothing navigates. The same drag onto
// a view that still takes drops reaches its navigation hook, which shows the
// drag itself works.
TEST_F(GtkShellTest, LocalViewsRefuseDropsOfFilesAndLinks) {
  if (std::system("xdotool version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "xdotool is not installed";
  }
  pages_["/page.html"] = "<!doctype html><p>the main page</p>";
  start();
  std::vector<std::string> main_asked;
  WindowSpec spec;
  spec.webview = view_spec("main", local_page_url("page.html"));
  spec.webview.on_navigation = [&](const std::string& url) {
    main_asked.push_back(url);
    return true;
  };
  spec.title = "Lumacast";
  spec.width = 1360;
  spec.height = 900;
  spec.center = true;
  ASSERT_TRUE(shell_->build_browser_window(std::move(spec)));
  ASSERT_TRUE(wait_loaded("main"));
  std::vector<std::string> control_asked;
  WebviewSpec control = view_spec("control", "about:blank");
  control.on_navigation = [&](const std::string& url) {
    if (url == "about:blank") {
      return true;
    }
    control_asked.push_back(url);
    return false;
  };
  // At the far right, away from the path of the drags onto the main view.
  ASSERT_TRUE(
      shell_->add_embedded_webview("main", std::move(control), Point{960, 56}, Extent{400, 300}));
  ASSERT_TRUE(wait_loaded("control"));
  GtkWidget* main_view = GTK_WIDGET(webkit_view("main"));
  GtkWidget* control_view = GTK_WIDGET(webkit_view("control"));
  ASSERT_TRUE(spin_until(
      [&] { return gtk_widget_get_mapped(main_view) && gtk_widget_get_mapped(control_view); }));
  const std::string page = local_page_url("page.html");
  main_asked.clear();

  const std::string dropped_file = (dir_ / "dropped.html").string();
  std::ofstream(dropped_file) << "<!doctype html><p>dropped</p>";
  const std::string uris[] = {"file://" + dropped_file, kClosedPortUrl};
  for (const std::string& uri : uris) {
    SCOPED_TRACE(uri);
    // A synthetic drag now and then does not start at all (the press can
    // reach the source before it is ready); such a try changes nothing and is
    // made again. A drag that starts always ends.
    const auto drag = [&](DragSource& source, GdkPoint to, const std::function<bool()>& done) {
      for (int attempt = 0; attempt < 3; ++attempt) {
        if (!drag_with_pointer(source.centre(), to)) {
          return false;
        }
        if (spin_until(done, 5s)) {
          return true;
        }
      }
      return false;
    };
    {
      DragSource source(uri);
      ASSERT_TRUE(spin_until([&] { return source.mapped(); }));
      spin_until([] { return false; }, 200ms);
      ASSERT_TRUE(drag(source, screen_point(control_view, 200, 150), [&] {
        return !control_asked.empty();
      })) << "the drag never reached the view that takes drops";
      EXPECT_EQ(control_asked.back(), uri);
      EXPECT_TRUE(source.data_given());
      control_asked.clear();
    }
    DragSource source(uri);
    ASSERT_TRUE(spin_until([&] { return source.mapped(); }));
    spin_until([] { return false; }, 200ms);
    ASSERT_TRUE(drag(source, screen_point(main_view, 400, 700), [&] { return source.ended(); }))
        << "the drag onto the main view never ended";
    EXPECT_TRUE(source.failed()) << "the main view took the drop";
    EXPECT_FALSE(source.data_given());
    // Whatever the engine would do with a drop, it would have done it by now.
    spin_until([] { return false; }, 1s);
    EXPECT_THAT(main_asked, ::testing::IsEmpty());
    EXPECT_EQ(webkit_web_view_get_uri(webkit_view("main")), page);
  }
}

// A view opened on a local page never leaves the local pages, whether the
// shell, the page itself or a link asks; other local pages are fine.
TEST_F(GtkShellTest, LocalViewsNeverLeaveTheLocalPages) {
  pages_["/page.html"] = "<!doctype html><p>page</p>";
  pages_["/other.html"] = "<!doctype html><p>other</p>";
  start();
  open_main("page.html");
  ASSERT_TRUE(shell_->add_embedded_webview(
      "main", view_spec("profile", local_page_url("page.html")), Point{996, 60}, Extent{352, 480}));
  ASSERT_TRUE(wait_loaded("profile"));
  const std::string file = (dir_ / "local.html").string();
  std::ofstream(file) << "<!doctype html><p>file</p>";
  for (const std::string label : {"main", "profile"}) {
    SCOPED_TRACE(label);
    WebKitWebView* view = webkit_view(label);
    const std::string foreign[] = {kClosedPortUrl,
                                   "https://foreign.invalid/",
                                   "file://" + file,
                                   "about:blank",
                                   "lumacast://localhost.example/page.html",
                                   "data:text/html,<p>data</p>"};
    for (const std::string& url : foreign) {
      SCOPED_TRACE(url);
      ASSERT_TRUE(shell_->navigate_webview(label, url));
      spin_until([&] { return webkit_web_view_is_loading(view); }, 300ms);
      ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view); }));
      EXPECT_EQ(webkit_web_view_get_uri(view), local_page_url("page.html"));
    }
    const int loads = finished_[label];
    ASSERT_TRUE(shell_->run_page_script(
        label, "location.href = " + nlohmann::json(kClosedPortUrl).dump() + ";"));
    spin_until([] { return false; }, 1s);
    EXPECT_EQ(webkit_web_view_get_uri(view), local_page_url("page.html"));
    EXPECT_EQ(finished_[label], loads);

    ASSERT_TRUE(shell_->navigate_webview(label, local_page_url("other.html")));
    ASSERT_TRUE(spin_until([&] { return finished_[label] > loads; }));
    EXPECT_EQ(webkit_web_view_get_uri(view), local_page_url("other.html"));
  }
}

}  // namespace
}  // namespace lumacast::gtk
