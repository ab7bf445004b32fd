/*
 * Follows the desktop's light or dark preference and adjusts GTK and WebKit to match.
 * ColorSchemeWatcher reads the preference once from the desktop portal over the session bus, or
 * else from the GNOME interface GSettings, and then subscribes to that same source. It reports
 * only real changes to its callback. Free functions apply the result to GtkSettings, take page
 * background colours from a stylesheet's custom property, paint windows through a CSS provider,
 * and trim WebKit context menus. Others set the program name, class and window icon, and send a
 * synthetic pointer-leave event to a view.
 */
#include "platform/gtk/desktop_look.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <vector>

#include "platform/permissions.h"

namespace lumacast::gtk {

namespace {

constexpr char kPortalName[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kPortalSettings[] = "org.freedesktop.portal.Settings";
constexpr char kAppearance[] = "org.freedesktop.appearance";
constexpr char kColorSchemeKey[] = "color-scheme";
constexpr char kInterfaceSchema[] = "org.gnome.desktop.interface";
// A portal that is running answers at once; one being started is not waited for.
constexpr int kPortalTimeoutMs = 1000;
// color-scheme of the portal: 0 no preference, 1 prefer dark, 2 prefer light.
constexpr std::uint32_t kPreferDark = 1;

// The session bus when its address is known without starting one: GLib would
// otherwise spawn a bus of its own for an X session that has none.
GObjectPtr<GDBusConnection> session_bus() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string runtime_bus = std::string(g_get_user_runtime_dir()) + "/bus";
  // No address and no socket at $XDG_RUNTIME_DIR/bus means no bus is tried at all.
  if ((!address || !*address) && !g_file_test(runtime_bus.c_str(), G_FILE_TEST_EXISTS)) {
    return {};
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GErrorPtr owned(error);
  // On failure g_bus_get_sync returns null, which is adopted as is; the GError is only freed.
  return GObjectPtr<GDBusConnection>::adopt(bus);
}

// The portal's value, possibly wrapped once more in a variant (the older Read).
std::optional<bool> dark_from_variant(GVariant* value) {
  GVariant* inner = value;
  CHandle<GVariant, g_variant_unref> unboxed;
  // Peels any number of variant layers, so both the Read and the ReadOne reply shapes end at the
  // inner value.
  while (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    unboxed.reset(g_variant_get_variant(inner));
    inner = unboxed.get();
  }
  if (!inner || !g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
    return std::nullopt;
  }
  // Only 1 counts as dark, so "no preference" (0) and "prefer light" (2) both give false. A value
  // that is not a uint32 gives no answer.
  return g_variant_get_uint32(inner) == kPreferDark;
}

std::optional<bool> portal_read(GDBusConnection* bus, const char* method) {
  GError* error = nullptr;
  CHandle<GVariant, g_variant_unref> reply(g_dbus_connection_call_sync(
      bus, kPortalName, kPortalPath, kPortalSettings, method,
      g_variant_new("(ss)", kAppearance, kColorSchemeKey), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kPortalTimeoutMs, nullptr, &error));
  GErrorPtr owned(error);
  // A missing method, a reply that is not "(v)", a timeout or an absent portal all give no reply,
  // so the caller can try Read or fall back to GSettings.
  if (!reply) {
    return std::nullopt;
  }
  CHandle<GVariant, g_variant_unref> value(g_variant_get_child_value(reply.get(), 0));
  return dark_from_variant(value.get());
}

// An icon directory of the installed tree the executable runs from
// (PREFIX/bin/lumacast beside PREFIX/share/icons).
std::optional<std::string> tree_icon_dir() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return std::nullopt;
  }
  // For /usr/bin/lumacast this gives /usr/share/icons. It counts only when a hicolor folder is
  // there.
  const auto icons = exe.parent_path().parent_path() / "share" / "icons";
  if (!std::filesystem::is_directory(icons / "hicolor", error)) {
    return std::nullopt;
  }
  return icons.string();
}

// For "  #fff \n" the result is "#fff"; text made only of blanks gives an empty string.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Actions the shell would refuse: new windows, downloads and the inspector's window.
bool opens_window_or_download(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
      return true;
    default:
      return false;
  }
}

