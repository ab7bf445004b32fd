// The installed application, and its update through the page-bridge handlers:
// `cmake --install` of this build into a temporary tree, a release made from
// such a tree by the release script, served by the local HTTPS server, and
// the real updater checking, downloading and installing it.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/updater_plugin.h"
#include "support/namespaces.h"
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

// The update key pair the keyed client was built with: release.pub, release.key.
fs::path build_key(const std::string& name) {
  return fs::path(LUMACAST_KEYED_CLIENT_KEYS) / name;
}

// The installed tree `from` at `to`, its client built with the update key as a release is.
void copy_keyed_tree(const fs::path& from, const fs::path& to) {
  copy_tree(from, to);
  fs::copy_file(LUMACAST_KEYED_CLIENT, to / "bin/lumacast", fs::copy_options::overwrite_existing);
}

// A key's id as minisign names it, from the public-key file's comment.
std::string key_id(const fs::path& public_file) {
  const std::string text = read_file(public_file);
  const auto end = text.find('\n');
  return text.substr(text.rfind(' ', end) + 1, end - text.rfind(' ', end) - 1);
}

int run_release_script(const std::vector<std::string>& options, const fs::path& from,
                       const std::string& version, const fs::path& secret_key, const fs::path& out,
                       std::string& output) {
  std::vector<std::string> args{"bash",
                                (repository_dir() / "scripts/make-update-package.sh").string(),
                                "--url-base", "https://updates.example.org/packages"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {from.string(), version, secret_key.string(), out.string()});
  return run_program(args, &output);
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

// Release 0.2.0 made from the installed tree with a stand-in client that prints its
// version, and the client's updater over a feed that offers it to 0.1.0. The release tree
// is installed under the umask 077, as a release manager's may be.
class UpdateTest : public InstalledTest {
 protected:
  void SetUp() override {
    run_or_throw({"sh", "-c", "umask 077 && exec \"$@\"", "sh", "env",
                  "DESTDIR=" + work_.path().string(), LUMACAST_CMAKE_COMMAND, "--install",
                  LUMACAST_BUILD_DIR, "--prefix", "/release"});
    write_client(release_ / "bin/lumacast", "0.2.0", keys_.public_base64());
    copy_tree(tree(), installation_);
  }

  std::shared_ptr<UpdaterPlugin> make_plugin(Runtime& runtime) {
    UpdaterSettings settings;
    settings.endpoints = {
        server_.url("/desktop/lumacast/update/{{target}}/{{arch}}/{{current_version}}")};
    settings.pubkey = keys_.public_base64();
    settings.ca_file = server_.ca_file();
    UpdaterPlatform platform;
    platform.current_version = "0.1.0";
    return std::make_shared<UpdaterPlugin>(
        runtime, settings, platform, installation_,
        [this](const std::string& webview, std::uint64_t channel, json message) {
          std::lock_guard lock(mutex_);
          if (webview == "main" && channel == 5) {
            events_.push_back(std::move(message));
          }
        });
  }
  std::shared_ptr<UpdaterPlugin> make_plugin() { return make_plugin(runtime_); }

  // The entry `entry` of `from` packed by hand, without the release script's checks,
  // signed for `version` and offered as it.
  void offer_packed_by_hand(const fs::path& from, const std::string& entry,
                            const std::string& version) {
    const std::string stem = release_stem();
    const auto package = server_.file(stem + ".tar.gz");
    run_or_throw({"tar", "--create", "--gzip", "--file", package.string(), "--directory",
                  from.string(), entry});
    const json feed = {{"version", version},
                       {"url", server_.url("/packages/" + stem + ".tar.gz")},
                       {"signature", keys_.sign(package, "timestamp:1796083200 file:" + stem +
                                                             ".tar.gz version:" + version)}};
    write_file(server_.file(stem + ".json"), feed.dump());
    offer_release(server_, "/desktop/lumacast/update");
  }

  // The offered update checked for and downloaded; answers the install's result.
  Result<json> check_download_install(UpdaterPlugin& plugin) {
    auto update = call_plugin(plugin, &UpdaterPlugin::check, {{"timeout", 15000}});
    if (!update || !update->is_object()) {
      return message("no update: " + (update ? update->dump() : update.error()));
    }
    const json rid = update->at("rid");
    auto package = call_plugin(plugin, &UpdaterPlugin::download,
                               {{"rid", rid}, {"onEvent", 5}, {"timeout", 120000}});
    if (!package) {
      return message("no download: " + package.error());
    }
    return call_plugin(plugin, &UpdaterPlugin::install, {{"rid", rid}, {"packageRid", *package}});
  }

  FeedServer server_;
  KeyPair keys_;
  TempDir work_;
  const fs::path release_ = work_ / "release";
  const fs::path installation_ = work_ / "home/app";
  Runtime runtime_{2};
  std::mutex mutex_;
  std::vector<json> events_;
};

// Installed by its owner for everyone: the client updates it under its own umask (077),
// and the new tree is usable by every other user, although the release tree was private.
TEST_F(UpdateTest, UpdateThroughThePageHandlersReplacesASharedInstallation) {
  write_file(work_ / "notes.txt", "Faster start.");
  make_release(server_, keys_, release_,
               {"--url-base", server_.url("/packages"), "--notes", (work_ / "notes.txt").string()});
  offer_release(server_, "/desktop/lumacast/update");
  fs::permissions(work_.path(), fs::perms(0755));
  ASSERT_EQ(modes_in(release_).at("bin"), 0700u) << "the release tree is not private";
  auto plugin = make_plugin();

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
    std::lock_guard lock(mutex_);
    ASSERT_GE(events_.size(), 3u);
    EXPECT_EQ(events_.front().at("event"), "Started");
    EXPECT_EQ(events_[1].at("event"), "Progress");
    EXPECT_EQ(events_.back().at("event"), "Finished");
  }
  ASSERT_NE(snapshot(installation_), snapshot(release_));

  const mode_t mask = ::umask(077);
  auto installed =
      call_plugin(*plugin, &UpdaterPlugin::install, {{"rid", rid}, {"packageRid", *package}});
  ::umask(mask);
  ASSERT_TRUE(installed) << installed.error();

  std::string output;
  EXPECT_EQ(run_program({(installation_ / "bin/lumacast").string()}, &output), 0);
  EXPECT_EQ(output, "0.2.0\n");
  EXPECT_EQ(snapshot(installation_), snapshot(release_));
  // Folders and the client 0755, every other file 0644.
  for (const auto& [path, mode] : modes_in(installation_)) {
    const bool enterable = fs::is_directory(installation_ / path) || path == kInstalledProgram;
    EXPECT_EQ(mode, enterable ? 0755u : 0644u) << path;
  }
  EXPECT_EQ(names_in(installation_.parent_path()), std::vector<std::string>{"app"})
      << "the old tree or the unpacked one was left behind";
  // Nothing it installed keeps the next update away.
  EXPECT_TRUE(check_installable(installation_).ok());
  if (::geteuid() == 0) {
    // Another user of the machine starts it.
    EXPECT_EQ(run_program({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                           (installation_ / "bin/lumacast").string()},
                          &output),
              0)
        << output;
    EXPECT_EQ(output, "0.2.0\n");
  }
}

