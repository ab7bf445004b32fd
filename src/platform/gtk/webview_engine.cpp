/*
 * Finds the web-process extension's directory from the executable's own path, and builds the
 * engine over an Impl shared with the shell.
 */
#include "platform/gtk/webview_engine.h"

#include <filesystem>
#include <string>

#include "platform/gtk/engine_impl.h"

namespace lumacast::gtk {

std::string default_web_extensions_dir() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  // If the link cannot be read, the path is empty.
  if (error) {
    return {};
  }
  return (exe.parent_path() / "webext").string();
}

GtkWebviewEngine::GtkWebviewEngine(Shell& shell) : impl_(std::make_shared<Impl>(shell)) {}

GtkWebviewEngine::~GtkWebviewEngine() = default;

}  // namespace lumacast::gtk
