// The engine's cookie store on real web views: reads, filters and deletions of
// the organisation's cookies, and clearing the organisation's other site data
// without them.

#include <webkit2/webkit2.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cookie_deletion.h"
#include "cookies.h"
#include "webview/org_scene.h"

namespace lumacast::gtk {
namespace {

using namespace std::chrono_literals;
using test::on_worker;
using test::spin_until;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Hands every call to the real engine, but fails the chosen deletion call.
class FailingDeletes final : public WebviewEngine {
 public:
  // fail_call counts from one, over both deletion methods together; with 0 or a negative value no
  // call is ever refused.
  FailingDeletes(WebviewEngine& inner, int fail_call) : inner_(inner), fail_call_(fail_call) {}
  void add_access_header_rule(NativeWebview v,
                              UniqueFunction<void(NativeWebview, Status)> done) override {
    // Every method except the two deletions forwards its arguments unchanged, so the view keeps
    // the real engine's behaviour.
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
    // calls_ is shared with the other deletion override, so the Nth deletion of either kind fails,
    // and only that one: later calls reach the real engine again.
    if (++calls_ == fail_call_) {
      // The refusal is reported at once, without reaching the store, so the cookie it named stays.
      done(v, message("refused"));
      return;
    }
    inner_.delete_cookies(v, name, uri, std::move(done));
  }
  void delete_cookies_with_domain_and_path(
      NativeWebview v, std::string_view name, std::string_view domain, std::string_view path,
      UniqueFunction<void(NativeWebview, Status)> done) override {
    if (++calls_ == fail_call_) {
      done(v, message("refused"));
      return;
    }
    inner_.delete_cookies_with_domain_and_path(v, name, domain, path, std::move(done));
  }
  void clear_site_data(NativeWebview v, std::string_view host,
                       UniqueFunction<void(NativeWebview, Status)> done) override {
    // Clearing site data is not counted as a deletion call and never fails here.
    inner_.clear_site_data(v, host, std::move(done));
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
    // A skipped base leaves no view, so manager_ stays null and TearDown skips the clearing.
    if (IsSkipped()) {
      return;
    }
    add_window("main");
    // The main view's data manager; its cookie manager is the store every test reads and changes.
    data_ = webkit_web_view_get_website_data_manager(native("main"));
    manager_ = webkit_website_data_manager_get_cookie_manager(data_);
    // Empties the store first, so cookies left by an earlier test cannot change the names the
    // tests expect.
    clear_store();
    const std::string host = org().host;
    // In the order they are added: the store keeps it.
    add("sessionid", "." + host, "/");
    add("csrftoken", "." + host, "/");
    add("pref", "webinar." + host, "/app");
    add("elsewhere", org().foreign, "/");
    // The read test expects this cookie to come back for the organisation's host, as a parent
    // domain's.
    add("parent", ".example", "/");
  }
  void TearDown() override {
    if (manager_) {
      clear_store();
    }
    WebviewTest::TearDown();
  }

  void add(const char* name, const std::string& domain, const char* path) {
    // Lives for 3600 seconds. The secure flag keeps it to https, which every URL these tests read
    // uses.
    SoupCookie* cookie = soup_cookie_new(name, "value", domain.c_str(), path, 3600);
    soup_cookie_set_secure(cookie, TRUE);
    bool done = false;
    // The add is asynchronous: its callback sets the flag and spin_until runs the main loop until
    // it has.
    webkit_cookie_manager_add_cookie(
        manager_, cookie, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer flag) {
          webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
          *static_cast<bool*>(flag) = true;
        },
        &done);
    ASSERT_TRUE(spin_until([&] { return done; }));
    // Freed only after the add has finished.
    soup_cookie_free(cookie);
  }
  void clear_store() {
    bool done = false;
    // A timespan of 0 clears the cookies whatever their age.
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
    // Runs the blocking read on a worker, as in_main_view does for the application's calls.
    auto cookies = on_worker([&] { return all_cookies_blocking(&scene->engine_, "main"); });
    EXPECT_TRUE(cookies);
    // A failed read is recorded by the EXPECT above; the empty list lets the test go on to its own
    // checks.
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
      // The sender goes with the job into the view; the worker keeps the receiver and waits on it.
      auto [reply, answer] = oneshot<Status>();
      Status queued = scene->shell_.run_in_webview(
          "main", [job = std::move(job), reply = std::move(reply)](NativeWebview view) mutable {
            job(view, std::move(reply));
          });
      // If the shell cannot queue the job, its status is the answer and nothing is awaited.
      if (!queued) {
        return queued;
      }
      std::optional<Status> result;
      // After 10 seconds without a value the job counts as failed with "no answer".
      if (answer.recv_for(10s, result) != RecvStatus::value) {
        return Status(message("no answer"));
      }
      return std::move(*result);
    });
  }
  // Takes the engine as a parameter, so a test can pass the real one or a FailingDeletes around
  // it.
  Status delete_through(WebviewEngine& engine, std::vector<Cookie> cookies) {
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
    // Reads through the application, for the logout URL on the ssopwa subdomain.
    return read_session_cookies(app(), *url_parse("https://ssopwa." + host + "/logout/"));
  });
  ASSERT_TRUE(for_url);
  // The store's own answer: the host's and its parent's cookies, not another
  // subdomain's (pref) nor a foreign one.
  EXPECT_THAT(names(*for_url), UnorderedElementsAre("sessionid", "csrftoken", "parent"));
  for (const auto& c : *for_url) {
    // The store's leading dot is dropped: ".example" reads back as "example" and "." + host as
    // host.
    EXPECT_EQ(c.domain, c.name == "parent" ? "example" : host) << "read without the leading dot";
    EXPECT_EQ(c.path, "/");
    EXPECT_EQ(c.value, "value");
  }

  std::vector<Cookie> everything = all();
  EXPECT_THAT(names(everything),
              UnorderedElementsAre("sessionid", "csrftoken", "pref", "elsewhere", "parent"));
  // Keeps what belongs to the organisation's host, its subdomains and parent; only "elsewhere", on
  // the foreign site, is dropped.
  std::erase_if(everything, [&](const Cookie& c) { return !cookie_matches_host(c, host); });
  EXPECT_THAT(names(everything), UnorderedElementsAre("sessionid", "csrftoken", "pref", "parent"));

  ASSERT_TRUE(delete_through(scene->engine_, everything));
  // Only the foreign cookie is left after every matching one is deleted.
  EXPECT_THAT(names(all()), ElementsAre("elsewhere"));
}

