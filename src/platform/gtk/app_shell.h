#pragma once
// The application's window shell and web-view engine on GTK + WebKitGTK,
// built from the manifest. No GTK header leaks from here.

#include "platform/result.h"
#include "platform/runtime.h"
#include "platform/shell.h"

namespace lumacast::gtk {

Result<ShellParts> make_app_shell(const AppManifest& manifest, Runtime& runtime);

}  // namespace lumacast::gtk
