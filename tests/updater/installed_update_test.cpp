// The installed application, and its update through the page-bridge handlers:
// `cmake --install` of this build into a temporary tree, a release made from
// such a tree by the release script, served by the local HTTPS server, and
// the real updater checking, downloading and installing it.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/updater_plugin.h"
#include "support/plugin_calls.h"
#include "support/updater_feed.h"

namespace lumacast {
namespace {

namespace fs = std::filesystem;
using namespace test;
using nlohmann::json;

constexpr char kAppId[] = "tech.vornik.lumacast.desktop";

std::map<std::string, std::string> desktop_entry(const fs::path& file) {
  std::map<std::string, std::string> keys;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);) {
    if (auto eq = line.find('='); eq != std::string::npos) {
      keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return keys;
}

void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// One install of this build, shared by the tests. DESTDIR keeps every file
// inside the temporary directory, also one a rule might put outside the prefix.
class InstalledTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempDir();
    run_or_throw({"env", "DESTDIR=" + stage().string(), LUMACAST_CMAKE_COMMAND, "--install",
                  LUMACAST_BUILD_DIR, "--prefix", "/lumacast"});
  }
  static void TearDownTestSuite() { delete root_; }

  static fs::path stage() { return root_->path() / "stage"; }
  static fs::path tree() { return stage() / "lumacast"; }

  static TempDir* root_;
};

TempDir* InstalledTest::root_ = nullptr;

