#pragma once
// The web-view engine calls the application makes itself: the request rule
// for the access header, cookies, navigation and its events. The GTK shell
// implements it on WebKitGTK (the request rule runs in a web-process
// extension); tests use a fake.
//
// Threads: every call taking a NativeWebview runs on the main thread (inside
// `Shell::run_in_webview` or an engine event), except the two cookie reads,
// which block their caller and must run on the blocking pool.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cookie.h"
#include "platform/result.h"
#include "platform/runtime.h"
#include "platform/shell.h"

namespace lumacast {

// What the request rule needs of a loaded access file: the organisation's
// host, from which the rule derives the organisation's origins as the client
// does, and the access hash.
struct AccessGrant {
  std::string host;
  std::string hash;
};

// A navigation of a web view's main frame as it starts, after the view's
// navigation hook has decided (a refused one arrives cancelled, or not at
// all); a redirect arrives again with the same id and its new target.
// Same-document navigations (fragments, history state) are not navigations.
struct NavigationStarting {
  bool cancelled = false;
  std::string uri;
  std::uint64_t id = 0;  // unique per web view, increasing
};

// The end of a navigation: success or failure of the load, and the HTTP status
// of its main resource (0 when there was no response).
struct NavigationCompleted {
  std::uint64_t id = 0;
  bool success = false;
  std::int32_t http_status = 0;
};

class WebviewEngine {
 public:
  virtual ~WebviewEngine() = default;

  // Makes every request of the view pass the access-header rule: the header
  // is always removed, and set to the current hash when the request goes to a
  // known origin of the current grant (see `set_access_grant`).
  // What the rule cannot reach is turned off in the view: service and shared
  // workers, synchronous XHR. The view may download, into the user's download
  // folder only; views without the rule never download.
  // `done` runs once, on the main thread, with the view (valid during the
  // call): success once the rule is known to be in force for the view, or an
  // error when it cannot be (no extension, or it does not answer). When the
  // view goes away first, `done` is dropped unrun.
  virtual void add_access_header_rule(NativeWebview view,
                                      UniqueFunction<void(NativeWebview, Status)> done) = 0;

  // The grant the request rule decides with, from now on (nothing loaded: no
  // request gets the header). Any thread.
  virtual void set_access_grant(const std::optional<AccessGrant>& grant) = 0;

  // Lets the view's pages ask the user for the camera, the microphone, screen
  // capture and notifications: each origin is asked once per kind and the
  // answer holds until exit. Views without it are refused every such request.
  // Also turns real-time media (WebRTC) on where the engine has it.
  virtual Status ask_user_for_permissions(NativeWebview view) = 0;

  // Starts a navigation of the view.
  virtual Status navigate(NativeWebview view, std::string_view uri) = 0;

  // Registers handlers for the view's navigations; they stay for the view's
  // life and run on the main thread.
  virtual Status add_navigation_handlers(
      NativeWebview view, std::function<void(const NavigationStarting&)> starting,
      std::function<void(const NavigationCompleted&)> completed) = 0;

  // Blocking: the cookies the view's store would send to `url`, or all of
  // them, in the store's order. Never on the main thread.
  virtual Result<std::vector<Cookie>> cookies_for_url(std::string_view webview_label,
                                                      std::string_view url) = 0;
  virtual Result<std::vector<Cookie>> all_cookies(std::string_view webview_label) = 0;

  // Deletes the cookies named `name` that would be sent to `uri`; `done` runs
  // once, on the main thread, when the store has done it (or failed), with the
  // view (valid during the call) for the next step.
  virtual void delete_cookies(NativeWebview view, std::string_view name, std::string_view uri,
                              UniqueFunction<void(NativeWebview, Status)> done) = 0;
  // Deletes the cookies named `name` with exactly this domain and path (a
  // leading dot in `domain` is part of what must match).
  virtual void delete_cookies_with_domain_and_path(
      NativeWebview view, std::string_view name, std::string_view domain, std::string_view path,
      UniqueFunction<void(NativeWebview, Status)> done) = 0;

  // Removes everything but cookies that the views' shared store keeps for
  // `host`'s site (the site of `host` and of its subdomains): web storage,
  // IndexedDB, Cache Storage, service-worker registrations, caches and the
  // like. Other sites' data and the client's own pages' data stay; the
  // store's cookies are the cookie calls' business, and a storage-clearing
  // script queued for a view that is closed at once may never run. The store
  // is reached through `view`; `done` runs once, on the main thread, when the
  // store has done it (or failed).
  virtual void clear_site_data(NativeWebview view, std::string_view host,
                               UniqueFunction<void(NativeWebview, Status)> done) = 0;
};

}  // namespace lumacast
