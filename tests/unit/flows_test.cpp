// The sign-in, webinar, profile and sign-out flows on the in-memory shell and
// web-view engine, with the account services scripted.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "account.h"
#include "auth.h"
#include "child_views.h"
#include "commands.h"
#include "support/app_builder.h"
#include "support/files.h"

namespace lumacast {
namespace {

namespace fs = std::filesystem;
using test::FakeShell;
using test::FakeWebviewEngine;

// Photo payload returned by the scripted service; the profile test expects it copied unchanged
// after the data URL prefix.
constexpr const char* kPng = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk";

// Answers account-service requests by path from a script, and records them.
class ScriptedServices {
 public:
  using Answer = std::function<Result<HttpResponse>(const AccountRequest&)>;
  // A later call for the same path replaces the earlier answer, which the tests use to re-script a
  // service partway through.
  void on(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(answer);
  }
  // Shortcut for a fixed status: the body is kept only for 200, and any other status answers with
  // an empty body.
  void on(const std::string& path, std::uint16_t status, std::string body = "") {
    on(path, [status, body](const AccountRequest&) -> Result<HttpResponse> {
      return HttpResponse{status, status == 200 ? body : ""};
    });
  }
  // Returns a copy taken under the lock, since requests arrive on worker threads.
  std::vector<AccountRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The transport points back at this object, so the object must outlive the App built from it.
  // Requests are matched by URL path alone, ignoring host and query, such as the auth check's _t
  // parameter. Each request is recorded before the lookup, so an unscripted path is still counted
  // and then fails with a fixed error.
  AccountTransport transport() {
    return [this](const AccountRequest& request) -> Result<HttpResponse> {
      Answer answer;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        auto it = answers_.find(std::string(request.url.path()));
        if (it == answers_.end()) {
          return message("Could not contact the account service");
        }
        answer = it->second;
      }
      // The answer is copied out and called only after the lock is released, so a slow answer does
      // not block other requests or calls to on().
      return answer(request);
    };
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<AccountRequest> requests_;
};

class FlowTest : public ::testing::Test {
 protected:
  // Routes shell commands and window events to the app's handlers. It also seeds the engine with
  // two cookies both named csrftoken, so the tests can check that duplicates are kept in store
  // order.
  void SetUp() override {
    shell_.add_window("main", {1360, 900});
    shell_.set_command_handler([this](CommandCall& call) { return dispatch_command(app_, call); });
    shell_.set_window_event_listener(
        [this](const WindowEvent& e) { handle_window_event(app_, e); });
    engine_.set_cookies({{"sessionid", "s1", "org.example", "/"},
                         {"csrftoken", "tok", "org.example", "/"},
                         {"csrftoken", "second", "org.example", "/"}});
  }

  void load(const std::string& host = "org.example") {
    // Installs an access file for the given host with hash "secret-hash"; value() assumes the JSON
    // parses.
    access_.lock()->set(
        parse_access_file(R"({"host":")" + host + R"(","hash":"secret-hash"})").value());
  }
  // Formats each emitted event as "target event", followed by the payload as JSON when the payload
  // is not null.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& e : shell_.events()) {
      out.push_back(e.target + " " + e.event + (e.payload.is_null() ? "" : " " + e.payload.dump()));
    }
    return out;
  }
  bool logged(const std::vector<std::string>& log, const std::string& line) const {
    return std::find(log.begin(), log.end(), line) != log.end();
  }

  FakeShell shell_;
  FakeWebviewEngine engine_;
  ScriptedServices services_;
  Runtime runtime_{2, 4};
  AccessState access_;
  SessionState session_;
  test::TempDir temp_;
  const fs::path dir_ = temp_.path();
  // Declared last so that every member it refers to is already constructed; the app directory
  // callback always yields the temporary directory.
  App app_ = test::make_app(shell_, runtime_, access_, session_, &engine_, services_.transport(),
                            [this]() -> std::optional<fs::path> { return dir_; });
};

// Path of the session check; requests to it carry a query that the scripted services ignore.
constexpr const char* kAuthPath = "/call/api/auth/";
// Expected first navigation of the sign-in window, with its redirect and state parameters
// percent-encoded.
const std::string kKeycloak =
    "https://keycloak.org.example/realms/master/protocol/openid-connect/auth?client_id=ssopwa"
    "&response_type=code&scope=openid&redirect_uri=https%3A%2F%2Fssopwa.org.example%2F"
    "login_keycloak%2F&state=https%3A%2F%2Fwebinar.org.example";

