// Restarting: the restart helper runs the shell's relaunch, and its second run
// reports what it was started with.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"

extern char** environ;

namespace lumacast::gtk {
namespace {

// Runs the restart helper with `args`; answers what its second run wrote into
// the FIFO, after checking that the first run exited with 0.
std::string run_restart_helper(const std::filesystem::path& dir, std::vector<std::string> args) {
  std::string fifo = (dir / "fifo").string();
  EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  setenv("LUMACAST_TEST_FIFO", fifo.c_str(), 1);
  setenv("LUMACAST_TEST_MARKER", (dir / "marker").c_str(), 1);
  setenv("LUMACAST_TEST_DATA", dir.c_str(), 1);
  // Opened before the first run starts, so the second run's write waits for us.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(reader, 0);

  args.insert(args.begin(), LUMACAST_RESTART_HELPER);
  std::vector<char*> argv;
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "never the restart exit code";

  std::string line;
  pollfd wait{reader, POLLIN, 0};
  while (line.find('\n') == std::string::npos) {
    if (poll(&wait, 1, 30000) <= 0) {
      ADD_FAILURE() << "the second run did not report";
      break;
    }
    char buffer[512];
    ssize_t n = read(reader, buffer, sizeof buffer);
    if (n < 0 && errno == EAGAIN) {
      continue;
    }
    if (n <= 0) {
      ADD_FAILURE() << "the second run closed the pipe without a full line";
      break;
    }
    line.append(buffer, static_cast<std::size_t>(n));
  }
  close(reader);
  return line;
}

TEST(GtkShellRestart, StartsAgainWithTheSameArgumentsAndExitsZero) {
  const test::TempDir dir;
  unsetenv("LUMACAST_TEST_ANSWERS");
  EXPECT_EQ(run_restart_helper(dir.path(), {"alpha", "two words", "", "--x=1"}),
            "restarted\x1f"
            "alpha\x1f"
            "two words\x1f\x1f--x=1\n");
}

// The command that asks for the restart answers after asking: the page still
// receives that answer, whole, before the application ends.
TEST(GtkShellRestart, ThePageReceivesTheAnswerBeforeTheRestart) {
  const test::TempDir dir;
  const auto received = dir / "received";
  setenv("LUMACAST_TEST_ANSWERS", received.c_str(), 1);
  EXPECT_EQ(run_restart_helper(dir.path(), {"again"}),
            "restarted\x1f"
            "again\n");
  unsetenv("LUMACAST_TEST_ANSWERS");
  EXPECT_EQ(test::read_file(received),
            "{\"loaded\":true,\"host\":\"org.example\",\"filename\":\"org.json\"}\n");
}

}  // namespace
}  // namespace lumacast::gtk
