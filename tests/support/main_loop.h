#pragma once
// Waits on GLib's default main loop. Every wait of a test with real views runs
// the loop until the awaited event has happened, with a generous limit that
// only a broken shell or engine reaches.

#include <glib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>

namespace lumacast::test {

inline constexpr std::chrono::milliseconds kMainLoopLimit = std::chrono::seconds(30);

// Runs the main loop until `done` holds or the limit passes; answers `done()`.
bool spin_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = kMainLoopLimit);

// Runs the loop for `period`; `check` must hold all the time.
bool holds_for(const std::function<bool()>& check, std::chrono::milliseconds period);

// Runs `job` on a thread of its own while the main loop serves it.
template <class F>
auto on_worker(F job) {
  std::atomic<bool> finished{false};
  auto result = std::async(std::launch::async, [&] {
    struct Wake {
      std::atomic<bool>& flag;
      ~Wake() {
        flag = true;
        g_main_context_wakeup(nullptr);
      }
    } wake{finished};
    return job();
  });
  spin_until([&] { return finished.load(); }, std::chrono::seconds(60));
  return result.get();
}

}  // namespace lumacast::test
