#pragma once
// Where the remote web views may go, and how the webinar view's navigations
// become "webinar-load" reports for the main page.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "access.h"
#include "platform/result.h"
#include "platform/shell.h"

namespace lumacast {

struct App;
struct NavigationStarting;
struct NavigationCompleted;

// The payload of "webinar-load".
struct WebinarLoad {
  std::string phase;  // "loading", "ready" or "error"
  std::int32_t http_status = 0;
};

PageJson serialize_webinar_load(const WebinarLoad& load);

// The latest tracked navigation of the webinar view whose completion has not
// been seen. Main thread only; the two handlers share it.
struct PendingNavigationCell {
  std::optional<std::uint64_t> id;
};
using PendingNavigation = std::shared_ptr<PendingNavigationCell>;

// Registers the two handlers below on the webinar view, for its whole life.
Status track_webinar_navigation(App& app, NativeWebview view);
void on_webinar_navigation_starting(App& app, PendingNavigationCell& pending,
                                    const NavigationStarting& event);
void on_webinar_navigation_completed(App& app, PendingNavigationCell& pending,
                                     const NavigationCompleted& event);
// Shows or hides the webinar view for `phase` and tells the main page.
void report_webinar_load(App& app, std::string_view phase, std::int32_t http_status);

// The navigation hook of both remote views.
bool is_navigation_allowed(AccessState& access, const std::string& url);
// The new-window hook of both remote views: the request is refused (the shell
// opens no window for a page) and nothing else happens.
void deny_new_window(const std::string& url);
// The page-load hook of the webinar view.
void on_webinar_page_load(App& app, const std::string& webview_label, const std::string& url,
                          LoadStage stage);

}  // namespace lumacast
