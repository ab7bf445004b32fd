#pragma once
// An in-memory web-view engine for tests of the application's flows: records
// every call in order as readable lines, fails calls on request, holds a
// cookie list to answer reads, and lets a test fire navigation events.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access.h"
#include "platform/webview.h"

namespace lumacast::test {

class FakeWebviewEngine final : public WebviewEngine {
 public:
  // What `add_access_header_rule` does with its answer.
  enum class RuleAnswer { at_once, drop };

  // Calls of `operation` (the method's name) fail with `text`, after the
  // first `succeed_first` of them have succeeded.
  void fail(const std::string& operation, const std::string& text, int succeed_first = 0);
  void set_rule_answer(RuleAnswer answer);
  void set_cookies(std::vector<Cookie> cookies);

  std::vector<std::string> log() const;
  std::vector<std::string> take_log();
  // The hash of the last grant handed over ("none" for nothing loaded);
  // nullopt when none was.
  std::optional<std::string> grant_hash() const;

  // Fire the handlers registered with `add_navigation_handlers` (the latest).
  void fire_starting(const NavigationStarting& event);
  void fire_completed(const NavigationCompleted& event);

  void add_access_header_rule(NativeWebview view,
                              UniqueFunction<void(NativeWebview, Status)> done) override;
  void set_access_grant(const std::optional<AccessGrant>& grant) override;
  Status ask_user_for_permissions(NativeWebview view) override;
  Status navigate(NativeWebview view, std::string_view uri) override;
  Status add_navigation_handlers(
      NativeWebview view, std::function<void(const NavigationStarting&)> starting,
      std::function<void(const NavigationCompleted&)> completed) override;
  Result<std::vector<Cookie>> cookies_for_url(std::string_view webview_label,
                                              std::string_view url) override;
  Result<std::vector<Cookie>> all_cookies(std::string_view webview_label) override;
  void delete_cookies(NativeWebview view, std::string_view name, std::string_view uri,
                      UniqueFunction<void(NativeWebview, Status)> done) override;
  void delete_cookies_with_domain_and_path(
      NativeWebview view, std::string_view name, std::string_view domain, std::string_view path,
      UniqueFunction<void(NativeWebview, Status)> done) override;
  void clear_site_data(NativeWebview view, std::string_view host,
                       UniqueFunction<void(NativeWebview, Status)> done) override;

 private:
  struct Failure {
    std::string text;
    int succeed_first = 0;
    int calls = 0;
  };
  // Logs the line and answers the injected failure, if any.
  Status record(const std::string& operation, const std::string& line);

  mutable std::mutex mutex_;
  std::vector<std::string> log_;
  std::map<std::string, Failure, std::less<>> failures_;
  RuleAnswer rule_answer_ = RuleAnswer::at_once;
  std::vector<Cookie> cookies_;
  std::optional<std::string> grant_hash_;
  std::function<void(const NavigationStarting&)> starting_;
  std::function<void(const NavigationCompleted&)> completed_;
};

}  // namespace lumacast::test
