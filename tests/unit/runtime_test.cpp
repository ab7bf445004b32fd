#include "platform/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

namespace lumacast {
namespace {

using namespace std::chrono_literals;

// Long enough never to fire on a working run time, short enough that a broken
// one fails the test instead of hanging it.
constexpr auto kPatience = 10s;

TEST(OneShot, DeliversTheMessageOnce) {
  auto [tx, rx] = oneshot<std::string>();
  EXPECT_TRUE(tx.receiver_alive());
  EXPECT_TRUE(tx.send("answer"));
  EXPECT_FALSE(tx.send("second")) << "a one-shot sender is spent after one message";
  EXPECT_EQ(rx.recv(), "answer");
}

TEST(OneShot, WaitEndsWithValueClosedOrTimeOut) {
  struct Case {
    const char* name;
    // What the other side does while the receiver waits.
    void (*sender)(OneShotSender<int>);
    RecvStatus expected;
  };
  const Case cases[] = {
      {"value", [](OneShotSender<int> tx) { tx.send(7); }, RecvStatus::value},
      {"sender dropped", [](OneShotSender<int>) {}, RecvStatus::closed},
      {"silence", nullptr, RecvStatus::timed_out},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = oneshot<int>();
    std::thread other;
    if (c.sender) {
      other = std::thread(c.sender, std::move(tx));
    }
    std::optional<int> out;
    auto wait = c.sender ? std::chrono::milliseconds(kPatience) : 50ms;
    EXPECT_EQ(rx.recv_for(wait, out), c.expected);
    EXPECT_EQ(out.has_value(), c.expected == RecvStatus::value);
    if (other.joinable()) {
      other.join();
    }
  }
}

TEST(OneShot, SenderSeesTheReceiverGo) {
  auto [tx, rx] = oneshot<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_FALSE(tx.send(1)) << "a message nobody waits for is dropped";
}

TEST(OneShot, ClosureDroppedUnrunClosesTheChannel) {
  auto [tx, rx] = oneshot<int>();
  {
    UniqueFunction<void()> closure = [tx = std::move(tx)]() mutable { tx.send(1); };
  }
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Runtime, RunsManyTasksAcrossWorkers) {
  Runtime runtime(4, 8);
  constexpr int kTasks = 2000;
  std::atomic<int> done{0};
  auto [tx, rx] = oneshot<bool>();
  auto shared_tx = std::make_shared<OneShotSender<bool>>(std::move(tx));
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(runtime.spawn_task([&done, shared_tx] {
      if (done.fetch_add(1) + 1 == kTasks) {
        shared_tx->send(true);
      }
    }));
  }
  shared_tx.reset();
  std::optional<bool> all;
  ASSERT_EQ(rx.recv_for(kPatience, all), RecvStatus::value);
  EXPECT_EQ(done.load(), kTasks);
}

// Blocking jobs that wait for each other must all be running at once: the pool
// grows instead of queueing them behind the blocked ones.
TEST(Runtime, BlockingPoolGrowsForWaitingJobs) {
  Runtime runtime(1, 16);
  constexpr int kJobs = 12;
  std::latch all_running(kJobs);
  std::vector<OneShotReceiver<bool>> answers;
  for (int i = 0; i < kJobs; ++i) {
    answers.push_back(runtime.spawn_blocking([&all_running] {
      all_running.arrive_and_wait();
      return true;
    }));
  }
  for (auto& answer : answers) {
    std::optional<bool> out;
    ASSERT_EQ(answer.recv_for(kPatience, out), RecvStatus::value);
  }
}

// Tasks wait on their worker (for the network, a dialog, the main thread): more
// waiting tasks than workers must still all run at once, or a task would sit
// in the queue until another one's wait ends.
TEST(Runtime, WorkersGrowForWaitingTasks) {
  constexpr int kTasks = 6;
  std::latch all_running(kTasks);
  std::atomic<int> met{0};
  std::atomic<int> ended{0};
  auto [tx, rx] = oneshot<bool>();
  auto done = std::make_shared<OneShotSender<bool>>(std::move(tx));
  // Last, so that it joins its tasks before what they use goes.
  Runtime runtime(2, 4);
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(runtime.spawn_task([&, done] {
      all_running.count_down();
      const auto deadline = std::chrono::steady_clock::now() + kPatience;
      while (!all_running.try_wait() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      met += all_running.try_wait() ? 1 : 0;
      if (++ended == kTasks) {
        done->send(true);
      }
    }));
  }
  done.reset();
  std::optional<bool> out;
  ASSERT_EQ(rx.recv_for(3 * kPatience, out), RecvStatus::value);
  EXPECT_EQ(met.load(), kTasks) << "some tasks waited in the queue for others";
}

TEST(Runtime, BlockingJobThatThrowsIsAJoinFailure) {
  Runtime runtime(1, 2);
  auto failed = runtime.spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
  auto fine = runtime.spawn_blocking([] { return 5; });
  EXPECT_EQ(failed.recv(), std::nullopt);
  EXPECT_EQ(fine.recv(), 5);
}

// A task may wait on the blocking pool from a worker (how a command awaits the
// file dialog or a cookie read).
TEST(Runtime, TaskAwaitsBlockingJob) {
  Runtime runtime(1, 2);
  auto [tx, rx] = oneshot<int>();
  runtime.spawn_task([&runtime, tx = std::move(tx)]() mutable {
    auto joined = runtime.spawn_blocking([] { return 40; }).recv();
    tx.send(joined.value_or(0) + 2);
  });
  std::optional<int> out;
  ASSERT_EQ(rx.recv_for(kPatience, out), RecvStatus::value);
  EXPECT_EQ(out, 42);
}

TEST(Runtime, ShutdownDropsQueuedTasksUnrun) {
  auto runtime = std::make_unique<Runtime>(1, 1, 1);
  auto [gate_tx, gate_rx] = oneshot<bool>();
  auto [queued_tx, queued_rx] = oneshot<int>();
  std::latch started(1);
  runtime->spawn_task([&started, gate = std::move(gate_rx)]() mutable {
    started.count_down();
    gate.recv();
  });
  runtime->spawn_task([tx = std::move(queued_tx)]() mutable { tx.send(1); });
  started.wait();
  std::thread destroyer([&runtime] { runtime.reset(); });
  // The queued task's sender dies with the queue, before the busy worker ends.
  EXPECT_EQ(queued_rx.recv(), std::nullopt);
  gate_tx.send(true);
  destroyer.join();
  EXPECT_EQ(runtime, nullptr);
}

}  // namespace
}  // namespace lumacast
