// The GTK shell with real web views. Every wait runs the main loop until the
// awaited event has happened (a load, a page's report, an allocation), with a
// generous limit that only a broken shell reaches.

#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "access.h"
#include "app.h"
#include "commands.h"
#include "navigation.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/manifest.h"
#include "platform/permissions.h"
#include "session.h"
#include "support/app_builder.h"
#include "support/page_server.h"
#include "support/real_view.h"

// Passed to posix_spawn so the restart helper inherits the LUMACAST_TEST_* variables that
// run_restart_helper sets just before spawning it.
extern char** environ;

namespace lumacast::gtk {
namespace {

using namespace std::chrono_literals;
using test::PageServer;
using test::Report;
using test::spin_until;
using ::testing::ElementsAre;
using ::testing::Pair;

// The shell as the client starts it, over the test's pages; the pages' calls
// "echo" (answered from a worker) and the reports.
class GtkShellTest : public test::RealViewTest {
 protected:
  // Starts the shell and then installs the handler; the order matters because shell_ exists only
  // after start_shell. Permission checks go to check_command_permission. "echo" is answered on a
  // worker, and every other call goes to record_report, which fills reports_ for wait_reports.
  void start(std::vector<WindowConfig> windows = {}, bool composite_local_pages = true) {
    GtkShellOptions options = shell_options();
    options.windows = std::move(windows);
    options.composite_local_pages = composite_local_pages;
    options.content_security_policy = content_security_policy();
    options.check_permission = [](std::string_view key, const CallerInfo& caller) {
      return check_command_permission(key, caller);
    };
    start_shell(std::move(options));
    shell_->set_command_handler([this](CommandCall& call) {
      if (call.name == "echo") {
        // Answered from a worker, as task commands are.
        runtime_.spawn_task([call]() mutable {
          call.responder.resolve({{"n", call.args.value("n", 0) + 1}});
        });
        // Returns true at once, although the answer only comes later from the worker.
        return true;
      }
      return record_report(call);
    });
  }

  // Where the view sits in its window, in logical pixels.
  GtkAllocation allocation(const std::string& label) {
    // The allocation is relative to the parent. Translating (0, 0) to the toplevel puts x and y in
    // window coordinates, which are the ones the tests pass to add_embedded_webview.
    GtkWidget* view = GTK_WIDGET(webkit_view(label));
    GtkAllocation box{};
    gtk_widget_get_allocation(view, &box);
    gtk_widget_translate_coordinates(view, gtk_widget_get_toplevel(view), 0, 0, &box.x, &box.y);
    return box;
  }

  // The cookies the store of `label`'s view holds for `url`, as name=value.
  std::vector<std::string> cookies_of(const std::string& label, const std::string& url) {
    // Asks the view's own website data manager, so comparing results between views shows whether
    // they share one store.
    WebKitWebView* view = webkit_view(label);
    WebKitCookieManager* manager = webkit_website_data_manager_get_cookie_manager(
        webkit_web_context_get_website_data_manager(webkit_web_view_get_context(view)));
    struct Read {
      bool done = false;
      std::vector<std::string> cookies;
    } read;
    // The request is asynchronous. The callback fills read, which lives on this frame, so the main
    // loop is spun here until it reports done.
    webkit_cookie_manager_get_cookies(
        manager, url.c_str(), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<Read*>(data);
          GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source),
                                                                 result, nullptr);
          for (GList* item = list; item; item = item->next) {
            auto* cookie = static_cast<SoupCookie*>(item->data);
            out->cookies.push_back(std::string(soup_cookie_get_name(cookie)) + "=" +
                                   soup_cookie_get_value(cookie));
          }
          // The caller owns both the list and each cookie in it.
          g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
          out->done = true;
        },
        &read);
    EXPECT_TRUE(spin_until([&] { return read.done; }));
    return read.cookies;
  }

  // The main window's integer scale factor. At scale 2, a 1360 by 900 logical window measures 2720
  // by 1800 physical.
  int scale() { return static_cast<int>(shell_->window_scale_factor("main").value()); }
};

bool same_box(const GtkAllocation& box, int x, int y, int width, int height) {
  return box.x == x && box.y == y && box.width == width && box.height == height;
}

// Formats a box as "x,y widthxheight", for example "0,56 1360x844", for failure messages.
std::string describe(const GtkAllocation& box) {
  return std::to_string(box.x) + "," + std::to_string(box.y) + " " + std::to_string(box.width) +
         "x" + std::to_string(box.height);
}

