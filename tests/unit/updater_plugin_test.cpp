/*
 * Drives UpdaterPlugin's command handlers the way the shell would, through call_plugin, against a
 * ReleaseFeed server that offers 0.2.0 to a client reporting 0.1.0. check answers a rid handle for
 * the offered update, download turns that handle into a package rid while streaming events to the
 * page's channel, and install takes both. The tests pin which page may use a handle and how
 * page_gone ends handles and running downloads. Messages the plugin sends to pages are recorded in
 * sent_ under mutex_, because a test may read them while a download is still reporting.
 */
#include "platform/updater_plugin.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "support/plugin_calls.h"
#include "support/updater_feed.h"

namespace lumacast {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test;
using nlohmann::json;

// One recorded call of the page-message callback that the plugin is given.
struct SentMessage {
  std::string webview;
  std::uint64_t channel = 0;
  lumacast::PageJson message;
};

// A feed server offering 0.2.0 to 0.1.0, and the plugin over it as the shell
// would call it.
class UpdaterPluginTest : public ::testing::Test {
 protected:
  // The feed, with its keys and package, is built once for the suite; SetUp only clears the
  // server's request log.
  static void SetUpTestSuite() {
    feed_ = std::make_unique<ReleaseFeed>([](const fs::path& tree) {
      // Incompressible and big enough to arrive in several chunks.
      std::mt19937 random(7);
      std::string filler(1 << 20, '\0');
      for (auto& c : filler) {
        c = static_cast<char>(random());
      }
      write_file(tree / "share/icons/filler.bin", filler);
      return std::vector<std::string>{};
    });
    offer_release(feed_->server, "/u");
    // This is the size of the packed .tar.gz as served, which the Started event must report as
    // contentLength and the Progress chunks must add up to.
    package_size_ = fs::file_size(feed_->server.file(release_stem() + ".tar.gz"));
  }
  static void TearDownTestSuite() { feed_.reset(); }

  void SetUp() override { feed_->server.forget_requests(); }

  std::shared_ptr<UpdaterPlugin> make_plugin(std::string pubkey) {
    return make_plugin(std::move(pubkey), installation_.path());
  }
  // The installation is a Result, so a test can pass an error in place of a path, as when the
  // running installation cannot be found.
  std::shared_ptr<UpdaterPlugin> make_plugin(std::string pubkey, Result<fs::path> installation) {
    UpdaterSettings settings;
    settings.endpoints = {feed_->server.url("/u/{{target}}/{{arch}}/{{current_version}}")};
    settings.pubkey = std::move(pubkey);
    settings.ca_file = feed_->server.ca_file();
    // Download folders go under downloads_, which tests inspect to see that nothing is left
    // behind.
    settings.download_dir = downloads_.path();
    UpdaterPlatform platform;
    platform.current_version = "0.1.0";
    return std::make_shared<UpdaterPlugin>(
        runtime_, settings, platform, std::move(installation),
        [this](const std::string& webview, std::uint64_t channel, lumacast::PageJson message) {
          on_message(webview, channel, std::move(message));
        });
  }
  std::shared_ptr<UpdaterPlugin> make_plugin() { return make_plugin(feed_->keys.public_base64()); }

  static Result<json> call(void (UpdaterPlugin::*handler)(CommandCall&), UpdaterPlugin& plugin,
                           json args, const std::string& webview = "main") {
    return call_plugin(plugin, handler, std::move(args), webview);
  }

  // Asks for an update and answers its rid; on failure it records the failure and answers 0, so
  // the calling test can continue.
  std::uint64_t offered_rid(UpdaterPlugin& plugin, const std::string& webview = "main") {
    auto found = call(&UpdaterPlugin::check, plugin, {{"timeout", 15000}}, webview);
    if (!found || !found->is_object()) {
      ADD_FAILURE() << "no update offered: " << (found ? found->dump() : found.error());
      return 0;
    }
    return found->at("rid").get<std::uint64_t>();
  }

  virtual void on_message(const std::string& webview, std::uint64_t channel,
                          lumacast::PageJson message) {
    std::lock_guard lock(mutex_);
    sent_.push_back({webview, channel, std::move(message)});
  }

