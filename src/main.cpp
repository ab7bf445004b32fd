// The entry point does nothing but start the application.

#include "app.h"
#include "platform/gtk/app_shell.h"

int main() {
  return lumacast::run_app(lumacast::gtk::make_app_shell);
}
