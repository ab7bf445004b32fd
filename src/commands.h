#pragma once
// The pages' commands: the dispatcher with its calling-window check, the two
// immediate commands, and the access-file picker.

#include <optional>
#include <string>
#include <string_view>

#include "access.h"
#include "app_handle.h"
#include "platform/result.h"
#include "platform/shell.h"

namespace lumacast {

// Handles a page call; false for a name it does not know.
bool dispatch_command(App& app, CommandCall& call);

Result<AccessStatus> access_status(std::string_view webview_label, AccessState& access);
Status restart_after_update(std::string_view webview_label, App& app);

// Shows the open-file dialog and waits for it: run on the blocking pool only.
std::optional<PickedFile> pick_access_file_blocking(App& app);
// A picked file as a local path, or "Select a local JSON file".
Result<std::string> picked_file_path(const PickedFile& picked);
// True when a new access file was saved and applied, false when the dialog
// was cancelled.
Result<bool> choose_access_file(App& app);
Result<AccessStatus> select_access_file(std::string_view webview_label, App& app);

Result<AccessStatus> initialize(std::string_view webview_label, App& app);
Status open_login(std::string_view webview_label, App& app);
Status logout_account(std::string_view webview_label, App& app);

}  // namespace lumacast