  static inline std::unique_ptr<ReleaseFeed> feed_;
  static std::uintmax_t package_size_;
  TempDir downloads_;
  TempDir installation_;
  std::mutex mutex_;
  std::vector<SentMessage> sent_;
  Runtime runtime_{2};
};

// Stays 0 until SetUpTestSuite measures the package.
std::uintmax_t UpdaterPluginTest::package_size_ = 0;

// A check that cannot verify anything must not read as "up to date".
TEST_F(UpdaterPluginTest, WithoutAKeyTheCheckFailsAndNothingIsAsked) {
  auto plugin = make_plugin("");
  // An empty key must fail before any request reaches the server.
  auto answer = call(&UpdaterPlugin::check, *plugin, {{"timeout", 15000}});
  ASSERT_FALSE(answer) << answer->dump();
  EXPECT_EQ(answer.error(), "Updates are not configured in this build.");
  EXPECT_TRUE(feed_->server.requests().empty());
}

TEST_F(UpdaterPluginTest, CheckOffersTheUpdateUnderAHandle) {
  auto plugin = make_plugin();
  // A null timeout is accepted, while a timeout given as text is refused in the next test.
  auto answer = call(&UpdaterPlugin::check, *plugin, {{"timeout", nullptr}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->at("rid").is_number_unsigned());
  EXPECT_EQ(answer->at("version"), "0.2.0");
  EXPECT_EQ(answer->at("currentVersion"), "0.1.0");
  EXPECT_TRUE(answer->at("notes").is_null());
}

TEST_F(UpdaterPluginTest, HandlesAreHeldByThePageThatGotThem) {
  auto plugin = make_plugin();
  const std::uint64_t rid = offered_rid(*plugin);
  const std::string invalid = "resource id " + std::to_string(rid) + " is invalid";
  const std::string unknown = "resource id " + std::to_string(rid + 100) + " is invalid";
  using Handler = void (UpdaterPlugin::*)(CommandCall&);
  struct Case {
    const char* name;
    Handler handler;
    json args;
    std::string webview;
    std::string error;
  };
  // An unknown rid, another view's rid, and an update rid passed as packageRid all give the same
  // "is invalid" text. Arguments of the wrong shape give the generic invalid-args text.
  const std::vector<Case> refused = {
      {"unknown rid",
       &UpdaterPlugin::download,
       {{"rid", rid + 100}, {"onEvent", 1}},
       "main",
       unknown},
      {"another view's rid",
       &UpdaterPlugin::download,
       {{"rid", rid}, {"onEvent", 1}},
       "other",
       invalid},
      {"update as package",
       &UpdaterPlugin::install,
       {{"rid", rid}, {"packageRid", rid}},
       "main",
       invalid},
      {"no channel",
       &UpdaterPlugin::download,
       {{"rid", rid}},
       "main",
       "invalid args for command plugin:test"},
      {"time-out as text",
       &UpdaterPlugin::check,
       {{"timeout", "15s"}},
       "main",
       "invalid args for command plugin:test"},
      {"close in another view", &UpdaterPlugin::close_resource, {{"rid", rid}}, "other", invalid},
  };
  for (const auto& c : refused) {
    auto answer = call(c.handler, *plugin, c.args, c.webview);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), c.error) << c.name;
  }

  // After one successful close, a second close and a download both find the rid gone.
  ASSERT_TRUE(call(&UpdaterPlugin::close_resource, *plugin, {{"rid", rid}}));
  for (auto [handler, args] :
       {std::pair<Handler, json>{&UpdaterPlugin::close_resource, {{"rid", rid}}},
        {&UpdaterPlugin::download, {{"rid", rid}, {"onEvent", 1}}}}) {
    auto answer = call(handler, *plugin, args);
    ASSERT_FALSE(answer) << args.dump();
    EXPECT_EQ(answer.error(), invalid) << args.dump();
  }

