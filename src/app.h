#pragma once
// The application object: the shared state that lives for the whole process,
// and start-up.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "access.h"
#include "http.h"
#include "platform/result.h"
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

// Exit code of a start-up that cannot go on.
inline constexpr int kFatalExitCode = 101;

// Builds the application and runs its event loop; answers the process's exit
// code.
int run_app(const ShellFactory& make_shell);

// Folders of the application made by an older build or by hand may be open to
// other users; before anything reads or writes them, the configuration, data
// and cache folders and everything in them lose every group and other
// permission. A folder that is not the user's (`fs_foreign_folder`) is left
// untouched and named on standard error, once: nothing is read from it or
// written into it.
void make_app_dirs_private();

// The start-up hook: restores the access configuration from the application
// directory, or imports the file named by LUMACAST_ACCESS_FILE.
void setup_app(App& app);

}  // namespace lumacast
