#include "diagnostics/phases.h"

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
    const std::uint64_t seen = version_;
    const auto deadline = std::chrono::steady_clock::now() + idle;
    bool changed = changed_.wait_until(lock, stop, deadline, [&] { return version_ != seen; });
    if (stop.stop_requested()) return false;
    if (!changed) return true;
  }
}

}  // namespace framewell::diagnostics
