#pragma once
// The compiled-in description of the application that the window shell needs
// before its event loop starts. Data only; built once and read-only after.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/assets.h"
#include "platform/permissions.h"

namespace lumacast {

// The scheme and origin the page bridge sends its calls to; named by the
// "connect-src" directive so that pages can reach nothing else.
inline constexpr std::string_view kIpcScheme = "ipc:";
inline constexpr std::string_view kIpcOrigin = "http://ipc.localhost";

// The ten local pages every build must embed.
inline constexpr std::string_view kPageAssetPaths[] = {
    "/index.html",  "/app.js",       "/requests.js", "/avatars.js", "/style.css",
    "/favicon.svg", "/profile.html", "/profile.js",  "/updates.js", "/profile-updates.js"};

struct SemanticVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

struct AppIdentity {
  std::string product_name;
  std::string version;
  SemanticVersion semver;
  std::string identifier;  // also the name of the application directory
  std::string package_name;
  std::string description;
};

// Settings of one window and its web view. Unset optionals mean "the shell's
// default / none".
struct WindowConfig {
  std::string label;
  bool create = true;  // created when the event loop is ready
  std::string url;     // local page path relative to the asset root ("index.html")
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height;
  std::optional<double> max_width, max_height;
  std::optional<double> x, y;
  bool center = false;
  bool drag_drop_enabled = true;  // the shell's own file-drop handling

  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool shadow = true;
  bool focus = true;
  bool focusable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool prevent_overflow = false;
  std::optional<std::string> theme;  // none: follow the system
  std::optional<std::string> background_color;
  std::optional<std::string> parent;

  // The web view.
  std::optional<std::string> user_agent;
  std::optional<std::string> proxy_url;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool javascript_enabled = true;
  bool use_https_scheme = false;
  std::optional<std::string> data_directory;
  std::optional<bool> devtools;
  std::optional<bool> background_throttling;
};

struct SecurityConfig {
  std::string csp;                 // content_security_policy(kIpcOrigin)
  bool page_bridge_global = true;  // the bridge object is injected into local pages
  bool freeze_prototype = false;
  bool asset_protocol = false;  // pages cannot read local files by URL
  bool isolation = false;       // no isolation frame in front of the bridge
  std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
  std::vector<std::string> capabilities;                     // identifiers, in order
};

struct UpdaterPluginConfig {
  std::vector<std::string> endpoints;  // URL templates with {{target}} {{arch}} {{current_version}}
  std::string pubkey;                  // base64 minisign public key; empty disables updates
  bool require_signed_version = true;
  std::string install_mode = "passive";

  bool enabled() const { return !pubkey.empty(); }
  // The plug-in settings object: endpoints, pubkey, requireSignedVersion,
  // windows.installMode.
  nlohmann::json to_json() const;
};

// Content-security hashes that the pages need beyond the policy itself. The
// bridge scripts are user scripts, which the engine does not hold to the
// page's policy, so no script hash is needed; the pages have no inline code.
struct AssetCspHashes {
  std::vector<std::string> scripts;
  std::map<std::string, std::vector<std::string>, std::less<>> pages;  // "/index.html" -> hashes
};

struct WindowIcon {
  std::span<const std::uint8_t> png;
  std::uint32_t width = 0;  // 0 x 0 when the PNG header could not be read
  std::uint32_t height = 0;
};

struct AppManifest {
  AppIdentity identity;
  std::vector<WindowConfig> windows;  // exactly one: `main`
  SecurityConfig security;
  PermissionTable permissions;
  std::map<std::string, nlohmann::json, std::less<>> plugins;  // "updater" only
  UpdaterPluginConfig updater;
  AssetTable assets;
  AssetCspHashes asset_csp_hashes;
  std::optional<WindowIcon> default_window_icon;

  const WindowConfig* find_window(std::string_view label) const;
};

// "default-src 'self'; script-src 'self'; ... frame-src 'none'" with
// "connect-src ipc: <ipc_origin>".
std::string content_security_policy(std::string_view ipc_origin = kIpcOrigin);

// "https://<host>/<platform_segment>/lumacast/update/{{target}}/{{arch}}/{{current_version}}"
std::string update_endpoint_template(std::string_view host, std::string_view platform_segment);

// Width and height from a PNG's header; nullopt when the bytes are not a PNG.
std::optional<WindowIcon> png_window_icon(std::span<const std::uint8_t> png);

// The warning the shell logs when the default icon cannot be loaded.
std::string default_window_icon_warning(std::string_view error);

// Builds the manifest over the given assets and icon bytes, for the application's
// `version`; the build-time updater settings come from compile definitions.
AppManifest build_app_manifest(AssetTable assets, std::span<const std::uint8_t> icon_png,
                               std::string_view version);

// The application's manifest over the embedded assets, built on first use, with the
// build's version (the project version in CMakeLists.txt, LUMACAST_VERSION).
const AppManifest& app_manifest();

}  // namespace lumacast
