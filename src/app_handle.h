#pragma once
// The application handle: what every command and task borrows of the state
// that lives for the whole process. Built by run_app (app.h).

#include <filesystem>
#include <functional>
#include <optional>

#include "access.h"
#include "http.h"
#include "platform/runtime.h"
#include "platform/shell.h"
#include "platform/webview.h"
#include "session.h"

namespace lumacast {

// The application handle every command and task borrows. The application
// object owns what it refers to for the life of the process.
struct App {
  Shell& shell;
  Runtime& runtime;
  AccessState& access;
  SessionState& session;
  // The account services: request_text on the one shared HttpClient.
  AccountTransport http;
  // The web views' engine calls; absent only in tests that touch no web view.
  WebviewEngine* webviews = nullptr;
  // Where the saved copy and the restart marker live.
  std::function<std::optional<std::filesystem::path>()> app_dir;
};

}  // namespace lumacast
