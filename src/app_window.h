#pragma once
// The client's own pages, the main page (`main`) and the account panel
// (`profile`), as the commands see them: who may call.

#include <string_view>

#include "platform/result.h"

namespace lumacast {

// The first step of every command: success for a call from `main` or
// `profile`, "This command is only available to the app interface" otherwise.
Status ensure_app_window(std::string_view webview_label);

}  // namespace lumacast
