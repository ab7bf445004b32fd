// Navigation on real web views against the fake organisation: the rules on
// where a remote view may go, and the reports of its tracked loads.

#include <webkit2/webkit2.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "navigation.h"
#include "webview/org_scene.h"

namespace lumacast::gtk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::spin_until;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class Navigation : public WebviewTest {
 protected:
  void open_webinar() {
    add_webinar_view(remote_view_hooks());
    view_ = native("webinar");
    ASSERT_TRUE(install("webinar", webinar_origin() + "/"));
    ASSERT_TRUE(wait_for_title(view_, "Webinar ready"));
  }
  // Signed in, the webinar open, and a tracked load of a slow page reported.
  void start_slow_load() {
    ASSERT_TRUE(scene->session_.confirm_generation(scene->session_.next_generation()));
    open_webinar();
    control("/rules", {{"host", "webinar." + org().host}, {"path", "/slow"}, {"delay", 5}});
    scene->recording_.clear_events();
    ASSERT_TRUE(shell().navigate_webview("webinar", webinar_origin() + "/slow"));
    ASSERT_TRUE(wait_for_reports(1));
  }
  std::vector<std::string> reports() {
    std::vector<std::string> out;
    for (const auto& line : scene->recording_.events()) {
      if (line.find("webinar-load") != std::string::npos ||
          line.find("login-required") != std::string::npos) {
        out.push_back(line);
      }
    }
    return out;
  }
  bool wait_for_reports(std::size_t count) {
    const bool seen = spin_until([&] { return reports().size() >= count; });
    EXPECT_TRUE(seen) << ::testing::PrintToString(reports());
    return seen;
  }
  static std::string load(const std::string& phase, int status) {
    return "main webinar-load " + PageJson{{"phase", phase}, {"http_status", status}}.dump();
  }

  WebKitWebView* view_ = nullptr;
};

TEST_F(Navigation, ReportsEachTrackedLoadWithItsOutcome) {
  ASSERT_TRUE(scene->session_.confirm_generation(scene->session_.next_generation()));
  open_webinar();
  EXPECT_THAT(reports(), ElementsAre(load("loading", 0), load("ready", 200)));

  struct Case {
    std::string path;
    int status;
  };
  for (const Case& c : {Case{"/status/404", 404}, Case{"/status/500", 500}, Case{"/", 200}}) {
    SCOPED_TRACE(c.path);
    scene->recording_.clear_events();
    ASSERT_TRUE(shell().navigate_webview("webinar", webinar_origin() + c.path));
    ASSERT_TRUE(wait_for_reports(2));
    EXPECT_THAT(reports(), ElementsAre(load("loading", 0),
                                       load(c.status < 400 ? "ready" : "error", c.status)));
    // The view is shown only for a good load.
    const auto events = scene->recording_.events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], c.status < 400 ? "show webinar" : "hide webinar");
  }

  // Signed out, a good load asks for the sign-in instead.
  scene->session_.next_generation();
  scene->recording_.clear_events();
  ASSERT_TRUE(shell().navigate_webview("webinar", webinar_origin() + "/"));
  ASSERT_TRUE(wait_for_reports(2));
  EXPECT_THAT(reports(), ElementsAre(load("loading", 0), "main login-required null"));
}

TEST_F(Navigation, AConnectionRefusedIsAnErrorWithoutStatus) {
  ASSERT_TRUE(scene->session_.confirm_generation(scene->session_.next_generation()));
  open_webinar();
  control("/listen", {{"port", 443}, {"open", false}});
  scene->recording_.clear_events();
  ASSERT_TRUE(shell().navigate_webview("webinar", webinar_origin() + "/landing"));
  ASSERT_TRUE(wait_for_reports(2));
  // WebKit's error page that follows is no navigation of its own.
  spin_until([&] { return !webkit_web_view_is_loading(view_); });
  EXPECT_THAT(reports(), ElementsAre(load("loading", 0), load("error", 0)));
  control("/reset");
}

TEST_F(Navigation, OnlyTheLatestTrackedNavigationCompletes) {
  ASSERT_NO_FATAL_FAILURE(start_slow_load());
  ASSERT_TRUE(shell().navigate_webview("webinar", webinar_origin() + "/landing"));
  ASSERT_TRUE(wait_for_load(view_, webinar_origin() + "/landing"));
  EXPECT_THAT(reports(), ElementsAre(load("loading", 0), load("loading", 0), load("ready", 200)));

  // about:blank is allowed but not tracked: nothing is reported for it.
  scene->recording_.clear_events();
  ASSERT_TRUE(shell().navigate_webview("webinar", "about:blank"));
  ASSERT_TRUE(wait_for_load(view_, "about:blank"));
  EXPECT_THAT(reports(), ElementsAre());
}

