/*
 * Implements the worker pools behind Runtime. Each ThreadPool's threads share one job queue and
 * one condition variable under a single mutex. post starts an extra thread only when queued jobs
 * outnumber idle threads, and the destructor sets stopping_, drops the queue and joins. Runtime
 * pairs a worker pool that starts its threads at once with a blocking pool that starts with none.
 */
#include "platform/runtime.h"

#include <algorithm>

namespace lumacast {

ThreadPool::ThreadPool(std::size_t min_threads, std::size_t max_threads)
    : max_threads_(std::max<std::size_t>(max_threads, 1)) {
  // Threads started here block on the mutex until the constructor returns.
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < std::min(min_threads, max_threads_); ++i) {
    threads_.emplace_back([this] { run(); });
  }
}

ThreadPool::~ThreadPool() {
  std::deque<UniqueFunction<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  wake_.notify_all();
  // Queued jobs die here, outside the lock: their senders close their channels.
  dropped.clear();
  for (auto& thread : threads_) {
    thread.join();
  }
}

bool ThreadPool::post(UniqueFunction<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      return false;
    }
    jobs_.push_back(std::move(job));
    // With one idle thread and two queued jobs, 1 < 2 starts a thread, as long as the cap allows
    // it.
    if (idle_ < jobs_.size() && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { run(); });
    }
  }
  wake_.notify_one();
  return true;
}

void ThreadPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    // idle_ counts only the threads inside this wait; post reads it to decide growth.
    wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) {
      return;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A task that throws ends alone; its channels close as it unwinds.
    }
    // Destroying the job before relocking lets a dropped sender close its channel outside the
    // lock.
    job = {};
    lock.lock();
  }
}

std::size_t Runtime::default_worker_count() {
  // hardware_concurrency may report 0, so the floor is 2.
  return std::max<std::size_t>(std::thread::hardware_concurrency(), 2);
}

Runtime::Runtime(std::size_t workers, std::size_t max_blocking, std::size_t max_workers)
    : workers_(workers, std::max(workers, max_workers)), blocking_(0, max_blocking) {}

bool Runtime::spawn_task(UniqueFunction<void()> task) {
  return workers_.post(std::move(task));
}

}  // namespace lumacast
