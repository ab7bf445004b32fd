// A page in a real web view drives the updater through the bridge, as the
// pages' update flow does: check, download with progress on its channel,
// install; and the handles it got go away with the page.

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <tuple>

#include "platform/gtk/gtk_shell.h"
#include "platform/updater_plugin.h"
#include "support/real_view.h"
#include "support/updater_feed.h"

namespace lumacast {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test;
using nlohmann::json;

// The page's updates are slow next to the other pages' waits.
constexpr auto kLimit = 60s;

// A shell whose pages report through "report", and an updater plug-in on it
// for `settings`, installing into `installation`.
class PageUpdateTest : public RealViewTest {
 protected:
  void start(UpdaterSettings settings, const fs::path& installation) {
    start_shell(shell_options());
    shell_->set_command_handler([this](CommandCall& call) { return record_report(call); });
    UpdaterPlatform platform;
    platform.current_version = "0.1.0";
    const PluginHost host = shell_->plugin_host();
    std::make_shared<UpdaterPlugin>(runtime_, settings, platform, installation,
                                    host.send_to_channel)
        ->attach(host);
  }

  // The main window on index.html.
  bool show_index() {
    WindowSpec spec;
    spec.webview.label = "main";
    spec.webview.url = local_page_url("index.html");
    return shell_->build_browser_window(std::move(spec)).ok();
  }
  // The same, until its page has reported.
  bool open_index() {
    return show_index() && spin_until([&] { return !reports_.empty(); }, kLimit);
  }
};

const char kFlowPage[] = R"JS(
(async () => {
  const out = { events: [] };
  try {
    const update = await lumacast.updater.check({ timeout: 15000 });
    out.update = update;
    out.package = await lumacast.updater.download(
        update.rid, (message) => out.events.push(message), { timeout: 120000 });
    out.eventsAtAnswer = out.events.length;
    await lumacast.updater.install(update.rid, out.package);
    out.installed = true;
  } catch (error) {
    out.error = String(error);
  }
  await lumacast.core.invoke('report', out);
})();
)JS";

// Given the handles of the page before it, in the query.
const char kNextPage[] = R"JS(
(async () => {
  const out = {};
  const old = Number(new URLSearchParams(location.search).get('rid'));
  try { await lumacast.resources.close(old); out.old = 'closed'; } catch (e) { out.old = String(e); }
  const update = await lumacast.updater.check({ timeout: 15000 });
  try { await lumacast.resources.close(update.rid); out.close = 'closed'; } catch (e) { out.close = String(e); }
  try {
    await lumacast.updater.download(update.rid, () => {}, { timeout: 120000 });
    out.afterClose = 'downloaded';
  } catch (e) {
    out.afterClose = String(e);
  }
  await lumacast.core.invoke('report', out);
})();
)JS";

// Release 0.2.0 on a feed at /u, offered to an installation of 0.1.0 at home/app.
struct OfferedRelease {
  OfferedRelease() {
    write_release_tree(work / "release", "0.2.0", keys);
    make_release(server, keys, work / "release", {"--url-base", server.url("/packages")});
    offer_release(server, "/u");
    write_client(installation() / "bin/lumacast", "0.1.0");
  }
  fs::path installation() const { return work / "home/app"; }
  UpdaterSettings settings() const {
    UpdaterSettings settings;
    settings.endpoints = {server.url("/u/{{target}}/{{arch}}/{{current_version}}")};
    settings.pubkey = keys.public_base64();
    settings.ca_file = server.ca_file();
    return settings;
  }

  FeedServer server;
  KeyPair keys;
  TempDir work;
};

