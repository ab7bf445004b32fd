#pragma once
// The asynchronous run time: a worker pool for command tasks, a blocking pool
// for waits that must not tie up a worker, and one-shot answer channels with
// time-outs. Tasks may block on a channel; the GTK main thread never does.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace lumacast {

// A move-only callable, so that closures may own a channel's sender: dropping
// the closure unrun drops the sender, which the receiver sees as "closed".
template <class Signature>
class UniqueFunction;

template <class R, class... Args>
class UniqueFunction<R(Args...)> {
 public:
  UniqueFunction() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueFunction>>>
  UniqueFunction(F f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::move(f))) {}

  explicit operator bool() const { return impl_ != nullptr; }
  R operator()(Args... args) { return impl_->call(std::forward<Args>(args)...); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual R call(Args... args) = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : fn(std::move(f)) {}
    R call(Args... args) override { return fn(std::forward<Args>(args)...); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

namespace detail {

template <class T>
struct OneShotState {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
};

}  // namespace detail

// How a bounded wait on a one-shot channel ended.
enum class RecvStatus { value, closed, timed_out };

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot();

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { drop(); }

  // Sends the one message. False when the receiver is gone (the message is
  // dropped) or the message was already sent.
  bool send(T value) {
    if (!state_) {
      return false;
    }
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    if (!state->receiver_alive) {
      return false;
    }
    state->value.emplace(std::move(value));
    state->ready.notify_all();
    return true;
  }

  // False once the receiver has been dropped: nobody waits any more.
  bool receiver_alive() const {
    if (!state_) {
      return false;
    }
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state)
      : state_(std::move(state)) {}

  void drop() {
    if (!state_) {
      return;
    }
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->ready.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
    }
  }

  // Waits for the message; nullopt when the sender was dropped without one.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return state_->value || !state_->sender_alive; });
    return take(lock);
  }

  // Waits at most `timeout`. On value, `out` holds the message.
  template <class Rep, class Period>
  RecvStatus recv_for(std::chrono::duration<Rep, Period> timeout, std::optional<T>& out) {
    return recv_until(std::chrono::steady_clock::now() + timeout, out);
  }

  RecvStatus recv_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
    std::unique_lock lock(state_->mutex);
    bool done = state_->ready.wait_until(lock, deadline,
                                         [&] { return state_->value || !state_->sender_alive; });
    if (!done) {
      return RecvStatus::timed_out;
    }
    out = take(lock);
    return out ? RecvStatus::value : RecvStatus::closed;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state)
      : state_(std::move(state)) {}

  std::optional<T> take(std::unique_lock<std::mutex>&) {
    std::optional<T> out = std::move(state_->value);
    state_->value.reset();
    return out;
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

// A channel of capacity one: one message, or "closed" when the sender is
// dropped without sending.
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

// Threads that run queued jobs in order of arrival. A fixed pool starts all its
// threads at once; an elastic one starts a thread whenever every thread is
// busy, up to `max_threads`, so that blocked jobs do not starve new ones.
class ThreadPool {
 public:
  ThreadPool(std::size_t min_threads, std::size_t max_threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues a job. False after shutdown began; the job is then dropped unrun.
  bool post(UniqueFunction<void()> job);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<UniqueFunction<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t max_threads_;
  bool stopping_ = false;
};

// The shared run time of the application: task commands on the workers, the
// waits on the blocking pool. A task holds its worker while it waits (for the
// network, a dialog, the main thread), so the workers grow like the blocking
// pool: a command never queues behind another command's wait. Destroying it
// drops queued jobs unrun (their channels close) and joins the threads once
// their running jobs end.
class Runtime {
 public:
  // `workers` start at once; more start while every one of them is busy, up
  // to `max_workers`.
  explicit Runtime(std::size_t workers = default_worker_count(),
                   std::size_t max_blocking = kMaxBlockingThreads,
                   std::size_t max_workers = kMaxWorkerThreads);

  static constexpr std::size_t kMaxBlockingThreads = 64;
  static constexpr std::size_t kMaxWorkerThreads = 64;
  static std::size_t default_worker_count();

  // Starts a task that nobody awaits. False when the run time is shutting down.
  bool spawn_task(UniqueFunction<void()> task);

  // Runs `job` on the blocking pool. The receiver gets its result, or "closed"
  // when the job threw or never ran (the join failure of the callers).
  template <class F>
  auto spawn_blocking(F job) -> OneShotReceiver<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto [tx, rx] = oneshot<R>();
    blocking_.post([job = std::move(job), tx = std::move(tx)]() mutable {
      try {
        tx.send(job());
      } catch (...) {
        // Dropping the sender reports the failure as a closed channel.
      }
    });
    return std::move(rx);
  }

 private:
  ThreadPool workers_;
  ThreadPool blocking_;
};

}  // namespace lumacast
