#pragma once
// The access header on the requests of the remote web views (the sign-in
// window and the webinar view): what the engine's rule is given, and putting
// the rule on a view before its first navigation. The rule for each request
// is request_rule.h.

#include <optional>
#include <string>
#include <string_view>

#include "access.h"
#include "platform/result.h"
#include "platform/runtime.h"
#include "platform/shell.h"
#include "platform/url.h"

namespace lumacast {

struct AccessGrant;
struct App;
class WebviewEngine;

// What the engine's rule decides with for a loaded access file; nothing when
// the file has no configuration.
std::optional<AccessGrant> access_grant(const AccessFile& file);

// Keeps the engine's rule on the configuration of `access`: hands it the
// current one now and every replacement from then on.
void follow_access_state(AccessState& access, WebviewEngine& engine);

// Puts the rule on the web view labelled `webview_label`, then navigates it to
// `target`; the `webinar` view also gets its navigation tracking first. Waits
// for the main thread: call it from a task, never on the main thread.
Status install_access_header(App& app, std::string_view webview_label, const Url& target);

// The main-thread part of `install_access_header`; answers once through
// `reply` (or drops it unanswered when the view goes away first).
void access_header_hook(App& app, NativeWebview view, bool track_navigation, std::string target,
                        OneShotSender<Status> reply);

}  // namespace lumacast
