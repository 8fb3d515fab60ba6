/*
 * Provides the waits and the thread ownership that run_phase is built on. A job runs on a thread
 * kept in the worker list while the caller sits in a limit, which returns true when time ran out
 * and false when its stop token fired. One mutex guards both the list and the setting of the
 * finished flags.
 */
#include "diagnostics/phases.h"

#include <algorithm>
#include <typeinfo>

namespace framewell::diagnostics {

PhaseLimit deadline_limit(std::chrono::steady_clock::time_point deadline) {
  return [deadline](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    // Only the stop token or the deadline ends this wait.
    return !never.wait_until(lock, stop, deadline, [] { return false; }) && !stop.stop_requested();
  };
}

void ProgressSignal::bump() {
  {
    std::lock_guard lock(mutex_);
    ++version_;
  }
  changed_.notify_all();
}

bool ProgressSignal::wait_for_idle(std::chrono::steady_clock::duration idle, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (true) {
    // Each bump starts a new full period: with a 60 s limit, a bump at 50 s moves the end to 110
    // s.
    const std::uint64_t seen = version_;
    const auto deadline = std::chrono::steady_clock::now() + idle;
    bool changed = changed_.wait_until(lock, stop, deadline, [&] { return version_ != seen; });
    // Tested before the result of the wait, which is also false after a stop and would pass for
    // idleness.
    if (stop.stop_requested()) return false;
    if (!changed) return true;
  }
}

PhaseWorkers& PhaseWorkers::shared() {
  static PhaseWorkers workers;
  return workers;
}

std::stop_source PhaseWorkers::start(Job job) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  join_finished();
  std::jthread thread([this, job = std::move(job), finished](std::stop_token stop) mutable {
    // The job must not throw, since an exception leaving a thread's function ends the program.
    job(std::move(stop));
    // Set under the lock, so a waiter in join_all_for cannot miss it; the owner outlives
    // the thread, since it joins or keeps every thread it started.
    std::lock_guard lock(mutex_);
    finished->store(true);
    finished_.notify_all();
  });
  std::stop_source source = thread.get_stop_source();
  workers_.push_back(Worker{std::move(finished), std::move(thread)});
  return source;
}

// Call with mutex_ held. Threads set their flag under it, so a flag seen here means that thread
// has released the mutex and the join cannot deadlock.
void PhaseWorkers::join_finished() {
  // A finished flag is the job's last step, so these joins return at once.
  std::erase_if(workers_, [](Worker& worker) {
    if (!worker.finished->load()) return false;
    worker.thread.join();
    return true;
  });
}

void PhaseWorkers::join_all() {
  // The list is emptied first because each thread needs mutex_ to finish, and joining while
  // holding it would deadlock.
  std::vector<Worker> leaving;
  {
    std::lock_guard lock(mutex_);
    leaving.swap(workers_);
  }
  for (auto& worker : leaving) worker.thread.request_stop();
  for (auto& worker : leaving) worker.thread.join();
}

std::size_t PhaseWorkers::join_all_for(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mutex_);
  for (auto& worker : workers_) worker.thread.request_stop();
  finished_.wait_for(lock, limit, [this] {
    return std::ranges::all_of(workers_,
                               [](const Worker& worker) { return worker.finished->load(); });
  });
  join_finished();
  return workers_.size();
}

std::size_t PhaseWorkers::running() {
  std::lock_guard lock(mutex_);
  join_finished();
  return workers_.size();
}

std::string task_failure(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(std::move(thrown));
  } catch (const std::exception& error) {
    return fmt::format("Diagnostics bundle task failed: {}", error.what());
  } catch (...) {
    return "Diagnostics bundle task failed: unknown error";
  }
}

}  // namespace framewell::diagnostics
