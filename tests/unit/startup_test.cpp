// Start-up that cannot go on: the process ends with the fatal exit code and the
// reason on standard error, before any window is made.

#include <gtest/gtest.h>

#include <cstdlib>

#include "app.h"
#include "support/files.h"

namespace lumacast {
namespace {

TEST(StartupDeathTest, AnHttpClientThatCannotBeBuiltEndsTheStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir home;
  const auto start = [&home] {
    // Only the child's folders: make_app_dirs_private runs first.
    setenv("HOME", home.path().c_str(), 1);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
      unsetenv(name);
    }
    const ShellFactory no_shell = [](const AppManifest&, Runtime&) -> Result<ShellParts> {
      std::abort();  // the start must end before the shell is made
    };
    std::exit(run_app(no_shell, [] { return Result<HttpClient>(message("no TLS backend")); }));
  };
  EXPECT_EXIT(start(), ::testing::ExitedWithCode(kFatalExitCode),
              "Could not initialize the HTTP client: no TLS backend");
}

}  // namespace
}  // namespace lumacast