  // A new page in the same view starts with nothing.
  const std::uint64_t second = offered_rid(*plugin);
  // page_gone drops the view's handles, even one issued just before.
  plugin->page_gone("main");
  auto answer = call(&UpdaterPlugin::download, *plugin, {{"rid", second}, {"onEvent", 1}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "resource id " + std::to_string(second) + " is invalid");
  // None of the refused calls may have sent a page message.
  EXPECT_TRUE(sent_.empty());
}

TEST_F(UpdaterPluginTest, DownloadReportsProgressOnThePageChannel) {
  auto plugin = make_plugin();
  const std::uint64_t rid = offered_rid(*plugin);
  // onEvent names the page channel, 7, on which every download event must arrive.
  auto package =
      call(&UpdaterPlugin::download, *plugin, {{"rid", rid}, {"onEvent", 7}, {"timeout", 120000}});
  ASSERT_TRUE(package) << package.error();
  ASSERT_TRUE(package->is_number_unsigned());
  EXPECT_NE(package->get<std::uint64_t>(), rid);

  std::lock_guard lock(mutex_);
  ASSERT_GE(sent_.size(), 4u) << "expected several chunks";
  // The page reads these as written: "event" first.
  EXPECT_EQ(sent_.front().message.dump(), R"({"event":"Started","data":{"contentLength":)" +
                                              std::to_string(package_size_) + "}}");
  EXPECT_EQ(sent_.back().message.dump(), R"({"event":"Finished"})");
  std::uintmax_t received = 0;
  // The first message is Started and the last is Finished; each one between is Progress, and their
  // chunkLength values must sum to the package size.
  for (std::size_t i = 0; i < sent_.size(); ++i) {
    EXPECT_EQ(sent_[i].webview, "main");
    EXPECT_EQ(sent_[i].channel, 7u);
    if (i > 0 && i + 1 < sent_.size()) {
      ASSERT_EQ(sent_[i].message.begin().key(), "event") << i;
      ASSERT_EQ(sent_[i].message.at("event"), "Progress") << i;
      received += sent_[i].message.at("data").at("chunkLength").get<std::uintmax_t>();
    }
  }
  EXPECT_EQ(received, package_size_);

  // A package belongs to the update it was downloaded for.
  const std::uint64_t other = offered_rid(*plugin);
  // The package rid is valid, but it was downloaded for rid, not for other.
  auto answer = call(&UpdaterPlugin::install, *plugin, {{"rid", other}, {"packageRid", *package}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "resource id " + package->dump() + " is invalid");

  // Installing replaces the whole directory: never one that holds more than the
  // application, such as a shared prefix or the source tree around a build.
  const std::vector<std::pair<std::string, std::string>> foreign = {
      {"src/main.cpp", "src"},
      {"bin/python3", "bin/python3"},
      {"share/fonts/a.ttf", "share/fonts"}};
  // The installation gets a client first. Each loop step then adds one foreign file, expects the
  // refusal to name its entry (src for src/main.cpp, share/fonts for share/fonts/a.ttf), checks
  // the file is untouched, and removes it before the next step.
  write_file(installation_ / "bin/lumacast", "#!/bin/sh\necho 0.1.0\n");
  for (const auto& [file, entry] : foreign) {
    write_file(installation_ / file, "not ours");
    answer = call(&UpdaterPlugin::install, *plugin, {{"rid", rid}, {"packageRid", *package}});
    ASSERT_FALSE(answer) << file;
    EXPECT_EQ(answer.error(), "Cannot install the update: " + installation_.path().string() +
                                  " holds more than the Lumacast installation (" + entry +
                                  "). Install Lumacast into a directory of its own to update it "
                                  "in place.");
    EXPECT_EQ(read_file(installation_ / file), "not ours");
    fs::remove_all(installation_ / entry);
  }
}

// Whether the installation can be replaced is known before anything is fetched, not
// after the download and the user's confirmation.
TEST_F(UpdaterPluginTest, AnInstallationItCannotReplaceIsRefusedBeforeTheDownload) {
  write_file(installation_ / "bin/lumacast", "#!/bin/sh\necho 0.1.0\n");
  write_file(installation_ / "src/main.cpp", "not ours");
  write_file(downloads_ / "not-a-dir", "a file");
  const std::string root = installation_.path().string();
  struct Case {
    const char* name;
    Result<fs::path> installation;
    std::string error;
  };
  // The three cases are an installation holding a foreign folder, a path that is a file, and an
  // error in place of a path.
  const std::vector<Case> cases = {
      {"holds more than the client", installation_.path(),
       "Cannot install the update: " + root +
           " holds more than the Lumacast installation (src). Install Lumacast into a directory "
           "of its own to update it in place."},
      {"not a directory", downloads_ / "not-a-dir",
       "Cannot install the update: " + (downloads_ / "not-a-dir").string() +
           " is not an installation directory."},
      {"not found", message("Cannot find the running installation: No such file or directory"),
       "Cannot find the running installation: No such file or directory"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh plugin, built over its own installation value.
    auto plugin = make_plugin(feed_->keys.public_base64(), c.installation);
    const std::uint64_t rid = offered_rid(*plugin);
    // Cleared after the check, so that only requests made by download could show.
    feed_->server.forget_requests();
    auto answer = call(&UpdaterPlugin::download, *plugin,
                       {{"rid", rid}, {"onEvent", 1}, {"timeout", 120000}});
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), c.error) << c.name;
    EXPECT_TRUE(feed_->server.requests().empty()) << c.name << ": the package was fetched";
  }
  // Only the decoy file may be in downloads_: no refused download may leave a folder behind.
  EXPECT_EQ(names_in(downloads_.path()), std::vector<std::string>{"not-a-dir"});
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(sent_.empty());
}

// The package stalls half-way, so that the page goes away while its download runs.
class PageGoneTest : public UpdaterPluginTest {
 protected:
  void SetUp() override {
    UpdaterPluginTest::SetUp();
    // stall makes the server stop part-way through the package, so the download is still running
    // when the page goes away.
    feed_->server.route("/packages/" + release_stem() + ".tar.gz",
                        {{"status", 200}, {"file", release_stem() + ".tar.gz"}, {"stall", true}});
  }
  // Restores the normal route so that later tests in the suite get the whole package.
  void TearDown() override { offer_release(feed_->server, "/u"); }
  // Each message also sets started_ and wakes the test that waits for the download's first event.
  void on_message(const std::string& webview, std::uint64_t channel,
                  lumacast::PageJson message) override {
    UpdaterPluginTest::on_message(webview, channel, std::move(message));
    std::lock_guard lock(mutex_);
    started_ = true;
    changed_.notify_all();
  }
  std::condition_variable changed_;
  bool started_ = false;
};

// As every page does when the client ends: the transfer ends, and its folder is gone by
// the time page_gone returns.
TEST_F(PageGoneTest, DownloadForAPageThatWentAwayKeepsNothing) {
  auto plugin = make_plugin();
  const std::uint64_t rid = offered_rid(*plugin);
  auto [tx, rx] = oneshot<Result<json>>();
  // The responder forwards the answer through a oneshot, so the test can wait for a result that
  // arrives after download returns.
  CommandCall command{
      "plugin:updater|download",
      {{"rid", rid}, {"onEvent", 3}},
      "main",
      "main",
      Responder([tx = std::move(tx)](Result<json> answer) mutable { tx.send(std::move(answer)); })};
  plugin->download(command);
  {
    std::unique_lock lock(mutex_);
    // The test waits for the first message, by which time the download's folder is expected to
    // exist.
    ASSERT_TRUE(changed_.wait_for(lock, 60s, [&] { return started_; }));
  }
  ASSERT_FALSE(fs::is_empty(downloads_.path()));
  plugin->page_gone("main");
  // The folder must already be gone when page_gone returns, not merely at some later point.
  EXPECT_TRUE(fs::is_empty(downloads_.path())) << "the download's folder outlived its page";
  // The count taken now must not grow, as any later message would go to a page that no longer
  // exists.
  std::size_t sent_while_alive = 0;
  {
    std::lock_guard lock(mutex_);
    sent_while_alive = sent_.size();
  }
  std::optional<Result<json>> answer;
  // The stalled transfer must still end with an answer, namely the page-gone error.
  ASSERT_EQ(rx.recv_for(60s, answer), RecvStatus::value);
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error(), "The page that asked for the update has gone away");
  // The next page in the same view gets handles of its own, not the old download.
  EXPECT_NE(offered_rid(*plugin), 0u);
  std::lock_guard lock(mutex_);
  EXPECT_EQ(sent_.size(), sent_while_alive) << "messages went to a page that was gone";
}

}  // namespace
}  // namespace lumacast
