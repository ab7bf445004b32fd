// The page bridge with real views: calls and their answers under the content
// security policy, events to the labelled views, and no bridge in remote views.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "access.h"
#include "app.h"
#include "commands.h"
#include "gtk/shell_fixture.h"
#include "navigation.h"
#include "session.h"
#include "support/app_builder.h"
#include "support/page_server.h"

namespace lumacast::gtk {
namespace {

using test::PageServer;
using test::Report;
using test::spin_until;
using ::testing::ElementsAre;
using ::testing::Pair;

// The page gathers every outcome into one object and sends it with a single 'report' call. The
// handler installed by start() answers 'echo' from a worker with n plus one, so 41 comes back as
// 42. It passes every other call to record_report.
TEST_F(GtkShellTest, BridgeRoundTripUnderThePolicy) {
  // The inline script would set window.inlineRan, but the policy forbids inline scripts. The
  // page's checks therefore run from a separate module file.
  pages_["/bridge.html"] =
      "<!doctype html><script>window.inlineRan = true;</script>"
      "<script type=\"module\" src=\"bridge.js\"></script>";
  // The violation listener is attached before the script is appended. Awaiting the violation
  // before reading addedRan makes that check happen after the engine has blocked the added script.
  // The resolved value is the policy text the engine enforced.
  pages_["/bridge.js"] = R"JS(
    const out = {};
    const violation = new Promise((resolve) =>
      document.addEventListener('securitypolicyviolation', (event) => resolve(event.originalPolicy)));
    const added = document.createElement('script');
    added.textContent = 'window.addedRan = true;';
    document.body.append(added);
    out.policy = await violation;
    out.added = window.addedRan === true;
    out.echo = await lumacast.core.invoke('echo', { n: 41 });
    try { await lumacast.core.invoke('no_such_command'); } catch (e) { out.missing = e; }
    try { await lumacast.core.invoke('plugin:window|close'); } catch (e) { out.denied = e; }
    try { await lumacast.core.invoke('plugin:tray|new'); } catch (e) { out.unimplemented = e; }
    out.version = await lumacast.app.getVersion();
    out.inline = window.inlineRan === true;
    await lumacast.core.invoke('report', out);
  )JS";
  // Default arguments: no configured windows, and local pages composited.
  start();
  open_main("bridge.html");
  ASSERT_TRUE(wait_reports(1));
  const nlohmann::json& out = reports_[0].args;
  EXPECT_EQ(reports_[0].webview, "main");
  EXPECT_EQ(out["echo"], (nlohmann::json{{"n", 42}}));
  // Three distinct refusals: an unknown name, a name that check_command_permission rejects, and a
  // permitted name the shell does not implement.
  EXPECT_EQ(out["missing"], "Command no_such_command not found");
  EXPECT_EQ(out["denied"], "Command plugin:window|close not allowed by ACL");
  EXPECT_EQ(out["unimplemented"], "Command plugin:tray|new is not implemented");
  EXPECT_EQ(out["version"], "0.1.0");
  EXPECT_EQ(out["inline"], false) << "the policy blocks inline scripts";
  EXPECT_EQ(out["added"], false);
  // The policy the engine enforces is the one the shell sends.
  EXPECT_EQ(out["policy"], content_security_policy());
}

// What the page receives is what the application wrote, member for member:
// answers of the dispatcher, its events, and a page's event to another page.
TEST_F(GtkShellTest, AnswersAndEventsReachThePageInTheirWrittenOrder) {
  pages_["/order.html"] = "<!doctype html><script type=\"module\" src=\"order.js\"></script>";
  // next() registers the listener first and only then invokes 'ready'. This tells the test it may
  // emit without the event arriving before anyone listens.
  pages_["/order.js"] = R"JS(
    const texts = [];
    const next = (name) => new Promise((resolve) => {
      lumacast.event.listen(name, (event) => resolve(event.payload)).then(() =>
        lumacast.core.invoke('ready', { name }));
    });
    texts.push(JSON.stringify(await lumacast.core.invoke('access_status')));
    await lumacast.core.invoke('load_access');
    texts.push(JSON.stringify(await lumacast.core.invoke('access_status')));
    texts.push(JSON.stringify(await next('webinar-load')));
    const state = { phase: 'idle', current: '0.1.0', error: null, version: null,
                    notes: null, downloaded: 0, total: null };
    const relayed = new Promise((resolve) =>
      lumacast.event.listen('updates-state', (event) => resolve(event.payload)));
    await lumacast.event.emitTo('main', 'updates-state', state);
    texts.push(JSON.stringify(await relayed));
    await lumacast.core.invoke('report', { texts });
  )JS";
  start();
  // The application runs over state owned by the test, so the 'load_access' branch below can
  // change what 'access_status' reports.
  AccessState access;
  SessionState session;
  App app = test::make_app(*shell_, runtime_, access, session);
  shell_->set_command_handler([&](CommandCall& call) {
    if (call.name == "load_access") {
      // The host is given as "Org.Example" and the path ends in org.json. The expected second
      // status shows host "org.example" and filename "org.json".
      AccessFile file = parse_access_file(R"({"host":"Org.Example","hash":"h"})").value();
      file.path = "/home/user/org.json";
      access.lock()->set(std::move(file));
      call.responder.resolve(nullptr);
      return true;
    }
    // 'ready' and 'report' are both recorded, so reports_[0] must be the ready call and
    // reports_[1] the final report.
    if (call.name == "ready" || call.name == "report") {
      reports_.push_back(Report{call.name, call.args, call.webview_label});
      call.responder.resolve(nullptr);
      return true;
    }
    // Everything else, including 'access_status', goes through the application's dispatcher.
    return dispatch_command(app, call);
  });
  open_main("order.html");
  ASSERT_TRUE(wait_reports(1));
  ASSERT_EQ(reports_[0].name, "ready");
  // Emitted only after 'ready', because the page's listener for 'webinar-load' is then known to be
  // registered.
  report_webinar_load(app, "error", 404);
  ASSERT_TRUE(wait_reports(2));
  ASSERT_EQ(reports_[1].name, "report");
  // The page compares JSON.stringify texts, so member order matters as well as values. The last
  // entry is a page's own emitTo to 'main', relayed back to itself.
  EXPECT_THAT(reports_[1].args["texts"],
              ElementsAre(R"({"loaded":false,"host":null,"filename":null})",
                          R"({"loaded":true,"host":"org.example","filename":"org.json"})",
                          R"({"phase":"error","http_status":404})",
                          R"({"phase":"idle","current":"0.1.0","error":null,"version":null,)"
                          R"("notes":null,"downloaded":0,"total":null})"));
}

