// The web-view layer on real WebKitGTK web views against the fake organisation
// (run inside tests/e2e/with-fake-org.sh): the access header on the wire, the
// navigation rules and reports, the cookie store, and permission prompts.
// Every wait runs the main loop until the awaited event has happened, with a
// limit that only a broken engine reaches.

#include <curl/curl.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access_header.h"
#include "app.h"
#include "cookie_deletion.h"
#include "cookies.h"
#include "navigation.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/webview_engine.h"
#include "platform/webview.h"
#include "support/app_builder.h"
#include "support/real_view.h"

namespace lumacast::gtk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::on_worker;
using test::spin_until;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// --- the fake organisation ---

struct Org {
  // The organisation's base domain: the known origins are this host and subdomains of it. It is
  // empty when the variable is unset, and SetUp takes that as the signal to skip.
  std::string host;
  // A host outside the organisation. It is the destination that must never get the header and that
  // pages must never be sent to.
  std::string foreign;
  // The access hash the organisation expects. SetUp loads it before each test, and the logged
  // requests are compared against it.
  std::string hash;
  // Path of the server's request log, one JSON object per line, as read_log parses it.
  std::string log;
};

const Org& org() {
  // Built once on the first call and kept for the whole process, so later changes to the
  // environment are not seen.
  static const Org value = [] {
    auto env = [](const char* name) {
      const char* v = std::getenv(name);
      // A missing variable reads as an empty string instead of constructing a std::string from a
      // null pointer.
      return std::string(v ? v : "");
    };
    return Org{env("LUMACAST_E2E_HOST"), env("LUMACAST_E2E_FOREIGN"), env("LUMACAST_E2E_HASH"),
               env("LUMACAST_E2E_LOG")};
  }();
  return value;
}

std::string webinar_origin() {
  return "https://webinar." + org().host;
}

// libcurl write callback: appends each chunk to the std::string given as WRITEDATA and reports the
// full byte count, because returning less makes libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Control requests go over plain HTTP, which stays up when a test closes 443.
json control(const std::string& endpoint, const json& body = json::object()) {
  // Each call uses a fresh easy handle and frees it and the header list before returning, so no
  // state carries over between control requests.
  CURL* curl = curl_easy_init();
  const std::string url = "http://control." + org().host + endpoint;
  const std::string text = body.dump();
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // POSTFIELDS makes this a POST even when the body is only the empty object "{}", as for /reset.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  // A ten-second cap, so a hung control server fails the test instead of blocking it.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  const CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // A failed transfer is recorded but is not fatal. With allow_exceptions false, an empty or
  // non-JSON answer parses to a discarded value instead of throwing.
  EXPECT_EQ(code, CURLE_OK) << endpoint;
  return json::parse(answer, nullptr, false);
}

// A page of the test's own at `path` on `host`.
void serve_page(const std::string& host, const std::string& path, const std::string& html) {
  // Adds a server rule that answers `path` on `host` with this HTML, served as text/html.
  control("/rules",
          {{"host", host}, {"path", path}, {"body", html}, {"content_type", "text/html"}});
}

std::vector<json> read_log() {
  // The whole file is reread on each call, so the result grows as the server appends.
  std::vector<json> entries;
  std::ifstream in(org().log);
  for (std::string line; std::getline(in, line);) {
    // getline sets eofbit only when it reached the end of the file before a newline. So a file
    // ending in a complete line followed by {"seq":4 yields the complete line and then breaks on
    // the partial one, instead of parsing half-written JSON.
    if (in.eof()) {
      // No newline yet: the server is still writing this entry.
      break;
    }
    // Blank lines are skipped. Any other complete line must be valid JSON, since this parse throws
    // on failure.
    if (!line.empty()) {
      entries.push_back(json::parse(line));
    }
  }
  return entries;
}

std::int64_t last_seq() {
  auto entries = read_log();
  // Returns 0 for an empty log, so a later log_since(0) returns every entry whose seq is positive.
  return entries.empty() ? 0 : entries.back().at("seq").get<std::int64_t>();
}

std::vector<json> log_since(std::int64_t seq) {
  std::vector<json> out;
  for (auto& entry : read_log()) {
    // The comparison is strict, so the entry at the snapshot belongs to "before". Example:
    // snapshot 10 and entries 9, 10, 11, 12 give 11 and 12.
    if (entry.at("seq").get<std::int64_t>() > seq) {
      out.push_back(std::move(entry));
    }
  }
  return out;
}

// The request's velbit-hash values, joined ("" when it had none).
std::string access_header_of(const json& entry) {
  std::string out;
  const auto& headers = entry.at("headers");
  // headers maps each name to an array of its values. An absent name gives "".
  if (auto it = headers.find("velbit-hash"); it != headers.end()) {
    for (const auto& value : *it) {
      // Values are joined with commas, so ["a","b"] gives "a,b". A doubled header therefore fails
      // the comparison with the single hash.
      out += (out.empty() ? "" : ",") + value.get<std::string>();
    }
  }
  return out;
}

std::string url_encode(const std::string& text) {
  // No reserved characters are let through, so ':', '/', '?', '=' and '&' are all escaped. A whole
  // URL then fits in one query parameter, as the redirect probes need.
  char* encoded = g_uri_escape_string(text.c_str(), nullptr, FALSE);
  // Copied into the std::string before g_free releases GLib's buffer.
  std::string out(encoded);
  g_free(encoded);
  return out;
}

// --- a shell that records what the application tells the pages ---

class RecordingShell final : public Shell {
 public:
  // Holds a reference, not ownership: inner must outlive this wrapper. Scene ensures this by
  // declaring shell_ before recording_.
  explicit RecordingShell(Shell& inner) : inner_(inner) {}