TEST_F(GtkShellTest, WindowFromManifestRecord) {
  pages_["/index.html"] = "<!doctype html><title>main</title><p>main page</p>";
  const AppManifest manifest = build_app_manifest({}, {});
  ASSERT_FALSE(manifest.windows.empty());
  // The manifest built with no arguments supplies the main window's configuration: its title,
  // size, centring and minimum size.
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
  // Inner size is physical: the 1360 by 900 logical size multiplied by the scale.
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
  // Centring: on a 1920-wide monitor at x 0, (1920 - 1360) / 2 = 280. The tolerance of 1 absorbs
  // the rounding of an odd difference.
  EXPECT_NEAR(x, monitor.x + (monitor.width - 1360) / 2, 1);
  EXPECT_NEAR(y, monitor.y + (monitor.height - 900) / 2, 1);

  // Not smaller than the minimum, and resizes reach the window-event listener.
  std::vector<WindowEventKind> events;
  shell_->set_window_event_listener([&](const WindowEvent& event) {
    if (event.label == "main") {
      events.push_back(event.kind);
    }
  });
  // Asks for less than the minimum; the size read back afterwards is the 800 by 600 floor times
  // the scale.
  gtk_window_resize(window, 300, 200);
  // The first window event marks the moment the resize has been handled, so the size is read only
  // after it.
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
  // The allocation arrives only after GTK's layout pass, so the test spins until it matches rather
  // than reading it once.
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
  // Physical values are divided by the scale: at scale 2, y 112 becomes 56 and 800 by 400 becomes
  // 400 by 200; at scale 1 they stay unchanged.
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

  // A second view under a taken label is refused, even with a different URL.
  EXPECT_FALSE(shell_->add_embedded_webview("main", view_spec("profile", "about:blank"), Point{},
                                            Extent{1, 1}))
      << "labels are unique";
  // Once closed, the label is gone: lookups and hide fail.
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
  // A separate window with its own view, labelled "auth"; focusing and unminimizing it must
  // succeed before the close.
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
  // ElementsAre requires exactly one event, so the earlier calls on the window report nothing to
  // this listener.
  EXPECT_THAT(events, ElementsAre(Pair("auth", WindowEventKind::destroyed)));
  EXPECT_FALSE(shell_->find_window("auth"));
  EXPECT_FALSE(shell_->find_webview("auth"));
  // Closing an already-closed label fails rather than succeeding twice.
  EXPECT_FALSE(shell_->close_window("auth"));
}

TEST_F(GtkShellTest, BridgeRoundTripUnderThePolicy) {
  pages_["/bridge.html"] =
      "<!doctype html><script>window.inlineRan = true;</script>"
      "<script type=\"module\" src=\"bridge.js\"></script>";
  // The violation promise is created before the script element is added, so the
  // securitypolicyviolation event cannot fire before a listener exists. The calls then cover a
  // worker answer, an unknown command, an ACL refusal, an unimplemented plugin command and a
  // plugin getter, all gathered into one report.
  pages_["/bridge.js"] = R"JS(
    const out = {};
    const violation = new Promise((resolve) =>
      document.addEventListener('securitypolicyviolation', (event) => resolve(event.originalPolicy)));
    const added = document.createElement('script');
    added.textContent = 'window.addedRan = true;';
    document.body.append(added);
    out.policy = await violation;
    out.added = window.addedRan === true;
    out.echo = await lumacast.core.invoke('echo', { n: 41 });
    try { await lumacast.core.invoke('no_such_command'); } catch (e) { out.missing = e; }
    try { await lumacast.core.invoke('plugin:window|close'); } catch (e) { out.denied = e; }
    try { await lumacast.core.invoke('plugin:tray|new'); } catch (e) { out.unimplemented = e; }
    out.version = await lumacast.app.getVersion();
    out.inline = window.inlineRan === true;
    await lumacast.core.invoke('report', out);
  )JS";
  start();
  open_main("bridge.html");
  ASSERT_TRUE(wait_reports(1));
  const nlohmann::json& out = reports_[0].args;
  EXPECT_EQ(reports_[0].webview, "main");
  // echo adds 1 on the worker: 41 becomes 42.
  EXPECT_EQ(out["echo"], (nlohmann::json{{"n", 42}}));
  EXPECT_EQ(out["missing"], "Command no_such_command not found");
  EXPECT_EQ(out["denied"], "Command plugin:window|close not allowed by ACL");
  EXPECT_EQ(out["unimplemented"], "Command plugin:tray|new is not implemented");
  EXPECT_EQ(out["version"], "0.1.0");
  EXPECT_EQ(out["inline"], false) << "the policy blocks inline scripts";
  // A script added by the page itself is blocked too, which is what raised the violation whose
  // policy is compared below.
  EXPECT_EQ(out["added"], false);
  // The policy the engine enforces is the one the shell sends.
  EXPECT_EQ(out["policy"], content_security_policy());
}

