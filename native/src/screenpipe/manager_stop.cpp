// Ending the engine: the orderly stop that finalises HD capture first (strict before an
// update: it never kills an engine that has not confirmed the end of its recording), the
// stop after a capture failure, the last-moment clean-up at exit, and the clean-up of an
// engine an earlier run left behind.
#include <thread>

#include <fmt/format.h>

#include "cloud_logs/scope.h"
#include "observability/log.h"
#include "screenpipe/manager.h"
#include "screenpipe/process/process.h"

namespace framewell::screenpipe {

namespace {

constexpr std::chrono::seconds AFTER_HD_STOP{2};
constexpr std::chrono::seconds AFTER_FAILED_HD_STOP{3};

}  // namespace

Result<void> Manager::stop(const AppHandle& app) {
  desired_running.store(false);
  std::optional<base::FairLock::Guard> guard;
  {
    Task::Parked parked;
    guard.emplace(process::acquire_launch_guard());
  }
  return stop_locked(app, false);
}

Result<void> Manager::stop_locked(const AppHandle& app, bool strict) {
  auto scope = cloud_logs::current_scope();
  scope.recording_session_id = current_recording_session_id();
  return cloud_logs::scoped(std::move(scope), [&] { return stop_scoped(app, strict); });
}

std::optional<double> Manager::session_duration_ms() {
  auto timing = recording_session_timing.get();
  if (!timing) return std::nullopt;
  const auto now = services_.continuous_now().count();
  const auto start = static_cast<std::int64_t>(timing->start_continuous_ns);
  const std::int64_t elapsed = now > start ? now - start : 0;
  return (static_cast<double>(elapsed / 1'000'000'000) +
          static_cast<double>(elapsed % 1'000'000'000) / 1e9) *
         1000.0;
}

Result<void> Manager::stop_scoped(const AppHandle& app, bool strict) {
  auto finalized = stop_process(app, strict);
  if (!finalized) {
    // A failed stop is over: Stopping would be untrue, and the page asks for no other stop
    // while it shows. An engine still there is reported running, with the failure as the
    // caller's error, so the next reason to stop asks again; a strict stop (an update, or a
    // start that finishes an earlier stop) and a stop that left no engine end in Error.
    const bool child_alive =
        child.with([](std::optional<EngineChild>& held) { return held.has_value(); });
    set_status(app, child_alive && !strict ? Status::running() : Status::error(finalized.error()));
    return fail(std::move(finalized.error()));
  }
  if (auto session = current_recording_session_id()) {
    if (auto ended = services_.end_session(*session, session_duration_ms(), *finalized); !ended) {
      observability::log_warn(MANAGER_LOG_TARGET,
                              "Session end could not be persisted; readiness remains unknown: {}",
                              ended.error());
    }
  }
  clear_recording_session();
  return {};
}

Result<bool> Manager::stop_process(const AppHandle& app, bool strict) {
  if (get_status().kind == Status::Kind::Stopped) return false;
  set_status(app, Status::stopping());
  cancel_health_check(strict);
  last_health_detail.set(std::nullopt);

  const bool has_child =
      child.with([](std::optional<EngineChild>& held) { return held.has_value(); });
  if (!has_child && !current_recording_session_id()) {
    set_status(app, Status::stopped());
    return false;
  }

  bool finalized = false;
  auto ended =
      local_api_hd_state("POST", "/capture/hd/stop", json::Json::object(), HD_STOP_TIMEOUT);
  if (!ended) {
    if (strict)
      return fail("Recording could not be finalized. Update cancelled: {}", ended.error());
    observability::log_warn(MANAGER_LOG_TARGET,
                            "Could not stop HD capture before process shutdown: {}", ended.error());
    std::this_thread::sleep_for(AFTER_FAILED_HD_STOP);
  } else {
    if (strict && ended->active) return fail("Recording is still active. Update cancelled.");
    // The engine finalises the last chunk after it answers.
    std::this_thread::sleep_for(AFTER_HD_STOP);
    finalized = true;
  }

  auto killed = kill_child_process();
  hd_capture_started.store(false);
  if (!killed) return fail(std::move(killed.error()));
  set_status(app, Status::stopped());
  return finalized;
}

void Manager::stop_after_capture_failure(const AppHandle& app, const std::string& message) {
  desired_running.store(false);
  std::optional<base::FairLock::Guard> guard;
  {
    Task::Parked parked;
    guard.emplace(process::acquire_launch_guard());
  }
  set_status(app, Status::stopping());
  if (auto ended =
          local_api_hd_state("POST", "/capture/hd/stop", json::Json::object(), HD_STOP_TIMEOUT);
      !ended) {
    observability::log_warn(MANAGER_LOG_TARGET, "Could not finalize HD capture before stopping: {}",
                            ended.error());
    std::this_thread::sleep_for(AFTER_FAILED_HD_STOP);
  } else {
    std::this_thread::sleep_for(AFTER_HD_STOP);
  }
  (void)kill_child_process();
  hd_capture_started.store(false);
  end_failed_session();
  set_status(app, Status::error(message));
}

namespace {

// A pid file that holds no process id is kept aside, not removed; one that cannot even be
// moved stays, and the next launch refuses to write over it.
void keep_unusable_pid_file_aside(const fs::FileIdentity& was_read) {
  if (auto kept = process::keep_pid_file_aside(&was_read); !kept) {
    observability::log_warn(MANAGER_LOG_TARGET, "{}", kept.error());
  } else {
    observability::log_warn(MANAGER_LOG_TARGET, "The pid file held no process id; kept as {}",
                            kept->string());
  }
}

// Kills the engine named by the pid file, for the exit clean-up.
void kill_from_pid_file(const std::filesystem::path& engine_binary) {
  fs::FileIdentity was_read;
  auto text = process::read_pid_file(&was_read);
  if (!text) {
    // It may name an engine still running: a later start tries again.
    observability::log_warn(MANAGER_LOG_TARGET, "Could not read the pid file: {}", text.error());
    return;
  }
  if (!*text) return;
  auto pid = process::parse_pid(**text);
  if (!pid) {
    keep_unusable_pid_file_aside(was_read);
    return;
  }
  if (auto killed = process::kill_by_pid_sync(*pid, engine_binary); !killed) {
    observability::log_warn(MANAGER_LOG_TARGET, "Could not kill Screenpipe process tree {}: {}",
                            *pid, killed.error());
    return;
  }
  process::remove_pid_file();
}

}  // namespace

void Manager::force_cleanup_sync() {
  // Runs at the exit, after cleanup_at_exit has waited (up to its limit) for a start or stop
  // under the launch lock: what waiting was allowed is spent, so the locks here are only
  // tried.
  if (auto session = recording_session_id.try_get()) {
    if (*session) {
      if (auto ended = services_.end_session(**session, std::nullopt, false); !ended) {
        observability::log_warn(MANAGER_LOG_TARGET, "Forced-exit session boundary unavailable: {}",
                                ended.error());
      }
    }
  }
  if (auto held = child.try_lock()) {
    if (auto& engine = held->value(); engine.has_value()) {
      (void)engine->kill();
      process::remove_pid_file();
      engine.reset();
      return;
    }
  }
  if (auto pid = child_pid.try_get()) {
    if (*pid) {
      if (auto killed = process::kill_by_pid_sync(**pid, runtime_paths_.screenpipe); !killed) {
        observability::log_warn(MANAGER_LOG_TARGET, "Could not kill Screenpipe process tree {}: {}",
                                **pid, killed.error());
      } else {
        process::remove_pid_file();
      }
      return;
    }
  }
  kill_from_pid_file(runtime_paths_.screenpipe);
}

bool Manager::cleanup_at_exit(std::chrono::steady_clock::duration limit) {
  // Every start and stop runs under the launch lock; taking it in turn waits for them.
  auto guard = process::LAUNCH_LOCK.try_lock_for(limit);
  if (!guard) return false;
  force_cleanup_sync();
  return true;
}

void Manager::cleanup_orphaned_process(const std::filesystem::path& engine_binary) {
  if (!process::app_data_dir()) return;
  fs::FileIdentity was_read;
  auto text = process::read_pid_file(&was_read);
  if (!text) {
    observability::log_warn(MANAGER_LOG_TARGET,
                            "Could not read the pid file; it is kept as it is: {}", text.error());
    return;
  }
  if (!*text) return;
  auto pid = process::parse_pid(**text);
  if (!pid) {
    keep_unusable_pid_file_aside(was_read);
    return;
  }
  if (process::is_engine_process(*pid, engine_binary)) {
    observability::log_info(MANAGER_LOG_TARGET, "Killing orphaned screenpipe process (PID: {})",
                            *pid);
    (void)process::kill_by_pid_sync(*pid, engine_binary);
  }
  process::remove_pid_file();
}

}  // namespace framewell::screenpipe