TEST_F(CookieStore, AFailureOnTheSecondCookieKeepsTheFirstDeleted) {
  std::vector<Cookie> everything = all();
  std::erase_if(everything, [&](const Cookie& c) { return !cookie_matches_host(c, org().host); });
  ASSERT_GE(everything.size(), 2u);
  // The fourth deletion call, counted over both kinds, is refused; the checks below expect it to
  // fall on the second cookie, with the first already gone.
  FailingDeletes failing(scene->engine_, 4);
  Status status = delete_through(failing, everything);
  ASSERT_FALSE(status);
  // The refusal surfaces as this message, not as the engine's "refused".
  EXPECT_EQ(status.error(), "Could not delete session cookies");
  const auto left = names(all());
  EXPECT_THAT(left, ::testing::Not(::testing::Contains(everything[0].name)));
  // Every cookie after the first survives: the deletion stops at the failure and does not go on to
  // the rest.
  for (std::size_t i = 1; i < everything.size(); ++i) {
    EXPECT_THAT(left, ::testing::Contains(everything[i].name));
  }
}

// A page that stores a value in local storage, IndexedDB and Cache Storage
// ("?store"), or reports which of them hold it ("?check"), in its title.
constexpr const char* kStoragePage = R"(<!DOCTYPE html><title>pending</title><script>
const db = () => new Promise((ok, ko) => {
  const open = indexedDB.open('kept', 1);
  open.onupgradeneeded = () => open.result.createObjectStore('kept');
  open.onsuccess = () => ok(open.result);
  open.onerror = () => ko(open.error);
});
async function store() {
  localStorage.setItem('kept', '1');
  const d = await db();
  await new Promise((ok, ko) => {
    const t = d.transaction('kept', 'readwrite');
    t.objectStore('kept').put('1', 'kept');
    t.oncomplete = ok;
    t.onerror = () => ko(t.error);
  });
  d.close();
  await (await caches.open('kept')).put('/kept', new Response('1'));
  return 'stored';
}
async function check() {
  const found = [];
  if (localStorage.getItem('kept')) found.push('local');
  if ((await indexedDB.databases()).some(d => d.name === 'kept')) found.push('indexeddb');
  if (await caches.has('kept')) found.push('cache');
  return found.join(',') || 'none';
}
(location.search === '?store' ? store() : check()).then(
  r => { document.title = location.host + location.search + ' ' + r; },
  e => { document.title = location.host + location.search + ' failed ' + e; });
</script>)";

class SiteData : public CookieStore {
 protected:
  // The title the storage page on `host` ends with for `action`.
  std::string storage(const std::string& host, const std::string& action) {
    // Loads in the "second" window, which the test must add before calling this.
    WebKitWebView* view = native("second");
    const std::string start = host + "?" + action + " ";
    webkit_web_view_load_uri(view, ("https://" + host + "/storage?" + action).c_str());
    EXPECT_TRUE(spin_until([&] { return title(view).starts_with(start); })) << title(view);
    // The min keeps substr in range when the wait timed out and the title is shorter than the
    // expected start.
    return title(view).substr(std::min(start.size(), title(view).size()));
  }
  Status clear_site_data(const std::string& host) {
    // host is captured by value because the job runs later, on the main view.
    return in_main_view([host](NativeWebview view, OneShotSender<Status> reply) {
      scene->engine_.clear_site_data(
          view, host, [reply = std::move(reply)](NativeWebview, Status status) mutable {
            reply.send(std::move(status));
          });
    });
  }
};

// Every origin of the organisation's site loses what its pages stored; another
// site keeps its own, and the cookie store (and so the session) is left to the
// cookie steps.
TEST_F(SiteData, ClearingTakesTheOrganisationsStorageAndKeepsOthersAndTheCookies) {
  const std::string host = org().host;
  const std::vector<std::string> organisation = {"webinar." + host, "ssopwa." + host};
  const std::string foreign = org().foreign;
  add_window("second");
  // Each site first stores and then confirms all three stores hold the value, so a later "none"
  // can only come from the clearing.
  for (const auto& site : {organisation[0], organisation[1], foreign}) {
    serve_page(site, "/storage", kStoragePage);
    ASSERT_EQ(storage(site, "store"), "stored") << site;
    ASSERT_EQ(storage(site, "check"), "local,indexeddb,cache") << site;
  }
  // Cookie names before the clearing; the store keeps their order, so the later comparison can be
  // exact.
  const auto cookies = names(all());

  // Given the bare host, the clearing must also reach the webinar and ssopwa subdomains.
  const Status cleared = clear_site_data(host);
  ASSERT_TRUE(cleared) << cleared.error();
  for (const auto& site : organisation) {
    EXPECT_EQ(storage(site, "check"), "none") << site;
  }
  EXPECT_EQ(storage(foreign, "check"), "local,indexeddb,cache");
  EXPECT_EQ(names(all()), cookies);
}

}  // namespace
}  // namespace lumacast::gtk