// What the page receives is what the application wrote, member for member:
// answers of the dispatcher, its events, and a page's event to another page.
TEST_F(GtkShellTest, AnswersAndEventsReachThePageInTheirWrittenOrder) {
  pages_["/order.html"] = "<!doctype html><script type=\"module\" src=\"order.js\"></script>";
  // The texts are what JSON.stringify makes of each received value, so the comparison below also
  // checks the order of the members. next() registers its listener and only then invokes 'ready',
  // so the test never emits before the page can hear.
  pages_["/order.js"] = R"JS(
    const texts = [];
    const next = (name) => new Promise((resolve) => {
      lumacast.event.listen(name, (event) => resolve(event.payload)).then(() =>
        lumacast.core.invoke('ready', { name }));
    });
    texts.push(JSON.stringify(await lumacast.core.invoke('access_status')));
    await lumacast.core.invoke('load_access');
    texts.push(JSON.stringify(await lumacast.core.invoke('access_status')));
    texts.push(JSON.stringify(await next('webinar-load')));
    const state = { phase: 'idle', current: '0.1.0', error: null, version: null,
                    notes: null, downloaded: 0, total: null };
    const relayed = new Promise((resolve) =>
      lumacast.event.listen('updates-state', (event) => resolve(event.payload)));
    await lumacast.event.emitTo('main', 'updates-state', state);
    texts.push(JSON.stringify(await relayed));
    await lumacast.core.invoke('report', { texts });
  )JS";
  start();
  AccessState access;
  SessionState session;
  App app = test::make_app(*shell_, runtime_, access, session);
  // Replaces the handler from start. load_access, ready and report are answered here; everything
  // else goes through the application's dispatcher with the shared access and session state.
  shell_->set_command_handler([&](CommandCall& call) {
    if (call.name == "load_access") {
      // The host is stored as written; the status answer is expected to show it in lower case
      // ("org.example") with only the file name of the path ("org.json").
      AccessFile file = parse_access_file(R"({"host":"Org.Example","hash":"h"})").value();
      file.path = "/home/user/org.json";
      access.lock()->set(std::move(file));
      call.responder.resolve(nullptr);
      return true;
    }
    if (call.name == "ready" || call.name == "report") {
      reports_.push_back(Report{call.name, call.args, call.webview_label});
      call.responder.resolve(nullptr);
      return true;
    }
    return dispatch_command(app, call);
  });
  open_main("order.html");
  // Waits for the 'ready' from next('webinar-load'), so the event below arrives after the page
  // listens for it.
  ASSERT_TRUE(wait_reports(1));
  ASSERT_EQ(reports_[0].name, "ready");
  // Arrives as {"phase":"error","http_status":404}, the third text.
  report_webinar_load(app, "error", 404);
  ASSERT_TRUE(wait_reports(2));
  ASSERT_EQ(reports_[1].name, "report");
  EXPECT_THAT(reports_[1].args["texts"],
              ElementsAre(R"({"loaded":false,"host":null,"filename":null})",
                          R"({"loaded":true,"host":"org.example","filename":"org.json"})",
                          R"({"phase":"error","http_status":404})",
                          R"({"phase":"idle","current":"0.1.0","error":null,"version":null,)"
                          R"("notes":null,"downloaded":0,"total":null})"));
}

TEST_F(GtkShellTest, EventsReachOnlyTheLabelledViews) {
  pages_["/listen.html"] = "<!doctype html><script type=\"module\" src=\"listen.js\"></script>";
  // The label comes from the page's query, so each view reports who it is. Only the profile view
  // relays: it turns 'relay' into a 'ping' emitted to main.
  pages_["/listen.js"] = R"JS(
    const label = new URLSearchParams(location.search).get('label');
    await lumacast.event.listen('ping', (event) =>
      lumacast.core.invoke('got', { label, event: event.event, payload: event.payload }));
    if (label === 'profile') {
      // Page to page, through the shell.
      await lumacast.event.listen('relay', (event) => lumacast.event.emitTo('main', 'ping', event.payload));
    }
    await lumacast.core.invoke('ready', { label });
  )JS";
  start();
  open_main("listen.html?label=main");
  ASSERT_TRUE(shell_->add_embedded_webview(
      "main", view_spec("profile", local_page_url("listen.html?label=profile")), Point{996, 60},
      Extent{352, 480}));
  // One ready from each view; clearing afterwards leaves only ping reports in reports_.
  ASSERT_TRUE(wait_reports(2));
  reports_.clear();

  auto got = [&] {
    std::vector<std::pair<std::string, nlohmann::json>> seen;
    for (const Report& report : reports_) {
      seen.emplace_back(report.args["label"], report.args["payload"]);
    }
    return seen;
  };
  // Only the profile view reports. A second report from main would break the exact list checked at
  // the end.
  ASSERT_TRUE(shell_->emit_to_window("profile", "ping", 1));
  ASSERT_TRUE(wait_reports(1));
  // From a worker, queued like the application's events.
  std::thread([&] { (void)shell_->emit_to_window("main", "ping", "two"); }).join();
  ASSERT_TRUE(wait_reports(2));
  // A label with no view still succeeds, and nobody reports: the final list has no entry for it.
  ASSERT_TRUE(shell_->emit_to_window("nobody", "ping", 0));
  // Reaches main only through the profile page's own emitTo, so main reports the payload {k: 3}.
  ASSERT_TRUE(shell_->emit_to_window("profile", "relay", {{"k", 3}}));
  ASSERT_TRUE(wait_reports(3));
  ASSERT_TRUE(shell_->emit_to_window("profile", "ping", 4));
  ASSERT_TRUE(wait_reports(4));
  // Exactly four reports, in this order, each from the labelled view alone.
  EXPECT_THAT(got(), ElementsAre(Pair("profile", 1), Pair("main", "two"),
                                 Pair("main", nlohmann::json{{"k", 3}}), Pair("profile", 4)));
}