  // "target event payload", in order; "account-changed" left out.
  std::vector<std::string> events() {
    // Returns a copy taken under the lock, so a caller can scan it while another thread keeps
    // recording.
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  // Every override except show, hide and emit forwards unchanged; only those three add to the
  // record.
  void set_setup_hook(std::function<void()> hook) override { inner_.set_setup_hook(hook); }
  void set_window_event_listener(std::function<void(const WindowEvent&)> l) override {
    inner_.set_window_event_listener(l);
  }
  void set_command_handler(CommandHandler handler) override { inner_.set_command_handler(handler); }
  int run() override { return inner_.run(); }
  void ask_restart() override { inner_.ask_restart(); }
  bool find_window(std::string_view l) override { return inner_.find_window(l); }
  bool find_webview(std::string_view l) override { return inner_.find_webview(l); }
  bool find_app_window(std::string_view l) override { return inner_.find_app_window(l); }
  Result<PhysicalSize> window_inner_size(std::string_view w) override {
    return inner_.window_inner_size(w);
  }
  Result<double> window_scale_factor(std::string_view w) override {
    return inner_.window_scale_factor(w);
  }
  Status build_browser_window(WindowSpec spec) override {
    return inner_.build_browser_window(std::move(spec));
  }
  Status add_embedded_webview(std::string_view w, WebviewSpec spec, Point p, Extent s) override {
    return inner_.add_embedded_webview(w, std::move(spec), p, s);
  }
  Status navigate_webview(std::string_view v, std::string_view url) override {
    return inner_.navigate_webview(v, url);
  }
  Status show_webview(std::string_view v) override {
    // Recorded before forwarding, so the line is present even if the inner call fails.
    record("show " + std::string(v));
    return inner_.show_webview(v);
  }
  Status hide_webview(std::string_view v) override {
    record("hide " + std::string(v));
    return inner_.hide_webview(v);
  }
  Status focus_webview(std::string_view v) override { return inner_.focus_webview(v); }
  Status set_webview_position(std::string_view v, Point p) override {
    return inner_.set_webview_position(v, p);
  }
  Status set_webview_size(std::string_view v, Extent s) override {
    return inner_.set_webview_size(v, s);
  }
  Status close_webview(std::string_view v) override { return inner_.close_webview(v); }
  Status close_window(std::string_view w) override { return inner_.close_window(w); }
  Status unminimize_window(std::string_view w) override { return inner_.unminimize_window(w); }
  Status focus_window(std::string_view w) override { return inner_.focus_window(w); }
  Status emit_to_window(std::string_view target, std::string_view event,
                        PageJson payload) override {
    // account-changed is dropped so that tests comparing exact event lists are not disturbed by
    // it.
    if (event != "account-changed") {
      // The line is target, event and the payload's JSON text separated by single spaces. For
      // example, a null payload gives "main login-required null".
      record(std::string(target) + ' ' + std::string(event) + ' ' + payload.dump());
    }
    return inner_.emit_to_window(target, event, std::move(payload));
  }
  Status run_in_webview(std::string_view v, UniqueFunction<void(NativeWebview)> c) override {
    return inner_.run_in_webview(v, std::move(c));
  }
  Status run_page_script(std::string_view v, std::string_view script) override {
    return inner_.run_page_script(v, script);
  }
  Result<std::optional<PickedFile>> pick_file_dialog(FileDialogOptions o) override {
    return inner_.pick_file_dialog(std::move(o));
  }

 private:
  // Every write goes through here, keeping events_ guarded by mutex_.
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(line));
  }
  Shell& inner_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// --- the scene shared by every test: one shell, one engine, one app ---

class Scene {
 public:
  // Members are built in declaration order, and this list follows it: shell_, then recording_
  // wrapping it, then engine_ on the same shell.
  Scene() : shell_(options()), recording_(shell_), engine_(shell_) {
    // Links the shared access state to the engine. The header tests rely on this link so that
    // load_access reaches the value the engine sends.
    follow_access_state(access_, engine_);
    // Every permission dialog the engine raises is kept here so that tests can read its text and
    // answer it. SetUp empties the list.
    engine_.set_prompt_observer([this](GtkDialog* dialog) { prompts_.push_back(dialog); });
  }

  // Also used by AViewWithoutTheExtensionFails, which copies these options and changes only the
  // extension directory and the data path.
  static GtkShellOptions options() {
    GtkShellOptions o;
    o.product_name = "Lumacast";
    o.version = "0.1.0";
    o.identifier = "tech.vornik.lumacast.webview-test";
    o.data_dir = dir() + "/data";
    o.cache_dir = dir() + "/cache";
    o.web_extensions_dir = LUMACAST_WEBEXT_DIR;
    // No local files are served and every permission check fails, because these tests load only
    // remote pages.
    o.read_local_file = [](std::string_view) { return std::nullopt; };
    o.check_permission = [](std::string_view, const CallerInfo&) {
      return Status(message("no local pages here"));
    };
    return o;
  }
  static std::string dir() {
    // One temporary directory for the whole run, created on the first call. Every shell puts its
    // data and cache under it.
    static const test::TempDir temp;
    return temp.path().string();
  }

  GtkShell shell_;
  RecordingShell recording_;
  GtkWebviewEngine engine_;
  Runtime runtime_{2, 8};
  AccessState access_;
  SessionState session_;
  // A default member initialiser, run after every member declared above it, so make_app receives
  // built objects. Moving this declaration up would break that. The app gets the recording shell,
  // so its events are captured.
  App app_ = test::make_app(recording_, runtime_, access_, session_, &engine_);
  // The dialogs are not owned here. SetUp empties the list before each test.
  std::vector<GtkDialog*> prompts_;
};

// Set in main before any test runs, and valid until RUN_ALL_TESTS returns. Every fixture reaches
// the shared scene through it.
Scene* scene = nullptr;

class WebviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the script's environment there is no server, so every test is skipped rather than
    // failing on network errors.
    if (org().host.empty()) {
      GTEST_SKIP() << "run inside tests/e2e/with-fake-org.sh";
    }
    // Returns the server to its starting rules and listening ports, undoing changes such as a port
    // closed by an earlier test.
    control("/reset");
    // Restores the hash from the environment, since some tests load other values.
    load_access(org().hash);
    scene->recording_.clear_events();
    scene->prompts_.clear();
  }
  void TearDown() override {
    // Covers every label the tests create. Absent windows are skipped, so the close status need
    // not be checked.
    for (const char* label : {"webinar", "main", "auth", "second"}) {
      if (scene->shell_.find_window(label)) {
        (void)scene->shell_.close_window(label);
      }
    }
    // Waits until the top-level windows are gone, so the next test can reuse their labels.
    spin_until([] {
      return !scene->shell_.find_window("main") && !scene->shell_.find_window("auth") &&
             !scene->shell_.find_window("second");
    });
  }

  App& app() { return scene->app_; }
  Shell& shell() { return scene->recording_; }

  // Builds the JSON an access file holds and sets it on the shared state; value() assumes it
  // parses.
  static void load_access(const std::string& hash) {
    json file = {{"host", org().host}, {"hash", hash}};
    scene->access_.lock()->set(parse_access_file(file.dump()).value());
  }

  // A top-level window with its own web view, on about:blank.
  static void add_window(const std::string& label, WebviewSpec spec = {}) {
    // Forced here, so any label already in spec is overwritten.
    spec.label = label;
    WindowSpec window;
    window.webview = std::move(spec);
    window.title = label;
    ASSERT_TRUE(scene->shell_.build_browser_window(std::move(window)));
  }

  // The `main` window with the webinar view inside, under the page header.
  void add_webinar_view(WebviewSpec spec) {
    // main must exist before the webinar view can be embedded in it.
    add_window("main");
    spec.label = "webinar";
    ASSERT_TRUE(
        shell().add_embedded_webview("main", std::move(spec), Point{0, 56}, Extent{800, 500}));
  }

  // The hooks the remote views get.
  WebviewSpec remote_view_hooks(bool page_load = true) {
    WebviewSpec spec;
    // Decides each navigation with the application's rule and records "URL allowed" or "URL
    // refused" in decisions_, which the navigation tests compare against.
    spec.on_navigation = [this](const std::string& url) {
      const bool allowed = is_navigation_allowed(scene->access_, url);
      decisions_.push_back(url + (allowed ? " allowed" : " refused"));
      return allowed;
    };
    spec.on_new_window = [this](const std::string& url) {
      // Each new-window request is recorded and then denied, so tests can compare the URLs and
      // check that no window appears.
      new_windows_.push_back(url);
      deny_new_window(url);
    };
    // Tests that watch the raw load stages pass false and install their own hook, which still
    // forwards to on_webinar_page_load.
    if (page_load) {
      spec.on_page_load = [](const std::string& label, const std::string& url, LoadStage stage) {
        on_webinar_page_load(scene->app_, label, url, stage);
      };
    }
    return spec;
  }

  static WebKitWebView* native(const std::string& label) {
    // A missing view fails the test through this expectation but still returns null to the caller.
    WebKitWebView* found = test::webkit_view(scene->shell_, label);
    EXPECT_NE(found, nullptr) << label;
    return found;
  }

  static std::string title(WebKitWebView* view) {
    // WebKit gives null before there is a title; title and uri both map that to "".
    const char* t = webkit_web_view_get_title(view);
    return t ? t : "";
  }
  static std::string uri(WebKitWebView* view) {
    const char* u = webkit_web_view_get_uri(view);
    return u ? u : "";
  }
  static bool wait_for_title(WebKitWebView* view, const std::string& expected) {
    // spin_until runs the main loop until the predicate holds or its limit passes. The outcome is
    // both reported and returned, so callers can ASSERT on it.
    const bool seen = spin_until([&] { return title(view) == expected; });
    EXPECT_TRUE(seen) << "title is \"" << title(view) << "\", not \"" << expected << "\"";
    return seen;
  }
  static bool wait_for_load(WebKitWebView* view, const std::string& target) {
    // Both conditions are needed: the URI changes as soon as a load starts, and only the end of
    // loading shows that the target page is done.
    const bool seen =
        spin_until([&] { return uri(view) == target && !webkit_web_view_is_loading(view); });
    EXPECT_TRUE(seen) << "still at " << uri(view) << ", not " << target;
    return seen;
  }

  Status install(const std::string& label, const std::string& target) {
    // Runs install_access_header through on_worker and returns its status. The parsed URL is
    // dereferenced, so `target` must parse.
    return on_worker([&] { return install_access_header(app(), label, *url_parse(target)); });
  }

  // Empty at the start of each test, since gtest builds a new fixture object for every test.
  std::vector<std::string> decisions_;
  std::vector<std::string> new_windows_;
};

// --- the access header ---

