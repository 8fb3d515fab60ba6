// The phase runner of the diagnostics command: each phase runs its work on its own thread
// against a limit (a deadline, or an idle watch over upload progress), logs the same
// started / completed / failed lines, and ends with one failure text that names the bundle
// and the phase. A phase answers when its limit wins, whatever the work is doing: the work
// is asked to stop through its stop token (a request in flight is cut off, a build stops
// at its next check), and work that cannot be interrupted, such as a wait for a lock, goes
// on on its own thread until it returns; its late result is dropped. Those threads are
// owned, never detached: the program's exit asks them to stop and waits a bounded time
// (join_all_for); one still running then ends with the process, which ends through
// std::_Exit without running destructors.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/result.h"
#include "diagnostics/control.h"
#include "observability/log.h"

namespace framewell::diagnostics {

inline constexpr std::string_view kPhaseTimedOut = "timed out; retry diagnostics";

// Waits until the phase has run out of time; false when `stop` fired first.
using PhaseLimit = std::function<bool(std::stop_token)>;

PhaseLimit deadline_limit(std::chrono::steady_clock::time_point deadline);

// A signal that carries no value: the upload bumps it on every progress report.
class ProgressSignal {
 public:
  void bump();
  // Returns true once `idle` passes without a bump, false when `stop` fires first.
  bool wait_for_idle(std::chrono::steady_clock::duration idle, std::stop_token stop);

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::uint64_t version_ = 0;
};

// The threads that phase work runs on. A thread whose phase has already answered may
// still be running; finished ones are joined as new ones start. At the program's exit
// `join_all_for` asks every thread to stop and joins those that end within its limit. The
// process-wide instance is never destroyed in the program (it ends through std::_Exit);
// other instances, and the shared one where static destructors do run, join everything
// when they go.
class PhaseWorkers {
 public:
  using Job = std::move_only_function<void(std::stop_token)>;

  static PhaseWorkers& shared();

  PhaseWorkers() = default;
  ~PhaseWorkers() { join_all(); }
  PhaseWorkers(const PhaseWorkers&) = delete;
  PhaseWorkers& operator=(const PhaseWorkers&) = delete;

  // Starts `job` on a new thread; the returned source requests the job's stop.
  std::stop_source start(Job job);
  // Requests every thread's stop and waits for each to end.
  void join_all();
  // Requests every thread's stop and joins those that end within `limit`; returns how many
  // are still running, which stay owned here.
  std::size_t join_all_for(std::chrono::steady_clock::duration limit);
  // Threads started and not yet joined.
  std::size_t running();

 private:
  struct Worker {
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;
  };
  void join_finished();

  std::mutex mutex_;
  // Notified, under mutex_, as each thread finishes.
  std::condition_variable finished_;
  std::vector<Worker> workers_;
};

// What an escaping throw of phase work becomes, whatever was thrown.
std::string task_failure(std::exception_ptr thrown);

// Runs `work` (given a stop token) against `limit`. Logs "Diagnostics bundle {}: {}
// started" and "... completed", or "Diagnostics bundle {} failed during {}: {}" at warning
// level, which is also the failure text. `work` may outlive this call, so it owns (or
// shares) everything it touches; it never refers to the caller's stack.
template <typename T>
Result<T> run_phase(std::string_view bundle_id, std::string_view phase,
                    std::move_only_function<Result<T>(std::stop_token)> work, PhaseLimit limit,
                    PhaseWorkers& workers = PhaseWorkers::shared()) {
  observability::log_info(kLogTarget, "Diagnostics bundle {}: {} started", bundle_id, phase);
  struct Shared {
    std::mutex mutex;
    std::optional<Result<T>> outcome;
    std::stop_source done;
  };
  auto shared = std::make_shared<Shared>();
  std::stop_source worker =
      workers.start([shared, work = std::move(work)](std::stop_token stop) mutable {
        Result<T> result = [&]() -> Result<T> {
          try {
            return work(std::move(stop));
          } catch (...) {
            return fail(task_failure(std::current_exception()));
          }
        }();
        {
          std::lock_guard lock(shared->mutex);
          shared->outcome.emplace(std::move(result));
        }
        shared->done.request_stop();
      });
  const bool timed_out = limit(shared->done.get_token());
  std::optional<Result<T>> outcome;
  if (timed_out) {
    // The work stops where it can; whatever it returns after this is dropped.
    worker.request_stop();
  } else {
    std::lock_guard lock(shared->mutex);
    outcome = std::move(shared->outcome);
  }
  std::string cause;
  if (outcome) {
    if (*outcome) {
      observability::log_info(kLogTarget, "Diagnostics bundle {}: {} completed", bundle_id, phase);
      return std::move(**outcome);
    }
    cause = outcome->error();
  } else {
    cause = std::string(kPhaseTimedOut);
  }
  std::string text =
      fmt::format("Diagnostics bundle {} failed during {}: {}", bundle_id, phase, cause);
  observability::log_warn(kLogTarget, "{}", text);
  return fail(std::move(text));
}

}  // namespace framewell::diagnostics
