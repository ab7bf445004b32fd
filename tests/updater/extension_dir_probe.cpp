// Put beside an installed client, prints the directory the client would load
// its web-process extension from there, and whether the module in it loads.

#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "platform/gtk/webview_engine.h"

int main() {
  const std::string dir = lumacast::gtk::default_web_extensions_dir();
  std::printf("%s\n", dir.c_str());
  void* module = ::dlopen((dir + "/liblumacast_webext.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::printf("%s\n", ::dlerror());
    return 1;
  }
  const bool entry = ::dlsym(module, "webkit_web_extension_initialize_with_user_data") != nullptr;
  std::printf("%s\n", entry ? "entry point found" : "no entry point");
  return entry ? 0 : 1;
}
