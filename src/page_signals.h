#pragma once
// What the flows tell the client's own pages, and the views they hide with it:
// the steps every flow that drops a session or the panel shares.

#include "app_handle.h"
#include "platform/shell.h"

namespace lumacast {

// Hides the webinar view and asks the main page to offer the sign-in.
void require_login(App& app);
// A new generation, then require_login.
void invalidate_session(App& app);
// Hides the account panel and tells the main page.
void close_profile_panel(App& app);
// Tells both pages that the signed-in account may have changed; each one asks
// again. Queued; a page that is not open misses nothing.
void announce_account_changed(Shell& shell);

}  // namespace lumacast
