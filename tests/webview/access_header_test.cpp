// The access header on the wire, on real web views against the fake
// organisation: which origins get the hash, and how it follows the
// configuration.

#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access_header.h"
#include "webview/org_scene.h"

namespace lumacast::gtk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::on_worker;
using test::spin_until;

class AccessHeader : public WebviewTest {};

// The web processes this program started, in the sandbox or not.
std::vector<pid_t> web_processes() {
  std::map<pid_t, pid_t> parent;
  std::vector<pid_t> candidates;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) {
      continue;
    }
    // "pid (comm) state ppid ...": comm may hold spaces, so read after its ')'.
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    const pid_t pid = std::stoi(name);
    parent[pid] = ppid;
    if (line.substr(open + 1, close - open - 1).rfind("WebKitWebProces", 0) == 0) {
      candidates.push_back(pid);
    }
  }
  std::vector<pid_t> ours;
  for (pid_t pid : candidates) {
    for (pid_t up = parent[pid]; up > 1; up = parent[up]) {
      if (up == getpid()) {
        ours.push_back(pid);
        break;
      }
    }
  }
  return ours;
}

void signal_all(const std::vector<pid_t>& pids, int sig) {
  for (pid_t pid : pids) {
    (void)kill(pid, sig);
  }
}

TEST_F(AccessHeader, ReachesTheOrganisationsOriginsOnlyWithTheCurrentHash) {
  const std::string host = org().host;
  const std::string foreign = org().foreign;
  // Fetches that name themselves by "case"; each also sets a header value of
  // its own, which must never go out.
  const std::vector<std::string> urls = {
      "https://storage." + host + "/probe?case=service",
      "https://" + host + "/probe?case=root",
      "https://keycloak." + host + "/probe?case=keycloak",
      "https://other." + host + "/probe?case=other",
      "https://" + foreign + "/probe?case=foreign",
      "https://webinar." + host + ":8443/probe?case=port",
      "https://" + foreign +
          "/redirect?to=" + url_encode("https://webinar." + host + "/probe?case=redirect-in"),
  };
  // A redirect chain out of the organisation: the known hop carries the hash,
  // the foreign one must not, although the header travelled with the request.
  const std::string out_chain = "https://webinar." + host + "/redirect?to=" +
                                url_encode("https://" + foreign + "/probe?case=redirect-out");
  std::string script = "const urls = [";
  for (const auto& url : urls) {
    script += json(url).dump() + ",";
  }
  script += json(out_chain).dump() +
            "];\nPromise.all(urls.map(u => fetch(u, {headers: {'velbit-hash': "
            "'page-set-value'}}).then(r => r.status, () => 0)))\n"
            "  .then(s => { document.title = 'probed ' + s.join(','); });";
  serve_page("webinar." + host, "/probe-page",
             "<!DOCTYPE html><title>probing</title><script>" + script + "</script>");

  add_webinar_view({});
  WebKitWebView* view = native("webinar");
  const auto seq = last_seq();
  ASSERT_TRUE(install("webinar", webinar_origin() + "/"));
  ASSERT_TRUE(wait_for_title(view, "Webinar ready"));

  // The document and everything it loads (style, image, iframe, script, fetch,
  // XHR, the last two with a page-set value) carry exactly the current hash.
  std::set<std::string> seen;
  for (const auto& entry : log_since(seq)) {
    if (entry["host"] == "webinar." + host && entry["port"] == 443) {
      seen.insert(entry["path"].get<std::string>() + "?" + entry["query"].get<std::string>());
      EXPECT_EQ(access_header_of(entry), org().hash) << entry["url"];
    }
  }
  EXPECT_THAT(seen, ::testing::IsSupersetOf(
                        {std::string("/?"), std::string("/static/app.css?"),
                         std::string("/static/app.js?"), std::string("/pixel.png?via=img"),
                         std::string("/frame?"), std::string("/call/api/ping?via=fetch"),
                         std::string("/call/api/ping?via=fetch-forged"),
                         std::string("/call/api/ping?via=xhr-forged")}));

  const auto before_probe = last_seq();
  ASSERT_TRUE(scene->shell_.navigate_webview("webinar", webinar_origin() + "/probe-page"));
  ASSERT_TRUE(spin_until([&] { return title(view).rfind("probed ", 0) == 0; }));
  const auto entries = log_since(before_probe);
  auto find = [&](const std::string& logged_host, const std::string& query, const char* method) {
    for (const auto& entry : entries) {
      if (entry["host"] == logged_host && entry["query"] == query && entry["method"] == method) {
        return std::optional<json>(entry);
      }
    }
    return std::optional<json>();
  };
  struct Expectation {
    std::string host;
    std::string query;
    bool gets_hash;
  };
  const std::vector<Expectation> expected = {
      {"storage." + host, "case=service", true},
      {host, "case=root", true},
      {"keycloak." + host, "case=keycloak", true},
      {"other." + host, "case=other", false},
      {foreign, "case=foreign", false},
      {"webinar." + host, "case=port", false},
      {"webinar." + host, "case=redirect-in", true},
      {foreign, "case=redirect-out", false},
  };
  for (const auto& e : expected) {
    auto entry = find(e.host, e.query, "GET");
    ASSERT_TRUE(entry) << e.host << " " << e.query << " not requested";
    EXPECT_EQ(access_header_of(*entry), e.gets_hash ? org().hash : "") << e.host << " " << e.query;
  }
  // The first hop of the outward chain is the organisation's own.
  bool saw_first_hop = false;
  for (const auto& entry : entries) {
    if (entry["host"] == "webinar." + host && entry["path"] == "/redirect" &&
        entry["method"] == "GET") {
      saw_first_hop = true;
      EXPECT_EQ(access_header_of(entry), org().hash);
    }
  }
  EXPECT_TRUE(saw_first_hop);
  // CORS preflights never pass the rule; they carry no value either.
  for (const auto& entry : entries) {
    if (entry["method"] == "OPTIONS") {
      EXPECT_EQ(access_header_of(entry), "") << entry["url"];
    }
  }

  // Plain http to a known host, as a document.
  const auto before_http = last_seq();
  const std::string http_url = "http://webinar." + host + "/probe?case=http";
  ASSERT_TRUE(scene->shell_.navigate_webview("webinar", http_url));
  ASSERT_TRUE(wait_for_load(view, http_url));
  const auto http_entries = log_since(before_http);
  ASSERT_FALSE(http_entries.empty());
  for (const auto& entry : http_entries) {
    EXPECT_EQ(access_header_of(entry), "") << entry["url"];
  }

  // Through a foreign site and back: WebKit may move the view to other web
  // processes on the way; the rule goes with it.
  const std::string away = "https://" + foreign + "/landing";
  const std::string back = webinar_origin() + "/landing?case=back";
  ASSERT_TRUE(scene->shell_.navigate_webview("webinar", away));
  ASSERT_TRUE(wait_for_load(view, away));
  const auto before_back = last_seq();
  ASSERT_TRUE(scene->shell_.navigate_webview("webinar", back));
  ASSERT_TRUE(wait_for_load(view, back));
  const auto back_entries = log_since(before_back);
  ASSERT_FALSE(back_entries.empty());
  EXPECT_EQ(access_header_of(back_entries.front()), org().hash);
}

