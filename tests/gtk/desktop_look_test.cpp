// The client's own pages in real web views, looked at as a user would: the
// desktop's dark style (from a stand-in Settings portal, or GNOME's settings in
// GSettings' memory backend), the colours of the first frames, the account
// panel's corners, tooltip and hover, and the browser habits that local pages
// must not have. Pixels are read back from the X server; the pointer is moved
// with xdotool. Runs under dbus-run-session and Xvfb, without a window manager.

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/gtk/desktop_look.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/manifest.h"
#include "support/page_server.h"
#include "support/real_view.h"

namespace lumacast::gtk {
namespace {

using namespace std::chrono_literals;
using test::holds_for;
using test::PageServer;
using test::spin_until;
using ::testing::Contains;
using ::testing::Not;

struct Rgb {
  int r = 0;
  int g = 0;
  int b = 0;
  bool operator==(const Rgb&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Rgb& c) {
  char text[16];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
  return out << text;
}

bool near(const Rgb& a, const Rgb& b, int tolerance = 3) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

// The colours the style sheet gives; light first, dark second.
constexpr Rgb kPage[] = {{0xff, 0xff, 0xff}, {0x18, 0x1e, 0x25}};
constexpr Rgb kSurface[] = {{0xff, 0xff, 0xff}, {0x1d, 0x25, 0x2e}};

// What the X server shows at a point of the screen.
Rgb screen_pixel(int x, int y) {
  GObjectPtr<GdkPixbuf> shot = GObjectPtr<GdkPixbuf>::adopt(
      gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1));
  if (!shot) {
    return {-1, -1, -1};
  }
  const guchar* p = gdk_pixbuf_get_pixels(shot.get());
  return {p[0], p[1], p[2]};
}

bool xdotool(const std::string& arguments) {
  return std::system(("xdotool " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

// The stand-in portal, a process of its own on the session bus.
class FakePortal {
 public:
  explicit FakePortal(int scheme) {
    std::string value = std::to_string(scheme);
    const char* argv[] = {LUMACAST_FAKE_PORTAL, value.c_str(), nullptr};
    int out = -1;
    GError* error = nullptr;
    started_ = g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                        G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid_, &in_,
                                        &out, nullptr, &error);
    GErrorPtr owned(error);
    if (!started_) {
      return;
    }
    out_ = fdopen(out, "r");
    char line[64] = {};
    started_ = std::fgets(line, sizeof line, out_) && std::string(line) == "ready\n";
  }
  ~FakePortal() {
    if (in_ >= 0) {
      close(in_);
    }
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (out_) {
      fclose(out_);
    }
  }
  bool started() const { return started_; }
  // Announces a new value and waits until it is on the bus.
  bool change(int scheme) {
    std::string line = std::to_string(scheme) + "\n";
    if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return false;
    }
    char answer[64] = {};
    return std::fgets(answer, sizeof answer, out_) != nullptr;
  }

 private:
  GPid pid_ = 0;
  int in_ = -1;
  FILE* out_ = nullptr;
  bool started_ = false;
};

void set_gnome_scheme(const char* value) {
  GObjectPtr<GSettings> settings =
      GObjectPtr<GSettings>::adopt(g_settings_new("org.gnome.desktop.interface"));
  g_settings_set_string(settings.get(), "color-scheme", value);
  g_settings_sync();
}

constexpr char kPlainPage[] =
    "<!doctype html><body style=\"margin:0\"><p id=\"text\">plain text</p>"
    "<input id=\"field\" value=\"typed\" style=\"width:200px;height:40px\">"
    "<img id=\"picture\" width=\"64\" height=\"64\" src=\"data:image/png;base64,"
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M/"
    "wHwAEBgIApD5fRAAAAABJRU5ErkJggg=="
    "\"></body>";

class DesktopLookTest : public test::RealViewTest {
 protected:
  void SetUp() override { set_gnome_scheme("default"); }

  // The application's own pages and window, with the commands the pages call
  // answered here as a signed-in session would.
  void start() {
    GtkShellOptions options = options_from_manifest(app_manifest());
    pages_["/plain.html"] = kPlainPage;
    use_test_files(options);
    start_shell(std::move(options));
    shell_->set_command_handler([this](CommandCall& call) { return answer(call); });
  }

  bool answer(CommandCall& call) {
    const nlohmann::json access = {
        {"loaded", true}, {"host", "example.org"}, {"filename", "northwind.json"}};
    if (call.name == "initialize" || call.name == "access_status") {
      call.responder.resolve(access);
    } else if (call.name == "account_profile") {
      call.responder.resolve({{"authenticated", true}, {"avatar", nullptr}});
    } else if (call.name == "set_profile_open") {
      const bool open = call.args.value("open", false);
      if (!open) {
        (void)shell_->hide_webview("profile");
        (void)shell_->emit_to_window("main", "profile-closed", nullptr);
      } else if (shell_->find_webview("profile")) {
        (void)shell_->show_webview("profile");
        (void)shell_->focus_webview("profile");
        (void)shell_->emit_to_window("profile", "profile-opened", nullptr);
      } else {
        WebviewSpec spec;
        spec.label = "profile";
        spec.url = local_page_url("profile.html");
        spec.on_page_load = [this](const std::string&, const std::string&, LoadStage stage) {
          profile_loaded_ = profile_loaded_ || stage == LoadStage::finished;
        };
        (void)shell_->add_embedded_webview("main", std::move(spec), Point{1360 - 364, 60},
                                           Extent{352, 480});
        (void)shell_->focus_webview("profile");
      }
      call.responder.resolve(nullptr);
    } else {
      return false;
    }
    return true;
  }

  void open_app_window() {
    ASSERT_TRUE(shell_->create_configured_windows());
    ASSERT_TRUE(wait_until_load_finished("main"));
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(toplevel()); }));
  }

