#include "platform/manifest.h"

#include <algorithm>
#include <array>

#include "platform/semver.h"

// Build settings (see cmake/assets.cmake); a build without them has no
// updater endpoint and no key, which disables updates.
#ifndef LUMACAST_UPDATE_HOST
#define LUMACAST_UPDATE_HOST ""
#endif
#ifndef LUMACAST_UPDATE_PLATFORM_SEGMENT
#define LUMACAST_UPDATE_PLATFORM_SEGMENT ""
#endif
#ifndef LUMACAST_UPDATE_PUBKEY
#define LUMACAST_UPDATE_PUBKEY ""
#endif

namespace lumacast {

namespace {

// The version as text in the binary, for the release script to read without running the
// client: it refuses to pack a client of another version than the release.
[[gnu::used]] constexpr char kVersionStamp[] = "lumacast-version:" LUMACAST_VERSION;
// The update key likewise, and the manifest takes it from here: the script refuses a client
// without the key it signs with, which could never take a later release.
constexpr std::string_view kUpdateKeyLabel = "lumacast-update-key:";
[[gnu::used]] constexpr char kUpdateKeyStamp[] = "lumacast-update-key:" LUMACAST_UPDATE_PUBKEY;

AppIdentity app_identity(std::string_view version) {
  const auto parsed = parse_semver(version).value_or(SemVer{});
  return AppIdentity{
      .product_name = "Lumacast",
      .version = std::string(version),
      .semver = {static_cast<unsigned>(parsed.major), static_cast<unsigned>(parsed.minor),
                 static_cast<unsigned>(parsed.patch)},
      .identifier = "tech.vornik.lumacast.desktop",
      .package_name = "lumacast-desktop",
      .description = "Desktop client for Lumacast",
  };
}

WindowConfig main_window(const AppIdentity& identity) {
  WindowConfig window;
  window.label = "main";
  window.create = true;
  window.url = "index.html";
  window.title = identity.product_name;
  window.width = 1360;
  window.height = 900;
  window.min_width = 800;
  window.min_height = 600;
  window.center = true;
  // The pages take no dropped files; the shell must not turn drops into events.
  window.drag_drop_enabled = false;
  return window;
}

UpdaterPluginConfig updater_config(std::string_view host, std::string_view segment,
                                   std::string_view pubkey) {
  UpdaterPluginConfig updater;
  if (!host.empty() && !segment.empty()) {
    updater.endpoints.push_back(update_endpoint_template(host, segment));
  }
  updater.pubkey = pubkey;
  updater.require_signed_version = true;
  updater.install_mode = "passive";
  return updater;
}

}  // namespace

nlohmann::json UpdaterPluginConfig::to_json() const {
  return nlohmann::json{
      {"endpoints", endpoints},
      {"pubkey", pubkey},
      {"requireSignedVersion", require_signed_version},
      {"windows", {{"installMode", install_mode}}},
  };
}

const WindowConfig* AppManifest::find_window(std::string_view label) const {
  auto it = std::find_if(windows.begin(), windows.end(),
                         [&](const WindowConfig& window) { return window.label == label; });
  return it == windows.end() ? nullptr : &*it;
}

std::string content_security_policy(std::string_view ipc_origin) {
  // Pages reach the application only through the bridge: no fetch to any
  // service, not even to their own origin.
  return "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
         "connect-src " +
         std::string(kIpcScheme) + " " + std::string(ipc_origin) +
         "; object-src 'none'; base-uri 'none'; frame-src 'none'";
}

std::string update_endpoint_template(std::string_view host, std::string_view platform_segment) {
  return "https://" + std::string(host) + "/" + std::string(platform_segment) +
         "/lumacast/update/{{target}}/{{arch}}/{{current_version}}";
}

std::optional<WindowIcon> png_window_icon(std::span<const std::uint8_t> png) {
  // Signature, then the IHDR chunk: length (13), "IHDR", width, height.
  static constexpr std::array<std::uint8_t, 16> header = {
      0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  if (png.size() < 24 || !std::equal(header.begin(), header.end(), png.begin())) {
    return std::nullopt;
  }
  auto be32 = [&](std::size_t at) {
    return std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 |
           std::uint32_t{png[at + 2]} << 8 | std::uint32_t{png[at + 3]};
  };
  WindowIcon icon{png, be32(16), be32(20)};
  if (icon.width == 0 || icon.height == 0) {
    return std::nullopt;
  }
  return icon;
}

std::string default_window_icon_warning(std::string_view error) {
  return "failed to load the default window icon from the application icon resource: " +
         std::string(error);
}

AppManifest build_app_manifest(AssetTable assets, std::span<const std::uint8_t> icon_png,
                               std::string_view version) {
  AppManifest manifest;
  manifest.identity = app_identity(version);
  manifest.windows.push_back(main_window(manifest.identity));

  manifest.security.csp = content_security_policy(kIpcOrigin);
  manifest.security.page_bridge_global = true;
  manifest.security.freeze_prototype = false;
  manifest.security.asset_protocol = false;
  manifest.security.isolation = false;
  for (const auto& capability : app_capabilities()) {
    manifest.security.capabilities.push_back(capability.identifier);
  }
  manifest.permissions = permission_table();

  manifest.updater =
      updater_config(LUMACAST_UPDATE_HOST, LUMACAST_UPDATE_PLATFORM_SEGMENT,
                     std::string_view(kUpdateKeyStamp).substr(kUpdateKeyLabel.size()));
  manifest.plugins.emplace("updater", manifest.updater.to_json());

  manifest.assets = assets;
  manifest.asset_csp_hashes.pages = {{"/index.html", {}}, {"/profile.html", {}}};

  if (!icon_png.empty()) {
    // Unreadable bytes still go to the shell, whose image loader reports why.
    manifest.default_window_icon = png_window_icon(icon_png).value_or(WindowIcon{icon_png, 0, 0});
  }
  return manifest;
}

const AppManifest& app_manifest() {
  static const AppManifest manifest =
      build_app_manifest(embedded_assets(), embedded_app_icon(), LUMACAST_VERSION);
  return manifest;
}

}  // namespace lumacast
