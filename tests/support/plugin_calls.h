#pragma once
// Calls into the updater's page-bridge handlers the way the shell makes them.

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/updater_plugin.h"

namespace lumacast::test {

using PluginHandler = void (UpdaterPlugin::*)(CommandCall&);

// Calls `handler` for the page in `webview` and waits for the answer; a call
// that is never answered fails with "no answer".
inline Result<nlohmann::json> call_plugin(UpdaterPlugin& plugin, PluginHandler handler,
                                          nlohmann::json args,
                                          const std::string& webview = "main") {
  auto [tx, rx] = oneshot<Result<nlohmann::json>>();
  CommandCall command{"plugin:test", std::move(args), webview, webview,
                      Responder([tx = std::move(tx)](Result<nlohmann::json> answer) mutable {
                        tx.send(std::move(answer));
                      })};
  (plugin.*handler)(command);
  command.responder = Responder();
  std::optional<Result<nlohmann::json>> answer;
  if (rx.recv_for(std::chrono::minutes(2), answer) != RecvStatus::value) {
    return message("no answer");
  }
  return std::move(*answer);
}

}  // namespace lumacast::test