  GtkWidget* toplevel() { return gtk_widget_get_toplevel(GTK_WIDGET(webkit_view("main"))); }

  // The screen position of a point given in a view's own coordinates.
  std::pair<int, int> on_screen(const std::string& label, int x, int y) {
    GtkWidget* widget = GTK_WIDGET(webkit_view(label));
    int wx = 0;
    int wy = 0;
    gtk_widget_translate_coordinates(widget, toplevel(), x, y, &wx, &wy);
    int ox = 0;
    int oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(toplevel()), &ox, &oy);
    return {ox + wx, oy + wy};
  }

  // The centre of an element of a page, on the screen.
  std::pair<int, int> element_centre(const std::string& label, const std::string& selector) {
    auto box = run_javascript(label, "(() => { const r = document.querySelector('" + selector +
                                         "').getBoundingClientRect();"
                                         " return [r.x + r.width / 2, r.y + r.height / 2]; })()");
    EXPECT_TRUE(box.is_array()) << selector;
    if (!box.is_array()) {
      return {0, 0};
    }
    return on_screen(label, static_cast<int>(box[0].get<double>()),
                     static_cast<int>(box[1].get<double>()));
  }

  Rgb pixel_of(const std::string& label, int x, int y) {
    auto [sx, sy] = on_screen(label, x, y);
    return screen_pixel(sx, sy);
  }

  // A pixel of a view once it has settled on the wanted colour.
  bool paints(const std::string& label, int x, int y, const Rgb& want) {
    return spin_until([&] { return near(pixel_of(label, x, y), want); }, 10s);
  }

  // The window as the X server shows it, kept for a look when the build asks
  // for screenshots.
  void save_screenshot(const std::string& name) {
    const char* dir = g_getenv("LUMACAST_SCREENSHOT_DIR");
    if (!dir) {
      return;
    }
    std::filesystem::create_directories(dir);
    GdkWindow* window = gtk_widget_get_window(toplevel());
    GObjectPtr<GdkPixbuf> shot = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_get_from_window(
        window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window)));
    const std::string file = std::string(dir) + "/" + name + ".png";
    if (shot && gdk_pixbuf_save(shot.get(), file.c_str(), "png", nullptr, nullptr)) {
      std::printf("screenshot: %s\n", file.c_str());
    }
  }

  static bool tooltip_shown() {
    bool shown = false;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
      shown = shown || (g_strcmp0(G_OBJECT_TYPE_NAME(item->data), "GtkTooltipWindow") == 0 &&
                        gtk_widget_get_visible(GTK_WIDGET(item->data)));
    }
    g_list_free(toplevels);
    return shown;
  }

  bool account_ready() {
    return spin_until([&] {
      return run_javascript("main", "!document.getElementById('account').disabled") == true;
    });
  }

  bool profile_loaded_ = false;
};

