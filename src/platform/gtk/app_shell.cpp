#include "platform/gtk/app_shell.h"

#include <glib.h>

#include "platform/fs.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/webview_engine.h"
#include "platform/manifest.h"
#include "platform/painting.h"
#include "platform/updater_plugin.h"

namespace lumacast::gtk {

Result<ShellParts> make_app_shell(const AppManifest& manifest, Runtime& runtime) {
  // Before GTK starts threads of its own and before any web process exists;
  // the runtime's workers are idle until the shell runs.
  const PaintingPath painting = apply_painting_path();
  g_debug("painting path: %s", painting_path_name(painting));
  if (Status display = open_display(); !display) {
    return std::move(display).take_error();
  }
  GtkShellOptions options = options_from_manifest(manifest);
  options.web_extensions_dir = default_web_extensions_dir();
  // The engine's folders as the client resolves them: GLib would take a
  // relative XDG_DATA_HOME or XDG_CACHE_HOME as given, the client ignores it.
  if (auto dir = resolve_data_dir()) {
    options.data_dir = dir->string();
  }
  if (auto dir = resolve_cache_dir()) {
    options.cache_dir = dir->string();
  }
  auto shell = std::make_unique<GtkShell>(std::move(options));
  register_updater_plugin(shell->plugin_host(), runtime, manifest);
  auto engine = std::make_unique<GtkWebviewEngine>(*shell);
  return ShellParts{std::move(shell), std::move(engine)};
}

}  // namespace lumacast::gtk
