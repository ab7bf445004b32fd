#pragma once
// The application's window shell and web-view engine on GTK + WebKitGTK,
// built from the manifest. No GTK header leaks from here.

#include "platform/result.h"
#include "platform/runtime.h"
#include "platform/shell.h"

namespace lumacast::gtk {

Result<ShellParts> make_app_shell(const AppManifest& manifest, Runtime& runtime);

// First thing in main, while the process has no other thread: blocks SIGINT
// and SIGTERM for every thread and process it will start. Ctrl+C and the end
// of a session signal the whole process group; the web engine's processes then
// stay until the client, whose loop reads the signals, has closed them, rather
// than dying under it halfway through its start or its clean-up.
void hold_stop_signals();

}  // namespace lumacast::gtk