// The main page's work area, away from its text.
constexpr int kProbeX = 200;
constexpr int kProbeY = 300;

TEST_F(DesktopLookTest, DarkStyleFromThePortalAtStartAndWhenItChanges) {
  FakePortal portal(1);
  ASSERT_TRUE(portal.started());
  set_gnome_scheme("prefer-light");  // the portal has the say where it answers
  start();
  open_app_window();
  GtkSettings* settings = gtk_settings_get_default();
  auto dark_theme = [&] {
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark == TRUE;
  };
  auto media_dark = [&] {
    return run_javascript("main", "matchMedia('(prefers-color-scheme: dark)').matches") == true;
  };
  EXPECT_TRUE(dark_theme());
  EXPECT_TRUE(media_dark());
  EXPECT_TRUE(paints("main", kProbeX, kProbeY, kPage[1])) << pixel_of("main", kProbeX, kProbeY);

  for (int scheme : {2, 0, 1}) {
    SCOPED_TRACE("color-scheme " + std::to_string(scheme));
    const bool dark = scheme == 1;
    ASSERT_TRUE(portal.change(scheme));
    EXPECT_TRUE(spin_until([&] { return media_dark() == dark; }, 10s));
    EXPECT_EQ(dark_theme(), dark);
    EXPECT_TRUE(paints("main", kProbeX, kProbeY, kPage[dark ? 1 : 0]))
        << pixel_of("main", kProbeX, kProbeY);
  }
}

TEST_F(DesktopLookTest, DarkStyleFromGnomeSettingsWithoutAPortal) {
  set_gnome_scheme("prefer-dark");
  start();
  open_app_window();
  auto media_dark = [&] {
    return run_javascript("main", "matchMedia('(prefers-color-scheme: dark)').matches") == true;
  };
  EXPECT_TRUE(media_dark());
  EXPECT_TRUE(paints("main", kProbeX, kProbeY, kPage[1]));
  set_gnome_scheme("default");
  EXPECT_TRUE(spin_until([&] { return !media_dark(); }, 10s));
  EXPECT_TRUE(paints("main", kProbeX, kProbeY, kPage[0]));
  set_gnome_scheme("prefer-dark");
  EXPECT_TRUE(spin_until(media_dark, 10s));
}

// GTK reloads its whole theme on every set of the dark preference, changed or
// not: the scheme is only set when it differs.
TEST_F(DesktopLookTest, ApplyingTheSchemeGtkAlreadyHasReloadsNothing) {
  start();
  GtkSettings* settings = gtk_settings_get_default();
  int notified = 0;
  auto count = +[](GObject*, GParamSpec*, gpointer data) { ++*static_cast<int*>(data); };
  const gulong handler = g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme",
                                          G_CALLBACK(count), &notified);
  gboolean start_dark = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &start_dark, nullptr);
  const bool dark = start_dark == TRUE;
  apply_color_scheme(dark);
  EXPECT_EQ(notified, 0) << "the unchanged scheme was set again";
  apply_color_scheme(!dark);
  EXPECT_EQ(notified, 1);
  apply_color_scheme(!dark);
  EXPECT_EQ(notified, 1) << "the unchanged scheme was set again";
  apply_color_scheme(dark);
  EXPECT_EQ(notified, 2);
  g_signal_handler_disconnect(settings, handler);
}