// The web processes started for this test process (they run under the
// sandbox's helpers, so they are its descendants rather than its children).
std::vector<pid_t> our_web_processes() {
  // Maps each process to its parent and its command name, read from /proc/<pid>/stat.
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid_text = entry.path().filename().string();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const std::string text = test::read_file(entry.path() / "stat");
    // The name sits between the first '(' and the last ')'. Searching from both ends keeps a name
    // containing ')' or spaces whole.
    const auto close = text.rfind(')');
    const auto open = text.find('(');
    if (close == std::string::npos || open == std::string::npos) {
      continue;
    }
    const pid_t pid = std::stoi(pid_text);
    name[pid] = text.substr(open + 1, close - open - 1);
    // After ") " come the state and then the parent's pid.
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[pid] = ppid;
  }
  std::vector<pid_t> found;
  for (const auto& [pid, comm] : name) {
    // Starts-with test. The kernel cuts a command name to 15 characters, so this prefix is how
    // WebKitWebProcess appears.
    if (comm.rfind("WebKitWebProces", 0) != 0) {
      continue;
    }
    // Climbs the ancestors. A parent missing from the map reads as 0 through operator[], which
    // ends the walk just as pid 1 does.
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

// The main page must have reported before the baseline is taken, so its web process is already
// counted in before.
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
    // Sharing a process does not merge the callers: each report carries the label of the view it
    // really came from.
    EXPECT_EQ(report.webview, report.args["label"]);
  }

  // A remote page never joins the local pages' process.
  ASSERT_TRUE(shell_->add_embedded_webview("main", view_spec("webinar", remote.url()), Point{0, 56},
                                           Extent{1360, 844}));
  ASSERT_TRUE(wait_loaded("webinar"));
  // The remote page must bring a web process not present in before.
  EXPECT_TRUE(spin_until([&] { return !new_ones().empty(); }, 10s));

  // Only the window's own local page leaves the compositor: the panel's
  // transparent corners and the remote page's video and WebGL need it.
  GObjectPtr<WebKitSettings> defaults = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
  const auto engine_default = webkit_settings_get_hardware_acceleration_policy(defaults.get());
  // If the engine's default were NEVER, the two parameter values could not be told apart below.
  ASSERT_NE(engine_default, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Only main with composite_local_pages off drops to NEVER. The profile panel and the remote page
  // keep the default in both cases.
  EXPECT_EQ(painting_policy(webkit_view("main")),
            composite ? engine_default : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  EXPECT_EQ(painting_policy(webkit_view("profile")), engine_default);
  EXPECT_EQ(painting_policy(webkit_view("webinar")), engine_default);
}

INSTANTIATE_TEST_SUITE_P(Painting, LocalPanelTest, ::testing::Values(true, false),
                         [](const auto& painting) {
                           // These names end up in the test names, for example
                           // Painting/LocalPanelTest.SharesTheMainPagesProcessButNotItsCalls/Direct.
                           return painting.param ? "Composited" : "Direct";
                         });

TEST_F(GtkShellTest, RemotePageIsRefusedEverything) {
  // With no bridge, the page dispatches the bridge's DOM events itself and matches replies by id.
  // The result goes into the title, since the page has no other way out; a title starting with '{'
  // means all three replies arrived.
  PageServer server(R"HTML(<!doctype html><script>
    function call(id, key) {
      return new Promise((resolve) => {
        document.addEventListener('lumacast:reply', function onReply(event) {
          const reply = JSON.parse(event.detail);
          if (reply.id !== id) return;
          document.removeEventListener('lumacast:reply', onReply);
          resolve(reply);
        });
        document.dispatchEvent(new CustomEvent('lumacast:call',
          { detail: JSON.stringify({ id, key, args: {} }) }));
      });
    }
    Promise.all([call(1, 'plugin:app|version'), call(2, 'initialize'), call(3, 'report')])
      .then((replies) => {
        document.title = JSON.stringify({ bridge: typeof window.lumacast, replies });
      });
  </script>)HTML");
  pages_["/page.html"] = "<!doctype html><p>page</p>";
  start();
  open_main("page.html");
  ASSERT_TRUE(shell_->add_embedded_webview("main", view_spec("webinar", server.url()), Point{0, 56},
                                           Extent{1360, 844}));
  WebKitWebView* view = webkit_view("webinar");
  ASSERT_TRUE(spin_until([&] {
    const char* title = webkit_web_view_get_title(view);
    return title && title[0] == '{';
  }));
  auto result = nlohmann::json::parse(webkit_web_view_get_title(view));
  // The bridge object is never injected into a remote page.
  EXPECT_EQ(result["bridge"], "undefined");
  const char* keys[] = {"plugin:app|version", "initialize", "report"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(keys[i]);
    EXPECT_EQ(result["replies"][i]["ok"], false);
    EXPECT_EQ(result["replies"][i]["error"],
              std::string("Command ") + keys[i] + " not allowed by ACL");
  }
  // Not even "report", which start's handler would record, reaches the handler.
  EXPECT_TRUE(reports_.empty()) << "no call of a remote page reaches the dispatcher";
}

TEST_F(GtkShellTest, NavigationAndNewWindowHooks) {
  pages_["/page.html"] =
      "<!doctype html><a id=\"a\" href=\"other.html\" target=\"_blank\">x</a>"
      "<script type=\"module\" src=\"page.js\"></script>";
  // Opens one window by script and one through the target="_blank" link, in that order, which is
  // the order the hook must see them.
  pages_["/page.js"] = "window.open('popup.html'); document.getElementById('a').click();";
  pages_["/other.html"] = "<!doctype html><p>other</p>";
  start();
  open_main("page.html");
  std::vector<std::string> asked;
  std::vector<std::string> windows;
  WebviewSpec spec = view_spec("guarded", local_page_url("page.html"));
  // Allows only URLs ending in page.html, so the first load passes and the later navigation to
  // other.html is refused.
  spec.on_navigation = [&](const std::string& url) {
    asked.push_back(url);
    return url.ends_with("page.html");
  };
  spec.on_new_window = [&](const std::string& url) { windows.push_back(url); };
  ASSERT_TRUE(shell_->add_embedded_webview("main", std::move(spec), Point{0, 0}, Extent{400, 300}));
  ASSERT_TRUE(wait_loaded("guarded"));
  ASSERT_TRUE(spin_until([&] { return windows.size() >= 2; }));
  // Both new-window requests go to on_new_window and not to the navigation hook: asked below holds
  // only the two navigations.
  EXPECT_THAT(windows, ElementsAre(local_page_url("popup.html"), local_page_url("other.html")));

  ASSERT_TRUE(shell_->navigate_webview("guarded", local_page_url("other.html")));
  ASSERT_TRUE(spin_until([&] { return asked.size() >= 2; }));
  EXPECT_THAT(asked, ElementsAre(local_page_url("page.html"), local_page_url("other.html")));
  EXPECT_STREQ(webkit_web_view_get_uri(webkit_view("guarded")), local_page_url("page.html").c_str())
      << "a refused navigation leaves the page in place";
  // No window was created under the view's label for the popups.
  EXPECT_FALSE(shell_->find_window("guarded")) << "no window was opened";
}

// Every view shares one store, and it outlives the process: a sign-in made in
// one view is seen by the others and after a restart.
TEST_F(GtkShellTest, CookiesAreSharedAndPersistent) {
  // Max-Age makes it a persistent cookie; a cookie without an expiry would not have to survive the
  // restart below.
  PageServer server("<!doctype html><p>remote</p>",
                    "Set-Cookie: session=kept; Max-Age=3600; Path=/\r\n");
  pages_["/page.html"] = "<!doctype html><p>page</p>";
  start();
  open_main("page.html");
  ASSERT_TRUE(shell_->add_embedded_webview("main", view_spec("webinar", server.url()), Point{0, 56},
                                           Extent{400, 300}));
  ASSERT_TRUE(wait_loaded("webinar"));
  // The cookie was set by the webinar view but is read from main's store.
  EXPECT_THAT(cookies_of("main", server.url()), ElementsAre("session=kept"));
  // Destroys the whole shell; the second start reads the store back from disk.
  shell_.reset();

  finished_.clear();
  start();
  open_main("page.html");
  EXPECT_THAT(cookies_of("main", server.url()), ElementsAre("session=kept"));
}

// The dialog is GTK's own here (no portal under Xvfb), so the test can answer it.
TEST_F(GtkShellTest, FileDialogAnswersPickedCancelledOrRefused) {
  pages_["/page.html"] = "<!doctype html><p>page</p>";
  start();
  open_main("page.html");
  // A real file, so the chooser can select it and the answer can be compared with its path.
  std::string picked_path = (dir_ / "access.json").string();
  std::ofstream(picked_path) << "{}";
  // Called on the main thread, the dialog refuses at once instead of blocking the loop that has to
  // run it.
  EXPECT_FALSE(shell_->pick_file_dialog({})) << "the main thread never waits for a dialog";

  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "picked" : "cancelled");
    // The four fields are the title, the filter's name, its patterns and the label of the parent
    // window, as the checks below confirm.
    auto answer = std::async(std::launch::async, [&] {
      return shell_->pick_file_dialog(FileDialogOptions{
          "Select a Lumacast configuration file", "JSON configuration", {"*.json"}, "main"});
    });
    GtkFileChooser* dialog = nullptr;
    // The dialog appears once the main loop has run the request, so the loop is spun while the
    // toplevels are searched for a visible file chooser.
    ASSERT_TRUE(spin_until([&] {
      GList* toplevels = gtk_window_list_toplevels();
      for (GList* item = toplevels; item; item = item->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) &&
            gtk_widget_get_visible(GTK_WIDGET(item->data))) {
          dialog = GTK_FILE_CHOOSER(item->data);
        }
      }
      g_list_free(toplevels);
      return dialog != nullptr;
    }));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Select a Lumacast configuration file");
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)),
              GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(webkit_view("main")))));
    GtkFileFilter* filter = gtk_file_chooser_get_filter(dialog);
    EXPECT_STREQ(gtk_file_filter_get_name(filter), "JSON configuration");
    // The extension in any letter case, and nothing else.
    for (const auto& [name, offered] :
         std::vector<std::pair<std::string, bool>>{{"org.json", true},
                                                   {"ORG.JSON", true},
                                                   {"Org.Json", true},
                                                   {"org.jSoN", true},
                                                   {"org.json.txt", false},
                                                   {"org.jsonx", false},
                                                   {"orgjson", false},
                                                   {"org.txt", false}}) {
      // Filters by display name only, as the chooser does for a listed file.
      GtkFileFilterInfo info{};
      info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
      info.display_name = name.c_str();
      EXPECT_EQ(gtk_file_filter_filter(filter, &info) != FALSE, offered) << name;
    }
    if (accept) {
      ASSERT_TRUE(gtk_file_chooser_select_filename(dialog, picked_path.c_str()));
      // The selection can take effect only once the chooser has read the folder, so the test waits
      // until the chooser reports the path.
      ASSERT_TRUE(spin_until([&] {
        GCharPtr chosen(gtk_file_chooser_get_filename(dialog));
        return chosen && picked_path == chosen.get();
      }));
    }
    gtk_dialog_response(GTK_DIALOG(dialog), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(spin_until([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    auto result = answer.get();
    // The outer result means the dialog ran; its value is the picked file, or nullopt on cancel.
    ASSERT_TRUE(result);
    if (accept) {
      EXPECT_EQ(result.value(), (PickedFile{picked_path, false}));
    } else {
      EXPECT_EQ(result.value(), std::nullopt);
    }
  }
}

TEST_F(GtkShellTest, OpenFileDialogLetsTheMainLoopRest) {
  pages_["/page.html"] = "<!doctype html><p>page</p>";
  start();
  open_main("page.html");
  auto answer = std::async(std::launch::async, [&] {
    return shell_->pick_file_dialog(FileDialogOptions{
        "Select a Lumacast configuration file", "JSON configuration", {"*.json"}, "main"});
  });
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(spin_until([&] {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
      // Mapped rather than merely visible, so the widget has a frame clock to count.
      if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_mapped(GTK_WIDGET(item->data))) {
        dialog = GTK_WIDGET(item->data);
      }
    }
    g_list_free(toplevels);
    return dialog != nullptr;
  }));
  // Settled: the folder is read and the sidebar is filled.
  spin_until([] { return false; }, 1500ms);
  GdkFrameClock* clock = gtk_widget_get_frame_clock(dialog);
  ASSERT_NE(clock, nullptr);
  int frames = 0;
  const gulong counting =
      g_signal_connect_swapped(clock, "update", G_CALLBACK(+[](int* count) { ++*count; }), &frames);
  spin_until([] { return false; }, 1s);
  g_signal_handler_disconnect(clock, counting);
  // An animation nobody sees would tick it about 60 times a second.
  EXPECT_LT(frames, 5) << "the idle dialog keeps the frame clock running";
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  // Waits for the worker to return; otherwise the future's destructor would block while the main
  // loop is not running.
  ASSERT_TRUE(spin_until([&] { return answer.wait_for(0s) == std::future_status::ready; }));
}