TEST_F(FlowTest, InitializeSignedInOpensTheWebinar) {
  load();
  // Whitespace around "true" in the body is accepted.
  services_.on(kAuthPath, 200, " true\n");
  auto answer = initialize("main", app_);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(serialize_access_status(*answer),
            R"({"loaded":true,"host":"org.example","filename":null})");
  // A signed-in start takes one generation step and confirms it.
  EXPECT_EQ(session_.current_generation(), 1u);
  EXPECT_TRUE(session_.is_signed_in());

  const auto view = shell_.webview("webinar");
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->url, "about:blank");
  // The view sits below a 56-unit strip of the 1360x900 main window: y is 56 and the height is 900
  // − 56 = 844.
  EXPECT_DOUBLE_EQ(view->position.y, 56);
  EXPECT_DOUBLE_EQ(view->size.width, 1360);
  EXPECT_DOUBLE_EQ(view->size.height, 844);
  const auto engine_log = engine_.log();
  EXPECT_TRUE(logged(engine_log, "navigate https://webinar.org.example/"));

  const auto requests = services_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].hash, "secret-hash");
  EXPECT_EQ(requests[0].method, HttpMethod::kGet);
  // A GET carries the hash and every cookie, joined with "; " in store order with duplicates
  // included, but no CSRF token.
  EXPECT_EQ(requests[0].cookie_header, "sessionid=s1; csrftoken=tok; csrftoken=second");
  EXPECT_FALSE(requests[0].csrf_token.has_value());
  EXPECT_TRUE(requests[0].url.href().starts_with("https://webinar.org.example/call/api/auth/?_t="));
  EXPECT_TRUE(events().empty());

  // A second start navigates the existing view again instead of adding one.
  shell_.take_log();
  ASSERT_TRUE(initialize("profile", app_).ok());
  EXPECT_TRUE(logged(shell_.log(), "navigate_webview webinar https://webinar.org.example/"));
}

TEST_F(FlowTest, InitializeSignedOutOpensTheSignInWindow) {
  load();
  services_.on(kAuthPath, 401);
  auto answer = initialize("main", app_);
  ASSERT_TRUE(answer.ok()) << answer.error();
  // A signed-out answer takes two generation steps, against one when signed in, and emits
  // login-required before profile-closed.
  EXPECT_EQ(session_.current_generation(), 2u);
  EXPECT_EQ(events(), (std::vector<std::string>{"main login-required", "main profile-closed"}));
  const auto auth = shell_.window("auth");
  ASSERT_TRUE(auth.has_value());
  EXPECT_EQ(auth->title, "Sign in to Lumacast");
  EXPECT_EQ(auth->min_width, 420);
  EXPECT_EQ(auth->min_height, 540);
  EXPECT_TRUE(logged(engine_.log(), "navigate " + kKeycloak));
  EXPECT_FALSE(shell_.webview("webinar").has_value());

  // Its navigation policy keeps it on the sign-in and webinar origins.
  EXPECT_TRUE(shell_.request_navigation("auth", "about:blank"));
  EXPECT_TRUE(shell_.request_navigation("auth", "https://ssopwa.org.example/login_keycloak/"));
  EXPECT_FALSE(shell_.request_navigation("auth", "https://org.example/"));
  // about:blank with a fragment is refused, so about:blank is only allowed exactly.
  EXPECT_FALSE(shell_.request_navigation("auth", "about:blank#x"));
}

TEST_F(FlowTest, InitializeFailuresLeaveTheirTrace) {
  // The check fails: the generation moved and nothing else happened.
  load();
  services_.on(kAuthPath, [](const AccountRequest&) -> Result<HttpResponse> {
    return message("The account service timed out");
  });
  EXPECT_EQ(initialize("main", app_).error(), "The account service timed out");
  EXPECT_EQ(session_.current_generation(), 1u);
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(shell_.window("auth").has_value());

  // A 200 body other than true or false, such as "1", is rejected as invalid.
  services_.on(kAuthPath, 200, "1");
  EXPECT_EQ(initialize("main", app_).error(),
            "The webinar service returned an invalid session status");
  // A 404 is neither signed in nor signed out and maps to a fixed error.
  services_.on(kAuthPath, 404);
  EXPECT_EQ(initialize("main", app_).error(), "Could not verify the webinar session");

  // Signed in, but the webinar view cannot be added: signed_in stays set.
  services_.on(kAuthPath, 200, "true");
  shell_.fail("add_embedded_webview", "no room");
  EXPECT_EQ(initialize("main", app_).error(), "Could not open the webinar: no room");
  EXPECT_TRUE(session_.is_signed_in());
  // Commands sent from the webinar view's own label are refused.
  EXPECT_EQ(initialize("webinar", app_).error(),
            "This command is only available to the app interface");
}

