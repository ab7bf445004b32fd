// Where the remote web views may go, and the webinar view's load reports.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app.h"
#include "navigation.h"
#include "platform/webview.h"
#include "support/app_builder.h"

namespace lumacast {
namespace {

using test::FakeShell;
using test::FakeWebviewEngine;

// Replaces the configuration with one naming host, so every later policy check uses that host.
// value() assumes the text parses.
void load(AccessState& access, const std::string& host) {
  access.lock()->set(parse_access_file(R"({"host":")" + host + R"(","hash":"h"})").value());
}

TEST(NavigationPolicy, KeepsTheViewsOnTheWebinarAndSignInSites) {
  struct Case {
    const char* url;
    bool without_config;
    bool with_config;
  };
  // With no configuration only about:blank itself is allowed, not with a fragment or query. With
  // host example.org, https on the webinar, keycloak and ssopwa subdomains is allowed, on the
  // default port only. Plain http, port 8443, the bare host, other subdomains, other sites,
  // javascript: and empty text are refused.
  const Case cases[] = {
      {"about:blank", true, true},
      {"about:blank#x", false, false},
      {"about:blank?", false, false},
      {"https://webinar.example.org/", false, true},
      {"https://webinar.example.org/room/1?x#y", false, true},
      {"https://keycloak.example.org/realms/master/", false, true},
      {"https://ssopwa.example.org/login_keycloak/", false, true},
      {"http://webinar.example.org/", false, false},
      {"https://webinar.example.org:8443/", false, false},
      {"https://example.org/", false, false},
      {"https://storage.example.org/", false, false},
      {"https://foreign.test/", false, false},
      {"javascript:alert(1)", false, false},
      {"", false, false},
  };
  AccessState access;
  for (const auto& c : cases) {
    EXPECT_EQ(is_navigation_allowed(access, c.url), c.without_config) << c.url;
  }
  load(access, "example.org");
  for (const auto& c : cases) {
    EXPECT_EQ(is_navigation_allowed(access, c.url), c.with_config) << c.url;
  }
  // Read at every call: a new host moves the allowed sites with it.
  load(access, "example.com");
  EXPECT_FALSE(is_navigation_allowed(access, "https://webinar.example.org/"));
  EXPECT_TRUE(is_navigation_allowed(access, "https://webinar.example.com/"));
}

class WebinarTracking : public ::testing::Test, protected test::FakeApp {
 protected:
  // Builds a main window holding the embedded webinar view, configures example.org and installs
  // the tracking. It then empties the log so each test sees only its own reports.
  void SetUp() override {
    shell_.add_window("main", {1360, 900});
    WebviewSpec webinar;
    webinar.label = "webinar";
    ASSERT_TRUE(shell_.add_embedded_webview("main", std::move(webinar), {}, {}));
    load(access_, "example.org");
    ASSERT_TRUE(track_webinar_navigation(app_, FakeShell::fake_handle()));
    shell_.take_log();
  }
  // A confirmed generation counts as signed in; the signed-out cases call next_generation without
  // confirming it.
  void sign_in() { ASSERT_TRUE(session_.confirm_generation(session_.next_generation())); }
  void start(std::uint64_t id, const std::string& uri, bool cancelled = false) {
    engine_.fire_starting({.cancelled = cancelled, .uri = uri, .id = id});
  }
  void complete(std::uint64_t id, bool success, std::int32_t status) {
    engine_.fire_completed({.id = id, .success = success, .http_status = status});
  }
  // The view's visibility changes and the events to the main page, in order.
  std::vector<std::string> reports() {
    std::vector<std::string> out;
    // Taking the log clears it, so each call returns only what happened since the previous call.
    for (const auto& line : shell_.take_log()) {
      if (line.rfind("show_webview", 0) == 0 || line.rfind("hide_webview", 0) == 0 ||
          line.rfind("emit_to_window", 0) == 0) {
        out.push_back(line);
      }
    }
    return out;
  }
};

const std::string kHide = "hide_webview webinar";
const std::string kShow = "show_webview webinar";
// The payload's members in their order: phase, then http_status.
const std::string kLoading =
    R"(emit_to_window main webinar-load {"phase":"loading","http_status":0})";

// Builds the expected event line; load_event("error", 404) gives the payload
// {"phase":"error","http_status":404}.
std::string load_event(const std::string& phase, int status) {
  return R"(emit_to_window main webinar-load {"phase":")" + phase + R"(","http_status":)" +
         std::to_string(status) + "}";
}

TEST_F(WebinarTracking, ReportsTheOutcomeOfATrackedNavigation) {
  struct Case {
    const char* name;
    bool signed_in;
    bool success;
    int status;
    std::vector<std::string> on_completion;
  };
  // A successful load with 200 or 304 is ready and shows the view, while 404, 500 or a failed load
  // is an error and keeps the view hidden. When signed out, a ready load asks the main page to
  // sign in with a null payload, but an error is still reported as an error.
  const Case cases[] = {
      {"ready", true, true, 200, {kShow, load_event("ready", 200)}},
      {"redirect status", true, true, 304, {kShow, load_event("ready", 304)}},
      {"not found", true, true, 404, {kHide, load_event("error", 404)}},
      {"server error", true, true, 500, {kHide, load_event("error", 500)}},
      {"failed load", true, false, 200, {kHide, load_event("error", 200)}},
      {"no response", true, false, 0, {kHide, load_event("error", 0)}},
      {"ready signed out", false, true, 200, {kHide, "emit_to_window main login-required null"}},
      {"error signed out", false, true, 503, {kHide, load_event("error", 503)}},
  };
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.signed_in) {
      sign_in();
    } else {
      session_.next_generation();
    }
    // Every tracked start hides the view and reports loading before the outcome is known.
    start(++id, "https://webinar.example.org/");
    EXPECT_EQ(reports(), (std::vector<std::string>{kHide, kLoading}));
    complete(id, c.success, c.status);
    EXPECT_EQ(reports(), c.on_completion);
    // One completion per navigation.
    complete(id, c.success, c.status);
    EXPECT_EQ(reports(), std::vector<std::string>{});
  }
}

