// The access-header rule for one request, and installing it on a web view.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access_header.h"
#include "app.h"
#include "request_rule.h"
#include "support/app_builder.h"

namespace lumacast {
namespace {

using test::FakeShell;
using test::FakeWebviewEngine;

// Headers as a list, so that the order of removal and setting shows.
class RecordedHeaders final : public RequestHeaders {
 public:
  // The operation is logged before erasing, so tests can see that removal came before any set.
  // Every entry with that name is erased, including duplicates.
  void remove(std::string_view name) override {
    ops.push_back("remove " + std::string(name));
    std::erase_if(headers, [&](const auto& h) { return h.first == name; });
  }
  // With fail_set the call is still logged but no header is added, so a test can check how the
  // rule treats a failed set.
  Status set(std::string_view name, std::string_view value) override {
    ops.push_back("set " + std::string(name) + ' ' + std::string(value));
    if (fail_set) {
      return message("set failed");
    }
    headers.emplace_back(name, value);
    return {};
  }
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> ops;
  bool fail_set = false;
};

// Pairs a parsed host with the hash the rule should send; the host given must be one that
// from_host accepts.
ConfigSnapshot snapshot_for(const std::string& host, const std::string& hash) {
  return ConfigSnapshot{from_host(host).value(), hash};
}

TEST(AccessHeaderRule, SetsTheHashOnlyForKnownOrigins) {
  struct Case {
    const char* uri;
    bool gets_hash;
  };
  // Only https on the default port with no user info, to the configured host or one of the listed
  // service subdomains, gets the hash. An explicit :443 and capital letters in the host still
  // match. Other cases get nothing: http, port 8443, credentials, an unlisted subdomain, a host
  // with text appended after the configured one, another scheme, and unparseable text.
  const Case cases[] = {
      {"https://webinar.example.org/", true},
      {"https://webinar.example.org/call/api/ping?via=fetch", true},
      {"https://WEBINAR.example.org:443/x", true},
      {"https://keycloak.example.org/realms/master", true},
      {"https://ssopwa.example.org/logout/", true},
      {"https://example.org/", true},
      {"https://storage.example.org/a.png", true},
      {"http://webinar.example.org/", false},
      {"https://webinar.example.org:8443/", false},
      {"https://user:pw@webinar.example.org/", false},
      {"https://other.example.org/", false},
      {"https://webinar.example.org.evil.test/", false},
      {"https://foreign.test/landing", false},
      {"wss://webinar.example.org/socket", false},
      {"data:text/plain,x", false},
      {"not a url", false},
  };
  const auto snapshot = snapshot_for("example.org", "h-123");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    RecordedHeaders headers;
    // The page has already set the header before each call, so every case checks that the page's
    // value is removed first, whether or not the hash is then set.
    headers.headers = {{"accept", "*/*"}, {"velbit-hash", "page-set-value"}};
    ASSERT_TRUE(on_web_resource_requested(snapshot, c.uri, headers));
    ASSERT_FALSE(headers.ops.empty());
    EXPECT_EQ(headers.ops.front(), "remove velbit-hash");
    // "accept" keeps its place. When granted, the hash is expected after it, because set appends
    // to the end.
    std::vector<std::pair<std::string, std::string>> expected = {{"accept", "*/*"}};
    if (c.gets_hash) {
      expected.emplace_back("velbit-hash", "h-123");
    }
    EXPECT_EQ(headers.headers, expected);
  }
}

TEST(AccessHeaderRule, NothingLoadedRemovesOnly) {
  RecordedHeaders headers;
  headers.headers = {{"velbit-hash", "page-set-value"}};
  // With nullopt no configuration is loaded, so the page's header is still stripped and nothing is
  // set in its place.
  ASSERT_TRUE(on_web_resource_requested(std::nullopt, "https://webinar.example.org/", headers));
  EXPECT_EQ(headers.ops, std::vector<std::string>{"remove velbit-hash"});
  EXPECT_TRUE(headers.headers.empty());
}

TEST(AccessHeaderRule, AFailedSetIsTheRequestsError) {
  RecordedHeaders headers;
  headers.fail_set = true;
  // A failed set must make the whole handler return a failure instead of letting the request go on
  // without the hash.
  EXPECT_FALSE(on_web_resource_requested(snapshot_for("example.org", "h"),
                                         "https://webinar.example.org/", headers));
}

class InstallAccessHeader : public ::testing::Test, protected test::FakeApp {
 protected:
  void SetUp() override {
    // The embedded "webinar" view lives in "main"; take_log discards these setup entries so that
    // each test sees only its own operations.
    shell_.add_window("main", {1360, 900});
    shell_.add_window("auth", {540, 760});
    WebviewSpec webinar;
    webinar.label = "webinar";
    ASSERT_TRUE(shell_.add_embedded_webview("main", std::move(webinar), {}, {}));
    shell_.take_log();
  }
  Status install(const std::string& label) {
    return install_access_header(app_, label, *url_parse("https://webinar.example.org/"));
  }
};

TEST_F(InstallAccessHeader, PreparesTheViewBeforeItsFirstNavigation) {
  struct Case {
    const char* label;
    std::vector<std::string> expected;
  };
  // For both labels the rule is added before navigate, so the first request already passes through
  // it. Only the view labelled "webinar" also gets navigation handlers.
  const Case cases[] = {
      {"webinar",
       {"add_navigation_handlers", "ask_user_for_permissions", "add_access_header_rule",
        "navigate https://webinar.example.org/"}},
      // Only the view labelled exactly "webinar" is tracked.
      {"auth",
       {"ask_user_for_permissions", "add_access_header_rule",
        "navigate https://webinar.example.org/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_TRUE(install(c.label));
    EXPECT_EQ(engine_.take_log(), c.expected);
  }
}

TEST_F(InstallAccessHeader, FailuresStopAtTheirStepWithTheirText) {
  const std::string rule_failed = "Could not configure the access header. Update WebView2 Runtime";
  struct Case {
    const char* fail_operation;
    bool shell_fails;
    std::string expected_error;
    std::vector<std::string> expected_log;
  };
  // A shell failure in run_in_webview has its own message and leaves the engine untouched. Any
  // engine failure gives the shared rule message, and the log ends at the failed step, showing
  // that later steps are not attempted.
  const Case cases[] = {
      {"run_in_webview", true, "Could not access WebView2", {}},
      {"add_navigation_handlers", false, rule_failed, {"add_navigation_handlers (failed)"}},
      {"add_access_header_rule",
       false,
       rule_failed,
       {"add_navigation_handlers", "ask_user_for_permissions", "add_access_header_rule (failed)"}},
      {"navigate",
       false,
       rule_failed,
       {"add_navigation_handlers", "ask_user_for_permissions", "add_access_header_rule",
        "navigate https://webinar.example.org/ (failed)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail_operation);
    // A fresh engine per case keeps one case's injected failure and log out of the next; the
    // fixture's engine is put back after the loop.
    FakeWebviewEngine engine;
    app_.webviews = &engine;
    shell_.clear_failures();
    if (c.shell_fails) {
      shell_.fail(c.fail_operation, "no such view");
    } else {
      engine.fail(c.fail_operation, "engine error");
    }
    Status status = install("webinar");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), c.expected_error);
    EXPECT_EQ(engine.log(), c.expected_log);
  }
  app_.webviews = &engine_;
}

TEST_F(InstallAccessHeader, AViewGoneBeforeTheAnswerIsClosed) {
  // The engine drops the answer when the view goes away while the rule is
  // being confirmed: nobody answers, and no navigation happens.
  engine_.set_rule_answer(FakeWebviewEngine::RuleAnswer::drop);
  Status unanswered = install("auth");
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error(), "The webinar window was closed");
  EXPECT_EQ(engine_.log(),
            (std::vector<std::string>{"ask_user_for_permissions", "add_access_header_rule"}));
}

TEST(FollowAccessState, HandsOverTheCurrentAndEveryLaterConfiguration) {
  // An engine attached before anything is loaded has no hash, and a later set reaches it. An
  // engine attached after a set gets the current hash at once and then later sets as well, even
  // when the host changes.
  AccessState access;
  FakeWebviewEngine engine;
  follow_access_state(access, engine);
  EXPECT_EQ(engine.grant_hash(), std::nullopt);

  access.lock()->set(parse_access_file(R"({"host":"example.org","hash":"first"})").value());
  EXPECT_EQ(engine.grant_hash(), "first");

  AccessState loaded;
  loaded.lock()->set(parse_access_file(R"({"host":"example.org","hash":"early"})").value());
  FakeWebviewEngine late;
  follow_access_state(loaded, late);
  EXPECT_EQ(late.grant_hash(), "early");
  loaded.lock()->set(parse_access_file(R"({"host":"example.com","hash":"second"})").value());
  EXPECT_EQ(late.grant_hash(), "second");
}

}  // namespace
}  // namespace lumacast
