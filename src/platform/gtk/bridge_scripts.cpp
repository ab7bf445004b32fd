#include "platform/gtk/bridge_scripts.h"

#include <algorithm>

#include "platform/assets.h"

namespace lumacast::gtk {

namespace {

// The build embeds both scripts or fails, so a miss is a broken build: it
// gives an empty script, which the bridge tests notice.
std::string_view embedded_script(std::string_view name) {
  const auto scripts = embedded_scripts();
  auto it = std::find_if(scripts.begin(), scripts.end(),
                         [&](const ScriptAsset& script) { return script.name == name; });
  return it == scripts.end() ? std::string_view{} : it->text;
}

}  // namespace

std::string_view bridge_object_script() {
  return embedded_script("object.js");
}

std::string_view bridge_relay_script() {
  return embedded_script("relay.js");
}

}  // namespace lumacast::gtk