// Validly signed packages the client cannot take, packed without the release script:
// each is refused before the swap, and the old tree stays.
TEST_F(UpdateTest, PackagesTheClientCannotTakeAreRefusedAndTheInstallationKept) {
  const std::string kept = " The installation was left unchanged.";
  struct Case {
    const char* name;
    std::function<void(const fs::path& tree)> change;
    bool one_folder_deeper;
    std::string version;  // announced and signed for
    std::string error;
  };
  const std::vector<Case> cases = {
      // A plain packing slip of the folder: the restart would find no client.
      {"one folder deeper", nullptr, true, "0.2.0",
       "The update package does not contain bin/lumacast at its top level." + kept},
      {"client not executable",
       [](const fs::path& tree) { fs::permissions(tree / "bin/lumacast", fs::perms(0644)); }, false,
       "0.2.0", "The update package's bin/lumacast is not executable." + kept},
      // Installed, it would make every later update refuse the installation.
      {"more than an installation",
       [](const fs::path& tree) { write_file(tree / "share/doc/lumacast/NEWS", "news"); }, false,
       "0.2.0", "The update package holds more than the Lumacast installation (share/doc)." + kept},
      // It would be offered again after every restart.
      {"client of another version", nullptr, false, "0.3.0",
       "The update package holds Lumacast 0.2.0, but the update server announced 0.3.0." + kept},
  };
  auto plugin = make_plugin();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir packing;
    copy_tree(release_, packing / "tree");
    if (c.change) {
      c.change(packing / "tree");
    }
    if (c.one_folder_deeper) {
      offer_packed_by_hand(packing.path(), "./tree", c.version);
    } else {
      offer_packed_by_hand(packing / "tree", ".", c.version);
    }
    const auto before = snapshot(installation_.parent_path());
    auto installed = check_download_install(*plugin);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), c.error);
    EXPECT_EQ(snapshot(installation_.parent_path()), before);
  }
}

