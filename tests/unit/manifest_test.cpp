/*
 * Tests the application manifest: the content security policy string, the identity and its
 * version, the single main window, the security and permission settings, the updater plugin entry,
 * and the default window icon taken from the embedded application icon. Most checks read the
 * shared app_manifest(). build_app_manifest is called directly only to vary the version.
 */
#include "platform/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace lumacast {
namespace {

TEST(ContentSecurityPolicy, EightDirectivesInOrder) {
  EXPECT_EQ(content_security_policy(),
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
            "connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'; "
            "frame-src 'none'");
  // Passing an origin changes only the connect-src source; the other seven directives and their
  // order stay the same.
  EXPECT_EQ(content_security_policy("http://127.0.0.1:4312"),
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
            "connect-src ipc: http://127.0.0.1:4312; object-src 'none'; base-uri 'none'; "
            "frame-src 'none'");
  // The built manifest carries the policy for kIpcOrigin, so it must match what
  // content_security_policy gives for that origin.
  EXPECT_EQ(app_manifest().security.csp, content_security_policy(kIpcOrigin));
}

TEST(Manifest, Identity) {
  const auto& identity = app_manifest().identity;
  EXPECT_EQ(identity.product_name, "Lumacast");
  EXPECT_EQ(identity.version, "0.1.0");
  // The build's project version and the parsed form must not drift apart.
  EXPECT_EQ(identity.version, LUMACAST_VERSION);
  // The parsed semver, joined back as major.minor.patch, must give the same string; for example,
  // 0, 1 and 0 give "0.1.0".
  EXPECT_EQ(std::to_string(identity.semver.major) + "." + std::to_string(identity.semver.minor) +
                "." + std::to_string(identity.semver.patch),
            identity.version);
  EXPECT_EQ(identity.identifier, "tech.vornik.lumacast.desktop");
  EXPECT_EQ(identity.package_name, "lumacast-desktop");
  EXPECT_EQ(identity.description, "Desktop client for Lumacast");
}

// The version the pages show is the one the manifest is built for: the build's, the
// same the update feed is asked with.
TEST(Manifest, IdentityCarriesTheVersionItIsBuiltFor) {
  const std::vector<std::pair<std::string, SemanticVersion>> cases = {{"0.2.0", {0, 2, 0}},
                                                                      {"12.3.45", {12, 3, 45}}};
  for (const auto& [version, semver] : cases) {
    // The other two arguments are left empty. Only the version passed in is checked, both as text
    // and as its parsed parts.
    const auto identity = build_app_manifest({}, {}, version).identity;
    EXPECT_EQ(identity.version, version);
    EXPECT_EQ(identity.semver, semver) << version;
  }
}

TEST(Manifest, OnlyTheMainWindow) {
  const auto& manifest = app_manifest();
  ASSERT_EQ(manifest.windows.size(), 1u);
  // Lookup is by exact label and case matters, so "Main" is not found while "main" is.
  for (const char* label : {"auth", "webinar", "profile", "Main"}) {
    EXPECT_EQ(manifest.find_window(label), nullptr) << label;
  }
  const WindowConfig* main = manifest.find_window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(main->create);
  EXPECT_EQ(main->url, "index.html");
  EXPECT_EQ(main->title, "Lumacast");
  EXPECT_EQ(main->width, 1360);
  EXPECT_EQ(main->height, 900);
  EXPECT_EQ(main->min_width, 800);
  EXPECT_EQ(main->min_height, 600);
  EXPECT_FALSE(main->max_width || main->max_height);
  EXPECT_FALSE(main->x || main->y);
  EXPECT_TRUE(main->center);
  EXPECT_FALSE(main->drag_drop_enabled);

  // Left at the shell's defaults, which the window relies on.
  EXPECT_TRUE(main->resizable && main->maximizable && main->minimizable && main->closable &&
              main->decorations && main->visible && main->focus && main->javascript_enabled);
  EXPECT_FALSE(main->fullscreen || main->maximized || main->transparent || main->always_on_top ||
               main->skip_taskbar || main->incognito || main->use_https_scheme);
  EXPECT_FALSE(main->theme || main->user_agent || main->proxy_url || main->data_directory ||
               main->parent);

  // The page it opens is one of ours.
  EXPECT_NE(asset_find(manifest.assets, "/" + main->url), nullptr);
}

TEST(Manifest, SecurityAndCapabilities) {
  const auto& manifest = app_manifest();
  EXPECT_TRUE(manifest.security.page_bridge_global);
  EXPECT_FALSE(manifest.security.freeze_prototype);
  EXPECT_FALSE(manifest.security.asset_protocol);
  EXPECT_FALSE(manifest.security.isolation);
  EXPECT_TRUE(manifest.security.headers.empty());
  EXPECT_EQ(manifest.security.capabilities,
            (std::vector<std::string>{"launcher", "desktop-capability"}));
  // Permissions must equal permission_table() as a whole, so any change to that table shows up in
  // the manifest.
  EXPECT_EQ(manifest.permissions, permission_table());
  EXPECT_TRUE(manifest.asset_csp_hashes.scripts.empty());
  // Both pages must have an entry in the hash table, even though each entry is empty.
  for (const char* page : {"/index.html", "/profile.html"}) {
    auto it = manifest.asset_csp_hashes.pages.find(page);
    ASSERT_NE(it, manifest.asset_csp_hashes.pages.end()) << page;
    EXPECT_TRUE(it->second.empty()) << page;
  }
}

TEST(Manifest, UpdaterSettings) {
  // The template is the HTTPS host, then the second argument as a path segment, then the fixed
  // update path with its placeholders left unfilled.
  EXPECT_EQ(update_endpoint_template("updates.example.org", "linux-gtk"),
            "https://updates.example.org/linux-gtk/lumacast/update/{{target}}/{{arch}}/"
            "{{current_version}}");

  const auto& manifest = app_manifest();
  ASSERT_EQ(manifest.plugins.size(), 1u);
  const auto& json = manifest.plugins.at("updater");
  // The plugin entry is exactly what the updater settings serialize to, with four keys in all,
  // three of them checked here.
  EXPECT_EQ(json, manifest.updater.to_json());
  EXPECT_EQ(json.at("requireSignedVersion"), true);
  EXPECT_EQ(json.at("windows"), (nlohmann::json{{"installMode", "passive"}}));
  EXPECT_EQ(json.at("pubkey"), manifest.updater.pubkey);
  EXPECT_EQ(json.size(), 4u);

  // Whatever the build settings, an endpoint is one HTTPS template and a key
  // is a whole minisign public-key file.
  ASSERT_LE(manifest.updater.endpoints.size(), 1u);
  for (const auto& endpoint : manifest.updater.endpoints) {
    EXPECT_EQ(endpoint.rfind("https://", 0), 0u) << endpoint;
    EXPECT_NE(endpoint.find("/lumacast/update/{{target}}/{{arch}}/{{current_version}}"),
              std::string::npos)
        << endpoint;
  }
  // An empty key is accepted here as well as a full one.
  EXPECT_TRUE(manifest.updater.pubkey.empty() || manifest.updater.pubkey.size() == 152u);
}

TEST(Manifest, DefaultWindowIconIsTheEmbeddedApplicationIcon) {
  const auto& manifest = app_manifest();
  // A build without an icon resource skips the rest, but only after checking that the manifest
  // then has no default icon.
  if (embedded_app_icon().empty()) {
    EXPECT_FALSE(manifest.default_window_icon);
    GTEST_SKIP() << "the build had no application icon";
  }
  ASSERT_TRUE(manifest.default_window_icon);
  EXPECT_EQ(manifest.default_window_icon->width, 128u);
  EXPECT_EQ(manifest.default_window_icon->height, 128u);
  // Equal data pointers show that the icon refers to the embedded bytes rather than holding a copy
  // of them.
  EXPECT_EQ(manifest.default_window_icon->png.data(), embedded_app_icon().data());
}

TEST(PngWindowIcon, ReadsTheHeaderAndRejectsOtherBytes) {
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13,
                                   'I',  'H', 'D', 'R', 0,    0,    1,    0,    0, 0, 0, 48};
  // The bytes hold only the PNG signature and the IHDR chunk's length, tag, width and height, so
  // the size is read from the header with no image data present.
  auto icon = png_window_icon(png);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 256u);
  EXPECT_EQ(icon->height, 48u);

  auto truncated = png;
  truncated.pop_back();
  auto not_png = png;
  not_png[1] = 'J';
  auto zero_width = png;
  zero_width[18] = 0;
  // Each variant breaks one check: one byte short, a wrong signature byte, a zeroed width, and no
  // bytes at all. Each must give no icon rather than a bad one.
  for (const auto& bytes : {truncated, not_png, zero_width, std::vector<std::uint8_t>{}}) {
    EXPECT_FALSE(png_window_icon(bytes));
  }
  // The warning is the reader's message behind a fixed prefix.
  EXPECT_EQ(default_window_icon_warning("bad PNG"),
            "failed to load the default window icon from the application icon resource: bad PNG");
}

}  // namespace
}  // namespace lumacast
