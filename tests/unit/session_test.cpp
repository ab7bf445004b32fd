#include "session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

namespace lumacast {
namespace {

TEST(SessionState, StartsAtZeroSignedOut) {
  SessionState s;
  EXPECT_EQ(s.current_generation(), 0u);
  EXPECT_FALSE(s.is_signed_in());
}

TEST(SessionState, NextGenerationCountsUpAndSignsOut) {
  SessionState s;
  EXPECT_EQ(s.next_generation(), 1u);
  ASSERT_TRUE(s.confirm_generation(1));
  EXPECT_EQ(s.next_generation(), 2u);
  EXPECT_FALSE(s.is_signed_in());
}

TEST(SessionState, ConfirmOnlyTheCurrentGeneration) {
  SessionState s;
  s.next_generation();
  EXPECT_TRUE(s.confirm_generation(1));
  EXPECT_TRUE(s.confirm_generation(1));  // again: still true, nothing changes
  EXPECT_EQ(s.current_generation(), 1u);
  EXPECT_TRUE(s.is_signed_in());

  EXPECT_FALSE(s.confirm_generation(0));  // older: refused, flag kept as it was
  EXPECT_TRUE(s.is_signed_in());
  s.next_generation();
  EXPECT_FALSE(s.confirm_generation(1));
  EXPECT_FALSE(s.is_signed_in());
}

TEST(SessionState, ExpireOnlyTheCurrentGeneration) {
  SessionState s;
  s.next_generation();
  s.next_generation();
  ASSERT_TRUE(s.confirm_generation(2));

  EXPECT_FALSE(s.expire_generation(1));  // stale: no change at all
  EXPECT_EQ(s.current_generation(), 2u);
  EXPECT_TRUE(s.is_signed_in());

  EXPECT_TRUE(s.expire_generation(2));
  EXPECT_EQ(s.current_generation(), 3u);
  EXPECT_FALSE(s.is_signed_in());
  EXPECT_FALSE(s.expire_generation(2));  // a second expiry of the same number
  EXPECT_EQ(s.current_generation(), 3u);
}

// The worked example: a slow profile check must not undo a sign-out that
// happened while it waited.
TEST(SessionState, StaleCheckAfterSignOutStaysSilent) {
  SessionState s;
  for (int i = 0; i < 7; ++i)
    s.next_generation();
  ASSERT_TRUE(s.confirm_generation(7));
  const auto seen = s.current_generation();
  EXPECT_EQ(s.next_generation(), 8u);  // sign-out
  EXPECT_FALSE(s.expire_generation(seen));
  EXPECT_EQ(s.current_generation(), 8u);
}

// Concurrent confirm/expire races: exactly one expiry of a generation wins,
// and the counter never skips or repeats.
TEST(SessionState, ConcurrentExpiryHasOneWinnerPerGeneration) {
  SessionState s;
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        const auto g = s.current_generation();
        s.confirm_generation(g);
        if (s.expire_generation(g))
          wins.fetch_add(1);
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(s.current_generation(), static_cast<std::uint64_t>(wins.load()));
}

}  // namespace
}  // namespace lumacast