// Cut short by about:blank, which is not tracked, a tracked load still
// completes: as a failure, so the main page leaves "loading".
TEST_F(Navigation, ATrackedLoadCutShortByAnUntrackedOneStillCompletes) {
  ASSERT_NO_FATAL_FAILURE(start_slow_load());
  ASSERT_TRUE(shell().navigate_webview("webinar", "about:blank"));
  ASSERT_TRUE(wait_for_load(view_, "about:blank"));
  ASSERT_TRUE(wait_for_reports(2));
  EXPECT_THAT(reports(), ElementsAre(load("loading", 0), load("error", 0)));
  const auto events = scene->recording_.events();
  EXPECT_EQ(events.back(), load("error", 0));
  EXPECT_EQ(events[events.size() - 2], "hide webinar");
}

// WebKit follows a failed load with its error page; the page-load hook hears
// of the failed load's end once, and nothing of the error page.
TEST_F(Navigation, AFailedLoadFinishesOnceWithoutItsErrorPage) {
  std::vector<std::string> loads;
  WebviewSpec spec = remote_view_hooks(false);
  spec.on_page_load = [&loads](const std::string& label, const std::string& url, LoadStage stage) {
    loads.push_back((stage == LoadStage::started ? "started " : "finished ") + url);
    on_webinar_page_load(scene->app_, label, url, stage);
  };
  add_webinar_view(std::move(spec));
  view_ = native("webinar");
  ASSERT_TRUE(install("webinar", webinar_origin() + "/"));
  ASSERT_TRUE(wait_for_title(view_, "Webinar ready"));
  control("/listen", {{"port", 443}, {"open", false}});
  loads.clear();
  const std::string failing = webinar_origin() + "/landing";
  ASSERT_TRUE(shell().navigate_webview("webinar", failing));
  // The error page is shown under the failed URI.
  ASSERT_TRUE(wait_for_load(view_, failing));
  spin_until([] { return false; }, 300ms);
  control("/reset");
  ASSERT_EQ(std::count_if(loads.begin(), loads.end(),
                          [](const std::string& line) { return line.rfind("finished ", 0) == 0; }),
            1)
      << ::testing::PrintToString(loads);
  EXPECT_THAT(loads, ElementsAre("started " + failing, "finished " + webinar_origin() + "/"));
}

