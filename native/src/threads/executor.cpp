/*
 * Runs posted jobs on one thread, passing them through a queue that shares a mutex with the
 * stopping flag. post() adds under the lock and wakes run(), which takes one job at a time and
 * releases the lock before calling it, so a job may itself post.
 */
#include "threads/executor.h"

#include <pthread.h>

#include <exception>

#include "observability/log.h"

namespace framewell::threads {

namespace {

constexpr std::string_view kLogTarget = "framewell_poc_lib::threads::executor";

}  // namespace

Executor::Executor(std::string name)
    : name_(std::move(name)), thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

Executor::~Executor() {
  stop();
}

bool Executor::post(std::string what, Job job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(Queued{std::move(what), std::move(job)});
  }
  wake_.notify_one();
  return true;
}

void Executor::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set before the stop request, so that once run() sees the request and an empty queue, no
    // later post can add a job that would be lost.
    stopping_ = true;
  }
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void Executor::run(std::stop_token stop) {
  // The kernel keeps 15 bytes of a thread name.
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  while (true) {
    Queued next;
    {
      std::unique_lock lock(mutex_);
      // After a stop request the queue is still drained; the thread ends once it is empty.
      wake_.wait(lock, stop, [&] { return !queue_.empty(); });
      // Without a stop request the wait ends only with a job queued, so empty here means stopping.
      if (queue_.empty()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      next.job(stop);
    } catch (const std::exception& error) {
      observability::log_error(kLogTarget, "{}: {} failed: {}", name_, next.what, error.what());
    } catch (...) {
      observability::log_error(kLogTarget, "{}: {} failed with an unknown error", name_, next.what);
    }
  }
}

}  // namespace framewell::threads
