// The phase runner of the diagnostics command: each phase runs its work on its own thread
// against a limit (a deadline, or an idle watch over upload progress), logs the same
// started / completed / failed lines, and ends with one failure text that names the bundle
// and the phase. A phase whose limit wins stops its work at once: a request in flight is
// cut off through the work's stop token.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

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

// Runs `work` (given a stop token) against `limit`. Logs "Diagnostics bundle {}: {}
// started" and "... completed", or "Diagnostics bundle {} failed during {}: {}" at warning
// level, which is also the failure text.
template <typename T>
Result<T> run_phase(std::string_view bundle_id, std::string_view phase,
                    std::function<Result<T>(std::stop_token)> work, PhaseLimit limit) {
  observability::log_info(kLogTarget, "Diagnostics bundle {}: {} started", bundle_id, phase);
  std::optional<Result<T>> outcome;
  std::stop_source work_done;
  std::jthread worker([&](std::stop_token stop) {
    Result<T> result = [&]() -> Result<T> {
      try {
        return work(stop);
      } catch (const std::exception& error) {
        return fail(std::string(error.what()));
      }
    }();
    outcome.emplace(std::move(result));
    work_done.request_stop();
  });
  bool timed_out = limit(work_done.get_token());
  if (timed_out) worker.request_stop();
  worker.join();
  std::string cause;
  if (outcome && !timed_out) {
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
