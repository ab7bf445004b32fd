#include "app.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "access_header.h"
#include "child_views.h"
#include "commands.h"
#include "http.h"
#include "platform/fs.h"
#include "platform/manifest.h"
#include "platform/webview.h"

namespace lumacast {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& text) {
  std::cerr << text << std::endl;
  std::exit(kFatalExitCode);
}

// The manifest is built once, on a thread of its own with a large stack, and
// read-only afterwards.
const AppManifest* build_context_on_own_thread() {
  struct Job {
    const AppManifest* manifest = nullptr;
  } job;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    return nullptr;
  }
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        static_cast<Job*>(arg)->manifest = &app_manifest();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0 || pthread_join(thread, nullptr) != 0) {
    return nullptr;
  }
  return job.manifest;
}

std::optional<std::string> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);  // used as given, an empty value included
}

}  // namespace

void make_app_dirs_private() {
  for (const auto& dir : {resolve_app_dir(), resolve_data_dir(), resolve_cache_dir()}) {
    if (!dir) {
      continue;
    }
    if (auto why = fs_foreign_folder(*dir)) {
      // Left as it is: the settings and the web views then keep nothing there.
      std::cerr << "Lumacast: not using the folder " << dir->string() << ": " << *why << std::endl;
      continue;
    }
    fs_make_tree_private(*dir);
  }
}

void setup_app(App& app) {
  const auto import_path = env_path("LUMACAST_ACCESS_FILE");
  const auto dir = app.app_dir();
  if (!dir) {
    return;
  }
  auto restored = restore_access_on_startup(*dir, import_path);
  if (!restored) {
    return;
  }
  auto guard = app.access.lock();
  if (!guard) {
    // Nothing has taken the lock before the hook runs.
    std::abort();
  }
  guard->set(std::move(*restored));
}

int run_app(const ShellFactory& make_shell, const HttpClientFactory& make_http_client) {
  make_app_dirs_private();
  auto access = std::make_shared<AccessState>();
  auto http_client = make_http_client();
  if (!http_client) {
    fatal("Could not initialize the HTTP client: " + http_client.error());
  }
  SessionState session;
  Runtime runtime;

  const AppManifest* manifest = build_context_on_own_thread();
  if (manifest == nullptr) {
    fatal("Could not build the application context");
  }
  auto parts = make_shell(*manifest, runtime);
  if (!parts) {
    fatal("Could not start Lumacast: " + parts.error());
  }

  App app{.shell = *parts->shell,
          .runtime = runtime,
          .access = *access,
          .session = session,
          .http = client_transport(std::move(*http_client)),
          .webviews = parts->webviews.get(),
          .app_dir = resolve_app_dir};
  follow_access_state(app.access, *app.webviews);
  app.shell.set_setup_hook([&app] { setup_app(app); });
  app.shell.set_command_handler([&app](CommandCall& call) { return dispatch_command(app, call); });
  app.shell.set_window_event_listener(
      [&app](const WindowEvent& event) { handle_window_event(app, event); });
  const int code = app.shell.run();
  // Tasks still running, requests in flight and blocking waits end with the
  // process: nothing is awaited at exit.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace lumacast