// --- local views: drops, navigations, and the answer for a missing page ---

// A remote page nobody answers: the engine may connect ahead of a navigation
// it is then refused, and no test server should wait on such a connection.
constexpr char kClosedPortUrl[] = "http://127.0.0.1:9/page";

// Where a point of a widget is on the screen.
GdkPoint screen_point(GtkWidget* widget, int x, int y) {
  // First into toplevel coordinates, then offset by where the toplevel's GDK window sits on the
  // screen.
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
  // An event box is used as the source because it has its own GDK window to receive the button
  // press. The window is placed at (20, 20) on the screen, away from the shell's views.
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
    // The handlers receive this, which is why copies are deleted and why the destructor
    // disconnects them before destroying the window.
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
  // The middle of the 120 by 120 window.
  GdkPoint centre() const { return screen_point(box_, 60, 60); }
  bool ended() const { return ended_; }
  bool failed() const { return failed_; }
  bool data_given() const { return data_given_; }

 private:
  static void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint,
                          gpointer self) {
    auto* source = static_cast<DragSource*>(self);
    // The list must end with nullptr. uri_.data() supplies the non-const pointer the call takes.
    gchar* uris[] = {source->uri_.data(), nullptr};
    gtk_selection_data_set_uris(data, uris);
    // Records that the target asked for the data; a target that refuses the drop never asks.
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
  // Each step is a synchronous move followed by a 0.15 s pause; all steps together form one
  // xdotool command.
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
  // Overshoots by 4 pixels and comes back, so the target sees motion over it before the release.
  steps += at(to.x + 4, to.y + 4) + at(to.x, to.y) + "sleep 0.3 mouseup 1";
  // std::system blocks, so xdotool runs on a worker while the main loop is spun to answer the
  // drag's messages.
  auto run = std::async(std::launch::async,
                        [command = "xdotool " + steps] { return std::system(command.c_str()); });
  if (!spin_until([&] { return run.wait_for(0s) == std::future_status::ready; })) {
    return false;
  }
  // True only if xdotool ran and exited with 0.
  return run.get() == 0;
}

