// The start-up check of the capture engine's runtime: once per process the three
// executables are shown to be present, plausible and runnable before anyone may start the
// engine. The outcome lives in `DependencyState`, a watched value that starts as Checking
// and ends as Ready or as the first failure's text. A probe that only ran out of time is
// no answer: the check runs again, and the engine's start checks once more. The page
// follows it through "screenpipe-dependency-status"; the engine's start refuses unless Ready.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/concurrency/watch.h"
#include "base/result.h"
#include "base/text/json.h"
#include "platform/events.h"
#include "runtime/paths.h"

namespace framewell::runtime {

inline constexpr std::string_view DEPENDENCY_LOG_TARGET = "framewell_poc_lib::commands::setup";
inline constexpr std::string_view DEPENDENCY_STATUS_EVENT = "screenpipe-dependency-status";
// The engine is far larger than this; a smaller file is a truncated or placeholder copy.
inline constexpr std::uintmax_t MINIMUM_ENGINE_BYTES = 1'048'576;
inline constexpr std::chrono::milliseconds PROBE_DEADLINE{3'000};
// After a probe runs out of time, the waits before each new check; once they are used up the
// time-out is published as the check's failure, and the engine's start checks again.
inline constexpr std::chrono::milliseconds RECHECK_DELAYS[] = {std::chrono::milliseconds{5'000},
                                                               std::chrono::milliseconds{15'000},
                                                               std::chrono::milliseconds{45'000}};

struct DependencyStatus {
  enum class Kind { Checking, Ready, Error };
  Kind kind = Kind::Checking;
  // The failed check's message; empty unless kind is Error.
  std::string error;

  static DependencyStatus checking() { return {}; }
  static DependencyStatus ready() { return {Kind::Ready, {}}; }
  static DependencyStatus failed(std::string message) { return {Kind::Error, std::move(message)}; }

  friend bool operator==(const DependencyStatus&, const DependencyStatus&) = default;
};

// "Checking", "Ready" or {"Error": text}: the command reply, the event and the diagnostics.
json::Json to_json(const DependencyStatus& status);
// Checking, Ready or Error("text") with the text quoted and escaped: for log lines.
std::string debug_text(const DependencyStatus& status);

class DependencyState;
void validate_startup_dependencies(platform::EventSink& events, const DependencyState& state,
                                   std::stop_token stop, std::chrono::milliseconds probe_deadline,
                                   std::span<const std::chrono::milliseconds> recheck_delays);
DependencyStatus recheck_if_unknown(platform::EventSink& events, const DependencyState& state,
                                    std::stop_token stop, std::chrono::milliseconds probe_deadline);

// Copies share one status: any copy publishes, every reader sees the latest value.
class DependencyState {
 public:
  explicit DependencyState(RecorderRuntimePaths paths);

  const RecorderRuntimePaths& paths() const { return paths_; }

  // Logs the change, publishes it (waking every waiter) and tells the page.
  void set_status(platform::EventSink& events, DependencyStatus status) const;
  // The latest value, without waiting.
  DependencyStatus current() const;
  // Returns once the value is no longer Checking (at once if it is not now). Fails with
  // "Dependency status channel closed" when `stop` ends the wait first.
  Result<DependencyStatus> wait_until_checked(std::stop_token stop = {}) const;

 private:
  friend void validate_startup_dependencies(platform::EventSink&, const DependencyState&,
                                            std::stop_token, std::chrono::milliseconds,
                                            std::span<const std::chrono::milliseconds>);
  friend DependencyStatus recheck_if_unknown(platform::EventSink&, const DependencyState&,
                                             std::stop_token, std::chrono::milliseconds);

  RecorderRuntimePaths paths_;
  std::shared_ptr<base::Watch<DependencyStatus>> status_;
  // True while the published Error is a probe's time-out: the runtime's state is unknown.
  std::shared_ptr<std::atomic<bool>> unknown_;
  // One re-check at a time.
  std::shared_ptr<std::mutex> recheck_;
};

// The page's commands. `dependency_status` never waits; `check_screenpipe_installed` waits
// for the check and answers true when Ready, or fails with the failure's text.
json::Json dependency_status(const DependencyState& state);
Result<bool> check_screenpipe_installed(const DependencyState& state, std::stop_token stop = {});

// Passes when `path` (symbolic links followed) is a regular file of more than
// `minimum_bytes`. Permission bits are the probe's business.
Result<void> validate_regular_file(const std::filesystem::path& path, std::string_view label,
                                   std::uintmax_t minimum_bytes);
// Passes when the executable, run with `argument`, exits with status 0 within `deadline`.
Result<void> command_runs_probe(const std::filesystem::path& executable, std::string_view label,
                                std::string_view argument, std::stop_token stop = {},
                                std::chrono::milliseconds deadline = PROBE_DEADLINE);

// The check itself: Checking, then the three file checks, then the three probes, stopping
// at the first failure, then Ready or Error. A probe's time-out is not an answer: after each
// of `recheck_delays` the checks run again, and only the last time-out is published as the
// Error. Publishes nothing more when `stop` ends it.
void validate_startup_dependencies(
    platform::EventSink& events, const DependencyState& state, std::stop_token stop = {},
    std::chrono::milliseconds probe_deadline = PROBE_DEADLINE,
    std::span<const std::chrono::milliseconds> recheck_delays = RECHECK_DELAYS);
// For the engine's start: when the published Error is a time-out, runs the checks once more
// (publishing as the check does). Answers the status then current.
DependencyStatus recheck_if_unknown(platform::EventSink& events, const DependencyState& state,
                                    std::stop_token stop = {},
                                    std::chrono::milliseconds probe_deadline = PROBE_DEADLINE);

// Runs the check on a thread of its own; destroying the handle stops the check (a running
// probe is killed) and joins the thread.
std::jthread spawn_startup_dependency_check(std::shared_ptr<platform::EventSink> events,
                                            DependencyState state);

}  // namespace framewell::runtime