TEST_F(PageUpdateTest, PageChecksDownloadsAndInstallsThroughTheBridge) {
  OfferedRelease release;
  pages_ = {{"/index.html", "<!doctype html><script src=\"flow.js\"></script>"},
            {"/flow.js", kFlowPage},
            {"/next.html", "<!doctype html><script src=\"next.js\"></script>"},
            {"/next.js", kNextPage}};
  start(release.settings(), release.installation());

  ASSERT_TRUE(open_index());
  const json flow = reports_.front().args;
  ASSERT_FALSE(flow.contains("error")) << flow.dump();
  EXPECT_EQ(flow["update"]["version"], "0.2.0");
  EXPECT_EQ(flow["update"]["currentVersion"], "0.1.0");
  // Every message reached the page before the download's answer did.
  const json& events = flow["events"];
  ASSERT_GE(events.size(), 3u) << flow.dump();
  EXPECT_EQ(flow["eventsAtAnswer"], events.size());
  EXPECT_EQ(events.front()["event"], "Started");
  EXPECT_EQ(events.back()["event"], "Finished");
  std::uint64_t received = 0;
  for (const auto& event : events) {
    if (event["event"] == "Progress") {
      received += event["data"]["chunkLength"].get<std::uint64_t>();
    }
  }
  EXPECT_EQ(received, events.front()["data"]["contentLength"].get<std::uint64_t>());
  EXPECT_EQ(flow["installed"], true);
  std::string output;
  EXPECT_EQ(run_program({(release.installation() / "bin/lumacast").string()}, &output), 0);
  EXPECT_EQ(output, "0.2.0\n");

  // The next page cannot use the old page's handle; its own close like any other.
  const auto old_rid = flow["update"]["rid"].get<std::uint64_t>();
  ASSERT_TRUE(
      shell_->navigate_webview("main", local_page_url("next.html?rid=" + std::to_string(old_rid))));
  ASSERT_TRUE(spin_until([&] { return reports_.size() >= 2; }, kLimit));
  const json& next = reports_[1].args;
  EXPECT_EQ(next["old"], "resource id " + std::to_string(old_rid) + " is invalid");
  EXPECT_EQ(next["close"], "closed");
  EXPECT_EQ(next["afterClose"].get<std::string>().rfind("resource id ", 0), 0u) << next.dump();
}

// Checks and downloads, then reports: the package waits for an install.
const char kDownloadPage[] = R"JS(
(async () => {
  const out = {};
  try {
    const update = await lumacast.updater.check({ timeout: 15000 });
    out.package = await lumacast.updater.download(update.rid, () => {}, { timeout: 120000 });
  } catch (error) {
    out.error = String(error);
  }
  await lumacast.core.invoke('report', out);
})();
)JS";

// A desktop session ends the client with SIGTERM at logout, a terminal with SIGINT, or
// with SIGHUP when it closes; the user closes its window. Each way the client ends, the
// package it downloaded goes with it, and so does one still arriving: the transfer ends,
// and its folder with it.
enum class End { sigterm, sigint, sighup, window_closed };

class ClientEndTest : public PageUpdateTest,
                      public ::testing::WithParamInterface<std::tuple<End, bool>> {};

TEST_P(ClientEndTest, LeavesNoPackageBehind) {
  const auto [end, still_arriving] = GetParam();
  OfferedRelease release;
  if (still_arriving) {
    release.server.route("/packages/" + release_stem() + ".tar.gz",
                         {{"status", 200}, {"file", release_stem() + ".tar.gz"}, {"stall", true}});
  }
  pages_ = {{"/index.html", "<!doctype html><script src=\"download.js\"></script>"},
            {"/download.js", kDownloadPage}};
  UpdaterSettings settings = release.settings();
  settings.download_dir = release.work / "downloads";
  fs::create_directories(settings.download_dir);
  start(settings, release.installation());

  ASSERT_TRUE(show_index());
  if (still_arriving) {
    ASSERT_TRUE(spin_until(
        [&] {
          const auto names = names_in(settings.download_dir);
          std::error_code ec;
          return names.size() == 1 &&
                 fs::file_size(settings.download_dir / names.front() / "package", ec) > 0;
        },
        kLimit))
        << "the download did not start";
  } else {
    ASSERT_TRUE(spin_until([&] { return !reports_.empty(); }, kLimit));
    ASSERT_FALSE(reports_.front().args.contains("error")) << reports_.front().args.dump();
    ASSERT_EQ(names_in(settings.download_dir).size(), 1u) << "the package waits for the install";
  }
  if (end == End::window_closed) {
    ASSERT_TRUE(shell_->close_window("main"));
    EXPECT_TRUE(spin_until([&] { return names_in(settings.download_dir).empty(); }, kLimit))
        << "left behind: " << testing::PrintToString(names_in(settings.download_dir));
    return;
  }
  g_timeout_add(
      100,
      [](gpointer signal) {
        ::kill(::getpid(), GPOINTER_TO_INT(signal));
        return G_SOURCE_REMOVE;
      },
      GINT_TO_POINTER(end == End::sigterm  ? SIGTERM
                      : end == End::sigint ? SIGINT
                                           : SIGHUP));
  EXPECT_EQ(shell_->run(), 0);
  EXPECT_EQ(names_in(settings.download_dir), std::vector<std::string>{});
}

