#include "base/concurrency/blocking_pool.h"

#include <algorithm>

namespace framewell::base {

BlockingPool::BlockingPool(std::size_t thread_count) {
  thread_count = std::max<std::size_t>(thread_count, 1);
  threads_.reserve(thread_count);
  for (std::size_t i = 0; i < thread_count; ++i) threads_.emplace_back([this] { work(); });
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mutex_);
    shutting_down_ = true;
  }
  job_ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void BlockingPool::enqueue(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  job_ready_.notify_one();
}

void BlockingPool::work() {
  for (;;) {
    std::move_only_function<void()> job;
    {
      std::unique_lock lock(mutex_);
      job_ready_.wait(lock, [this] { return shutting_down_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // A packaged_task stores what the callable throws in its future, so nothing escapes.
    job();
  }
}

BlockingPool& blocking_pool() {
  // Blocking jobs wait on disk and network, not on the processor, so the pool is sized
  // for the handful of activities that may block at once rather than for the core count.
  static auto* pool = new BlockingPool(std::max(8u, std::thread::hardware_concurrency()));
  return *pool;
}

}  // namespace framewell::base
