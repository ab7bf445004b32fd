#include "platform/gtk/stop_signals.h"

#include <dlfcn.h>
#include <gio/gio.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

namespace lumacast::gtk {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Open for the life of the process: a handler may run up to its last
// instruction, the clean-up after the loop included.
int note_fd = -1;

void note_stop_signal(int) {
  const int saved = errno;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(note_fd, &one, sizeof one);
  errno = saved;
}

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kStopSignals) {
    sigaddset(&set, signal);
  }
  return set;
}

bool started_by_engine(const void* caller) {
  Dl_info info;
  return dladdr(caller, &info) != 0 && info.dli_fname != nullptr &&
         std::strstr(info.dli_fname, "/libwebkit2gtk-") != nullptr;
}

}  // namespace

void catch_stop_signals() {
  static const bool caught = [] {
    note_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (note_fd < 0) {
      return false;  // left to their default: they still end the process
    }
    for (int signal : kStopSignals) {
      struct sigaction action = {};
      sigaction(signal, nullptr, &action);
      if (signal == SIGHUP && action.sa_handler == SIG_IGN) {
        continue;  // nohup
      }
      action = {};
      action.sa_handler = note_stop_signal;
      action.sa_flags = SA_RESTART;
      sigemptyset(&action.sa_mask);
      sigaction(signal, &action, nullptr);
    }
    // Held by whoever started us (an older client restarting into this one),
    // the signals would stay held in every process we start.
    const sigset_t set = stop_signal_set();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return true;
  }();
  static_cast<void>(caught);
}

int stop_signal_fd() {
  return note_fd;
}

}  // namespace lumacast::gtk

// The engine starts its web and network processes and its sandbox helpers
// (bubblewrap, xdg-dbus-proxy) through this call, on the main thread. They
// start with the stop signals held, a mask they keep across exec, while the
// client's handlers are reset there: a signal to the group leaves them to the
// client, which closes them after its clean-up, rather than ending them under
// it mid-start or mid-clean-up. Whatever else the client or a library starts
// (a session bus and the accessibility bus when there is none, a relaunch)
// starts with the default handling and ends with the group.
extern "C" GSubprocess* g_subprocess_launcher_spawnv(GSubprocessLauncher* launcher,
                                                     const gchar* const* argv, GError** error) {
  using Spawn = GSubprocess* (*)(GSubprocessLauncher*, const gchar* const*, GError**);
  static const Spawn next =
      reinterpret_cast<Spawn>(dlsym(RTLD_NEXT, "g_subprocess_launcher_spawnv"));
  if (!lumacast::gtk::started_by_engine(__builtin_return_address(0))) {
    return next(launcher, argv, error);
  }
  const sigset_t held = lumacast::gtk::stop_signal_set();
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &held, &before);
  GSubprocess* process = next(launcher, argv, error);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return process;
}