class AccessHeader : public WebviewTest {};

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
  // Each URL is JSON-encoded, which is also valid JavaScript string syntax, to form an array
  // literal.
  std::string script = "const urls = [";
  for (const auto& url : urls) {
    script += json(url).dump() + ",";
  }
  // The outward chain goes last. Each fetch sends a page-set velbit-hash and maps a network
  // failure to status 0, so Promise.all always resolves and the title shows that every probe
  // ended.
  script += json(out_chain).dump() +
            "];\nPromise.all(urls.map(u => fetch(u, {headers: {'velbit-hash': "
            "'page-set-value'}}).then(r => r.status, () => 0)))\n"
            "  .then(s => { document.title = 'probed ' + s.join(','); });";
  serve_page("webinar." + host, "/probe-page",
             "<!DOCTYPE html><title>probing</title><script>" + script + "</script>");

  // No hooks: this test checks only what goes out on the wire.
  add_webinar_view({});
  WebKitWebView* view = native("webinar");
  // The snapshot is taken before install, so only requests caused by install and its page are
  // examined.
  const auto seq = last_seq();
  ASSERT_TRUE(install("webinar", webinar_origin() + "/"));
  // The test takes this title as the point by which the page and everything it loads have been
  // requested.
  ASSERT_TRUE(wait_for_title(view, "Webinar ready"));

  // The document and everything it loads (style, image, iframe, script, fetch,
  // XHR, the last two with a page-set value) carry exactly the current hash.
  std::set<std::string> seen;
  for (const auto& entry : log_since(seq)) {
    // Only the webinar origin on the default port is checked here. Port 8443 and other hosts are
    // covered by the probe table below.
    if (entry["host"] == "webinar." + host && entry["port"] == 443) {
      // The key is "path?query", so an empty query gives "/frame?", matching the list below.
      seen.insert(entry["path"].get<std::string>() + "?" + entry["query"].get<std::string>());
      EXPECT_EQ(access_header_of(entry), org().hash) << entry["url"];
    }
  }
  // A superset, because the page may load more than these.
  EXPECT_THAT(seen, ::testing::IsSupersetOf(
                        {std::string("/?"), std::string("/static/app.css?"),
                         std::string("/static/app.js?"), std::string("/pixel.png?via=img"),
                         std::string("/frame?"), std::string("/call/api/ping?via=fetch"),
                         std::string("/call/api/ping?via=fetch-forged"),
                         std::string("/call/api/ping?via=xhr-forged")}));

  const auto before_probe = last_seq();
  ASSERT_TRUE(scene->shell_.navigate_webview("webinar", webinar_origin() + "/probe-page"));
  // rfind at position 0 tests the prefix. The statuses themselves are not checked, only that every
  // probe ended.
  ASSERT_TRUE(spin_until([&] { return title(view).rfind("probed ", 0) == 0; }));
  const auto entries = log_since(before_probe);
  // Finds the first entry matching host, query and method. Requiring GET keeps OPTIONS preflights
  // from being taken for the probes.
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
  // true means exactly the current hash. false means no value at all, not even the page's own
  // "page-set-value".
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
  // The first hop is found by path, since its query holds the encoded target.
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
    // Every preflight in this batch must carry no value.
    if (entry["method"] == "OPTIONS") {
      EXPECT_EQ(access_header_of(entry), "") << entry["url"];
    }
  }

  // Plain http to a known host, as a document.
  const auto before_http = last_seq();
  const std::string http_url = "http://webinar." + host + "/probe?case=http";
  // The same host over plain http, loaded as a document, must get no header at all.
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
  // Only the first request after coming back, the document itself, is checked.
  EXPECT_EQ(access_header_of(back_entries.front()), org().hash);
}

TEST_F(AccessHeader, FollowsTheConfigurationFromNothingToEachChange) {
  // Clears the grant directly on the engine, so the first page runs without any value. The
  // load_access calls below then set new ones.
  scene->engine_.set_access_grant(std::nullopt);
  // window.ping fetches with a tag in the query and sets the title when done, so each request can
  // be found in the log by its tag.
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
    // With no grant, nothing carries the header, not even the document.
    EXPECT_EQ(access_header_of(entry), "") << "before any configuration: " << entry["url"];
  }

  // A second view, so a second web process, that starts after the first
  // configuration; then a change must reach both before their next request.
  auto ping_hash = [&](WebKitWebView* in, const std::string& label, const std::string& tag) {
    // Returns the header of the request tagged `tag`, or "(not requested)", so that a missing
    // request fails the comparison visibly instead of matching "".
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
  // Each load_access replaces the state. The engine must pass it on before the next ping.
  load_access("first-hash");
  EXPECT_EQ(ping_hash(view, "webinar", "first"), "first-hash");

  // A top-level window on about:blank; install then loads the page into it.
  add_window("second");
  WebKitWebView* second = native("second");
  ASSERT_TRUE(install("second", webinar_origin() + "/again"));
  ASSERT_TRUE(wait_for_title(second, "idle"));
  EXPECT_EQ(ping_hash(second, "second", "second-first"), "first-hash");

  load_access("changed-hash");
  EXPECT_EQ(ping_hash(view, "webinar", "changed"), "changed-hash");
  EXPECT_EQ(ping_hash(second, "second", "second-changed"), "changed-hash");
}

TEST_F(AccessHeader, AViewWithoutTheExtensionFails) {
  // A copy of the shared options without the extension directory, and with a data directory of its
  // own so this shell does not share the scene's store.
  GtkShellOptions options = Scene::options();
  options.web_extensions_dir.clear();
  options.data_dir = Scene::dir() + "/bare-data";
  GtkShell bare(options);
  GtkWebviewEngine engine(bare, 5s);
  // A separate app on the bare shell and engine, sharing only runtime, access and session with the
  // scene.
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
  // Closed and awaited before bare, engine and bare_app go out of scope at the end of the test.
  spin_until([&] { return !bare.find_window("bare"); });
}

// --- navigation rules and reports ---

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
    // Confirming the next generation counts as signed in, which the ready reports depend on.
    ASSERT_TRUE(scene->session_.confirm_generation(scene->session_.next_generation()));
    open_webinar();
    // The server holds /slow back by the rule's delay, so the load is still running when the test
    // acts on it.
    control("/rules", {{"host", "webinar." + org().host}, {"path", "/slow"}, {"delay", 5}});
    // Drops open_webinar's own reports, so the count starts at this load.
    scene->recording_.clear_events();
    ASSERT_TRUE(shell().navigate_webview("webinar", webinar_origin() + "/slow"));
    // One report, the loading phase, shows that the tracked load has started.
    ASSERT_TRUE(wait_for_reports(1));
  }
  std::vector<std::string> reports() {
    std::vector<std::string> out;
    // Keeps load and sign-in reports only; show and hide lines are left out.
    for (const auto& line : scene->recording_.events()) {
      if (line.find("webinar-load") != std::string::npos ||
          line.find("login-required") != std::string::npos) {
        out.push_back(line);
      }
    }
    return out;
  }
  bool wait_for_reports(std::size_t count) {
    // At least `count`, not exactly: callers compare the full list afterwards.
    const bool seen = spin_until([&] { return reports().size() >= count; });
    EXPECT_TRUE(seen) << ::testing::PrintToString(reports());
    return seen;
  }
  static std::string load(const std::string& phase, int status) {
    // Builds the exact line RecordingShell records for a webinar-load event sent to main.
    return "main webinar-load " + PageJson{{"phase", phase}, {"http_status", status}}.dump();
  }

  WebKitWebView* view_ = nullptr;
};