TEST_F(AccessHeader, FollowsTheConfigurationFromNothingToEachChange) {
  scene->engine_.set_access_grant(std::nullopt);
  serve_page("webinar." + org().host, "/again",
             "<!DOCTYPE html><title>idle</title><script>window.ping = tag => fetch("
             "'/call/api/ping?via=' + tag).then(() => { document.title = 'pinged ' + tag; });"
             "</script>");
  add_webinar_view({});
  WebKitWebView* view = native("webinar");
  auto seq = last_seq();
  ASSERT_TRUE(install("webinar", webinar_origin() + "/again"));
  ASSERT_TRUE(wait_for_title(view, "idle"));
  ASSERT_TRUE(scene->shell_.run_page_script("webinar", "ping('none')"));
  ASSERT_TRUE(wait_for_title(view, "pinged none"));
  auto entries = log_since(seq);
  ASSERT_FALSE(entries.empty());
  for (const auto& entry : entries) {
    EXPECT_EQ(access_header_of(entry), "") << "before any configuration: " << entry["url"];
  }

  // A second view, so a second web process, that starts after the first
  // configuration; then a change must reach both before their next request.
  auto ping_hash = [&](WebKitWebView* in, const std::string& label, const std::string& tag) {
    const auto before = last_seq();
    EXPECT_TRUE(scene->shell_.run_page_script(label, "ping('" + tag + "')"));
    wait_for_title(in, "pinged " + tag);
    for (const auto& entry : log_since(before)) {
      if (entry["query"] == "via=" + tag) {
        return access_header_of(entry);
      }
    }
    return std::string("(not requested)");
  };
  load_access("first-hash");
  EXPECT_EQ(ping_hash(view, "webinar", "first"), "first-hash");

  add_window("second");
  WebKitWebView* second = native("second");
  ASSERT_TRUE(install("second", webinar_origin() + "/again"));
  ASSERT_TRUE(wait_for_title(second, "idle"));
  EXPECT_EQ(ping_hash(second, "second", "second-first"), "first-hash");

  load_access("changed-hash");
  EXPECT_EQ(ping_hash(view, "webinar", "changed"), "changed-hash");
  EXPECT_EQ(ping_hash(second, "second", "second-changed"), "changed-hash");
}