// Dropping a file or a link on the main window leaves the main page in place:
// the local view is no drop target, and nothing navigates. The same drag onto
// a view that still takes drops reaches its navigation hook, which shows the
// drag itself works.
TEST_F(GtkShellTest, LocalViewsRefuseDropsOfFilesAndLinks) {
  // Needs xdotool for the real pointer.
  if (std::system("xdotool version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "xdotool is not installed";
  }
  pages_["/page.html"] = "<!doctype html><p>the main page</p>";
  start();
  std::vector<std::string> main_asked;
  WindowSpec spec;
  spec.webview = view_spec("main", local_page_url("page.html"));
  // Allows every navigation but records it, so a drop that caused a navigation would show up in
  // main_asked.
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
  // Lets through the first load of about:blank, then records and refuses everything else. A drop
  // is seen this way while the view stays on about:blank.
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
  // Forgets the initial load of page.html, which the hook has already recorded.
  main_asked.clear();

  const std::string dropped_file = (dir_ / "dropped.html").string();
  std::ofstream(dropped_file) << "<!doctype html><p>dropped</p>";
  // A local file and a remote address, each dragged first onto the control view and then onto the
  // main view.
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
      // A short pause after mapping, so the source is ready when the press arrives.
      spin_until([] { return false; }, 200ms);
      ASSERT_TRUE(drag(source, screen_point(control_view, 200, 150), [&] {
        return !control_asked.empty();
      })) << "the drag never reached the view that takes drops";
      // The control view received exactly the dragged URI, which shows the drag itself works.
      EXPECT_EQ(control_asked.back(), uri);
      EXPECT_TRUE(source.data_given());
      control_asked.clear();
    }
    DragSource source(uri);
    ASSERT_TRUE(spin_until([&] { return source.mapped(); }));
    spin_until([] { return false; }, 200ms);
    // (400, 700) is inside the main view and well left of the control view, which starts at x 960.
    // The drag counts as done once it ends, whatever the outcome.
    ASSERT_TRUE(drag(source, screen_point(main_view, 400, 700), [&] { return source.ended(); }))
        << "the drag onto the main view never ended";
    EXPECT_TRUE(source.failed()) << "the main view took the drop";
    // The main view never asked for the data, so the dropped URI never reached the engine.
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
    // Includes a look-alike host on the local scheme and a data: URL, besides remote, file and
    // blank addresses.
    const std::string foreign[] = {kClosedPortUrl,
                                   "https://foreign.invalid/",
                                   "file://" + file,
                                   "about:blank",
                                   "lumacast://localhost.example/page.html",
                                   "data:text/html,<p>data</p>"};
    for (const std::string& url : foreign) {
      SCOPED_TRACE(url);
      // True only means the request was accepted; the checks below show it went nowhere.
      ASSERT_TRUE(shell_->navigate_webview(label, url));
      // Gives a load up to 300 ms to start, ignoring the result, since a refused navigation may
      // start none. Then the test waits until the view is idle.
      spin_until([&] { return webkit_web_view_is_loading(view); }, 300ms);
      ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view); }));
      EXPECT_EQ(webkit_web_view_get_uri(view), local_page_url("page.html"));
    }
    // The load count before the page's own navigation; it must be unchanged after it, so not even
    // a reload happened.
    const int loads = finished_[label];
    ASSERT_TRUE(shell_->run_page_script(
        label, "location.href = " + nlohmann::json(kClosedPortUrl).dump() + ";"));
    spin_until([] { return false; }, 1s);
    EXPECT_EQ(webkit_web_view_get_uri(view), local_page_url("page.html"));
    EXPECT_EQ(finished_[label], loads);

    ASSERT_TRUE(shell_->navigate_webview(label, local_page_url("other.html")));
    // A navigation to another local page counts a new finished load.
    ASSERT_TRUE(spin_until([&] { return finished_[label] > loads; }));
    EXPECT_EQ(webkit_web_view_get_uri(view), local_page_url("other.html"));
  }
}

