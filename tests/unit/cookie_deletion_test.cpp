// Reading, matching and deleting the session cookies.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app.h"
#include "cookie_deletion.h"
#include "cookies.h"
#include "support/app_builder.h"

namespace lumacast {
namespace {

using test::FakeShell;
using test::FakeWebviewEngine;

// Builds a test cookie whose value is always "v". The path defaults to "/", and passing
// std::nullopt leaves it unset; the deletion test expects an unset path to reach the engine as
// "/".
Cookie cookie(std::string name, std::optional<std::string> domain,
              std::optional<std::string> path = "/") {
  return Cookie{std::move(name), "v", std::move(domain), std::move(path)};
}

// The cases expect a to match b when a, with its leading dots dropped, either equals b or ends in
// a dot followed by b, with ASCII letters compared case-insensitively. b is used as given, so
// "a..example.org" matches ".example.org" through its "..example.org" ending, while
// "a.example.org" does not. The all-dot and empty inputs do not match.
TEST(DomainMatches, ComparesWholeLabelsIgnoringAsciiCase) {
  struct Case {
    const char* a;
    const char* b;
    bool matches;
  };
  const Case cases[] = {
      {"example.org", "example.org", true},
      {"..EXAMPLE.org", "example.ORG", true},
      {"webinar.example.org", "example.org", true},
      {".a.b.example.org", "example.org", true},
      {"badexample.org", "example.org", false},
      {"example.org", "webinar.example.org", false},
      {"...", "example.org", false},
      {"", "example.org", false},
      {"example.org", "", false},
      // b keeps its own leading dots.
      {"a..example.org", ".example.org", true},
      {"a.example.org", ".example.org", false},
      // Only ASCII letters fold.
      {"ÄBC.example.org", "äbc.example.org", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(domain_matches(c.a, c.b), c.matches) << c.a << " / " << c.b;
  }
}

// Against host "org.example", a cookie is kept when its domain, with or without a leading dot, is
// the host, a subdomain of it, or a parent such as "example". "xorg.example" fails because labels
// are compared whole, and an empty or missing domain is not kept.
TEST(CookieMatchesHost, KeepsTheHostItsSubdomainsAndItsParents) {
  struct Case {
    std::optional<std::string> domain;
    bool matches;
  };
  const Case cases[] = {
      {"org.example", true},
      {".org.example", true},
      {"webinar.org.example", true},
      {".ssopwa.ORG.example", true},
      {"example", true},
      {".example", true},
      {"other.example", false},
      {"xorg.example", false},
      {"foreign.test", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cookie_matches_host(cookie("c", c.domain), "org.example"), c.matches)
        << c.domain.value_or("(none)");
  }
}

// Fixture over the shared fake app, with a 1360x900 "main" window so that reads can find the main
// view. delete_all turns the callback-style deletion into a blocking call that returns its Status.
class SessionCookies : public ::testing::Test, protected test::FakeApp {
 protected:
  void SetUp() override { shell_.add_window("main", {1360, 900}); }
  Status delete_all(std::vector<Cookie> cookies) {
    // The reply half goes into the deletion and the answer half is awaited here. If the reply is
    // dropped without sending, recv comes back empty and the helper reports "no answer".
    auto [reply, answer] = oneshot<Status>();
    delete_session_cookies(&engine_, FakeShell::fake_handle(), std::move(cookies),
                           std::move(reply));
    auto result = answer.recv();
    if (!result) {
      return message("no answer");
    }
    return std::move(*result);
  }
};

TEST_F(SessionCookies, ReadsTheMainViewsCookiesForAUrl) {
  const std::vector<Cookie> stored = {cookie("sessionid", "example.org"),
                                      cookie("csrftoken", "example.org", std::nullopt)};
  engine_.set_cookies(stored);
  auto cookies = read_session_cookies(app_, *url_parse("https://ssopwa.example.org/logout/"));
  ASSERT_TRUE(cookies);
  EXPECT_EQ(*cookies, stored);
  EXPECT_EQ(engine_.take_log(),
            std::vector<std::string>{"cookies_for_url main https://ssopwa.example.org/logout/"});

  // Failing only cookies_for_url leaves other engine operations working, as the later all_cookies
  // read shows. The engine's own text is replaced by a fixed message.
  engine_.fail("cookies_for_url", "store unavailable");
  auto failed = read_session_cookies(app_, *url_parse("https://ssopwa.example.org/"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Could not read session cookies");

  // The whole store is handed on as the engine gives it, errors included.
  auto all = all_cookies_blocking(&engine_, "main");
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, stored);
  engine_.fail("all_cookies", "store unavailable");
  auto all_failed = all_cookies_blocking(&engine_, "main");
  ASSERT_FALSE(all_failed);
  EXPECT_EQ(all_failed.error(), "store unavailable");
}

TEST_F(SessionCookies, WithoutTheMainViewNothingIsRead) {
  FakeShell empty;
  // This app sits on a shell with no windows, so the read fails before the engine is asked and the
  // engine log stays empty.
  App app = test::make_app(empty, runtime_, access_, session_, &engine_);
  auto cookies = read_session_cookies(app, *url_parse("https://webinar.example.org/"));
  ASSERT_FALSE(cookies);
  EXPECT_EQ(cookies.error(), "The app window is closed");
  EXPECT_TRUE(engine_.log().empty());
}

TEST_F(SessionCookies, DeletesEachCookieThroughThreeCalls) {
  ASSERT_TRUE(delete_all({cookie("sessionid", ".example.org", std::nullopt),
                          cookie("pref", "webinar.example.org", "/app")}));
  EXPECT_EQ(engine_.log(), (std::vector<std::string>{
                               "delete_cookies sessionid https://example.org/",
                               "delete_cookies_with_domain_and_path sessionid example.org /",
                               "delete_cookies_with_domain_and_path sessionid .example.org /",
                               "delete_cookies pref https://webinar.example.org/app",
                               "delete_cookies_with_domain_and_path pref webinar.example.org /app",
                               "delete_cookies_with_domain_and_path pref .webinar.example.org /app",
                           }));
}

TEST_F(SessionCookies, AnEmptyListSucceedsWithoutCalls) {
  ASSERT_TRUE(delete_all({}));
  EXPECT_TRUE(engine_.log().empty());
}

TEST_F(SessionCookies, TheFirstFailureStopsTheDeletion) {
  // The second cookie's first call fails: the first cookie stays deleted.
  engine_.fail("delete_cookies", "E_FAIL", 1);
  Status status = delete_all(
      {cookie("a", "example.org"), cookie("b", "example.org"), cookie("c", "example.org")});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Could not delete session cookies");
  EXPECT_EQ(engine_.log(), (std::vector<std::string>{
                               "delete_cookies a https://example.org/",
                               "delete_cookies_with_domain_and_path a example.org /",
                               "delete_cookies_with_domain_and_path a .example.org /",
                               "delete_cookies b https://example.org/ (failed)",
                           }));
}

TEST_F(SessionCookies, ALateAnswerIsDropped) {
  auto [reply, answer] = oneshot<Status>();
  { auto gone = std::move(answer); }
  delete_session_cookies(&engine_, FakeShell::fake_handle(), {cookie("a", "example.org")},
                         std::move(reply));
  // Nobody waits, yet the cookie is deleted.
  EXPECT_EQ(engine_.log().size(), 3u);
}

}  // namespace
}  // namespace lumacast