// A loaded machine only makes the rule slower: the page's web process may take
// longer than any fixed limit to answer, and the rule still comes. Only a web
// process that ended fails it, at once.
TEST_F(AccessHeader, WaitsForASlowWebProcessAndFailsOnlyWithADeadOne) {
  serve_page("webinar." + org().host, "/slow", "<!DOCTYPE html><title>slow</title>");
  add_window("second");
  WebKitWebView* view = native("second");
  ASSERT_TRUE(wait_for_load(view, "about:blank"));
  const auto stopped = web_processes();
  ASSERT_FALSE(stopped.empty());
  signal_all(stopped, SIGSTOP);
  const auto seq = last_seq();
  auto installed = std::async(std::launch::async, [&] {
    const Status status =
        install_access_header(app(), "second", *url_parse(webinar_origin() + "/slow"));
    g_main_context_wakeup(nullptr);
    return status;
  });
  // Longer than the engine ever waited before it gave up.
  EXPECT_FALSE(
      spin_until([&] { return installed.wait_for(0s) == std::future_status::ready; }, 12s));
  signal_all(stopped, SIGCONT);
  ASSERT_TRUE(spin_until([&] { return installed.wait_for(0s) == std::future_status::ready; }));
  EXPECT_TRUE(installed.get());
  ASSERT_TRUE(wait_for_title(view, "slow"));
  const auto entries = log_since(seq);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(access_header_of(entries.front()), org().hash);
  (void)scene->shell_.close_window("second");
  ASSERT_TRUE(spin_until([] { return !scene->shell_.find_window("second"); }));

  add_window("second");
  view = native("second");
  ASSERT_TRUE(wait_for_load(view, "about:blank"));
  const auto dying = web_processes();
  signal_all(dying, SIGSTOP);
  auto failed = std::async(std::launch::async, [&] {
    const Status status =
        install_access_header(app(), "second", *url_parse(webinar_origin() + "/slow"));
    g_main_context_wakeup(nullptr);
    return status;
  });
  (void)spin_until([] { return false; }, 1s);
  signal_all(dying, SIGKILL);
  ASSERT_TRUE(spin_until([&] { return failed.wait_for(0s) == std::future_status::ready; }));
  const Status status = failed.get();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Could not configure the access header. Update WebView2 Runtime");
}

TEST_F(AccessHeader, AViewWithoutTheExtensionFails) {
  GtkShellOptions options = Scene::options();
  options.web_extensions_dir.clear();
  options.data_dir = Scene::dir() + "/bare-data";
  GtkShell bare(options);
  GtkWebviewEngine engine(bare);
  App bare_app = test::make_app(bare, scene->runtime_, scene->access_, scene->session_, &engine);
  WindowSpec window;
  window.webview.label = "bare";
  ASSERT_TRUE(bare.build_browser_window(std::move(window)));
  const auto seq = last_seq();
  Status status = on_worker(
      [&] { return install_access_header(bare_app, "bare", *url_parse(webinar_origin() + "/")); });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Could not configure the access header. Update WebView2 Runtime");
  // Without the rule the view is not sent anywhere.
  EXPECT_TRUE(log_since(seq).empty());
  (void)bare.close_window("bare");
  spin_until([&] { return !bare.find_window("bare"); });
}

}  // namespace
}  // namespace lumacast::gtk