TEST_F(Navigation, ReportsEachTrackedLoadWithItsOutcome) {
  ASSERT_TRUE(scene->session_.confirm_generation(scene->session_.next_generation()));
  open_webinar();
  // Opening reports a loading phase, then a ready one with status 200.
  EXPECT_THAT(reports(), ElementsAre(load("loading", 0), load("ready", 200)));

  struct Case {
    std::string path;
    int status;
  };
  // 404 and 500 end as errors and 200 as ready, following the cut at 400 below.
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
    // The show or hide comes just before the final report, so it is the second-to-last event.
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
  // With 443 closed, the HTTPS load fails at connect, so there is no HTTP status and 0 is
  // reported.
  control("/listen", {{"port", 443}, {"open", false}});
  scene->recording_.clear_events();
  ASSERT_TRUE(shell().navigate_webview("webinar", webinar_origin() + "/landing"));
  ASSERT_TRUE(wait_for_reports(2));
  // WebKit's error page that follows is no navigation of its own.
  spin_until([&] { return !webkit_web_view_is_loading(view_); });
  EXPECT_THAT(reports(), ElementsAre(load("loading", 0), load("error", 0)));
  // Reopens the port for later tests, besides the reset in SetUp.
  control("/reset");
}

TEST_F(Navigation, OnlyTheLatestTrackedNavigationCompletes) {
  ASSERT_NO_FATAL_FAILURE(start_slow_load());
  // Navigating while /slow is held supersedes it. The slow load gets no outcome report; only the
  // newer load reaches ready.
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
  // about:blank interrupts the held /slow load.
  ASSERT_TRUE(shell().navigate_webview("webinar", "about:blank"));
  ASSERT_TRUE(wait_for_load(view_, "about:blank"));
  ASSERT_TRUE(wait_for_reports(2));
  EXPECT_THAT(reports(), ElementsAre(load("loading", 0), load("error", 0)));
  const auto events = scene->recording_.events();
  // The error report with status 0 comes last, with the hide just before it.
  EXPECT_EQ(events.back(), load("error", 0));
  EXPECT_EQ(events[events.size() - 2], "hide webinar");
}

// WebKit follows a failed load with its error page; the page-load hook hears
// of the failed load's end once, and nothing of the error page.
TEST_F(Navigation, AFailedLoadFinishesOnceWithoutItsErrorPage) {
  // A local record of each hook call, as "started URL" or "finished URL".
  std::vector<std::string> loads;
  WebviewSpec spec = remote_view_hooks(false);
  // Wraps the application's handler, so reports still go out while the test watches the raw
  // stages.
  spec.on_page_load = [&loads](const std::string& label, const std::string& url, LoadStage stage) {
    loads.push_back((stage == LoadStage::started ? "started " : "finished ") + url);
    on_webinar_page_load(scene->app_, label, url, stage);
  };
  add_webinar_view(std::move(spec));
  view_ = native("webinar");
  ASSERT_TRUE(install("webinar", webinar_origin() + "/"));
  ASSERT_TRUE(wait_for_title(view_, "Webinar ready"));
  // Closing 443 after the page is ready makes the next load fail.
  control("/listen", {{"port", 443}, {"open", false}});
  // Drops the stages recorded while opening.
  loads.clear();
  const std::string failing = webinar_origin() + "/landing";
  ASSERT_TRUE(shell().navigate_webview("webinar", failing));
  // The error page is shown under the failed URI.
  ASSERT_TRUE(wait_for_load(view_, failing));
  // The predicate is never true, so this only runs the main loop for 300 ms, giving a late hook
  // call for the error page time to arrive.
  spin_until([] { return false; }, 300ms);
  control("/reset");
  // Exactly one finished entry; a second one would belong to the error page.
  ASSERT_EQ(std::count_if(loads.begin(), loads.end(),
                          [](const std::string& line) { return line.rfind("finished ", 0) == 0; }),
            1)
      << ::testing::PrintToString(loads);
  // As this expectation requires, the finished entry names the origin root, the page before the
  // failed load, not the failing URL.
  EXPECT_THAT(loads, ElementsAre("started " + failing, "finished " + webinar_origin() + "/"));
}