// Every frame from the first one the window paints until the page has loaded
// shows the scheme's page colour: no white, no theme grey.
TEST_F(DesktopLookTest, FirstFramesPaintTheSchemesPageColour) {
  for (bool dark : {true, false}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    set_gnome_scheme(dark ? "prefer-dark" : "default");
    start();
    ASSERT_TRUE(shell_->create_configured_windows());
    GtkWidget* window = toplevel();
    ASSERT_TRUE(gtk_widget_get_realized(window));
    std::vector<Rgb> frames;
    auto grab = [](GdkFrameClock*, gpointer data) {
      auto* self = static_cast<std::pair<GtkWidget*, std::vector<Rgb>*>*>(data);
      GdkWindow* gdk_window = gtk_widget_get_window(self->first);
      GObjectPtr<GdkPixbuf> shot = GObjectPtr<GdkPixbuf>::adopt(
          gdk_pixbuf_get_from_window(gdk_window, kProbeX, kProbeY, 1, 1));
      if (shot) {
        const guchar* p = gdk_pixbuf_get_pixels(shot.get());
        self->second->push_back({p[0], p[1], p[2]});
      }
    };
    std::pair<GtkWidget*, std::vector<Rgb>*> state{window, &frames};
    GdkFrameClock* clock = gdk_window_get_frame_clock(gtk_widget_get_window(window));
    gulong handler = g_signal_connect(clock, "after-paint", G_CALLBACK(+grab), &state);
    ASSERT_TRUE(wait_until_load_finished("main"));
    spin_until([] { return false; }, 500ms);
    g_signal_handler_disconnect(clock, handler);

    ASSERT_FALSE(frames.empty());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_TRUE(near(frames[i], kPage[dark ? 1 : 0])) << "frame " << i << ": " << frames[i];
    }
    shell_.reset();
  }
}

class PanelLookTest : public DesktopLookTest, public ::testing::WithParamInterface<bool> {};

// The panel in both schemes: its corners show the main page, the account
// button's tooltip does not open over it, and its close button does not look
// hovered when the panel comes back.
TEST_P(PanelLookTest, RoundedCornersNoTooltipOverItAndNoStaleHover) {
  const bool dark = GetParam();
  set_gnome_scheme(dark ? "prefer-dark" : "default");
  start();
  open_app_window();
  ASSERT_TRUE(account_ready());

  // The tooltip shows on the button while the panel is closed...
  auto [ax, ay] = element_centre("main", "#account");
  ASSERT_TRUE(xdotool("mousemove --sync " + std::to_string(ax) + " " + std::to_string(ay)));
  ASSERT_TRUE(spin_until(tooltip_shown, 10s)) << "no tooltip on the account button";
  // ...but not once the click has opened the panel, however the pointer moves.
  ASSERT_TRUE(xdotool("click 1"));
  ASSERT_TRUE(spin_until([&] { return profile_loaded_; }));
  ASSERT_TRUE(spin_until([&] {
    return run_javascript("profile", "document.getElementById('identity-status').textContent") ==
           "You are signed in";
  }));
  for (int nudge : {1, -1, 1}) {
    xdotool("mousemove_relative --sync -- " + std::to_string(nudge) + " 0");
    EXPECT_TRUE(holds_for([] { return !tooltip_shown(); }, 900ms))
        << "the account button's tooltip opened over the panel";
  }

  // Corners: outside the rounded border the main page, inside the surface.
  ASSERT_EQ(run_javascript("profile", "scrollY"), 0);
  spin_until([] { return false; }, 300ms);
  EXPECT_TRUE(paints("profile", 20, 40, kSurface[dark ? 1 : 0])) << pixel_of("profile", 20, 40);
  EXPECT_TRUE(near(pixel_of("profile", 0, 0), kPage[dark ? 1 : 0]))
      << "corner " << pixel_of("profile", 0, 0);
  EXPECT_TRUE(near(pixel_of("profile", 351, 0), kPage[dark ? 1 : 0]))
      << "corner " << pixel_of("profile", 351, 0);

  save_screenshot(dark ? "panel-dark" : "panel-light");

  // The close button as it looks untouched.
  auto [cx, cy] = element_centre("profile", "#close-profile");
  std::vector<Rgb> untouched;
  for (int dy = -8; dy <= 8; dy += 2) {
    for (int dx = -8; dx <= 8; dx += 2) {
      untouched.push_back(screen_pixel(cx + dx, cy + dy));
    }
  }
  // Hovered, then clicked: the panel hides under the pointer.
  ASSERT_TRUE(xdotool("mousemove --sync " + std::to_string(cx) + " " + std::to_string(cy)));
  ASSERT_TRUE(spin_until(
      [&] {
        return run_javascript("profile", "!!document.querySelector('#close-profile:hover')") ==
               true;
      },
      10s))
      << "the pointer never hovered the close button";
  ASSERT_TRUE(xdotool("click 1"));
  GtkWidget* panel = GTK_WIDGET(webkit_view("profile"));
  ASSERT_TRUE(spin_until([&] { return !gtk_widget_get_visible(panel); }));

  // Opened again from the account button.
  ASSERT_TRUE(
      xdotool("mousemove --sync " + std::to_string(ax) + " " + std::to_string(ay) + " click 1"));
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_visible(panel); }));
  spin_until([] { return false; }, 800ms);
  EXPECT_EQ(run_javascript("profile", "!!document.querySelector('#close-profile:hover')"), false)
      << "the close button is still hovered";
  std::vector<Rgb> again;
  for (int dy = -8; dy <= 8; dy += 2) {
    for (int dx = -8; dx <= 8; dx += 2) {
      again.push_back(screen_pixel(cx + dx, cy + dy));
    }
  }
  for (std::size_t i = 0; i < again.size(); ++i) {
    EXPECT_TRUE(near(again[i], untouched[i], 2))
        << "close button pixel " << i << ": " << again[i] << " was " << untouched[i];
  }
  EXPECT_FALSE(tooltip_shown());
}