// A local address with no page answers plain text and runs nothing, however
// much markup the address carries.
TEST_F(GtkShellTest, MissingLocalPageAnswersPlainTextWithoutMarkup) {
  pages_["/page.html"] = "<!doctype html><p>page</p>";
  start();
  open_main("page.html");
  WebKitWebView* view = webkit_view("main");
  // One address carries a raw script tag, the other a percent-encoded image with an onerror
  // handler; either would set the title to 'ran' if it ran.
  const std::string addresses[] = {
      std::string(kLocalOrigin) + "/<script>document.title='ran'</script>",
      std::string(kLocalOrigin) + "/%3Cimg%20src%3Dx%20onerror%3D%22document.title%3D'ran'%22%3E",
  };
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    const int loads = finished_["main"];
    ASSERT_TRUE(shell_->navigate_webview("main", address));
    ASSERT_TRUE(spin_until([&] { return finished_["main"] > loads; }));
    // Time for a script of the page to run.
    spin_until([] { return false; }, 1s);
    EXPECT_STRNE(webkit_web_view_get_title(view), "ran") << "markup from the address ran";
    WebKitURIResponse* response =
        webkit_web_resource_get_response(webkit_web_view_get_main_resource(view));
    ASSERT_NE(response, nullptr) << "no answer of the local scheme";
    // 404 with text/plain means the engine shows the address as text and parses no markup from it.
    EXPECT_EQ(webkit_uri_response_get_status_code(response), 404u);
    EXPECT_STREQ(webkit_uri_response_get_mime_type(response), "text/plain");
  }
}