// Documents that only a frame inside a page can show (srcdoc, data:,
// about:blank) load there; an iframe from another site is still refused, and
// the same URLs as the view's own target are refused as before.
TEST_F(Navigation, SubframeDocumentsLoadForeignFramesDoNot) {
  const std::string foreign = "https://" + org().foreign + "/frame";
  // If this frame ever loaded, it would post 'foreign' to its parent.
  serve_page(org().foreign, "/frame",
             "<!doctype html><script>parent.postMessage('foreign', '*')</script>");
  // Each frame kind posts its own word, and the title is the sorted set. "blank data srcdoc" thus
  // means those three loaded and the foreign one did not. The about:blank frame's load listener
  // runs in the parent, so it posts to the parent's own window.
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
  // Keeps only the decisions made for the /frames page and its frames.
  decisions_.clear();
  ASSERT_TRUE(shell().navigate_webview("webinar", webinar_origin() + "/frames"));
  ASSERT_TRUE(wait_for_title(view_, "blank data srcdoc"));
  // Late enough for the foreign frame, had it loaded.
  spin_until([] { return false; }, 500ms);
  EXPECT_EQ(title(view_), "blank data srcdoc");
  // The foreign frame must be stopped by the navigation hook, not by a failure of its own load.
  EXPECT_THAT(decisions_, ::testing::Contains(foreign + " refused"));

  // As the view's own target data: is refused (decided once the engine names
  // the frame), and so is about:blank with a fragment: the view stays where it
  // was.
  int round = 0;
  // Each round starts from a distinct URL, so wait_for_load waits for a new load rather than
  // matching the previous round's page.
  for (const std::string target : {"data:text/html,<title>data</title>", "about:blank#x"}) {
    SCOPED_TRACE(target);
    const std::string start = webinar_origin() + "/?round=" + std::to_string(++round);
    ASSERT_TRUE(shell().navigate_webview("webinar", start));
    ASSERT_TRUE(wait_for_load(view_, start));
    ASSERT_TRUE(shell().run_page_script("webinar", "location.href = " + json(target).dump()));
    // Gives a refusal or a load time to take effect before checking where the view is.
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
  // Only the sign-in host and plain about:blank are allowed. Other subdomains, the root host,
  // http, another port and about:blank with a fragment are all refused.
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
    // Each assignment produces a decision; the first one is the one checked.
    ASSERT_TRUE(spin_until([&] { return !decisions_.empty(); }));
    EXPECT_EQ(decisions_.front(), c.target + (c.allowed ? " allowed" : " refused"));
    if (c.allowed) {
      wait_for_load(view_, c.target);
    } else {
      // After a refusal nothing loads, so the view must stay on its previous URI.
      spin_until([&] { return !webkit_web_view_is_loading(view_); });
      EXPECT_EQ(uri(view_), before);
    }
  }
  // Every logged request since the snapshot must be to the sign-in host, so no refused target
  // reached the network.
  for (const auto& entry : log_since(seq)) {
    EXPECT_EQ(entry["host"], "keycloak." + host)
        << "a refused target was requested: " << entry["url"];
  }

  // window.open reaches WebKit's "create", a target=_blank link its policy
  // decision; neither opens anything, from either site.
  ASSERT_TRUE(shell().navigate_webview("webinar", webinar_origin() + "/"));
  ASSERT_TRUE(wait_for_title(view_, "Webinar ready"));
  // Lets window.open get past WebKit's popup blocking, so that it reaches the create signal rather
  // than being dropped earlier.
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view_),
                                                                TRUE);
  // Top-level count before the script, compared afterwards to show that no window was created.
  const guint toplevels = g_list_length(gtk_window_list_toplevels());
  new_windows_.clear();
  const std::string script =
      "window.open('" + webinar_origin() +
      "/landing?opened');"
      "const a = document.createElement('a'); a.href = '" +
      webinar_origin() +
      "/landing?blank'; a.target = '_blank'; document.body.appendChild(a); a.click();";
  ASSERT_TRUE(shell().run_page_script("webinar", script));
  // Both requests reach on_new_window, in either order.
  ASSERT_TRUE(spin_until([&] { return new_windows_.size() == 2; }));
  EXPECT_THAT(new_windows_, UnorderedElementsAre(webinar_origin() + "/landing?opened",
                                                 webinar_origin() + "/landing?blank"));
  EXPECT_EQ(g_list_length(gtk_window_list_toplevels()), toplevels);
  EXPECT_EQ(uri(view_), webinar_origin() + "/");
}

// --- cookies ---

// Hands every call to the real engine, but fails the chosen deletion call.
class FailingDeletes final : public WebviewEngine {
 public:
  // fail_call is 1-based: with 4, the fourth deletion call, counted across both deletion methods,
  // fails.
  FailingDeletes(WebviewEngine& inner, int fail_call) : inner_(inner), fail_call_(fail_call) {}
  void add_access_header_rule(NativeWebview v,
                              UniqueFunction<void(NativeWebview, Status)> done) override {
    inner_.add_access_header_rule(v, std::move(done));
  }
  void set_access_grant(const std::optional<AccessGrant>& g) override {
    inner_.set_access_grant(g);
  }
  Status ask_user_for_permissions(NativeWebview v) override {
    return inner_.ask_user_for_permissions(v);
  }
  Status navigate(NativeWebview v, std::string_view uri) override {
    return inner_.navigate(v, uri);
  }
  Status add_navigation_handlers(NativeWebview v, std::function<void(const NavigationStarting&)> s,
                                 std::function<void(const NavigationCompleted&)> c) override {
    return inner_.add_navigation_handlers(v, std::move(s), std::move(c));
  }
  Result<std::vector<Cookie>> cookies_for_url(std::string_view l, std::string_view u) override {
    return inner_.cookies_for_url(l, u);
  }
  Result<std::vector<Cookie>> all_cookies(std::string_view l) override {
    return inner_.all_cookies(l);
  }
  void delete_cookies(NativeWebview v, std::string_view name, std::string_view uri,
                      UniqueFunction<void(NativeWebview, Status)> done) override {
    // The pre-increment makes calls_ include this call, so the fourth call sees 4. That call
    // answers "refused" at once and never reaches the real engine.
    if (++calls_ == fail_call_) {
      done(v, message("refused"));
      return;
    }
    inner_.delete_cookies(v, name, uri, std::move(done));
  }
  void delete_cookies_with_domain_and_path(
      NativeWebview v, std::string_view name, std::string_view domain, std::string_view path,
      UniqueFunction<void(NativeWebview, Status)> done) override {
    // Shares calls_ with delete_cookies, so the position counts both kinds of call together.
    if (++calls_ == fail_call_) {
      done(v, message("refused"));
      return;
    }
    inner_.delete_cookies_with_domain_and_path(v, name, domain, path, std::move(done));
  }
  void clear_cached_data(NativeWebview v,
                         UniqueFunction<void(NativeWebview, Status)> done) override {
    // Cache clearing, like every non-deletion method, passes through untouched.
    inner_.clear_cached_data(v, std::move(done));
  }

