#pragma once
// An application handle over the in-memory shell and web-view engine, for
// tests of the flows that need no account service and no files.

#include "app.h"
#include "fake_shell.h"
#include "fake_webview.h"

namespace lumacast::test {

struct FakeApp {
  FakeShell shell_;
  FakeWebviewEngine engine_;
  Runtime runtime_{1, 2};
  AccessState access_;
  SessionState session_;
  App app_{.shell = shell_,
           .runtime = runtime_,
           .access = access_,
           .session = session_,
           .http = nullptr,
           .webviews = &engine_,
           .app_dir = {}};
};

}  // namespace lumacast::test