std::string end_name(const ::testing::TestParamInfo<std::tuple<End, bool>>& info) {
  const auto [end, still_arriving] = info.param;
  const char* how = end == End::sigterm  ? "Sigterm"
                    : end == End::sigint ? "Sigint"
                    : end == End::sighup ? "Sighup"
                                         : "WindowClosed";
  return std::string(how) + (still_arriving ? "WhileDownloading" : "AfterDownload");
}

INSTANTIATE_TEST_SUITE_P(Ends, ClientEndTest,
                         ::testing::Combine(::testing::Values(End::sigterm, End::sigint,
                                                              End::sighup, End::window_closed),
                                            ::testing::Bool()),
                         end_name);

// The pages' own update modules in a real web view, over the real bridge and a
// plugin without a release key: the two pages' events meet on a local bus.
const char kKeylessPage[] = R"HTML(<!doctype html>
<p id="update-status">Application updates</p>
<section id="update-notes" hidden><div id="update-notes-text"></div></section>
<progress id="update-progress" hidden></progress>
<button id="update-action">Check for updates</button>
<button id="cancel-update" hidden>Cancel</button>
<p id="update-error"></p>
<script type="module" src="keyless.js"></script>
)HTML";

const char kKeylessScript[] = R"JS(
import { startUpdates } from './updates.js';
import { setupUpdates } from './profile-updates.js';
const handlers = {};
const states = [];
const bus = {
  listen: async (name, handler) => { (handlers[name] ??= []).push(handler); return () => {}; },
  emitTo: async (target, name, payload) => {
    if (name === 'updates-state') states.push(payload);
    for (const handler of handlers[name] ?? []) handler({ event: name, payload });
  },
};
const { app, core, updater, resources } = lumacast;
const bridge = { app, core, updater, resources, event: bus };
const settled = () => states.some((s) => s.phase !== 'idle' && s.phase !== 'checking');
(async () => {
  await setupUpdates(bridge);
  await startUpdates(bridge);
  while (!settled()) await new Promise((resolve) => setTimeout(resolve, 20));
  await lumacast.core.invoke('report', {
    state: states.at(-1),
    line: document.getElementById('update-status').textContent,
    button: document.getElementById('update-action').textContent,
    message: document.getElementById('update-error').textContent,
  });
})().catch((error) => lumacast.core.invoke('report', { error: String(error) }));
)JS";

TEST_F(PageUpdateTest, WithoutAReleaseKeyThePanelShowsTheCheckFailed) {
  FeedServer server;
  TempDir work;
  pages_ = {{"/index.html", kKeylessPage},
            {"/keyless.js", kKeylessScript},
            {"/updates.js", read_file(repository_dir() / "ui/updates.js")},
            {"/profile-updates.js", read_file(repository_dir() / "ui/profile-updates.js")}};
  UpdaterSettings settings;
  settings.endpoints = {server.url("/u/{{target}}/{{arch}}/{{current_version}}")};
  settings.ca_file = server.ca_file();
  start(settings, work / "app");

  ASSERT_TRUE(open_index());
  const json& shown = reports_.front().args;
  ASSERT_FALSE(shown.contains("error")) << shown.dump();
  EXPECT_EQ(shown["state"]["phase"], "error") << shown.dump();
  EXPECT_EQ(shown["line"], "Version 0.1.0");
  EXPECT_EQ(shown["button"], "Try again");
  EXPECT_EQ(shown["message"], "Updates are not configured in this build.");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace lumacast