 private:
  WebviewEngine& inner_;
  int fail_call_;
  int calls_ = 0;
};

class CookieStore : public WebviewTest {
 protected:
  void SetUp() override {
    WebviewTest::SetUp();
    if (IsSkipped()) {
      return;
    }
    add_window("main");
    // Cookies go in through the main view's data manager, the store the engine reads from.
    data_ = webkit_web_view_get_website_data_manager(native("main"));
    manager_ = webkit_website_data_manager_get_cookie_manager(data_);
    // Starts empty, so cookies from earlier tests cannot leak into the lists.
    clear_store();
    const std::string host = org().host;
    // In the order they are added: the store keeps it.
    add("sessionid", "." + host, "/");
    add("csrftoken", "." + host, "/");
    add("pref", "webinar." + host, "/app");
    add("elsewhere", org().foreign, "/");
    // The tests treat .example as a parent domain of host, which is why read_session_cookies
    // returns this cookie.
    add("parent", ".example", "/");
  }
  void TearDown() override {
    if (manager_) {
      clear_store();
    }
    WebviewTest::TearDown();
  }

  void add(const char* name, const std::string& domain, const char* path) {
    // A max age of 3600 seconds, and the value "value" that ReadsFilters checks.
    SoupCookie* cookie = soup_cookie_new(name, "value", domain.c_str(), path, 3600);
    // Secure, which suits the HTTPS URLs the tests read for.
    soup_cookie_set_secure(cookie, TRUE);
    bool done = false;
    // Asynchronous: the callback finishes the add and sets the flag. done lives on this frame, and
    // the wait below keeps it alive until the callback has run.
    webkit_cookie_manager_add_cookie(
        manager_, cookie, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer flag) {
          webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
          *static_cast<bool*>(flag) = true;
        },
        &done);
    ASSERT_TRUE(spin_until([&] { return done; }));
    // Freed only after the add has completed.
    soup_cookie_free(cookie);
  }
  void clear_store() {
    bool done = false;
    // A timespan of 0 clears cookies of every age.
    webkit_website_data_manager_clear(
        data_, WEBKIT_WEBSITE_DATA_COOKIES, 0, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer flag) {
          webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result,
                                                   nullptr);
          *static_cast<bool*>(flag) = true;
        },
        &done);
    ASSERT_TRUE(spin_until([&] { return done; }));
  }
  std::vector<Cookie> all() {
    // Reads from a worker, as in_main_view notes the application does.
    auto cookies = on_worker([&] { return all_cookies_blocking(&scene->engine_, "main"); });
    EXPECT_TRUE(cookies);
    // Empty on failure, with the failure already recorded by the expectation.
    return cookies ? *cookies : std::vector<Cookie>{};
  }
  static std::vector<std::string> names(const std::vector<Cookie>& cookies) {
    std::vector<std::string> out;
    for (const auto& c : cookies) {
      out.push_back(c.name);
    }
    return out;
  }
  // Runs `job` with the main view, from a worker as the application does, and
  // waits for the status it sends.
  static Status in_main_view(UniqueFunction<void(NativeWebview, OneShotSender<Status>)> job) {
    return on_worker([&] {
      // A one-shot pair: `reply` goes into the job and `answer` waits here.
      auto [reply, answer] = oneshot<Status>();
      // The job runs with the native view wherever run_in_webview runs it, and it must eventually
      // send on `reply`.
      Status queued = scene->shell_.run_in_webview(
          "main", [job = std::move(job), reply = std::move(reply)](NativeWebview view) mutable {
            job(view, std::move(reply));
          });
      // If the job could not be queued, that status is returned without waiting.
      if (!queued) {
        return queued;
      }
      std::optional<Status> result;
      // Waits up to 10 s for the reply. A missing reply becomes "no answer" instead of a hang.
      if (answer.recv_for(10s, result) != RecvStatus::value) {
        return Status(message("no answer"));
      }
      return std::move(*result);
    });
  }
  Status delete_through(WebviewEngine& engine, std::vector<Cookie> cookies) {
    // engine is captured by reference; this is sound because in_main_view waits for the job's
    // answer before returning.
    return in_main_view([&engine, cookies = std::move(cookies)](
                            NativeWebview view, OneShotSender<Status> reply) mutable {
      delete_session_cookies(&engine, view, std::move(cookies), std::move(reply));
    });
  }

  WebKitWebsiteDataManager* data_ = nullptr;
  WebKitCookieManager* manager_ = nullptr;
};

TEST_F(CookieStore, ReadsFiltersAndDeletesTheOrganisationsCookies) {
  const std::string host = org().host;
  auto for_url = on_worker([&] {
    // ssopwa is another subdomain, so pref, scoped to webinar, does not apply to it.
    return read_session_cookies(app(), *url_parse("https://ssopwa." + host + "/logout/"));
  });
  ASSERT_TRUE(for_url);
  // The store's own answer: the host's and its parent's cookies, not another
  // subdomain's (pref) nor a foreign one.
  EXPECT_THAT(names(*for_url), UnorderedElementsAre("sessionid", "csrftoken", "parent"));
  for (const auto& c : *for_url) {
    // A stored ".host" comes back as "host", and ".example" as "example".
    EXPECT_EQ(c.domain, c.name == "parent" ? "example" : host) << "read without the leading dot";
    EXPECT_EQ(c.path, "/");
    EXPECT_EQ(c.value, "value");
  }

  std::vector<Cookie> everything = all();
  EXPECT_THAT(names(everything),
              UnorderedElementsAre("sessionid", "csrftoken", "pref", "elsewhere", "parent"));
  // Keeps the cookies that cookie_matches_host accepts for host, including pref on its subdomain
  // and parent. elsewhere is dropped.
  std::erase_if(everything, [&](const Cookie& c) { return !cookie_matches_host(c, host); });
  EXPECT_THAT(names(everything), UnorderedElementsAre("sessionid", "csrftoken", "pref", "parent"));

  ASSERT_TRUE(delete_through(scene->engine_, everything));
  // Only the foreign cookie survives the deletion.
  EXPECT_THAT(names(all()), ElementsAre("elsewhere"));
}