TEST_F(FlowTest, InitializeWithNothingLoadedAndACancelledPicker) {
  // With no access loaded and the fake picker cancelled, the answer is ok but unloaded, with no
  // generation step, no events and no requests.
  auto answer = initialize("main", app_);
  ASSERT_TRUE(answer.ok());
  EXPECT_FALSE(answer->loaded);
  EXPECT_EQ(session_.current_generation(), 0u);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(services_.requests().empty());
}

TEST_F(FlowTest, InitializeRestoresTheSavedCopyBeforeAskingForAFile) {
  auto file = parse_access_file(R"({"host":"saved.example","hash":"h"})").value();
  file.path = "/somewhere/saved.json";
  // Saving stores the file under dir_, which the app directory callback returns, so initialize
  // finds it without opening a picker. The filename in the answer is the base name of the original
  // path.
  ASSERT_TRUE(save_imported_access(dir_, file).ok());
  services_.on(kAuthPath, 401);
  auto answer = initialize("main", app_);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->host, "saved.example");
  EXPECT_EQ(answer->filename, "saved.json");
  EXPECT_FALSE(logged(shell_.log(),
                      "pick_file_dialog \"Select a Lumacast configuration file\" "
                      "filter=\"JSON configuration\" *.json owner=main"));
}

TEST_F(FlowTest, InitializeDoesNotOpenTheWebinarForAnOutdatedGeneration) {
  load();
  // The answer advances the generation itself, so its signed-in result belongs to an outdated
  // generation. It must neither mark the session signed in nor open the view.
  services_.on(kAuthPath, [this](const AccountRequest&) -> Result<HttpResponse> {
    session_.next_generation();  // a sign-in completion started meanwhile
    return HttpResponse{200, "true"};
  });
  ASSERT_TRUE(initialize("main", app_).ok());
  EXPECT_FALSE(session_.is_signed_in());
  EXPECT_FALSE(shell_.webview("webinar").has_value());
}

TEST_F(FlowTest, OpenLoginEvents) {
  load();
  // Opening sign-in from the profile page closes the profile on both sides of the login-required
  // event and takes one generation step.
  ASSERT_TRUE(open_login("profile", app_).ok());
  EXPECT_EQ(events(), (std::vector<std::string>{"main profile-closed", "main login-required",
                                                "main profile-closed"}));
  EXPECT_EQ(session_.current_generation(), 1u);
  ASSERT_TRUE(shell_.window("auth").has_value());

  // An existing sign-in window is only brought forward.
  shell_.take_log();
  ASSERT_TRUE(open_login("main", app_).ok());
  const auto log = shell_.log();
  EXPECT_TRUE(logged(log, "unminimize_window auth"));
  EXPECT_TRUE(logged(log, "focus_window auth"));
  // No build_browser_window line may appear, so no second window is made.
  EXPECT_EQ(
      std::count_if(log.begin(), log.end(),
                    [](const std::string& l) { return l.starts_with("build_browser_window"); }),
      0);
}

TEST_F(FlowTest, OpenLoginWithoutConfiguration) {
  ASSERT_TRUE(open_login("main", app_).ok());  // picker cancelled
  EXPECT_EQ(events(), std::vector<std::string>{"main profile-closed"});
  EXPECT_EQ(session_.current_generation(), 0u);
  EXPECT_FALSE(shell_.window("auth").has_value());
}

TEST_F(FlowTest, SignInWindowHeaderFailureClosesIt) {
  load();
  // When the engine's header rule fails, the sign-in window closes again, and the account-changed
  // events still reach both pages.
  engine_.fail("add_access_header_rule", "no extension");
  EXPECT_EQ(open_sign_in_window(app_).error(),
            "Could not configure the access header. Update WebView2 Runtime");
  EXPECT_FALSE(shell_.window("auth").has_value());
  EXPECT_EQ(events(), (std::vector<std::string>{"main profile-closed", "main account-changed",
                                                "profile account-changed"}));
}

