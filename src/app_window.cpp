#include "app_window.h"

#include <string>

#include "labels.h"
#include "platform/shell.h"

namespace lumacast {

namespace {

constexpr std::string_view kAppInterfaceOnly =
    "This command is only available to the app interface";

}  // namespace

Status ensure_app_window(std::string_view webview_label) {
  if (webview_label == kMainLabel || webview_label == kProfileLabel) {
    return {};
  }
  return message(std::string(kAppInterfaceOnly));
}

void announce_account_changed(Shell& shell) {
  (void)shell.emit_to_window(kMainLabel, "account-changed", nullptr);
  (void)shell.emit_to_window(kProfileLabel, "account-changed", nullptr);
}

}  // namespace lumacast
