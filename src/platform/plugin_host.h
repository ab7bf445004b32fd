#pragma once
// What a "plugin:" module needs from the window shell: adding its commands,
// sending messages to a channel the page made, and hearing when a page goes
// away so that the handles it held can be freed.

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/shell.h"

namespace lumacast {

struct PluginHost {
  // Set-up time, main thread. The handler is called on the main thread.
  std::function<void(std::string key, std::function<void(CommandCall&)> handler)> add_command;
  // Queued, any thread: `message` to the page's channel `channel` in the local
  // page shown by `webview`, its members in the order written; dropped when
  // that page is gone.
  std::function<void(const std::string& webview, std::uint64_t channel, PageJson message)>
      send_to_channel;
  // Set-up time: `listener` is told on the main thread, with the web view's
  // label, whenever its page is replaced by another or the view is closed.
  std::function<void(std::function<void(const std::string& webview)> listener)> on_page_gone;
};

}  // namespace lumacast