TEST_F(FlowTest, CompletionOutcomes) {
  const Url webinar = url_parse("https://webinar.org.example/").value();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> events;
    bool webinar_open;
  };
  // Each outcome of the completion's session check, with the events it emits and whether the
  // webinar opens. Here 302 counts as signed out, as 401 does elsewhere.
  const Case cases[] = {
      {"signed out",
       [&] { services_.on(kAuthPath, 302); },
       {"main login-required", "main account-changed", "profile account-changed"},
       false},
      {"error",
       [&] {
         services_.on(kAuthPath, [](const AccountRequest&) -> Result<HttpResponse> {
           return message("The account service timed out");
         });
       },
       {"main login-required", "main login-error \"The account service timed out\"",
        "main account-changed", "profile account-changed"},
       false},
      {"signed in",
       [&] { services_.on(kAuthPath, 200, "true"); },
       {"main account-changed", "profile account-changed"},
       true},
  };
  load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh shell with a main and an auth window, while session_, the services
    // and the app directory are shared. The generation is therefore measured from each case's
    // start: one step when signed in, two otherwise.
    FakeShell shell;
    shell.add_window("main", {1360, 900});
    shell.add_window("auth", {540, 760});
    App app = test::make_app(shell, runtime_, access_, session_, &engine_, services_.transport(),
                             app_.app_dir);
    c.arrange();
    const auto before = session_.current_generation();
    complete_sign_in(app, webinar);
    std::vector<std::string> seen;
    for (const auto& e : shell.events()) {
      seen.push_back(e.target + " " + e.event +
                     (e.payload.is_null() ? "" : " " + e.payload.dump()));
    }
    EXPECT_EQ(seen, c.events);
    EXPECT_FALSE(shell.window("auth").has_value()) << "closed once the check answered";
    EXPECT_EQ(shell.webview("webinar").has_value(), c.webinar_open);
    EXPECT_EQ(session_.current_generation(), before + (c.webinar_open ? 1 : 2));
  }
}

TEST_F(FlowTest, CompletionForAnotherConfigurationStaysSilent) {
  load("other.example");
  shell_.add_window("auth", {540, 760});
  // The completing URL's host does not belong to the loaded host, so completion does nothing.
  // There are no events and no generation step, and the auth window stays open.
  complete_sign_in(app_, url_parse("https://webinar.org.example/").value());
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(session_.current_generation(), 0u);
  EXPECT_TRUE(shell_.window("auth").has_value());
}

TEST_F(FlowTest, OnlyFinishedLoadsOnTheWebinarOriginStartACompletion) {
  load();
  std::promise<std::string> checked;
  // Completion runs off the test thread, so the check reports back through a promise. The request
  // is recorded before the answer runs, so the request count is final once the future is ready.
  services_.on(kAuthPath, [&checked](const AccountRequest& request) -> Result<HttpResponse> {
    checked.set_value(request.url.host().value_or("").data());
    return HttpResponse{302, ""};
  });
  const Url webinar = url_parse("https://webinar.org.example/").value();
  // The first three loads are ignored: another origin, a load that has only started, and the
  // webinar host on another port. Only the finished load on the exact origin starts the check,
  // whatever its path and query.
  on_sign_in_page_load(app_, webinar, "https://keycloak.org.example/realms/x", LoadStage::finished);
  on_sign_in_page_load(app_, webinar, "https://webinar.org.example/", LoadStage::started);
  on_sign_in_page_load(app_, webinar, "https://webinar.org.example:8443/", LoadStage::finished);
  on_sign_in_page_load(app_, webinar, "https://webinar.org.example/call/?x", LoadStage::finished);
  auto done = checked.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(services_.requests().size(), 1u);
}

