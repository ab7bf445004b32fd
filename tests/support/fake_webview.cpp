#include "support/fake_webview.h"

#include <utility>

namespace lumacast::test {

void FakeWebviewEngine::fail(const std::string& operation, const std::string& text,
                             int succeed_first) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier failure for the same operation and restarts its call count at zero.
  failures_[operation] = Failure{text, succeed_first, 0};
}

void FakeWebviewEngine::set_rule_answer(RuleAnswer answer) {
  std::lock_guard lock(mutex_);
  rule_answer_ = answer;
}

void FakeWebviewEngine::set_cookies(std::vector<Cookie> cookies) {
  std::lock_guard lock(mutex_);
  cookies_ = std::move(cookies);
}

std::vector<std::string> FakeWebviewEngine::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<std::string> FakeWebviewEngine::take_log() {
  std::lock_guard lock(mutex_);
  // Leaves the log empty, so the next read holds only calls made after this one.
  return std::exchange(log_, {});
}

std::optional<std::string> FakeWebviewEngine::grant_hash() const {
  std::lock_guard lock(mutex_);
  return grant_hash_;
}

Status FakeWebviewEngine::record(const std::string& operation, const std::string& line) {
  std::lock_guard lock(mutex_);
  auto it = failures_.find(operation);
  // With succeed_first 1, the first call sees calls 0 < 1 and succeeds; the second sees 1 >= 1 and
  // fails, as does every later call, since the count keeps rising.
  if (it != failures_.end() && it->second.calls++ >= it->second.succeed_first) {
    // A failed call is still logged, marked, so tests can check the order of attempts too.
    log_.push_back(line + " (failed)");
    return message(it->second.text);
  }
  log_.push_back(line);
  return {};
}

void FakeWebviewEngine::fire_starting(const NavigationStarting& event) {
  // Calls a copy, so a handler that registers new handlers while running does not destroy the
  // function being executed.
  auto handler = starting_;
  if (handler) {
    handler(event);
  }
}

void FakeWebviewEngine::fire_completed(const NavigationCompleted& event) {
  auto handler = completed_;
  if (handler) {
    handler(event);
  }
}

void FakeWebviewEngine::add_access_header_rule(NativeWebview view,
                                               UniqueFunction<void(NativeWebview, Status)> done) {
  // `record` takes the mutex itself, so the rule answer is read under a separate lock afterwards;
  // holding it across both would deadlock.
  Status status = record("add_access_header_rule", "add_access_header_rule");
  RuleAnswer answer;
  {
    std::lock_guard lock(mutex_);
    answer = rule_answer_;
  }
  // With `drop`, `done` is never called and is destroyed with this frame.
  if (answer == RuleAnswer::at_once) {
    done(view, std::move(status));
  }
}

void FakeWebviewEngine::set_access_grant(const std::optional<AccessGrant>& grant) {
  std::string hash = grant ? grant->hash : "none";
  (void)record("set_access_grant", "set_access_grant " + hash);
  std::lock_guard lock(mutex_);
  grant_hash_ = hash;
}

Status FakeWebviewEngine::ask_user_for_permissions(NativeWebview) {
  return record("ask_user_for_permissions", "ask_user_for_permissions");
}

Status FakeWebviewEngine::navigate(NativeWebview, std::string_view uri) {
  return record("navigate", "navigate " + std::string(uri));
}

Status FakeWebviewEngine::add_navigation_handlers(
    NativeWebview, std::function<void(const NavigationStarting&)> starting,
    std::function<void(const NavigationCompleted&)> completed) {
  Status status = record("add_navigation_handlers", "add_navigation_handlers");
  // A failed registration keeps the previous handlers in place.
  if (status) {
    starting_ = std::move(starting);
    completed_ = std::move(completed);
  }
  return status;
}

Result<std::vector<Cookie>> FakeWebviewEngine::cookies_for_url(std::string_view webview_label,
                                                               std::string_view url) {
  Status status = record("cookies_for_url",
                         "cookies_for_url " + std::string(webview_label) + ' ' + std::string(url));
  if (!status) {
    return std::move(status).take_error();
  }
  std::lock_guard lock(mutex_);
  return cookies_;
}

Result<std::vector<Cookie>> FakeWebviewEngine::all_cookies(std::string_view webview_label) {
  Status status = record("all_cookies", "all_cookies " + std::string(webview_label));
  if (!status) {
    return std::move(status).take_error();
  }
  std::lock_guard lock(mutex_);
  return cookies_;
}

void FakeWebviewEngine::delete_cookies(NativeWebview view, std::string_view name,
                                       std::string_view uri,
                                       UniqueFunction<void(NativeWebview, Status)> done) {
  done(view,
       record("delete_cookies", "delete_cookies " + std::string(name) + ' ' + std::string(uri)));
}

void FakeWebviewEngine::delete_cookies_with_domain_and_path(
    NativeWebview view, std::string_view name, std::string_view domain, std::string_view path,
    UniqueFunction<void(NativeWebview, Status)> done) {
  done(view, record("delete_cookies_with_domain_and_path",
                    "delete_cookies_with_domain_and_path " + std::string(name) + ' ' +
                        std::string(domain) + ' ' + std::string(path)));
}

void FakeWebviewEngine::clear_site_data(NativeWebview view, std::string_view host,
                                        UniqueFunction<void(NativeWebview, Status)> done) {
  done(view, record("clear_site_data", "clear_site_data " + std::string(host)));
}

}  // namespace lumacast::test
