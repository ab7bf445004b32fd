// The entry point does nothing but make every file it creates private and
// start the application.

#include <sys/stat.h>

#include "app.h"
#include "platform/gtk/app_shell.h"

int main() {
  // The saved copy, the cookie store and the engine's cache hold the access
  // hash or the session; the web and network processes inherit this mask.
  ::umask(077);
  return lumacast::run_app(lumacast::gtk::make_app_shell);
}
