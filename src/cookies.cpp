/*
 * Reads cookies from the web views' shared store and decides which belong to a host.
 * read_session_cookies checks that the main web view exists, runs the engine read on the runtime's
 * blocking pool and waits for the result. The two blocking readers turn a missing engine or a
 * failed read into an error; only the first replaces the engine's error with user text.
 */
#include "cookies.h"

#include <utility>

#include "app_handle.h"
#include "labels.h"
#include "platform/webview.h"

namespace lumacast {

namespace {

constexpr const char* kCouldNotRead = "Could not read session cookies";

std::string_view strip_leading_dots(std::string_view text) {
  while (!text.empty() && text.front() == '.') {
    text.remove_prefix(1);
  }
  return text;
}

}  // namespace

Result<std::vector<Cookie>> read_session_cookies(App& app, const Url& url) {
  if (!app.shell.find_webview(kMainLabel)) {
    return message("The app window is closed");
  }
  // The engine pointer and the URL text are captured by value, so the task holds no reference to
  // app or url.
  auto done = app.runtime.spawn_blocking([engine = app.webviews, url = url.href()] {
    return cookies_for_url_blocking(engine, kMainLabel, url);
  });
  // An empty recv means the task ended without an answer.
  auto result = done.recv();
  if (!result) {
    return message("Reading session cookies was interrupted");
  }
  return std::move(*result);
}

Result<std::vector<Cookie>> cookies_for_url_blocking(WebviewEngine* engine,
                                                     std::string_view webview_label,
                                                     const std::string& url) {
  if (!engine) {
    return message(kCouldNotRead);
  }
  auto cookies = engine->cookies_for_url(webview_label, url);
  if (!cookies) {
    return message(kCouldNotRead);
  }
  return cookies;
}

Result<std::vector<Cookie>> all_cookies_blocking(WebviewEngine* engine,
                                                 std::string_view webview_label) {
  if (!engine) {
    return message("no web-view engine");
  }
  return engine->all_cookies(webview_label);
}

// domain_matches is tried in both argument orders, the second with the cookie domain's leading
// dots removed. A missing domain is passed as empty text.
bool cookie_matches_host(const Cookie& cookie, std::string_view host) {
  const std::string_view domain = cookie.domain ? std::string_view(*cookie.domain) : "";
  return domain_matches(domain, host) || domain_matches(host, strip_leading_dots(domain));
}

}  // namespace lumacast
