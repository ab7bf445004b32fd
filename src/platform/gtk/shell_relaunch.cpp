// Restarting: the loop ends, and the same command starts the client again.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/gtk/gtk_shell_impl.h"

namespace lumacast::gtk {
namespace {

// The exit code of the loop when it ends for a restart; the process itself
// then exits with 0.
constexpr int kRestartExitCode = 2147483647;

}  // namespace

void GtkShell::Impl::ask_restart() {
  restart_ = true;
  bool posted = post([](Impl& self) { self.quit(kRestartExitCode); });
  if (!posted) {
    launch_detached(launch_command_);
    std::exit(0);
  }
}

void GtkShell::ask_restart() {
  impl_->ask_restart();
}

LaunchCommand current_launch_command() {
  LaunchCommand command;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) {
      end = all.size();
    }
    parts.emplace_back(all, start, end - start);
    start = end + 1;
  }
  if (!parts.empty()) {
    command.arguments.assign(parts.begin() + 1, parts.end());
  }
  // The path, not /proc/self/exe itself: after an update the new binary sits
  // there while this process still runs the old, deleted one.
  std::vector<char> buffer(4096);
  ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  command.executable = length > 0 ? std::string(buffer.data(), static_cast<std::size_t>(length))
                                  : std::string("/proc/self/exe");
  constexpr std::string_view kDeleted = " (deleted)";
  if (command.executable.size() > kDeleted.size() &&
      command.executable.compare(command.executable.size() - kDeleted.size(), kDeleted.size(),
                                 kDeleted) == 0) {
    command.executable.resize(command.executable.size() - kDeleted.size());
  }
  return command;
}

bool launch_detached(const LaunchCommand& command) {
  std::vector<std::string> owned;
  owned.push_back(command.executable);
  owned.insert(owned.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv;
  for (auto& argument : owned) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  GError* error = nullptr;
  gboolean started = g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                                   nullptr, &error);
  GErrorPtr owned_error(error);
  return started;
}

}  // namespace lumacast::gtk
