// The shell's registry of windows and web views, with real views: windows from
// the manifest, child views laid out, shown and closed, the views' shared web
// process and cookie store.

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gtk/shell_fixture.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/manifest.h"
#include "support/page_server.h"

namespace lumacast::gtk {
namespace {

using namespace std::chrono_literals;
using test::PageServer;
using test::Report;
using test::spin_until;
using ::testing::ElementsAre;
using ::testing::Pair;

bool same_box(const GtkAllocation& box, int x, int y, int width, int height) {
  return box.x == x && box.y == y && box.width == width && box.height == height;
}

std::string describe(const GtkAllocation& box) {
  return std::to_string(box.x) + "," + std::to_string(box.y) + " " + std::to_string(box.width) +
         "x" + std::to_string(box.height);
}

TEST_F(GtkShellTest, WindowFromManifestRecord) {
  pages_["/index.html"] = "<!doctype html><title>main</title><p>main page</p>";
  const AppManifest manifest = build_app_manifest({}, {}, LUMACAST_VERSION);
  ASSERT_FALSE(manifest.windows.empty());
  start(manifest.windows);
  ASSERT_TRUE(shell_->create_configured_windows());
  finished_.clear();
  WebKitWebView* view = webkit_view("main");
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view); }));
  GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));

  EXPECT_STREQ(gtk_window_get_title(window), "Lumacast");
  EXPECT_STREQ(webkit_web_view_get_uri(view), "lumacast://localhost/index.html");
  // dragDropEnabled is off: the local view is no drop target.
  EXPECT_EQ(gtk_drag_dest_get_target_list(GTK_WIDGET(view)), nullptr);
  int s = scale();
  auto inner = shell_->window_inner_size("main");
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner.value(), (PhysicalSize{1360u * s, 900u * s}));
  EXPECT_TRUE(shell_->find_app_window("main"));

  // Centred on the screen.
  int x = 0;
  int y = 0;
  gtk_window_get_position(window, &x, &y);
  GdkScreen* screen = gtk_window_get_screen(window);
  GdkRectangle monitor{};
  gdk_monitor_get_geometry(
      gdk_display_get_monitor_at_window(gdk_screen_get_display(screen),
                                        gtk_widget_get_window(GTK_WIDGET(window))),
      &monitor);
  EXPECT_NEAR(x, monitor.x + (monitor.width - 1360) / 2, 1);
  EXPECT_NEAR(y, monitor.y + (monitor.height - 900) / 2, 1);

  // Not smaller than the minimum, and resizes reach the window-event listener.
  std::vector<WindowEventKind> events;
  shell_->set_window_event_listener([&](const WindowEvent& event) {
    if (event.label == "main") {
      events.push_back(event.kind);
    }
  });
  gtk_window_resize(window, 300, 200);
  ASSERT_TRUE(spin_until([&] { return !events.empty(); }));
  inner = shell_->window_inner_size("main");
  EXPECT_EQ(inner.value(), (PhysicalSize{800u * s, 600u * s}));
  EXPECT_EQ(events.front(), WindowEventKind::resized);
}

