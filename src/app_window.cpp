/*
 * Lets only the `main` and `profile` pages call commands, and refuses every other label with a
 * fixed message.
 */
#include "app_window.h"

#include <string>

#include "labels.h"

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

}  // namespace lumacast
