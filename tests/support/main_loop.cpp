/*
 * Bounded waits on GLib's default main context: spin_until iterates it until a predicate holds or
 * a self-removing timeout fires, and holds_for reuses it with an inverted predicate that stops at
 * the first failed check.
 */
#include "support/main_loop.h"

namespace lumacast::test {

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  bool expired = false;
  guint timer = g_timeout_add(
      static_cast<guint>(limit.count()),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!done() && !expired) {
    g_main_context_iteration(nullptr, TRUE);
  }
  // A fired timer has already removed itself, so only a pending one is removed.
  if (!expired) {
    g_source_remove(timer);
  }
  return done();
}

bool holds_for(const std::function<bool()>& check, std::chrono::milliseconds period) {
  bool ok = true;
  spin_until(
      [&] {
        ok = ok && check();
        return !ok;
      },
      period);
  return ok;
}

}  // namespace lumacast::test