// Documents that only a frame inside a page can show (srcdoc, data:,
// about:blank) load there; an iframe from another site is still refused, and
// the same URLs as the view's own target are refused as before.
TEST_F(Navigation, SubframeDocumentsLoadForeignFramesDoNot) {
  const std::string foreign = "https://" + org().foreign + "/frame";
  serve_page(org().foreign, "/frame",
             "<!doctype html><script>parent.postMessage('foreign', '*')</script>");
  serve_page("webinar." + org().host, "/frames",
             R"HTML(<!doctype html><title>frames</title>
    <script>
      const seen = new Set();
      addEventListener('message', (event) => {
        seen.add(event.data);
        document.title = [...seen].sort().join(' ');
      });
      function frame(set) {
        const f = document.createElement('iframe');
        set(f);
        document.body.appendChild(f);
        return f;
      }
      addEventListener('DOMContentLoaded', () => {
        frame((f) => { f.srcdoc = "<script>parent.postMessage('srcdoc', '*')<\/script>"; });
        frame((f) => { f.src = "data:text/html,<script>parent.postMessage('data', '*')<\/script>"; });
        frame((f) => {
          f.src = 'about:blank';
          f.addEventListener('load', () =>
            postMessage(f.contentDocument.URL === 'about:blank' ? 'blank' : 'not blank', '*'));
        });
        frame((f) => { f.src = )HTML" +
                 json(foreign).dump() + R"HTML(; });
      });
    </script>)HTML");
  open_webinar();
  decisions_.clear();
  ASSERT_TRUE(shell().navigate_webview("webinar", webinar_origin() + "/frames"));
  ASSERT_TRUE(wait_for_title(view_, "blank data srcdoc"));
  // Late enough for the foreign frame, had it loaded.
  spin_until([] { return false; }, 500ms);
  EXPECT_EQ(title(view_), "blank data srcdoc");
  EXPECT_THAT(decisions_, ::testing::Contains(foreign + " refused"));

  // As the view's own target data: is refused (decided once the engine names
  // the frame), and so is about:blank with a fragment: the view stays where it
  // was.
  int round = 0;
  for (const std::string target : {"data:text/html,<title>data</title>", "about:blank#x"}) {
    SCOPED_TRACE(target);
    const std::string start = webinar_origin() + "/?round=" + std::to_string(++round);
    ASSERT_TRUE(shell().navigate_webview("webinar", start));
    ASSERT_TRUE(wait_for_load(view_, start));
    ASSERT_TRUE(shell().run_page_script("webinar", "location.href = " + json(target).dump()));
    spin_until([] { return false; }, 500ms);
    spin_until([&] { return !webkit_web_view_is_loading(view_); });
    EXPECT_EQ(uri(view_), start);
    EXPECT_EQ(title(view_), "Webinar ready");
  }
  // The application itself cannot send it there either.
  ASSERT_TRUE(shell().navigate_webview("webinar", "data:text/html,<title>data</title>"));
  spin_until([] { return false; }, 500ms);
  spin_until([&] { return !webkit_web_view_is_loading(view_); });
  EXPECT_EQ(title(view_), "Webinar ready");

  // What the engine cannot tell apart: about:srcdoc as the view's own target
  // is an empty document like about:blank, and is let through like it.
  ASSERT_TRUE(shell().run_page_script("webinar", "location.href = 'about:srcdoc'"));
  EXPECT_TRUE(spin_until([&] { return uri(view_) == "about:srcdoc"; }));
  EXPECT_EQ(title(view_), "");
}

TEST_F(Navigation, PagesCannotLeaveTheWebinarAndSignInSitesNorOpenWindows) {
  open_webinar();
  const std::string host = org().host;
  const auto seq = last_seq();
  struct Case {
    std::string target;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://" + org().foreign + "/landing", false},
      {"https://" + host + "/landing", false},
      {"https://storage." + host + "/landing", false},
      {"http://webinar." + host + "/landing", false},
      {"https://webinar." + host + ":8443/landing", false},
      {"about:blank#x", false},
      {"https://keycloak." + host + "/landing", true},
      {"about:blank", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    decisions_.clear();
    const std::string before = uri(view_);
    ASSERT_TRUE(shell().run_page_script("webinar", "location.href = " + json(c.target).dump()));
    ASSERT_TRUE(spin_until([&] { return !decisions_.empty(); }));
    EXPECT_EQ(decisions_.front(), c.target + (c.allowed ? " allowed" : " refused"));
    if (c.allowed) {
      wait_for_load(view_, c.target);
    } else {
      spin_until([&] { return !webkit_web_view_is_loading(view_); });
      EXPECT_EQ(uri(view_), before);
    }
  }
  for (const auto& entry : log_since(seq)) {
    EXPECT_EQ(entry["host"], "keycloak." + host)
        << "a refused target was requested: " << entry["url"];
  }

  // window.open reaches WebKit's "create", a target=_blank link its policy
  // decision; neither opens anything, from either site.
  ASSERT_TRUE(shell().navigate_webview("webinar", webinar_origin() + "/"));
  ASSERT_TRUE(wait_for_title(view_, "Webinar ready"));
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view_),
                                                                TRUE);
  const guint toplevels = g_list_length(gtk_window_list_toplevels());
  new_windows_.clear();
  const std::string script =
      "window.open('" + webinar_origin() +
      "/landing?opened');"
      "const a = document.createElement('a'); a.href = '" +
      webinar_origin() +
      "/landing?blank'; a.target = '_blank'; document.body.appendChild(a); a.click();";
  ASSERT_TRUE(shell().run_page_script("webinar", script));
  ASSERT_TRUE(spin_until([&] { return new_windows_.size() == 2; }));
  EXPECT_THAT(new_windows_, UnorderedElementsAre(webinar_origin() + "/landing?opened",
                                                 webinar_origin() + "/landing?blank"));
  EXPECT_EQ(g_list_length(gtk_window_list_toplevels()), toplevels);
  EXPECT_EQ(uri(view_), webinar_origin() + "/");
}

}  // namespace
}  // namespace lumacast::gtk
