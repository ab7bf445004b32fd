#include "platform/gtk/webview_engine.h"

#include <filesystem>
#include <string>

#include "platform/gtk/engine_impl.h"

#ifndef LUMACAST_WEBEXT_INSTALL_DIR
#define LUMACAST_WEBEXT_INSTALL_DIR "/usr/local/lib/lumacast/webext"
#endif

namespace lumacast::gtk {

std::string default_web_extensions_dir() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const auto beside = exe.parent_path() / "webext";
    if (std::filesystem::exists(beside / "liblumacast_webext.so", error)) {
      return beside.string();
    }
  }
  return LUMACAST_WEBEXT_INSTALL_DIR;
}

GtkWebviewEngine::GtkWebviewEngine(Shell& shell, std::chrono::milliseconds rule_timeout)
    : impl_(std::make_shared<Impl>(shell, rule_timeout)) {}

GtkWebviewEngine::~GtkWebviewEngine() = default;

}  // namespace lumacast::gtk