// One rule for what an installation holds: the release script packs only what the client
// takes for one, and whatever an installed package holds lets the next update through.
TEST_F(UpdateTest, WhatAPackageInstallsNeverBlocksTheNextUpdate) {
  struct Case {
    std::string extra;
    std::string outside;  // empty: part of an installation
  };
  const std::vector<Case> cases = {
      {"share/doc/lumacast/NEWS", "share/doc"},
      {"lib/liblumacast.so", "lib"},
      {"README", "README"},
      {"bin/lumacast-helper", "bin/lumacast-helper"},
      {"bin/webext/libextra.so", ""},
      {"share/icons/hicolor/64x64/apps/extra.png", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    TempDir packing;
    const auto from = packing / "tree";
    copy_tree(release_, from);
    write_file(from / c.extra, "extra");
    const auto app = packing / "home/app";
    copy_tree(tree(), app);
    std::string output;
    const int packed =
        run_program({"bash", (repository_dir() / "scripts/make-update-package.sh").string(),
                     "--url-base", "https://updates.example.org/packages", from.string(), "0.2.0",
                     keys_.secret_file().string(), (packing / "out").string()},
                    &output);
    if (c.outside.empty()) {
      ASSERT_EQ(packed, 0) << output;
      const auto installed =
          replace_installation(packing / "out" / (release_stem() + ".tar.gz"), app, "0.2.0");
      ASSERT_TRUE(installed.ok()) << installed.error();
      const auto next = check_installable(app);
      EXPECT_TRUE(next.ok()) << next.error();
      continue;
    }
    EXPECT_EQ(packed, 1);
    EXPECT_EQ(output, "make-update-package: " + from.string() +
                          " holds more than the Lumacast installation (" + c.outside +
                          "): pack a tree that cmake --install made in an empty directory\n");
    run_or_throw({"tar", "--create", "--gzip", "--file", (packing / "by-hand.tar.gz").string(),
                  "--directory", from.string(), "."});
    const auto before = snapshot(app);
    const auto installed = replace_installation(packing / "by-hand.tar.gz", app, "0.2.0");
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), "The update package holds more than the Lumacast installation (" +
                                     c.outside + "). The installation was left unchanged.");
    EXPECT_EQ(snapshot(app), before);
  }
}

