// The pool for blocking work: a small fixed set of threads that run jobs which would
// otherwise stall a loop or a command (SQLite reads, fsync, uploads). A job's result, or
// the exception it threw, arrives through the std::future that `submit` returns.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace framewell::base {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t thread_count);
  // Runs every job already queued, then joins the threads.
  ~BlockingPool();

  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  template <typename Callable>
  auto submit(Callable&& callable) -> std::future<std::invoke_result_t<std::decay_t<Callable>>> {
    using Output = std::invoke_result_t<std::decay_t<Callable>>;
    std::packaged_task<Output()> task(std::forward<Callable>(callable));
    auto future = task.get_future();
    enqueue(std::move_only_function<void()>(std::move(task)));
    return future;
  }

  std::size_t thread_count() const { return threads_.size(); }

 private:
  void enqueue(std::move_only_function<void()> job);
  void work();

  std::mutex mutex_;
  std::condition_variable job_ready_;
  std::deque<std::move_only_function<void()>> jobs_;
  bool shutting_down_ = false;
  std::vector<std::thread> threads_;
};

// The process-wide pool. It is never destroyed, so a job still running while the
// process exits cannot meet a half-destroyed pool.
BlockingPool& blocking_pool();

}  // namespace framewell::base
