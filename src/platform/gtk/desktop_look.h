#pragma once
// What makes the window shell behave like a desktop application rather than a
// browser: the program's identity towards the desktop (WM class, app id, icon),
// the desktop's light or dark style, the colour painted before a page has
// drawn, and the engine's browser habits (context menu) on the local pages.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gtk/gobject_ptr.h"

namespace lumacast::gtk {

// Before GTK starts: the program name that X11's WM_CLASS and Wayland's app id
// are made of. Launchers match windows to the desktop entry named `app_id`.
void set_program_name(const std::string& app_id);
// After GTK has started: the WM_CLASS class and the human-readable name.
void set_program_class(const std::string& app_id, const std::string& product_name);

// The default icon of every window from the theme, by the name `app_id`, where
// the application's icons are installed (also in the share/icons of the tree
// the executable runs from). False when the theme has no such icon.
bool use_theme_window_icon(const std::string& app_id);

// The desktop's colour-scheme preference: the Settings portal's
// org.freedesktop.appearance color-scheme where a portal answers, else GNOME's
// interface setting. Reads it once at construction (main thread) and reports
// every change afterwards, on the main thread.
class ColorSchemeWatcher {
 public:
  explicit ColorSchemeWatcher(std::function<void(bool dark)> changed);
  ~ColorSchemeWatcher();
  ColorSchemeWatcher(const ColorSchemeWatcher&) = delete;
  ColorSchemeWatcher& operator=(const ColorSchemeWatcher&) = delete;

  bool dark() const { return dark_; }
  // Whether the portal or GNOME's settings answered at all.
  bool known() const { return bus_ || settings_; }

 private:
  bool read_portal();
  bool read_gsettings();
  void update(bool dark);
  static void on_portal_signal(GDBusConnection*, const char*, const char*, const char*, const char*,
                               GVariant*, gpointer);
  static void on_gsettings_changed(GSettings*, const char*, gpointer);

  std::function<void(bool)> changed_;
  bool dark_ = false;
  GObjectPtr<GDBusConnection> bus_;
  guint subscription_ = 0;
  GObjectPtr<GSettings> settings_;
};

// Makes GTK and the engine report the scheme: GTK's dark variant, and the
// pages' prefers-color-scheme (WebKitGTK follows GTK's preference).
void apply_color_scheme(bool dark);
// Whether GTK, and so the engine, is dark without being told: the user's own
// GTK preference or a dark theme.
bool gtk_prefers_dark();

// The value of the custom property `name` (e.g. "--background") in a style
// sheet's light rules, or in its `prefers-color-scheme: dark` block.
std::optional<std::string> css_custom_property(std::string_view css, std::string_view name,
                                               bool dark);

// The page colours of one scheme that the native side paints before a page
// has drawn: the window and its own view.
struct PageColors {
  std::optional<GdkRGBA> light;
  std::optional<GdkRGBA> dark;
  std::optional<GdkRGBA> of(bool dark_scheme) const { return dark_scheme ? dark : light; }
};
PageColors page_colors_from_css(std::string_view css);

// One screen-wide rule: windows with the style class `kWindowStyleClass` paint
// `color` (nothing when empty).
inline constexpr char kWindowStyleClass[] = "lumacast-window";
void paint_windows(GtkCssProvider* provider, const std::optional<GdkRGBA>& color);

// The local pages get no engine menu, except in text fields (editing items
// only); remote pages get the engine's menu without the items that would open
// windows or downloads, which the shell refuses anyway.
void limit_context_menu(WebKitWebView* view);

// Tells a view the pointer is outside it; the next motion inside tells it
// otherwise.
void send_pointer_leave(GtkWidget* view);

}  // namespace lumacast::gtk