// The swap renames the installation, which a mount point of its own (a volume, a bind
// mount) cannot be: that is known before the download, and the message names the folder.
TEST_F(UpdateTest, InstallationThatIsAMountPointIsRefusedBeforeTheDownload) {
  make_release(server_, keys_, release_, {"--url-base", server_.url("/packages")});
  offer_release(server_, "/desktop/lumacast/update");
  const auto before = snapshot(installation_.parent_path());
  const std::string answer = in_private_mounts([&]() -> std::string {
    if (::mount(installation_.c_str(), installation_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return std::string("SKIP: no bind mount: ") + std::strerror(errno);
    }
    // The child has none of the test's threads.
    Runtime runtime(2);
    const auto installed = check_download_install(*make_plugin(runtime));
    return installed ? "installed" : installed.error();
  });
  if (answer.starts_with("SKIP: ")) {
    GTEST_SKIP() << answer;
  }
  EXPECT_EQ(answer, "no download: Cannot install the update: the installation directory " +
                        fs::canonical(installation_).string() +
                        " is a mount point (a volume of its own or a bind mount), which the "
                        "update cannot replace. Install Lumacast into a directory inside it to "
                        "update it in place.");
  for (const auto& request : server_.requests()) {
    EXPECT_FALSE(request["path"].get<std::string>().starts_with("/packages/"))
        << "the package was fetched";
  }
  EXPECT_EQ(snapshot(installation_.parent_path()), before);
}

// The release script packs a client only as the version it was built as: a "0.2.0"
// package holding a 0.1.0 client would be offered again after every restart.
TEST_F(InstalledTest, ReleaseScriptPacksTheClientOnlyAsTheVersionItWasBuiltAs) {
  TempDir work;
  const auto keyed = work / "keyed";
  copy_keyed_tree(tree(), keyed);
  const auto stripped = work / "stripped";
  copy_tree(keyed, stripped);
  run_or_throw({"strip", "--strip-all", (stripped / "bin/lumacast").string()});
  const auto pack = [&](const fs::path& from, const std::string& version, std::string& output) {
    return run_release_script({}, from, version, build_key("release.key"), work / "out", output);
  };
  for (const auto& from : {keyed, stripped}) {
    std::string output;
    EXPECT_EQ(pack(from, "0.2.0", output), 1) << output;
    EXPECT_EQ(output, "make-update-package: " + (from / "bin/lumacast").string() +
                          " is version " LUMACAST_VERSION
                          ", not 0.2.0: set the version in "
                          "CMakeLists.txt (project(lumacast VERSION 0.2.0)), then build and "
                          "install again\n");
    ASSERT_EQ(pack(from, LUMACAST_VERSION, output), 0) << output;
    // The updater reads the real client's version as the script does.
    const auto app = work / "home/app";
    copy_tree(tree(), app);
    const auto installed = replace_installation(
        work / "out" /
            ("lumacast-" LUMACAST_VERSION "-linux-" + UpdaterPlatform::current_arch() + ".tar.gz"),
        app, LUMACAST_VERSION);
    EXPECT_TRUE(installed.ok()) << installed.error();
    fs::remove_all(app);
  }
  // The client carries the project version, which CMake takes only as numbers.
  for (const std::string version : {"0.2.0+build.5", "0.2.0-rc.1"}) {
    std::string output;
    EXPECT_EQ(pack(tree(), version, output), 1) << output;
    EXPECT_EQ(output, "make-update-package: " + version +
                          " is not a release version: the client is built as MAJOR.MINOR.PATCH "
                          "(project(lumacast VERSION 0.2.0) in CMakeLists.txt), so pack it as "
                          "0.2.0\n");
  }
  EXPECT_FALSE(fs::exists(work / "out" /
                          ("lumacast-0.2.0-linux-" + UpdaterPlatform::current_arch() + ".tar.gz")));
}

// A client without the public key of the key that signs it takes the release and then refuses
// every later one. The script signs only a client that carries that key, or, for the release
// that changes keys, the new key it is given; a refused package and signature are removed.
TEST_F(InstalledTest, ReleaseScriptSignsOnlyAClientThatCarriesTheKeyOfItsSignature) {
  TempDir work;
  KeyPair other;
  const auto keyed = work / "keyed";
  copy_keyed_tree(tree(), keyed);
  // Stripped, as a release is: the script packs it three times.
  run_or_throw({"strip", "--strip-all", (keyed / "bin/lumacast").string(),
                (keyed / "bin/webext/liblumacast_webext.so").string()});
  const fs::path build_public = build_key("release.pub");
  const fs::path build_secret = build_key("release.key");
  const auto set_key = [](const fs::path& secret) {
    return "set the CMake option LUMACAST_UPDATE_PUBKEY to the public key of " + secret.string() +
           " (base64 -w0 of its .pub file), then build and install again";
  };
  struct Case {
    const char* name;
    fs::path from;
    fs::path secret_key;
    std::vector<std::string> options;
    std::string refusal;      // empty: signed
    fs::path installed_keys;  // for a signed one: the public key the installed clients hold
  };
  const std::vector<Case> cases = {
      {"built without the key (this build's client)",
       tree(),
       build_secret,
       {},
       (tree() / "bin/lumacast").string() +
           " was built without the update key: installed, it would never update again. To sign "
           "it with " +
           build_secret.string() + ", " + set_key(build_secret),
       {}},
      {"built with another key",
       keyed,
       other.secret_file(),
       {},
       (keyed / "bin/lumacast").string() + " carries the update key " + key_id(build_public) +
           ", but " + other.secret_file().string() + " is the key " + key_id(other.public_file()) +
           ": installed, the client would refuse every later release signed with it. To sign it "
           "with " +
           other.secret_file().string() + ", " + set_key(other.secret_file()) +
           "; to change keys, see --new-key",
       {}},
      {"built with the key", keyed, build_secret, {}, "", build_public},
      // The installed clients hold the old key; the release gives them the new one.
      {"the new key, signed with the old",
       keyed,
       other.secret_file(),
       {"--new-key", build_public.string()},
       "",
       other.public_file()},
      {"not the new key",
       keyed,
       build_secret,
       {"--new-key", other.public_file().string()},
       (keyed / "bin/lumacast").string() + " carries the update key " + key_id(build_public) +
           ", not the new key " + key_id(other.public_file()) +
           ": set the CMake option LUMACAST_UPDATE_PUBKEY to $(base64 -w0 " +
           other.public_file().string() + "), then build and install again",
       {}},
  };
  const std::string package =
      "lumacast-" LUMACAST_VERSION "-linux-" + UpdaterPlatform::current_arch() + ".tar.gz";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out;
    std::string output;
    const int packed =
        run_release_script(c.options, c.from, LUMACAST_VERSION, c.secret_key, out.path(), output);
    if (!c.refusal.empty()) {
      EXPECT_EQ(packed, 1);
      EXPECT_EQ(output, "make-update-package: " + c.refusal + "\n");
      EXPECT_EQ(names_in(out.path()), std::vector<std::string>{});
      continue;
    }
    ASSERT_EQ(packed, 0) << output;
    std::string verified;
    EXPECT_EQ(run_program({"minisign", "-V", "-p", c.installed_keys.string(), "-m",
                           (out / package).string()},
                          &verified),
              0)
        << verified;
  }
}

}  // namespace
}  // namespace lumacast