// Back, Forward, Stop and Reload would reset or leave a local page.
bool navigates(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
    case WEBKIT_CONTEXT_MENU_ACTION_STOP:
    case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
      return true;
    default:
      return false;
  }
}

bool is_separator(WebKitContextMenuItem* item) {
  return webkit_context_menu_item_is_separator(item);
}

// Removes the refused items, in submenus too, and the separators left at the
// ends or doubled.
void prune(WebKitContextMenu* menu, bool local) {
  // Items are collected first and removed after the walk, since removing them would change the
  // list being walked.
  std::vector<WebKitContextMenuItem*> removed;
  for (GList* node = webkit_context_menu_get_items(menu); node; node = node->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(node->data);
    const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
    // Submenus are pruned only in items that are kept; a removed item takes its submenu with it.
    if (opens_window_or_download(action) || (local && navigates(action))) {
      removed.push_back(item);
    } else if (WebKitContextMenu* submenu = webkit_context_menu_item_get_submenu(item)) {
      prune(submenu, local);
    }
  }
  for (WebKitContextMenuItem* item : removed) {
    webkit_context_menu_remove(menu, item);
  }
  // Starting as true drops a leading separator. A separator is then dropped when the item before
  // it was a separator, or when it is the last item.
  bool previous_separator = true;
  removed.clear();
  for (GList* node = webkit_context_menu_get_items(menu); node; node = node->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(node->data);
    const bool separator = is_separator(item);
    if (separator && (previous_separator || !node->next)) {
      removed.push_back(item);
    }
    previous_separator = separator;
  }
  for (WebKitContextMenuItem* item : removed) {
    webkit_context_menu_remove(menu, item);
  }
}

gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent*,
                         WebKitHitTestResult* hit, gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  const bool local = uri && is_local_page_url(uri);
  // On a local page outside an editable field, no menu is shown at all; returning TRUE tells
  // WebKit the menu was handled. Editable fields keep their menu for editing actions.
  if (local && !webkit_hit_test_result_context_is_editable(hit)) {
    return TRUE;
  }
  prune(menu, local);
  // Handled, so nothing shows, when no item is left.
  return webkit_context_menu_get_n_items(menu) == 0;
}

}  // namespace

void set_program_name(const std::string& app_id) {
  // An empty app_id leaves GLib's default program name in place.
  if (!app_id.empty()) {
    g_set_prgname(app_id.c_str());
  }
}

void set_program_class(const std::string& app_id, const std::string& product_name) {
  if (!app_id.empty()) {
    // GDK would capitalise the program name; the class names the entry as it is.
    gdk_set_program_class(app_id.c_str());
  }
  if (!product_name.empty()) {
    g_set_application_name(product_name.c_str());
  }
}

bool use_theme_window_icon(const std::string& app_id) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!theme || app_id.empty()) {
    return false;
  }
  // The install tree's icons are searched as well, so an icon installed only beside the executable
  // is still found.
  if (auto dir = tree_icon_dir()) {
    gtk_icon_theme_append_search_path(theme, dir->c_str());
  }
  // Without a matching theme icon, no default window icon is set and false is returned.
  if (!gtk_icon_theme_has_icon(theme, app_id.c_str())) {
    return false;
  }
  gtk_window_set_default_icon_name(app_id.c_str());
  return true;
}

ColorSchemeWatcher::ColorSchemeWatcher(std::function<void(bool dark)> changed)
    : changed_(std::move(changed)) {
  // GSettings is read only when the portal gives no answer. If neither does, dark_ keeps its
  // initial value and nothing is watched.
  if (!read_portal()) {
    read_gsettings();
  }
}

ColorSchemeWatcher::~ColorSchemeWatcher() {
  // Both subscriptions carry this as user data, so they are removed here before the object goes
  // away.
  if (bus_ && subscription_) {
    g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
  }
  if (settings_) {
    g_signal_handlers_disconnect_by_data(settings_.get(), this);
  }
}