TEST_F(InstalledTest, InstallLaysOutTheWholeApplicationUnderItsPrefix) {
  EXPECT_EQ(names_in(stage()), std::vector<std::string>{"lumacast"})
      << "an install rule writes outside the prefix";
  const auto binary = tree() / "bin/lumacast";
  ASSERT_TRUE(fs::is_regular_file(binary));
  EXPECT_NE(fs::status(binary).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_TRUE(fs::is_regular_file(tree() / "bin/webext/liblumacast_webext.so"));

  const auto icons = repository_dir() / "icons";
  const std::vector<std::pair<std::string, std::string>> sizes = {
      {"32x32", "32x32.png"}, {"128x128", "128x128.png"}, {"256x256", "128x128@2x.png"}};
  for (const auto& [size, source] : sizes) {
    const auto icon =
        tree() / "share/icons/hicolor" / size / "apps" / (std::string(kAppId) + ".png");
    ASSERT_TRUE(fs::is_regular_file(icon)) << icon;
    EXPECT_EQ(read_file(icon), read_file(icons / source)) << size;
  }

  const auto entry_file = tree() / "share/applications" / (std::string(kAppId) + ".desktop");
  std::string complaints;
  EXPECT_EQ(run_program({"desktop-file-validate", entry_file.string()}, &complaints), 0)
      << complaints;
  const auto entry = desktop_entry(entry_file);
  EXPECT_EQ(entry.at("Name"), "Lumacast");
  // Found on PATH: an absolute path would name the machine the release was built on.
  EXPECT_EQ(entry.at("Exec").substr(0, entry.at("Exec").find(' ')), binary.filename().string());
  EXPECT_EQ(entry.at("Icon"), kAppId);
  EXPECT_FALSE(entry.at("Categories").empty());
}

// GNOME Shell matches a window to its launcher by WM_CLASS (X11) or app id
// (Wayland, the program name): both must name the desktop entry.
TEST_F(InstalledTest, MainWindowMatchesItsDesktopEntryAndShowsTheThemesIcon) {
  const auto entry =
      desktop_entry(tree() / "share/applications" / (std::string(kAppId) + ".desktop"));
  EXPECT_EQ(entry.at("StartupWMClass"), kAppId);
  TempDir home;
  std::string output;
  ASSERT_EQ(run_program({"xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", "bash",
                         (repository_dir() / "tests/updater/window_identity.sh").string(),
                         (tree() / "bin/lumacast").string(), home.path().string()},
                        &output),
            0)
      << output;
  const std::string wm_class =
      std::string("WM_CLASS(STRING) = \"") + kAppId + "\", \"" + entry.at("StartupWMClass") + "\"";
  EXPECT_NE(output.find(wm_class), std::string::npos) << output;
  // The theme offers the installed sizes (GTK passes those up to 128 pixels
  // on); the embedded fallback is one 128-pixel picture.
  EXPECT_NE(output.find("Icon (32 x 32)"), std::string::npos) << output;
  EXPECT_NE(output.find("Icon (128 x 128)"), std::string::npos) << output;
}

TEST_F(InstalledTest, ClientFindsItsExtensionWhereverTheTreeIsMoved) {
  const auto moved = root_->path() / "elsewhere/app";
  copy_tree(tree(), moved);
  // The probe asks the client's own look-up from beside the client.
  fs::copy_file(LUMACAST_EXTENSION_PROBE, moved / "bin/extension_dir_probe");
  std::string output;
  EXPECT_EQ(run_program({(moved / "bin/extension_dir_probe").string()}, &output), 0) << output;
  EXPECT_EQ(output, (moved / "bin/webext").string() + "\nentry point found\n");
}

// A release 0.2.0 made from the installed tree with a stand-in client that
// prints its version, offered to an installation of this build run as 0.1.0.
TEST_F(InstalledTest, UpdateThroughThePageHandlersReplacesTheInstallation) {
  FeedServer server;
  KeyPair keys;
  TempDir work;
  const auto release = work / "release";
  copy_tree(tree(), release);
  write_file(release / "bin/lumacast", "#!/bin/sh\necho 0.2.0\n");
  write_file(work / "notes.txt", "Faster start.");
  make_release(server, keys, release,
               {"--url-base", server.url("/packages"), "--notes", (work / "notes.txt").string()});
  offer_release(server, "/desktop/lumacast/update");

  const auto installation = work / "home/app";
  copy_tree(tree(), installation);

  UpdaterSettings settings;
  settings.endpoints = {
      server.url("/desktop/lumacast/update/{{target}}/{{arch}}/{{current_version}}")};
  settings.pubkey = keys.public_base64();
  settings.ca_file = server.ca_file();
  UpdaterPlatform platform;
  platform.current_version = "0.1.0";
  std::mutex mutex;
  std::vector<json> events;
  Runtime runtime(2);
  auto plugin = std::make_shared<UpdaterPlugin>(
      runtime, settings, platform, installation,
      [&](const std::string& webview, std::uint64_t channel, json message) {
        std::lock_guard lock(mutex);
        if (webview == "main" && channel == 5) {
          events.push_back(std::move(message));
        }
      });

  auto update = call_plugin(*plugin, &UpdaterPlugin::check, {{"timeout", 15000}});
  ASSERT_TRUE(update) << update.error();
  ASSERT_TRUE(update->is_object()) << update->dump();
  EXPECT_EQ(update->at("version"), "0.2.0");
  EXPECT_EQ(update->at("notes"), "Faster start.");
  const json rid = update->at("rid");

  auto package = call_plugin(*plugin, &UpdaterPlugin::download,
                             {{"rid", rid}, {"onEvent", 5}, {"timeout", 120000}});
  ASSERT_TRUE(package) << package.error();
  {
    std::lock_guard lock(mutex);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().at("event"), "Started");
    EXPECT_EQ(events[1].at("event"), "Progress");
    EXPECT_EQ(events.back().at("event"), "Finished");
  }
  ASSERT_NE(snapshot(installation), snapshot(release));

  auto installed =
      call_plugin(*plugin, &UpdaterPlugin::install, {{"rid", rid}, {"packageRid", *package}});
  ASSERT_TRUE(installed) << installed.error();

  std::string output;
  EXPECT_EQ(run_program({(installation / "bin/lumacast").string()}, &output), 0);
  EXPECT_EQ(output, "0.2.0\n");
  EXPECT_EQ(snapshot(installation), snapshot(release));
  EXPECT_EQ(names_in(installation.parent_path()), std::vector<std::string>{"app"})
      << "the old tree or the unpacked one was left behind";
}

}  // namespace
}  // namespace lumacast