TEST_F(GtkShellTest, ChildWebviewsLayoutAndVisibility) {
  pages_["/page.html"] = "<!doctype html><p>page</p>";
  start();
  open_main("page.html");
  const int s = scale();
  ASSERT_TRUE(shell_->add_embedded_webview("main", view_spec("webinar", "about:blank"),
                                           Point{0, 56}, Extent{1360, 844}));
  ASSERT_TRUE(shell_->add_embedded_webview(
      "main", view_spec("profile", local_page_url("page.html")), Point{996, 60}, Extent{352, 480}));
  ASSERT_TRUE(spin_until([&] { return same_box(allocation("webinar"), 0, 56, 1360, 844); }))
      << describe(allocation("webinar"));
  ASSERT_TRUE(spin_until([&] { return same_box(allocation("profile"), 996, 60, 352, 480); }))
      << describe(allocation("profile"));

  // Physical units are divided by the scale factor; the requests come from a
  // worker, as the layout's callers make them.
  auto moved = std::async(std::launch::async, [&] {
    Status position = shell_->set_webview_position("webinar", Point{0, 112, Units::physical});
    Status size = shell_->set_webview_size("webinar", Extent{800, 400, Units::physical});
    return position.ok() && size.ok();
  });
  ASSERT_TRUE(spin_until([&] { return moved.wait_for(0s) == std::future_status::ready; }));
  EXPECT_TRUE(moved.get());
  ASSERT_TRUE(spin_until([&] {
    return same_box(allocation("webinar"), 0, 112 / s, 800 / s, 400 / s);
  })) << describe(allocation("webinar"))
      << " at scale " << s;

  // Hidden, shown and focused.
  GtkWidget* profile = GTK_WIDGET(webkit_view("profile"));
  ASSERT_TRUE(shell_->hide_webview("profile"));
  EXPECT_FALSE(gtk_widget_get_visible(profile));
  ASSERT_TRUE(shell_->show_webview("profile"));
  EXPECT_TRUE(gtk_widget_get_visible(profile));
  ASSERT_TRUE(shell_->focus_webview("profile"));
  EXPECT_TRUE(gtk_widget_is_focus(profile));

  EXPECT_FALSE(shell_->add_embedded_webview("main", view_spec("profile", "about:blank"), Point{},
                                            Extent{1, 1}))
      << "labels are unique";
  ASSERT_TRUE(shell_->close_webview("webinar"));
  EXPECT_FALSE(shell_->find_webview("webinar"));
  EXPECT_FALSE(shell_->hide_webview("webinar"));
}

TEST_F(GtkShellTest, ClosingAWindowReportsItsDestruction) {
  pages_["/page.html"] = "<!doctype html><p>page</p>";
  start();
  open_main("page.html");
  std::vector<std::pair<std::string, WindowEventKind>> events;
  shell_->set_window_event_listener(
      [&](const WindowEvent& event) { events.emplace_back(event.label, event.kind); });
  WindowSpec auth;
  auth.webview = view_spec("auth", "about:blank");
  auth.title = "Sign in to Lumacast";
  auth.width = 540;
  auth.height = 760;
  ASSERT_TRUE(shell_->build_browser_window(std::move(auth)));
  ASSERT_TRUE(shell_->find_app_window("auth"));
  ASSERT_TRUE(shell_->unminimize_window("auth"));
  ASSERT_TRUE(shell_->focus_window("auth"));
  ASSERT_TRUE(shell_->close_window("auth"));
  ASSERT_TRUE(spin_until([&] { return !events.empty(); }));
  EXPECT_THAT(events, ElementsAre(Pair("auth", WindowEventKind::destroyed)));
  EXPECT_FALSE(shell_->find_window("auth"));
  EXPECT_FALSE(shell_->find_webview("auth"));
  EXPECT_FALSE(shell_->close_window("auth"));
}

// The web processes started for this test process (they run under the
// sandbox's helpers, so they are its descendants rather than its children).
std::vector<pid_t> our_web_processes() {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid_text = entry.path().filename().string();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const std::string text = test::read_file(entry.path() / "stat");
    const auto close = text.rfind(')');
    const auto open = text.find('(');
    if (close == std::string::npos || open == std::string::npos) {
      continue;
    }
    const pid_t pid = std::stoi(pid_text);
    name[pid] = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[pid] = ppid;
  }
  std::vector<pid_t> found;
  for (const auto& [pid, comm] : name) {
    if (comm.rfind("WebKitWebProces", 0) != 0) {
      continue;
    }
    for (pid_t up = parent[pid]; up > 1; up = parent[up]) {
      if (up == getpid()) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

WebKitHardwareAccelerationPolicy painting_policy(WebKitWebView* view) {
  return webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view));
}