TEST_F(FlowTest, AccountProfile) {
  load();
  services_.on(kAuthPath, 200, "true");
  // The photo request goes to the ssopwa host with the same hash, after the session check.
  services_.on("/api/image/base64/", 200, std::string(R"({"image":1,"photo":")") + kPng + "\"}");
  auto profile = account_profile("main", app_);
  ASSERT_TRUE(profile.ok()) << profile.error();
  // The photo string is placed unchanged after a PNG data URL prefix.
  EXPECT_EQ(serialize_account_profile(*profile),
            std::string(R"({"authenticated":true,"avatar":"data:image/png;base64,)") + kPng +
                R"(","avatar_error":null})");
  const auto requests = services_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].url.href(), "https://ssopwa.org.example/api/image/base64/");
  EXPECT_EQ(requests[1].hash, "secret-hash");

  // A refused photo request and a non-JSON body each give their own avatar_error, with no events
  // and no generation step.
  services_.on("/api/image/base64/", 401);
  EXPECT_EQ(account_profile("profile", app_)->avatar_error,
            "Could not load the profile photo from SSO");
  services_.on("/api/image/base64/", 200, "<html>");
  EXPECT_EQ(account_profile("profile", app_)->avatar_error,
            "The service responded, but the profile photo is missing or its format is unsupported");
  EXPECT_TRUE(events().empty()) << "a missing photo is no failure";
  EXPECT_EQ(session_.current_generation(), 0u);
}

