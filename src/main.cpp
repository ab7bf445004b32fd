// The entry point does nothing but set up what every thread and process of the
// client inherits, before there is any, and start the application.

#include <sys/stat.h>

#include "app.h"
#include "platform/fs.h"
#include "platform/gtk/app_shell.h"
#include "platform/gtk/stop_signals.h"

int main() {
  // The saved copy, the cookie store and the engine's cache hold the access
  // hash or the session; the web and network processes inherit this mask.
  ::umask(077);
  lumacast::gtk::catch_stop_signals();
  lumacast::unset_relative_xdg_dirs();
  return lumacast::run_app(lumacast::gtk::make_app_shell);
}