// With the compositor, and without it for the window's own local page (the
// CPU painting path): the panel over it is still a related view in the same
// web process, and loads and calls from there.
class LocalPanelTest : public GtkShellTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LocalPanelTest, SharesTheMainPagesProcessButNotItsCalls) {
  const bool composite = GetParam();
  pages_["/who.html"] = "<!doctype html><script type=\"module\" src=\"who.js\"></script>";
  pages_["/who.js"] = R"JS(
    const label = new URLSearchParams(location.search).get('label');
    await lumacast.core.invoke('ready', { label });
  )JS";
  PageServer remote("<!doctype html><p>remote</p>");
  start({}, composite);
  open_main("who.html?label=main");
  ASSERT_TRUE(wait_reports(1));
  const auto before = our_web_processes();
  ASSERT_FALSE(before.empty());

  ASSERT_TRUE(shell_->add_embedded_webview(
      "main", view_spec("profile", local_page_url("who.html?label=profile")), Point{996, 60},
      Extent{352, 480}));
  ASSERT_TRUE(wait_reports(2));
  auto new_ones = [&] {
    std::vector<pid_t> added;
    for (pid_t pid : our_web_processes()) {
      if (std::find(before.begin(), before.end(), pid) == before.end()) {
        added.push_back(pid);
      }
    }
    return added;
  };
  // Given time to start one, had it wanted to.
  spin_until([] { return false; }, 500ms);
  EXPECT_THAT(new_ones(), ::testing::IsEmpty()) << "the panel started a web process of its own";
  // Each call is still told apart by the view it came from.
  ASSERT_EQ(reports_.size(), 2u);
  for (const Report& report : reports_) {
    EXPECT_EQ(report.webview, report.args["label"]);
  }

  // A remote page never joins the local pages' process.
  ASSERT_TRUE(shell_->add_embedded_webview("main", view_spec("webinar", remote.url()), Point{0, 56},
                                           Extent{1360, 844}));
  ASSERT_TRUE(wait_loaded("webinar"));
  EXPECT_TRUE(spin_until([&] { return !new_ones().empty(); }, 10s));

  // Only the window's own local page leaves the compositor: the panel's
  // transparent corners and the remote page's video and WebGL need it.
  GObjectPtr<WebKitSettings> defaults = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
  const auto engine_default = webkit_settings_get_hardware_acceleration_policy(defaults.get());
  ASSERT_NE(engine_default, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  EXPECT_EQ(painting_policy(webkit_view("main")),
            composite ? engine_default : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  EXPECT_EQ(painting_policy(webkit_view("profile")), engine_default);
  EXPECT_EQ(painting_policy(webkit_view("webinar")), engine_default);
}

INSTANTIATE_TEST_SUITE_P(Painting, LocalPanelTest, ::testing::Values(true, false),
                         [](const auto& painting) {
                           return painting.param ? "Composited" : "Direct";
                         });

// Every view shares one store, and it outlives the process: a sign-in made in
// one view is seen by the others and after a restart.
TEST_F(GtkShellTest, CookiesAreSharedAndPersistent) {
  PageServer server("<!doctype html><p>remote</p>",
                    "Set-Cookie: session=kept; Max-Age=3600; Path=/\r\n");
  pages_["/page.html"] = "<!doctype html><p>page</p>";
  start();
  open_main("page.html");
  ASSERT_TRUE(shell_->add_embedded_webview("main", view_spec("webinar", server.url()), Point{0, 56},
                                           Extent{400, 300}));
  ASSERT_TRUE(wait_loaded("webinar"));
  EXPECT_THAT(cookies_of("main", server.url()), ElementsAre("session=kept"));
  shell_.reset();

  finished_.clear();
  start();
  open_main("page.html");
  EXPECT_THAT(cookies_of("main", server.url()), ElementsAre("session=kept"));
}

}  // namespace
}  // namespace lumacast::gtk