INSTANTIATE_TEST_SUITE_P(Schemes, PanelLookTest, ::testing::Values(false, true),
                         [](const auto& scheme) { return scheme.param ? "Dark" : "Light"; });

// What the start-up check answers the main page; the panel then shows it in its
// update section, below the fold of its view.
struct StartUpCheck {
  const char* name;
  nlohmann::json update;  // null: the check fails with `error`
  const char* error;
  const char* label;  // the update action's label once the answer shows
};

// The panel opens at its top, its heading and close button in view, when the
// update section shows a message (every build without an update key) or
// release notes push the update action below the fold; and again at its top
// when it is opened again after the user scrolled it.
TEST_F(DesktopLookTest, PanelOpensAtItsTop) {
  const StartUpCheck checks[] = {
      {"without an update key", nullptr, "Updates are not configured in this build.", "Try again"},
      {"with release notes",
       {{"rid", 1},
        {"version", "0.2.0"},
        {"currentVersion", "0.1.0"},
        {"notes", "Faster sign-in.\nA clearer account panel.\nFixes for screen readers."}},
       nullptr,
       "Download update"},
  };
  for (const StartUpCheck& check : checks) {
    SCOPED_TRACE(check.name);
    profile_loaded_ = false;
    start();
    shell_->add_plugin_command("plugin:updater|check", [&check](CommandCall& call) {
      if (check.error) {
        call.responder.reject(check.error);
      } else {
        call.responder.resolve(check.update);
      }
    });
    open_app_window();
    ASSERT_TRUE(account_ready());
    auto [ax, ay] = element_centre("main", "#account");
    const std::string open_panel =
        "mousemove --sync " + std::to_string(ax) + " " + std::to_string(ay) + " click 1";
    ASSERT_TRUE(xdotool(open_panel));
    ASSERT_TRUE(spin_until([&] { return profile_loaded_; }));
    const std::string settled = std::string(
                                    "document.getElementById('update-action').textContent"
                                    " === '") +
                                check.label +
                                "' && document.getElementById('identity-status').textContent"
                                " === 'You are signed in'";
    ASSERT_TRUE(spin_until([&] { return run_javascript("profile", settled) == true; }, 20s));
    ASSERT_EQ(run_javascript("profile", "document.scrollingElement.scrollHeight > innerHeight"),
              true)
        << "the panel fits its view: nothing could scroll";
    const char kHeadingTop[] =
        "[scrollY, document.getElementById('close-profile').getBoundingClientRect().top >= 0]";
    EXPECT_EQ(run_javascript("profile", kHeadingTop), nlohmann::json::array({0, true}));

    // Scrolled to its end, closed, and opened again.
    ASSERT_GT(run_javascript("profile", "scrollTo(0, 10000); scrollY").get<double>(), 0);
    auto [cx, cy] = element_centre("profile", "#close-profile");
    ASSERT_TRUE(
        xdotool("mousemove --sync " + std::to_string(cx) + " " + std::to_string(cy) + " click 1"));
    GtkWidget* panel = GTK_WIDGET(webkit_view("profile"));
    ASSERT_TRUE(spin_until([&] { return !gtk_widget_get_visible(panel); }));
    ASSERT_TRUE(xdotool(open_panel));
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_visible(panel); }));
    // The panel renders the update state again on opening.
    spin_until([] { return false; }, 800ms);
    EXPECT_EQ(run_javascript("profile", kHeadingTop), nlohmann::json::array({0, true}));
    shell_.reset();
  }
}

