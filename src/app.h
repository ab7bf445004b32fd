#pragma once
// The composition root: builds the shared state that lives for the whole
// process, wires the shell to the application, and start-up.

#include <functional>

#include "app_handle.h"
#include "http.h"
#include "platform/result.h"
#include "platform/shell.h"

namespace lumacast {

// Exit code of a start-up that cannot go on.
inline constexpr int kFatalExitCode = 101;

// Builds the account services' client; tests put in one that fails.
using HttpClientFactory = std::function<Result<HttpClient>()>;

// Builds the application and runs its event loop; answers the process's exit
// code.
int run_app(const ShellFactory& make_shell,
            const HttpClientFactory& make_http_client = HttpClient::build);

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