TEST_F(WebinarTracking, OnlyTheLatestTrackedNavigationCounts) {
  sign_in();
  start(1, "https://webinar.example.org/");
  start(2, "https://keycloak.example.org/realms/master/x");
  // The second start replaces the held id, so the completion for id 1 reports nothing.
  EXPECT_EQ(reports(), (std::vector<std::string>{kHide, kLoading, kHide, kLoading}));
  complete(1, true, 200);
  EXPECT_EQ(reports(), std::vector<std::string>{});

  // Navigations that are not tracked leave the held id alone.
  start(3, "about:blank");
  start(4, "https://example.org/");
  start(5, "https://foreign.test/");
  // The five starts are about:blank, the bare host, a foreign site, a cancelled start and an
  // unparsable URI; none produces a report, and their completions report nothing either.
  start(6, "https://ssopwa.example.org/", /*cancelled=*/true);
  start(7, "::not a url::");
  EXPECT_EQ(reports(), std::vector<std::string>{});
  for (std::uint64_t other : {3, 4, 5, 6, 7}) {
    complete(other, true, 200);
  }
  EXPECT_EQ(reports(), std::vector<std::string>{});
  complete(2, true, 200);
  EXPECT_EQ(reports(), (std::vector<std::string>{kShow, load_event("ready", 200)}));
}

TEST_F(WebinarTracking, NothingIsReportedWithoutAConfiguration) {
  AccessState empty;
  // A separate app over an empty access state, so the start finds no configured host and the
  // pending cell must stay empty.
  App app = test::make_app(shell_, runtime_, empty, session_, &engine_);
  PendingNavigationCell pending;
  on_webinar_navigation_starting(
      app, pending, {.cancelled = false, .uri = "https://webinar.example.org/", .id = 9});
  EXPECT_EQ(pending.id, std::nullopt);
  EXPECT_EQ(reports(), std::vector<std::string>{});
}

TEST_F(WebinarTracking, ReportsGoOnWhenTheShellFails) {
  sign_in();
  shell_.fail("hide_webview", "gone");
  start(1, "https://webinar.example.org/");
  // The failed shell call is logged with "(failed)", and the loading event is still sent after it.
  EXPECT_EQ(reports(), (std::vector<std::string>{kHide + " (failed)", kLoading}));
}

TEST(WebinarPageLoad, AFinishedLoadRefreshesBothPages) {
  FakeShell shell;
  Runtime runtime{1, 2};
  AccessState access;
  SessionState session;
  App app = test::make_app(shell, runtime, access, session);
  // A started load does nothing; only a finished one emits.
  on_webinar_page_load(app, "webinar", "https://webinar.example.org/", LoadStage::started);
  EXPECT_TRUE(shell.log().empty());
  shell.fail("emit_to_window", "no page");
  // The finished load's URL is off the allowed sites and every emit fails, yet both pages are
  // still told, main first and then profile.
  on_webinar_page_load(app, "webinar", "https://foreign.test/error", LoadStage::finished);
  EXPECT_EQ(shell.log(),
            (std::vector<std::string>{"emit_to_window main account-changed null (failed)",
                                      "emit_to_window profile account-changed null (failed)"}));
}

}  // namespace
}  // namespace lumacast