bool ColorSchemeWatcher::read_portal() {
  GObjectPtr<GDBusConnection> bus = session_bus();
  if (!bus) {
    return false;
  }
  // ReadOne since version 2 of the interface; Read wraps the value once more.
  std::optional<bool> dark = portal_read(bus.get(), "ReadOne");
  if (!dark) {
    dark = portal_read(bus.get(), "Read");
  }
  if (!dark) {
    return false;
  }
  dark_ = *dark;
  // The bus is kept only when the portal answered, so the destructor unsubscribes only after a
  // subscription was made.
  bus_ = std::move(bus);
  // The last filter matches the signal's first argument (the settings namespace), so only
  // appearance changes arrive here.
  subscription_ = g_dbus_connection_signal_subscribe(
      bus_.get(), kPortalName, kPortalSettings, "SettingChanged", kPortalPath, kAppearance,
      G_DBUS_SIGNAL_FLAGS_NONE, &ColorSchemeWatcher::on_portal_signal, this, nullptr);
  return true;
}

bool ColorSchemeWatcher::read_gsettings() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) {
    return false;
  }
  CHandle<GSettingsSchema, g_settings_schema_unref> schema(
      g_settings_schema_source_lookup(source, kInterfaceSchema, TRUE));
  // g_settings_new aborts on a schema that is not installed, and reading a missing key aborts too,
  // so both are checked first.
  if (!schema || !g_settings_schema_has_key(schema.get(), kColorSchemeKey)) {
    return false;
  }
  settings_ = GObjectPtr<GSettings>::adopt(g_settings_new(kInterfaceSchema));
  GCharPtr value(g_settings_get_string(settings_.get(), kColorSchemeKey));
  // Only "prefer-dark" counts as dark; any other value counts as light.
  dark_ = g_strcmp0(value.get(), "prefer-dark") == 0;
  g_signal_connect(settings_.get(), "changed::color-scheme",
                   G_CALLBACK(&ColorSchemeWatcher::on_gsettings_changed), this);
  return true;
}

void ColorSchemeWatcher::update(bool dark) {
  // The first reading sets dark_ directly, so the callback runs only on later changes, and only
  // when the value flips.
  if (dark == dark_) {
    return;
  }
  dark_ = dark;
  if (changed_) {
    changed_(dark);
  }
}

void ColorSchemeWatcher::on_portal_signal(GDBusConnection*, const char*, const char*, const char*,
                                          const char*, GVariant* parameters, gpointer data) {
  // Signals of any other shape are ignored, so g_variant_get below cannot meet an unexpected type.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) {
    return;
  }
  const char* space = nullptr;
  const char* key = nullptr;
  GVariant* value = nullptr;
  // The &s strings are borrowed from parameters, while the v value comes with a reference of its
  // own, released by owned.
  g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
  CHandle<GVariant, g_variant_unref> owned(value);
  // The subscription filters only the namespace, so the key is checked here.
  if (g_strcmp0(space, kAppearance) != 0 || g_strcmp0(key, kColorSchemeKey) != 0) {
    return;
  }
  if (auto dark = dark_from_variant(value)) {
    static_cast<ColorSchemeWatcher*>(data)->update(*dark);
  }
}

void ColorSchemeWatcher::on_gsettings_changed(GSettings* settings, const char* key, gpointer data) {
  GCharPtr value(g_settings_get_string(settings, key));
  static_cast<ColorSchemeWatcher*>(data)->update(g_strcmp0(value.get(), "prefer-dark") == 0);
}

void apply_color_scheme(bool dark) {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) {
    return;
  }
  // Every set reloads the whole theme, unchanged or not (some 40 ms at start).
  gboolean current = FALSE;
  // The current value is read first, so an unchanged preference never triggers a theme reload.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &current, nullptr);
  if ((current == TRUE) != dark) {
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  }
}