TEST_F(CookieStore, AFailureOnTheSecondCookieKeepsTheFirstDeleted) {
  std::vector<Cookie> everything = all();
  std::erase_if(everything, [&](const Cookie& c) { return !cookie_matches_host(c, org().host); });
  // At least two cookies, so that a later one exists for the failing call to fall on.
  ASSERT_GE(everything.size(), 2u);
  // With fail_call 4, the expectations below take the first cookie as deleted and every later one
  // as untouched, so deletion stops at the failure.
  FailingDeletes failing(scene->engine_, 4);
  Status status = delete_through(failing, everything);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Could not delete session cookies");
  const auto left = names(all());
  // everything follows the store's order, which SetUp notes is the order of adding.
  EXPECT_THAT(left, ::testing::Not(::testing::Contains(everything[0].name)));
  for (std::size_t i = 1; i < everything.size(); ++i) {
    EXPECT_THAT(left, ::testing::Contains(everything[i].name));
  }
}

// Clearing the engine's caches answers once, and leaves the cookie store (and
// so the session) to the cookie steps.
TEST_F(CookieStore, ClearingTheCachesAnswersAndKeepsTheCookies) {
  const auto before = names(all());
  // clear_cached_data's callback forwards its status through the one-shot reply.
  Status cleared = in_main_view([](NativeWebview view, OneShotSender<Status> reply) {
    scene->engine_.clear_cached_data(
        view, [reply = std::move(reply)](NativeWebview, Status status) mutable {
          reply.send(std::move(status));
        });
  });
  ASSERT_TRUE(cleared) << cleared.error();
  // Same names in the same order, so the cookie store was left alone.
  EXPECT_EQ(names(all()), before);
}

// --- permissions ---

class Permissions : public WebviewTest {};

TEST_F(Permissions, ThePromptNamesTheOriginAndItsAnswerHolds) {
  serve_page(
      "webinar." + org().host, "/media",
      // Listing the devices first asks for their names, which must not count
      // as an answer for the devices themselves.
      "<!DOCTYPE html><title>media</title><script>"
      "window.ask = (constraints, n) => navigator.mediaDevices.enumerateDevices()"
      ".then(() => navigator.mediaDevices.getUserMedia(constraints))"
      ".then(s => { s.getTracks().forEach(t => t.stop()); document.title = 'granted ' + n; },"
      " e => { document.title = 'denied ' + e.name + ' ' + n; });</script>");
  // Signed in, so that the loaded view is shown: WebKit holds capture requests
  // of a hidden page back.
  ASSERT_TRUE(scene->session_.confirm_generation(scene->session_.next_generation()));
  add_webinar_view(remote_view_hooks(false));
  WebKitWebView* view = native("webinar");
  // Mock devices let getUserMedia succeed without real hardware.
  webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view), TRUE);
  ASSERT_TRUE(install("webinar", webinar_origin() + "/media"));
  ASSERT_TRUE(wait_for_title(view, "media"));

  struct Case {
    const char* constraints;
    std::optional<gint> answer;  // the prompt's button; none: no prompt expected
    const char* asks;
    const char* outcome;
  };
  // Each kind is asked twice: the first time a prompt is answered, and the second time no prompt
  // may appear and the same outcome must follow.
  const Case cases[] = {
      {"{video: true}", GTK_RESPONSE_ACCEPT, "use your camera", "granted"},
      {"{video: true}", std::nullopt, nullptr, "granted"},
      {"{audio: true}", GTK_RESPONSE_REJECT, "use your microphone", "denied NotAllowedError"},
      {"{audio: true}", std::nullopt, nullptr, "denied NotAllowedError"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.constraints);
    const std::string tag = std::to_string(++n);
    // Prompt count before the request, so a new prompt shows up as growth.
    const std::size_t prompts = scene->prompts_.size();
    ASSERT_TRUE(
        shell().run_page_script("webinar", std::string("ask(") + c.constraints + ", " + tag + ")"));
    if (c.answer) {
      ASSERT_TRUE(spin_until([&] { return scene->prompts_.size() > prompts; }));
      GtkDialog* prompt = scene->prompts_.back();
      gchar* text = nullptr;
      // The dialog's "text" property comes back as a copy, freed below. It must name the origin
      // and what it wants.
      g_object_get(prompt, "text", &text, nullptr);
      EXPECT_EQ(std::string(text ? text : ""), webinar_origin() + " wants to " + c.asks);
      g_free(text);
      // Answers as a button click would, so the page's promise then settles.
      gtk_dialog_response(prompt, *c.answer);
    }
    // The tag keeps an earlier round's title from matching this one.
    wait_for_title(view, std::string(c.outcome) + " " + tag);
    // Exactly one new prompt when an answer was expected, none otherwise.
    EXPECT_EQ(scene->prompts_.size(), prompts + (c.answer ? 1 : 0));
  }
}

}  // namespace
}  // namespace lumacast::gtk

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Called once, before any control request.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Built after gtest is initialised and before any test. It lives on main's stack until
  // RUN_ALL_TESTS returns.
  lumacast::gtk::Scene scene;
  lumacast::gtk::scene = &scene;
  return RUN_ALL_TESTS();
}