// Each page asks for the profile when the account changes; while the account
// service is slow, those calls wait for it on their workers. The account
// button must still answer at once, on a run time of two workers.
TEST_F(FlowTest, SlowAccountServiceHoldsUpNoOtherCommand) {
  load();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Each session check blocks on the shared future for up to 30 seconds, keeping its caller busy
  // until released.
  services_.on(kAuthPath, [released](const AccountRequest&) -> Result<HttpResponse> {
    released.wait_for(std::chrono::seconds(30));
    return HttpResponse{200, "false"};
  });
  std::vector<std::future<Result<nlohmann::json>>> profiles;
  // Four profile calls go through invoke, each on its own thread, the way the pages send them.
  for (const char* page : {"main", "profile", "main", "profile"}) {
    profiles.push_back(std::async(std::launch::async, [this, page] {
      return shell_.invoke("account_profile", nlohmann::json::object(), page);
    }));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls for up to 10 seconds until at least two checks have reached the service, so at least two
  // calls are known to be waiting on it.
  while (services_.requests().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(services_.requests().size(), 2u) << "the profile calls did not start";

  auto button = std::async(std::launch::async, [this] {
    return shell_.invoke("set_profile_open", {{"open", true}}, "main");
  });
  // The button's state is sampled before the release, so releasing the service cannot rescue a
  // slow button. Releasing afterwards lets the blocked calls finish before their futures are read.
  const bool answered = button.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(answered) << "the account button waited for the account service";
  EXPECT_TRUE(button.get().ok());
  for (auto& profile : profiles) {
    EXPECT_TRUE(profile.get().ok());
  }
}

TEST_F(FlowTest, AccountProfileSignedOutEndsOnlyItsOwnGeneration) {
  load();
  services_.on(kAuthPath, 401);
  // A signed-out profile answer ends the session once and emits login-required.
  auto profile = account_profile("main", app_);
  ASSERT_TRUE(profile.ok());
  EXPECT_EQ(serialize_account_profile(*profile),
            R"({"authenticated":false,"avatar":null,"avatar_error":null})");
  EXPECT_EQ(session_.current_generation(), 1u);
  EXPECT_EQ(events(), std::vector<std::string>{"main login-required"});

  // A sign-in began while the check ran: the stale answer changes nothing.
  services_.on(kAuthPath, [this](const AccountRequest&) -> Result<HttpResponse> {
    session_.next_generation();
    return HttpResponse{401, ""};
  });
  ASSERT_TRUE(account_profile("main", app_).ok());
  EXPECT_EQ(session_.current_generation(), 2u);
  EXPECT_EQ(events().size(), 1u);

  services_.on(kAuthPath, [](const AccountRequest&) -> Result<HttpResponse> {
    return message("Could not contact the account service");
  });
  // Unlike a stale answer, a service error both advances the generation, to 3, and emits one more
  // event.
  EXPECT_EQ(account_profile("main", app_).error(), "Could not contact the account service");
  EXPECT_EQ(session_.current_generation(), 3u);
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(FlowTest, LogoutSucceeds) {
  load();
  // Brings the session to a confirmed, signed-in generation 1 before signing out.
  session_.next_generation();
  ASSERT_TRUE(session_.confirm_generation(1));
  // Mixes matching domains, a path-scoped subdomain cookie, a foreign domain, a cookie with no
  // domain and a duplicate name, to show which of them are deleted.
  engine_.set_cookies({{"csrftoken", "tok", "org.example", "/"},
                       {"sessionid", "s1", ".org.example", std::nullopt},
                       {"theme", "dark", "webinar.org.example", "/call"},
                       {"tracker", "x", "other.test", "/"},
                       {"local", "y", std::nullopt, std::nullopt},
                       {"csrftoken", "second", "org.example", "/"}});
  WebviewSpec spec;
  spec.label = "webinar";
  ASSERT_TRUE(shell_.add_embedded_webview("main", spec, {0, 56}, {1360, 844}).ok());
  services_.on("/logout/", 302);
  shell_.take_log();
  ASSERT_TRUE(logout_account("profile", app_).ok());

  EXPECT_EQ(session_.current_generation(), 2u);
  EXPECT_FALSE(session_.is_signed_in());
  EXPECT_FALSE(shell_.webview("webinar").has_value());
  // Page storage is cleared by a script run in the webinar view.
  EXPECT_TRUE(logged(shell_.log(),
                     "run_page_script webinar localStorage.clear(); sessionStorage.clear();"));

  const auto requests = services_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Sign-out is a POST whose CSRF token is the first csrftoken value, "tok", not the duplicate.
  // The cookie header still joins every cookie the engine returned, in store order.
  EXPECT_EQ(requests[0].method, HttpMethod::kPost);
  EXPECT_EQ(requests[0].url.href(), "https://ssopwa.org.example/logout/");
  EXPECT_EQ(requests[0].csrf_token, "tok");
  EXPECT_EQ(requests[0].cookie_header,
            "csrftoken=tok; sessionid=s1; theme=dark; tracker=x; local=y; csrftoken=second");

  const auto log = engine_.log();
  std::vector<std::string> deletions;
  std::copy_if(log.begin(), log.end(), std::back_inserter(deletions),
               [](const std::string& l) { return l.starts_with("delete_cookies"); });
  // Only cookies matching host org.example are deleted, in store order and with three calls each.
  // The other.test cookie and the cookie with no domain are skipped, and the duplicate csrftoken
  // is deleted a second time.
  EXPECT_EQ(deletions, (std::vector<std::string>{
                           "delete_cookies csrftoken https://org.example/",
                           "delete_cookies_with_domain_and_path csrftoken org.example /",
                           "delete_cookies_with_domain_and_path csrftoken .org.example /",
                           "delete_cookies sessionid https://org.example/",
                           "delete_cookies_with_domain_and_path sessionid org.example /",
                           "delete_cookies_with_domain_and_path sessionid .org.example /",
                           "delete_cookies theme https://webinar.org.example/call",
                           "delete_cookies_with_domain_and_path theme webinar.org.example /call",
                           "delete_cookies_with_domain_and_path theme .webinar.org.example /call",
                           "delete_cookies csrftoken https://org.example/",
                           "delete_cookies_with_domain_and_path csrftoken org.example /",
                           "delete_cookies_with_domain_and_path csrftoken .org.example /",
                       }));
  EXPECT_EQ(events(), (std::vector<std::string>{"main login-required", "main account-changed",
                                                "profile account-changed", "main profile-closed"}));
  // A successful sign-out opens the sign-in window again.
  EXPECT_TRUE(shell_.window("auth").has_value());

  // The organisation's site data went once the webinar was closed, before the
  // request.
  EXPECT_EQ(std::count(log.begin(), log.end(), "clear_site_data org.example"), 1);
  const auto cleared = std::find(log.begin(), log.end(), "clear_site_data org.example");
  // No whole-store read or cookie deletion may come before the site data clearing.
  EXPECT_TRUE(std::none_of(log.begin(), cleared, [](const std::string& l) {
    return l.starts_with("all_cookies") || l.starts_with("delete_cookies");
  }));
  const auto shell_log = shell_.log();
  const auto closed = std::find(shell_log.begin(), shell_log.end(), "close_webview webinar");
  ASSERT_NE(closed, shell_log.end());
  // At least one closure runs in the main view after the webinar view is closed.
  EXPECT_NE(std::find(closed, shell_log.end(), "run_in_webview main"), shell_log.end());
}

TEST_F(FlowTest, LogoutFailures) {
  load();
  struct Case {
    std::string name;
    std::function<void(FakeWebviewEngine&)> arrange;
    std::string error;
    bool cookies_deleted;
    bool site_data_cleared = true;  // a failed sign-out with the service still clears it
  };
  // Each case runs on a fresh engine holding one csrftoken cookie but on the shared shell_, so the
  // event check after the loop covers every case. Statuses 403 and 307 fail here, while 302, 200
  // and 204 proceed elsewhere.
  const Case cases[] = {
      {"refused status", [&](FakeWebviewEngine&) { services_.on("/logout/", 403); },
       "Could not sign out: the SSO service returned 403", false},
      {"307 is no sign-out", [&](FakeWebviewEngine&) { services_.on("/logout/", 307); },
       "Could not sign out: the SSO service returned 307", false},
      {"service down",
       [&](FakeWebviewEngine&) {
         // A transport error keeps its own text.
         services_.on("/logout/", [](const AccountRequest&) -> Result<HttpResponse> {
           return message("The account service timed out");
         });
       },
       "The account service timed out", false},
      {"cookie read", [&](FakeWebviewEngine& e) { e.fail("cookies_for_url", "store gone"); },
       "Could not read session cookies", false, false},
      {"whole store read",
       [&](FakeWebviewEngine& e) {
         // A failed per-URL read, in the case above, stops before any site data is cleared. Here
         // the whole-store read fails after a 204 and maps to the same fixed message.
         services_.on("/logout/", 204);
         e.fail("all_cookies", "store gone");
       },
       "Could not read session cookies", false},
      {"deletion",
       [&](FakeWebviewEngine& e) {
         services_.on("/logout/", 200);
         // One domain-and-path call succeeds before the failure, so deletion has already begun.
         e.fail("delete_cookies_with_domain_and_path", "x", 1);
       },
       "Could not delete session cookies", true},
      {"site data clearing fails: the texts stay the service's",
       [&](FakeWebviewEngine& e) {
         services_.on("/logout/", 500);
         e.fail("clear_site_data", "engine gone");
       },
       "Could not sign out: the SSO service returned 500", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWebviewEngine engine;
    engine.set_cookies({{"csrftoken", "tok", "org.example", "/"}});
    App app = test::make_app(shell_, runtime_, access_, session_, &engine, services_.transport(),
                             app_.app_dir);
    c.arrange(engine);
    EXPECT_EQ(logout_account("main", app).error(), c.error);
    const auto log = engine.log();
    EXPECT_EQ(std::any_of(log.begin(), log.end(),
                          [](const std::string& l) { return l.starts_with("delete_cookies"); }),
              c.cookies_deleted);
    EXPECT_EQ(std::any_of(log.begin(), log.end(),
                          [](const std::string& l) { return l.starts_with("clear_site_data"); }),
              c.site_data_cleared);
    // None of the failure cases leaves a sign-in window open.
    EXPECT_FALSE(shell_.window("auth").has_value());
  }
  const auto all = events();
  // None of the failed sign-outs announces an account change to the main page.
  EXPECT_EQ(std::count(all.begin(), all.end(), "main account-changed"), 0);
}

TEST_F(FlowTest, LogoutWithoutConfigurationStillSignsOutLocally) {
  shell_.add_window("auth", {540, 760});
  // Without configuration the call returns an error, yet the local sign-out still happens: one
  // generation step, the account events, and the auth window closed.
  EXPECT_EQ(logout_account("main", app_).error(), "Select a JSON configuration file first");
  EXPECT_EQ(session_.current_generation(), 1u);
  EXPECT_EQ(events(), (std::vector<std::string>{"main login-required", "main account-changed",
                                                "profile account-changed"}));
  EXPECT_FALSE(shell_.window("auth").has_value());
}

TEST_F(FlowTest, LogoutCookieDeletionThatNeverAnswers) {
  load();
  services_.on("/logout/", 200);
  // Held closures run only when released, so the thread drops them as they arrive, polling every
  // 10 ms for at most about 5 seconds.
  shell_.set_closure_mode(FakeShell::ClosureMode::hold);
  std::thread dropper([this] {
    // Two closures go to `main`: the cache clearing before the request, and
    // the deletion after it; drop both unrun.
    std::size_t dropped = 0;
    for (int i = 0; i < 500 && dropped < 2; ++i) {
      dropped += shell_.drop_held_closures();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // A closure dropped unrun leaves the deletion's reply unanswered, which logout reports as an
  // interrupted clearing; join then waits for the dropper to finish.
  EXPECT_EQ(logout_account("main", app_).error(), "Clearing Windows cookies was interrupted");
  dropper.join();
}

}  // namespace
}  // namespace lumacast