bool gtk_prefers_dark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) {
    return false;
  }
  gboolean prefer_dark = FALSE;
  GCharPtr theme;
  char* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name,
               nullptr);
  theme.reset(name);
  // The engine's own reading of the theme.
  const char* forced = g_getenv("GTK_THEME");
  auto dark_name = [](const char* text) {
    return text && (g_str_has_suffix(text, "-dark") || g_str_has_suffix(text, "-Dark") ||
                    g_str_has_suffix(text, ":dark"));
  };
  // GTK_THEME takes the place of the theme name when set. For example, "Adwaita:dark" or
  // "Adwaita-dark" both count as dark, whatever the settings say.
  return prefer_dark || (forced ? dark_name(forced) : dark_name(theme.get()));
}

std::optional<std::string> css_custom_property(std::string_view css, std::string_view name,
                                               bool dark) {
  constexpr std::string_view kDarkBlock = "prefers-color-scheme: dark";
  const auto dark_at = css.find(kDarkBlock);
  // The text is split at the first "prefers-color-scheme: dark", written with exactly one space.
  // The light part is everything before it and the dark part everything after. Without such a
  // block the dark part is empty, so dark lookups give nothing.
  std::string_view part =
      dark ? (dark_at == std::string_view::npos ? std::string_view() : css.substr(dark_at))
           : css.substr(0, dark_at);
  const std::string wanted = std::string(name) + ":";
  for (auto at = part.find(wanted); at != std::string_view::npos; at = part.find(wanted, at + 1)) {
    // A whole property name, not the end of a longer one.
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(part[at - 1])) || part[at - 1] == '-')) {
      continue;
    }
    const auto start = at + wanted.size();
    const auto end = part.find_first_of(";}", start);
    std::string value = trimmed(
        part.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    // A value runs to the next ';' or '}'. An empty value is skipped and the search goes on to the
    // next match.
    if (!value.empty()) {
      return value;
    }
  }
  return std::nullopt;
}

PageColors page_colors_from_css(std::string_view css) {
  PageColors colors;
  for (bool dark : {false, true}) {
    auto value = css_custom_property(css, "--background", dark);
    GdkRGBA rgba{};
    // A missing or unparsable value leaves that field of colors as it was.
    if (value && gdk_rgba_parse(&rgba, value->c_str())) {
      (dark ? colors.dark : colors.light) = rgba;
    }
  }
  return colors;
}

void paint_windows(GtkCssProvider* provider, const std::optional<GdkRGBA>& color) {
  std::string css;
  if (color) {
    GCharPtr text(gdk_rgba_to_string(&*color));
    css = std::string("window.") + kWindowStyleClass + " { background-color: " + text.get() +
          "; background-image: none; }";
  }
  // With no colour the CSS is empty, so loading it into the provider clears any rule set earlier.
  gtk_css_provider_load_from_data(provider, css.c_str(), static_cast<gssize>(css.size()), nullptr);
}

void limit_context_menu(WebKitWebView* view) {
  // No user data is passed, so one shared handler serves every view.
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
}

void send_pointer_leave(GtkWidget* view) {
  GdkWindow* window = gtk_widget_get_window(view);
  // An unrealized view has no GdkWindow to address the event to, so nothing is sent.
  if (!gtk_widget_get_realized(view) || !window) {
    return;
  }
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(view));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) {
    return;
  }
  GdkEvent* event = gdk_event_new(GDK_LEAVE_NOTIFY);
  // gdk_event_free drops a reference to the event's window, hence the extra reference taken here.
  event->crossing.window = GDK_WINDOW(g_object_ref(window));
  event->crossing.send_event = TRUE;
  event->crossing.time = GDK_CURRENT_TIME;
  // Outside the view, so that no element stays under the pointer.
  event->crossing.x = -1;
  event->crossing.y = -1;
  event->crossing.mode = GDK_CROSSING_NORMAL;
  event->crossing.detail = GDK_NOTIFY_ANCESTOR;
  gdk_event_set_device(event, pointer);
  gdk_event_set_source_device(event, pointer);
  // The event goes straight to the view's handlers without passing through the event queue, and is
  // freed afterwards.
  gtk_widget_event(view, event);
  gdk_event_free(event);
}

}  // namespace lumacast::gtk