// Runs the restart helper with `args`; answers what its second run wrote into
// the FIFO, after checking that the first run exited with 0.
std::string run_restart_helper(const std::filesystem::path& dir, std::vector<std::string> args) {
  std::string fifo = (dir / "fifo").string();
  // The FIFO lives in the test's own directory, so each test gets a fresh one.
  EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  setenv("LUMACAST_TEST_FIFO", fifo.c_str(), 1);
  setenv("LUMACAST_TEST_MARKER", (dir / "marker").c_str(), 1);
  setenv("LUMACAST_TEST_DATA", dir.c_str(), 1);
  // Opened before the first run starts, so the second run's write waits for us.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(reader, 0);

  // The helper's path goes first as argv[0]; the vector keeps the strings alive for the spawn.
  args.insert(args.begin(), LUMACAST_RESTART_HELPER);
  std::vector<char*> argv;
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  // The first run ends with 0 even though it restarted the application.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "never the restart exit code";

  std::string line;
  pollfd wait{reader, POLLIN, 0};
  while (line.find('\n') == std::string::npos) {
    // Waits up to 30 s for each chunk and gathers reads until a newline ends the line.
    if (poll(&wait, 1, 30000) <= 0) {
      ADD_FAILURE() << "the second run did not report";
      break;
    }
    char buffer[512];
    ssize_t n = read(reader, buffer, sizeof buffer);
    // A non-blocking read can find nothing yet; the poll is simply repeated.
    if (n < 0 && errno == EAGAIN) {
      continue;
    }
    // A read of 0 means the writer closed before finishing the line.
    if (n <= 0) {
      ADD_FAILURE() << "the second run closed the pipe without a full line";
      break;
    }
    line.append(buffer, static_cast<std::size_t>(n));
  }
  close(reader);
  return line;
}

TEST(GtkShellRestart, StartsAgainWithTheSameArgumentsAndExitsZero) {
  const test::TempDir dir;
  // Cleared, so a value left over from another test does not make the helper record answers.
  unsetenv("LUMACAST_TEST_ANSWERS");
  // Each argument follows a \x1f separator, so spaces stay inside one argument and the empty third
  // argument shows as two separators in a row.
  EXPECT_EQ(run_restart_helper(dir.path(), {"alpha", "two words", "", "--x=1"}),
            "restarted\x1f"
            "alpha\x1f"
            "two words\x1f\x1f--x=1\n");
}

// The command that asks for the restart answers after asking: the page still
// receives that answer, whole, before the application ends.
TEST(GtkShellRestart, ThePageReceivesTheAnswerBeforeTheRestart) {
  const test::TempDir dir;
  const auto received = dir / "received";
  // The helper writes the answers the page received into this file.
  setenv("LUMACAST_TEST_ANSWERS", received.c_str(), 1);
  EXPECT_EQ(run_restart_helper(dir.path(), {"again"}),
            "restarted\x1f"
            "again\n");
  // Cleared before the check, so later tests in this process do not inherit it.
  unsetenv("LUMACAST_TEST_ANSWERS");
  // The access_status answer arrived whole, ending with its newline, before the application
  // restarted.
  EXPECT_EQ(test::read_file(received),
            "{\"loaded\":true,\"host\":\"org.example\",\"filename\":\"org.json\"}\n");
}

}  // namespace
}  // namespace lumacast::gtk