TEST_F(GtkShellTest, EventsReachOnlyTheLabelledViews) {
  pages_["/listen.html"] = "<!doctype html><script type=\"module\" src=\"listen.js\"></script>";
  // Each view reads its label from the query string, so one page can serve both views.
  pages_["/listen.js"] = R"JS(
    const label = new URLSearchParams(location.search).get('label');
    await lumacast.event.listen('ping', (event) =>
      lumacast.core.invoke('got', { label, event: event.event, payload: event.payload }));
    if (label === 'profile') {
      // Page to page, through the shell.
      await lumacast.event.listen('relay', (event) => lumacast.event.emitTo('main', 'ping', event.payload));
    }
    await lumacast.core.invoke('ready', { label });
  )JS";
  start();
  open_main("listen.html?label=main");
  ASSERT_TRUE(shell_->add_embedded_webview(
      "main", view_spec("profile", local_page_url("listen.html?label=profile")), Point{996, 60},
      Extent{352, 480}));
  // Both views have reported 'ready'; clearing leaves only 'got' reports to count.
  ASSERT_TRUE(wait_reports(2));
  reports_.clear();

  // Pairs each report's label with its payload, in arrival order.
  auto got = [&] {
    std::vector<std::pair<std::string, nlohmann::json>> seen;
    for (const Report& report : reports_) {
      seen.emplace_back(report.args["label"], report.args["payload"]);
    }
    return seen;
  };
  ASSERT_TRUE(shell_->emit_to_window("profile", "ping", 1));
  ASSERT_TRUE(wait_reports(1));
  // From a worker, queued like the application's events.
  std::thread([&] { (void)shell_->emit_to_window("main", "ping", "two"); }).join();
  ASSERT_TRUE(wait_reports(2));
  // Emitting to an unknown label still succeeds. Because the final list holds exactly four pairs,
  // no view received this ping.
  ASSERT_TRUE(shell_->emit_to_window("nobody", "ping", 0));
  // Profile's 'relay' listener forwards the payload to main as 'ping', so the third report comes
  // from main with {"k":3}.
  ASSERT_TRUE(shell_->emit_to_window("profile", "relay", {{"k", 3}}));
  ASSERT_TRUE(wait_reports(3));
  ASSERT_TRUE(shell_->emit_to_window("profile", "ping", 4));
  ASSERT_TRUE(wait_reports(4));
  EXPECT_THAT(got(), ElementsAre(Pair("profile", 1), Pair("main", "two"),
                                 Pair("main", nlohmann::json{{"k", 3}}), Pair("profile", 4)));
}

// A remote view has no bridge at all: no window.lumacast, and a call sent the
// way the bridge sends one is never answered, not even with a refusal.
TEST_F(GtkShellTest, RemoteViewsHaveNoBridge) {
  // The page imitates the bridge's DOM events directly. It cannot invoke anything, so after 1500
  // ms it writes its findings into document.title for the test to read.
  PageServer server(R"HTML(<!doctype html><script>
    const replies = [];
    document.addEventListener('lumacast:reply', (event) => replies.push(event.detail));
    ['plugin:app|version', 'initialize', 'report'].forEach((key, id) =>
      document.dispatchEvent(new CustomEvent('lumacast:call',
        { detail: JSON.stringify({ id, key, args: {} }) })));
    setTimeout(() => {
      document.title = JSON.stringify({ bridge: typeof window.lumacast, replies });
    }, 1500);
  </script>)HTML");
  // A local main page is needed as the parent of the embedded remote view.
  pages_["/page.html"] = "<!doctype html><p>page</p>";
  start();
  open_main("page.html");
  ASSERT_TRUE(shell_->add_embedded_webview("main", view_spec("webinar", server.url()), Point{0, 56},
                                           Extent{1360, 844}));
  // A second remote view in its own window, to check the bridge is absent there too.
  WindowSpec auth;
  auth.webview = view_spec("auth", server.url());
  auth.title = "Sign in to Lumacast";
  ASSERT_TRUE(shell_->build_browser_window(std::move(auth)));
  for (const char* label : {"webinar", "auth"}) {
    SCOPED_TRACE(label);
    WebKitWebView* view = webkit_view(label);
    // Waits for the JSON the page writes; any earlier title does not start with '{'.
    ASSERT_TRUE(spin_until([&] {
      const char* title = webkit_web_view_get_title(view);
      return title && title[0] == '{';
    }));
    auto result = nlohmann::json::parse(webkit_web_view_get_title(view));
    // typeof on a missing property gives the string "undefined".
    EXPECT_EQ(result["bridge"], "undefined");
    EXPECT_EQ(result["replies"], nlohmann::json::array());
  }
  EXPECT_TRUE(reports_.empty()) << "no call of a remote page reaches the dispatcher";
}

}  // namespace
}  // namespace lumacast::gtk
