#pragma once
// The client's own pages, the main page (`main`) and the account panel
// (`profile`), as the commands see them: who may call, and the event both
// listen to.

#include <string_view>

#include "platform/result.h"

namespace lumacast {

class Shell;

// The first step of every command: success for a call from `main` or
// `profile`, "This command is only available to the app interface" otherwise.
Status ensure_app_window(std::string_view webview_label);

// Tells both pages that the signed-in account may have changed; each one asks
// again. Queued; a page that is not open misses nothing.
void announce_account_changed(Shell& shell);

}  // namespace lumacast
