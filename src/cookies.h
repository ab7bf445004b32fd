#pragma once
// The session cookies in the web views' shared store: reading them for the
// client's own requests, and deciding which belong to the organisation.

#include <string>
#include <string_view>
#include <vector>

#include "platform/cookie.h"
#include "platform/result.h"
#include "platform/url.h"

namespace lumacast {

struct App;
class WebviewEngine;

// The `main` web view's cookies for `url`. Waits on the blocking pool: call it
// from a task.
Result<std::vector<Cookie>> read_session_cookies(App& app, const Url& url);

// Blocking reads of the store through the web view labelled so; never on the
// main thread. The first maps the engine's error to the user's text, the
// second hands it on unchanged.
Result<std::vector<Cookie>> cookies_for_url_blocking(WebviewEngine* engine,
                                                     std::string_view webview_label,
                                                     const std::string& url);
Result<std::vector<Cookie>> all_cookies_blocking(WebviewEngine* engine,
                                                 std::string_view webview_label);

// Does the cookie belong to `host`: its domain is the host, a subdomain or a
// parent domain of it? A cookie without a domain never does.
bool cookie_matches_host(const Cookie& cookie, std::string_view host);

}  // namespace lumacast