// --- browser habits ---

struct MenuLog {
  int menus = 0;
  std::vector<std::set<int>> actions;
};

gboolean record_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                     gpointer data) {
  auto* log = static_cast<MenuLog*>(data);
  std::set<int> actions;
  for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next) {
    actions.insert(webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(item->data)));
  }
  ++log->menus;
  log->actions.push_back(std::move(actions));
  return TRUE;  // nothing pops up in the test
}

TEST_F(DesktopLookTest, LocalPagesHaveNoBrowserMenuSelectionOrImageDrag) {
  start();
  open_app_window();
  ASSERT_TRUE(account_ready());
  WebKitWebView* main_view = webkit_view("main");
  MenuLog main_log;
  g_signal_connect_after(main_view, "context-menu", G_CALLBACK(record_menu), &main_log);

  // Ctrl+A's command selects no interface text.
  EXPECT_EQ(run_javascript("main", "document.execCommand('selectAll'); String(getSelection())"),
            "");

  // A local page without the style sheet, laid over the work area: its text
  // can be selected, so the command above had something to refuse.
  WebviewSpec plain;
  plain.label = "plain";
  plain.url = local_page_url("plain.html");
  ASSERT_TRUE(
      shell_->add_embedded_webview("main", std::move(plain), Point{400, 200}, Extent{400, 300}));
  ASSERT_TRUE(wait_until_load_finished("plain"));
  EXPECT_THAT(run_javascript("plain", "document.execCommand('selectAll'); String(getSelection())")
                  .get<std::string>(),
              ::testing::HasSubstr("plain text"));
  MenuLog plain_log;
  g_signal_connect_after(webkit_view("plain"), "context-menu", G_CALLBACK(record_menu), &plain_log);

  auto right_click = [&](const std::string& label, const std::string& selector) {
    auto [x, y] = element_centre(label, selector);
    EXPECT_TRUE(
        xdotool("mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 3"));
  };
  // The brand: no menu at all.
  right_click("main", ".brand");
  // A text field of a local page: its editing menu, without navigation.
  right_click("plain", "#field");
  ASSERT_TRUE(spin_until([&] { return plain_log.menus == 1; }, 10s));
  EXPECT_THAT(plain_log.actions[0], Contains(WEBKIT_CONTEXT_MENU_ACTION_PASTE));
  for (int action : {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_RELOAD}) {
    EXPECT_THAT(plain_log.actions[0], Not(Contains(action)));
  }
  // Plain text of a local page: none either.
  right_click("plain", "#text");
  spin_until([] { return false; }, 1s);
  EXPECT_EQ(main_log.menus, 0) << "the main page showed the engine's menu";
  EXPECT_EQ(plain_log.menus, 1) << "a local page showed a menu outside a text field";

  // The toolbar's logo cannot be dragged out; the plain page's image can.
  int drags = 0;
  auto count_drag = +[](GtkWidget*, GdkDragContext*, gpointer data) { ++*static_cast<int*>(data); };
  g_signal_connect(main_view, "drag-begin", G_CALLBACK(count_drag), &drags);
  g_signal_connect(webkit_view("plain"), "drag-begin", G_CALLBACK(count_drag), &drags);
  auto drag = [&](const std::string& label, const std::string& selector) {
    auto [x, y] = element_centre(label, selector);
    xdotool("mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " mousedown 1");
    for (int step = 1; step <= 8; ++step) {
      spin_until([] { return false; }, 30ms);
      xdotool("mousemove --sync " + std::to_string(x + 6 * step) + " " +
              std::to_string(y + 6 * step));
    }
    spin_until([] { return false; }, 300ms);
    xdotool("mouseup 1");
    spin_until([] { return false; }, 300ms);
  };
  drag("main", ".brand img");
  EXPECT_EQ(drags, 0) << "the logo was dragged";
  drag("plain", "#picture");
  EXPECT_EQ(drags, 1) << "the control image could not be dragged: the check above proves nothing";
}

TEST_F(DesktopLookTest, RemotePagesKeepTheMenuWithoutWindowsOrDownloads) {
  PageServer server(
      "<!doctype html><body style=\"margin:0\"><a id=\"link\" href=\"/next\" "
      "style=\"display:block;width:200px;height:40px\">next</a>"
      "<img id=\"picture\" width=\"64\" height=\"64\" src=\"data:image/png;base64,"
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M/"
      "wHwAEBgIApD5fRAAAAABJRU5ErkJggg=="
      "\"><p id=\"text\" style=\"height:100px\">text</p></body>");
  start();
  open_app_window();
  WebviewSpec spec;
  spec.label = "webinar";
  spec.url = server.url();
  ASSERT_TRUE(
      shell_->add_embedded_webview("main", std::move(spec), Point{0, 56}, Extent{1360, 844}));
  ASSERT_TRUE(spin_until([&] {
    const char* uri = webkit_web_view_get_uri(webkit_view("webinar"));
    return uri && std::string(uri) == server.url() &&
           !webkit_web_view_is_loading(webkit_view("webinar"));
  }));
  MenuLog log;
  g_signal_connect_after(webkit_view("webinar"), "context-menu", G_CALLBACK(record_menu), &log);
  const std::vector<std::pair<std::string, std::vector<int>>> cases = {
      {"#link",
       {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD}},
      {"#picture", {WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD}},
      {"#text", {WEBKIT_CONTEXT_MENU_ACTION_RELOAD}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    auto [x, y] = element_centre("webinar", cases[i].first);
    ASSERT_TRUE(
        xdotool("mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 3"));
    ASSERT_TRUE(spin_until([&] { return log.menus == static_cast<int>(i) + 1; }, 10s));
    for (int kept : cases[i].second) {
      EXPECT_THAT(log.actions[i], Contains(kept));
    }
    for (int refused : {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
                        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
                        WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
                        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
                        WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT}) {
      EXPECT_THAT(log.actions[i], Not(Contains(refused)));
    }
  }
}

TEST(PageColours, FromTheStyleSheetsCustomProperties) {
  const char* css =
      ":root { --background-image: none; --background: #fff; --surface: #eee; }\n"
      "@media (prefers-color-scheme: dark) { :root { --surface: #111; --background: #181e25 } }";
  EXPECT_EQ(css_custom_property(css, "--background", false), "#fff");
  EXPECT_EQ(css_custom_property(css, "--background", true), "#181e25");
  EXPECT_EQ(css_custom_property(css, "--surface", true), "#111");
  EXPECT_EQ(css_custom_property(css, "--missing", false), std::nullopt);
  EXPECT_EQ(css_custom_property(":root { --background: #fff; }", "--background", true),
            std::nullopt);
  // The application's own sheet.
  auto style = options_from_manifest(app_manifest()).read_local_file("/style.css");
  ASSERT_TRUE(style);
  PageColors colors = page_colors_from_css(style->bytes);
  ASSERT_TRUE(colors.light && colors.dark);
  EXPECT_EQ(std::lround(colors.dark->red * 255), 0x18);
  EXPECT_EQ(std::lround(colors.dark->green * 255), 0x1e);
  EXPECT_EQ(std::lround(colors.dark->blue * 255), 0x25);
  EXPECT_EQ(std::lround(colors.light->red * 255), 0xff);
}

}  // namespace
}  // namespace lumacast::gtk

int main(int argc, char** argv) {
  // GNOME's settings in memory, so the tests can change them; GSettings reads
  // the variable once, before any settings object exists.
  g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
  g_setenv("NO_AT_BRIDGE", "1", TRUE);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
