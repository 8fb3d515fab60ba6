/*
 * Checks that the engine's executables are present and able to run, then publishes the verdict as
 * a status others can read or wait for. A run goes through the file checks and then the probes,
 * and its outcome becomes Ready, an error text, or another attempt after a delay. Copies of the
 * state share one status channel, one flag and one mutex, so the checking thread's result reaches
 * holders of other copies. A timeout that ends as an error stays marked as undecided, which lets a
 * later call run the checks again.
 */
#include "runtime/dependencies.h"

#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "observability/log.h"
#include "runtime/probe.h"

namespace framewell::runtime {
namespace {

namespace stdfs = std::filesystem;

// The member pointer lets one table serve whichever paths object is checked. A file must be larger
// than minimum_bytes, so 0 still rejects an empty file.
struct FileCheck {
  const stdfs::path RecorderRuntimePaths::*path;
  std::string_view label;
  std::uintmax_t minimum_bytes;
};

struct ProbeCheck {
  const stdfs::path RecorderRuntimePaths::*path;
  std::string_view label;
  std::string_view argument;
};

// Every file is checked before any probe, so a missing ffmpeg is reported even when the
// engine would also fail its own probe.
constexpr FileCheck kFileChecks[] = {
    {&RecorderRuntimePaths::screenpipe, "screenpipe binary", MINIMUM_ENGINE_BYTES},
    {&RecorderRuntimePaths::ffmpeg, "ffmpeg binary", 0},
    {&RecorderRuntimePaths::ffprobe, "ffprobe binary", 0},
};
// Probes run in this order and the first failure ends the run, so only one problem is reported at
// a time.
constexpr ProbeCheck kProbeChecks[] = {
    {&RecorderRuntimePaths::screenpipe, "screenpipe", "--help"},
    {&RecorderRuntimePaths::ffmpeg, "ffmpeg", "-version"},
    {&RecorderRuntimePaths::ffprobe, "ffprobe", "-version"},
};

constexpr std::string_view kChannelClosed = "Dependency status channel closed";

// The outcome of one run of the checks.
struct CheckOutcome {
  // TimedOut is kept apart from Failed because only a timeout is worth another attempt; Stopped
  // carries no error text, since nothing is published for it.
  enum class Kind { Passed, Failed, TimedOut, Stopped };
  Kind kind = Kind::Passed;
  std::string error;
};

// Turns a probe's result into success or the text shown to the user. The deadline serves only the
// timeout message and is cut to whole seconds: 1500 ms reads as 1 s.
Result<void> judge_probe(std::string_view label, const Result<ProbeOutcome>& outcome,
                         std::chrono::milliseconds deadline) {
  if (!outcome) return fail("Failed to run bundled {}: {}", label, outcome.error());
  switch (outcome->kind) {
    case ProbeOutcome::Kind::Exited:
      if (outcome->code == 0) return {};
      return fail("Bundled {} check failed with status {}", label, outcome->code);
    case ProbeOutcome::Kind::Signalled:
      return fail("Bundled {} check failed with status signal", label);
    case ProbeOutcome::Kind::TimedOut:
      return fail("Timed out checking bundled {} after {} s", label,
                  std::chrono::duration_cast<std::chrono::seconds>(deadline).count());
    case ProbeOutcome::Kind::Stopped:
      return fail("Stopped checking bundled {}", label);
  }
  return {};
}

CheckOutcome run_checks(const RecorderRuntimePaths& paths, std::stop_token stop,
                        std::chrono::milliseconds probe_deadline) {
  using enum CheckOutcome::Kind;
  for (const FileCheck& check : kFileChecks) {
    if (auto valid = validate_regular_file(paths.*check.path, check.label, check.minimum_bytes);
        !valid) {
      return {Failed, std::move(valid.error())};
    }
  }
  for (const ProbeCheck& check : kProbeChecks) {
    auto ran = run_probe(paths.*check.path, check.argument, probe_deadline, stop);
    // Tested before the result is judged, so a probe cut short by shutdown isn't reported as a
    // broken executable.
    if (stop.stop_requested()) return {Stopped, {}};
    if (auto judged = judge_probe(check.label, ran, probe_deadline); !judged) {
      // The judged error is only text, so the kind has to be taken from the probe result itself; a
      // probe that could not be run counts as Failed.
      const bool timed_out = ran && ran->kind == ProbeOutcome::Kind::TimedOut;
      return {timed_out ? TimedOut : Failed, std::move(judged.error())};
    }
  }
  return {Passed, {}};
}

// False when `stop` came first.
bool wait_unless_stopped(std::chrono::milliseconds delay, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  // The predicate is never true, so only the delay running out or a stop request ends the wait; a
  // spurious wake-up goes back to waiting.
  never.wait_for(lock, stop, delay, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

// Checking and Ready are bare strings, while an error is keyed so that its text travels with it.
json::Json to_json(const DependencyStatus& status) {
  switch (status.kind) {
    case DependencyStatus::Kind::Checking:
      return "Checking";
    case DependencyStatus::Kind::Ready:
      return "Ready";
    case DependencyStatus::Kind::Error:
      return {{"Error", status.error}};
  }
  return "Checking";
}

std::string debug_text(const DependencyStatus& status) {
  switch (status.kind) {
    case DependencyStatus::Kind::Checking:
      return "Checking";
    case DependencyStatus::Kind::Ready:
      return "Ready";
    case DependencyStatus::Kind::Error:
      return "Error(" + json::debug_quoted(status.error) + ")";
  }
  return "Checking";
}

// The channel, flag and mutex sit behind shared pointers so that copying the state keeps them
// common; the paths are copied by value.
DependencyState::DependencyState(RecorderRuntimePaths paths)
    : paths_(std::move(paths)),
      status_(std::make_shared<base::Watch<DependencyStatus>>(DependencyStatus::checking())),
      unknown_(std::make_shared<std::atomic<bool>>(false)),
      recheck_(std::make_shared<std::mutex>()) {}

void DependencyState::set_status(platform::EventSink& events, DependencyStatus status) const {
  observability::log_debug(DEPENDENCY_LOG_TARGET, "Recorder dependency status: {}",
                           debug_text(status));
  // Built before the status is moved into the channel. The channel is updated before the event
  // goes out, so a listener that reads the status in response doesn't find the previous one.
  json::Json payload = to_json(status);
  status_->send(std::move(status));
  events.emit(DEPENDENCY_STATUS_EVENT, payload);
}

DependencyStatus DependencyState::current() const {
  return status_->get();
}

Result<DependencyStatus> DependencyState::wait_until_checked(std::stop_token stop) const {
  auto seen = status_->borrow();
  while (seen.value.kind == DependencyStatus::Kind::Checking) {
    // Waits for a change from the version that came with the value just examined. The loop is
    // needed because a run publishes Checking again at its start, which is a change but no
    // verdict.
    auto changed = status_->wait_changed(seen.version, stop);
    if (!changed) return fail(std::string(kChannelClosed));
    seen = std::move(*changed);
  }
  return std::move(seen.value);
}

json::Json dependency_status(const DependencyState& state) {
  return to_json(state.current());
}

// Never yields false: a failed check comes back as the error, with the same text the status holds.
Result<bool> check_screenpipe_installed(const DependencyState& state, std::stop_token stop) {
  auto status = state.wait_until_checked(std::move(stop));
  if (!status) return fail(std::move(status.error()));
  if (status->kind == DependencyStatus::Kind::Error) return fail(std::move(status->error));
  return true;
}

Result<void> validate_regular_file(const stdfs::path& path, std::string_view label,
                                   std::uintmax_t minimum_bytes) {
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file passes.
  if (::stat(path.c_str(), &info) != 0) {
    return fail("Bundled {} is missing or unreadable at {}: {}", label, path.string(),
                std::error_code(errno, std::generic_category()).message());
  }
  if (!S_ISREG(info.st_mode)) return fail("Bundled {} is not a file: {}", label, path.string());
  const auto size = static_cast<std::uintmax_t>(info.st_size);
  // The limit itself is too small: with a minimum of 0, a 0-byte file fails and a 1-byte file
  // passes.
  if (size <= minimum_bytes) {
    return fail("Bundled {} appears invalid at {} ({} bytes)", label, path.string(), size);
  }
  return {};
}

Result<void> command_runs_probe(const stdfs::path& executable, std::string_view label,
                                std::string_view argument, std::stop_token stop,
                                std::chrono::milliseconds deadline) {
  return judge_probe(label, run_probe(executable, argument, deadline, std::move(stop)), deadline);
}

void validate_startup_dependencies(platform::EventSink& events, const DependencyState& state,
                                   std::stop_token stop, std::chrono::milliseconds probe_deadline,
                                   std::span<const std::chrono::milliseconds> recheck_delays) {
  using enum CheckOutcome::Kind;
  state.set_status(events, DependencyStatus::checking());
  // Each delay allows one more attempt: with two delays, timeouts on attempts 0 and 1 wait and
  // retry, and one on attempt 2 is published as an error. An empty span means a single run.
  for (std::size_t attempt = 0;; ++attempt) {
    auto outcome = run_checks(state.paths(), stop, probe_deadline);
    // Nothing is published on a stop, so the status stays Checking.
    if (outcome.kind == Stopped) return;
    // A probe that ran out of time proves nothing either way (a loaded machine is enough):
    // the status stays Checking and the check runs again a little later.
    if (outcome.kind == TimedOut && attempt < recheck_delays.size()) {
      const auto delay = recheck_delays[attempt];
      observability::log_warn(DEPENDENCY_LOG_TARGET, "{}; checking again in {} ms", outcome.error,
                              delay.count());
      if (!wait_unless_stopped(delay, stop)) return;
      continue;
    }
    // Stored before the error is published, so whoever reacts to that error already finds the flag
    // set. Any definite result clears it.
    state.unknown_->store(outcome.kind == TimedOut);
    if (outcome.kind != Passed) {
      observability::log_error(DEPENDENCY_LOG_TARGET, "Bundled runtime verification failed: {}",
                               outcome.error);
      state.set_status(events, DependencyStatus::failed(std::move(outcome.error)));
      return;
    }
    state.set_status(events, DependencyStatus::ready());
    return;
  }
}

DependencyStatus recheck_if_unknown(platform::EventSink& events, const DependencyState& state,
                                    std::stop_token stop,
                                    std::chrono::milliseconds probe_deadline) {
  // Held for the whole run, so simultaneous callers queue; one that waited looks at the status
  // afresh and skips the checks if the previous caller reached Ready.
  std::lock_guard one_at_a_time(*state.recheck_);
  if (state.unknown_->load() && state.current().kind == DependencyStatus::Kind::Error) {
    // No delays are passed, so the caller waits for one run at most, without retries.
    validate_startup_dependencies(events, state, std::move(stop), probe_deadline, {});
  }
  return state.current();
}

std::jthread spawn_startup_dependency_check(std::shared_ptr<platform::EventSink> events,
                                            DependencyState state) {
  // The thread owns its copies of the sink and the state, so it doesn't depend on the caller's.
  // Destroying the returned jthread requests a stop through this token and joins, which ends a
  // retry delay early.
  return std::jthread([events = std::move(events), state = std::move(state)](std::stop_token stop) {
    validate_startup_dependencies(*events, state, std::move(stop));
  });
}

}  // namespace framewell::runtime
