// Opens the Lumacast window on the main page.

#include "platform/gtk/gtk_shell.h"
#include "platform/manifest.h"

int main() {
  lumacast::gtk::GtkShell shell(lumacast::gtk::options_from_manifest(lumacast::app_manifest()));
  return shell.run();
}
