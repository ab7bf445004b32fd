#pragma once
// Application handles for tests: `make_app` over any shell and engine (the
// in-memory fakes or the real GTK shell), and `FakeApp`, one over the fakes
// for tests of the flows that need no account service and no files.

#include <filesystem>
#include <functional>
#include <optional>

#include "app.h"
#include "support/fake_shell.h"
#include "support/fake_webview.h"

namespace lumacast::test {

using AppDir = std::function<std::optional<std::filesystem::path>()>;

inline App make_app(Shell& shell, Runtime& runtime, AccessState& access, SessionState& session,
                    WebviewEngine* webviews = nullptr, AccountTransport http = nullptr,
                    AppDir app_dir = {}) {
  return App{.shell = shell,
             .runtime = runtime,
             .access = access,
             .session = session,
             .http = std::move(http),
             .webviews = webviews,
             .app_dir = std::move(app_dir)};
}

struct FakeApp {
  FakeShell shell_;
  FakeWebviewEngine engine_;
  Runtime runtime_{1, 2};
  AccessState access_;
  SessionState session_;
  App app_ = make_app(shell_, runtime_, access_, session_, &engine_);
};

}  // namespace lumacast::test
