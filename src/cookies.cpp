#include "cookies.h"

#include <utility>

#include "app.h"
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

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = ascii_lower(c);
  }
  return out;
}

}  // namespace

Result<std::vector<Cookie>> read_session_cookies(App& app, const Url& url) {
  if (!app.shell.find_webview(kMainLabel)) {
    return message("The app window is closed");
  }
  auto done = app.runtime.spawn_blocking([engine = app.webviews, url = url.href()] {
    return cookies_for_url_blocking(engine, kMainLabel, url);
  });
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

bool domain_matches(std::string_view a, std::string_view b) {
  a = strip_leading_dots(a);
  if (a.empty() || b.empty()) {
    return false;
  }
  const std::string lower_a = ascii_lowercase(a);
  const std::string lower_b = ascii_lowercase(b);
  if (lower_a == lower_b) {
    return true;
  }
  return lower_a.size() > lower_b.size() &&
         lower_a.compare(lower_a.size() - lower_b.size(), lower_b.size(), lower_b) == 0 &&
         lower_a[lower_a.size() - lower_b.size() - 1] == '.';
}

bool cookie_matches_host(const Cookie& cookie, std::string_view host) {
  const std::string_view domain = cookie.domain ? std::string_view(*cookie.domain) : "";
  return domain_matches(domain, host) || domain_matches(host, strip_leading_dots(domain));
}

}  // namespace lumacast
