// Watching a launched engine and bringing it back: its output lines into our log, the
// exit monitor, and the recovery that relaunches it within the same recording session.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/time/interval.h"
#include "cloud_logs/scope.h"
#include "observability/log.h"
#include "screenpipe/manager.h"
#include "screenpipe/process/process.h"

namespace framewell::screenpipe {

namespace {

constexpr std::string_view SIDECAR_LOG_TARGET = "screenpipe_sidecar";
constexpr std::chrono::seconds EXIT_CHECK_PERIOD{1};
constexpr std::chrono::milliseconds KILL_WAIT{3'000};
constexpr std::chrono::milliseconds CANCEL_CHECK_STEP{100};
constexpr std::chrono::milliseconds POLL_STEP{100};
constexpr int MISSING_PERMISSION_EXIT_CODE = 77;
constexpr std::uint32_t KILL_ATTEMPTS_BEFORE_GIVING_UP = 3;
constexpr std::size_t READ_BUFFER_BYTES = 8192;

// Logs one line of the engine's output, bytes that are not UTF-8 replaced; false when there
// were any.
bool log_line(std::string_view label, std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const std::string valid = json::to_valid_utf8(line);
  observability::log_info(SIDECAR_LOG_TARGET, "[{}] {}", label, valid);
  return valid == line;
}

}  // namespace

std::chrono::milliseconds recovery_backoff(std::uint32_t attempt) {
  const std::chrono::milliseconds delay{250LL << std::min<std::uint32_t>(attempt, 7)};
  return std::min<std::chrono::milliseconds>(delay, std::chrono::seconds(30));
}

std::string describe_backoff(std::chrono::milliseconds delay) {
  if (delay < std::chrono::seconds(1)) return fmt::format("{}ms", delay.count());
  return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(delay).count());
}

// --- output capture -------------------------------------------------------------------

void Manager::spawn_sidecar_log_capture(int fd, std::string label) {
  auto body = [fd, label](std::stop_token stop) {
    std::string pending;
    char buffer[READ_BUFFER_BYTES];
    const auto failed = [&](std::string_view why) {
      observability::log_error(MANAGER_LOG_TARGET, "Screenpipe {} log capture failed: {}", label,
                               why);
    };
    // Said once; the capture reads on all the same: a closed pipe would end the engine with
    // SIGPIPE at its next line.
    bool invalid_text_reported = false;
    const auto check_text = [&](bool valid) {
      if (valid || invalid_text_reported) return;
      invalid_text_reported = true;
      failed("stream did not contain valid UTF-8");
    };
    while (!stop.stop_requested()) {
      // Polled, so a stopping supervisor is not held up by an engine that stays silent.
      pollfd readable{fd, POLLIN, 0};
      const int ready = ::poll(&readable, 1, static_cast<int>(POLL_STEP.count()));
      if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
      const ssize_t got = ready < 0 ? -1 : ::read(fd, buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) continue;
        failed(std::strerror(errno));
        break;
      }
      if (got == 0) {
        if (!pending.empty()) check_text(log_line(label, pending));
        break;
      }
      pending.append(buffer, static_cast<std::size_t>(got));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        check_text(log_line(label, pending.substr(0, end)));
        pending.erase(0, end + 1);
      }
    }
    ::close(fd);
  };
  tasks_.spawn("Screenpipe " + label + " capture",
               cloud_logs::bind_scope(cloud_logs::current_scope(), std::move(body)));
}

// --- exit monitor ---------------------------------------------------------------------

void Manager::spawn_exit_monitor(const AppHandle& app, std::uint32_t pid,
                                 std::optional<std::string> session) {
  auto scope = cloud_logs::current_scope();
  scope.recording_session_id = session;
  tasks_.spawn(
      "Screenpipe exit monitor",
      cloud_logs::bind_scope(std::move(scope), [this, app, pid, session](std::stop_token stop) {
        watch_child_exit(app, pid, session, std::move(stop));
      }));
}

void Manager::watch_child_exit(const AppHandle& app, std::uint32_t pid,
                               const std::optional<std::string>& session, std::stop_token stop) {
  base::Interval ticks(*services_.clock, EXIT_CHECK_PERIOD, base::MissedTicks::Skip);
  while (ticks.tick(stop)) {
    std::optional<std::string> inspect_failure;
    std::optional<ExitStatus> exited;
    json::Json record;
    {
      // Held until the child's traces are cleared, so a kill and this monitor never both
      // act on one child.
      auto held = child.lock();
      if (!held->has_value() || (*held)->id() != pid) return;  // killed, or replaced
      auto ended = (*held)->try_wait();
      if (!ended) {
        inspect_failure = ended.error();
      } else if (!*ended) {
        continue;
      } else {
        exited = **ended;
        const auto started = process_started_at.get();
        std::optional<std::chrono::milliseconds> uptime;
        if (started) {
          uptime = std::chrono::duration_cast<std::chrono::milliseconds>(services_.clock->now() -
                                                                         *started);
        }
        record = process_exit_details(*exited, pid, uptime, session);
        held->reset();
        child_pid.with([&](std::optional<std::uint32_t>& current) {
          if (current != pid) return;
          current.reset();
          process_started_at.set(std::nullopt);
          process::remove_pid_file();
        });
      }
    }
    if (inspect_failure) {
      restart_unhealthy_process(
          app, fmt::format("Failed to inspect Screenpipe process status: {}", *inspect_failure),
          stop);
      return;
    }
    const auto status = get_status();
    // An exit after a stop was asked for is the end of that stop, also when the stop itself
    // failed and left the engine reported running: the status must not stay Running, nor the
    // exit count as a crash. An Error stays, so the worker still reads why.
    const bool stop_asked = !desired_running.load() && status.kind != Status::Kind::Error;
    if (status.kind == Status::Kind::Stopped || status.kind == Status::Kind::Stopping ||
        stop_asked) {
      observability::log_info(MANAGER_LOG_TARGET, "Screenpipe process exit: {}",
                              json::dump_compact(record));
      set_status(app, Status::stopped());
      return;
    }
    observability::log_error(MANAGER_LOG_TARGET, "Screenpipe process exit: {}",
                             json::dump_compact(record));
    if (exited->code() == MISSING_PERMISSION_EXIT_CODE) {
      handle_permission_exit(app, session);
    } else {
      restart_after_process_failure(
          app, fmt::format("Process terminated: {}; pid={}", exited->describe(), pid), stop);
    }
    return;
  }
}

void Manager::handle_permission_exit(const AppHandle& app,
                                     const std::optional<std::string>& session) {
  auto restart_guard = acquire_restart_guard();
  if (!restart_guard) return;
  std::optional<base::FairLock::Guard> launch_guard;
  {
    Task::Parked parked;
    launch_guard.emplace(process::acquire_launch_guard());
  }
  const bool same_session =
      session && *session == restart_guard->second && current_recording_session_id() == session;
  const bool no_child =
      child.with([](std::optional<EngineChild>& held) { return !held.has_value(); });
  if (same_session && desired_running.load() && no_child) {
    desired_running.store(false);
    cancel_health_check(false);
    hd_capture_started.store(false);
    last_health_detail.set(std::nullopt);
    end_failed_session();
    if (observability::enabled(observability::Level::Warn, MANAGER_LOG_TARGET)) {
      observability::log_warn(MANAGER_LOG_TARGET,
                              "Screenpipe denied screen recording; parent permissions: {}",
                              services_.describe_permissions());
    }
    set_status(app, Status::error(std::string(PERMISSION_MISSING_MESSAGE)));
  }
  launch_guard.reset();
}

void Manager::restart_after_process_failure(const AppHandle& app, std::string reason,
                                            std::stop_token stop) {
  auto restart_guard = acquire_restart_guard();
  if (!restart_guard) return;
  std::optional<base::FairLock::Guard> launch_guard;
  {
    Task::Parked parked;
    launch_guard.emplace(process::acquire_launch_guard());
  }
  restart_process(app, restart_guard->second, std::move(reason), *launch_guard, stop);
  launch_guard.reset();
}

// --- recovery ---------------------------------------------------------------------------

Result<void> Manager::kill_child_process() {
  auto held = child.lock();
  if (held->has_value()) {
    if (auto killed = (*held)->kill(); !killed) {
      return fail("Failed to kill Screenpipe child: {}", killed.error());
    }
    auto ended = (*held)->wait_for(KILL_WAIT);
    if (!ended) return fail("Failed to wait for Screenpipe child exit: {}", ended.error());
    if (!*ended) return fail("Timed out waiting for Screenpipe child to exit");
  }
  held->reset();
  child_pid.set(std::nullopt);
  process_started_at.set(std::nullopt);
  process::remove_pid_file();
  return {};
}

std::optional<std::pair<std::unique_lock<std::mutex>, std::string>>
Manager::acquire_restart_guard() {
  auto session = current_recording_session_id();
  if (!session) return std::nullopt;
  std::unique_lock<std::mutex> guard(restart_lock, std::defer_lock);
  {
    Task::Parked parked;
    guard.lock();
  }
  if (!desired_running.load()) return std::nullopt;
  if (current_recording_session_id() != session) return std::nullopt;
  if (child.with([](std::optional<EngineChild>& held) { return held.has_value(); })) {
    return std::nullopt;
  }
  return std::pair{std::move(guard), std::move(*session)};
}

void Manager::restart_unhealthy_process(const AppHandle& app, std::string reason,
                                        std::stop_token stop) {
  auto session = current_recording_session_id();
  if (!session) return;
  const auto child_id = [this] {
    return child.with([](std::optional<EngineChild>& held) -> std::optional<std::uint32_t> {
      return held ? held->id() : std::nullopt;
    });
  };
  const auto unhealthy = child_id();
  if (!unhealthy) return;

  std::unique_lock<std::mutex> restart_guard(restart_lock, std::defer_lock);
  std::optional<base::FairLock::Guard> launch_guard;
  {
    Task::Parked parked;
    restart_guard.lock();
    launch_guard.emplace(process::acquire_launch_guard());
  }
  // Decided again now that no other start, stop or recovery can run: any of them may have
  // replaced or ended the engine that was found unhealthy.
  if (!desired_running.load() || stop.stop_requested()) return;
  if (current_recording_session_id() != session) return;
  if (child_id() != unhealthy) return;
  restart_process(app, *session, std::move(reason), *launch_guard, stop);
}

void Manager::restart_process(const AppHandle& app, const std::string& session, std::string reason,
                              base::FairLock::Guard& launch_guard, std::stop_token stop) {
  const auto child_id = [this] {
    return child.with([](std::optional<EngineChild>& held) -> std::optional<std::uint32_t> {
      return held ? held->id() : std::nullopt;
    });
  };
  std::uint32_t failed_kills = 0;
  while (true) {
    if (!desired_running.load() || stop.stop_requested()) return;
    if (current_recording_session_id() != session) return;
    const std::uint32_t attempt = restart_attempt.fetch_add(1);
    const auto delay = recovery_backoff(attempt);
    observability::log_warn(
        MANAGER_LOG_TARGET,
        "Screenpipe recovery: retrying in {} with the existing recording session {}: {}",
        describe_backoff(delay), session, reason);
    set_status(app, Status::starting());
    // The back-off (up to 30 s, again and again while the engine keeps failing) is waited out
    // without the launch lock: a start meanwhile answers at once (the status reads Starting),
    // and a stop or update preparation goes ahead. The lock is taken again for the kill and
    // the launch, and everything decided before is decided afresh.
    const auto left_behind = child_id();
    launch_guard.release();
    if (!sleep_while_wanted(delay, stop)) return;
    {
      Task::Parked parked;
      launch_guard = process::acquire_launch_guard();
    }
    if (!desired_running.load() || stop.stop_requested()) return;
    if (current_recording_session_id() != session) return;
    // Another recovery, a stop or a start may have ended or replaced the engine meanwhile.
    if (child_id() != left_behind) return;

    if (auto killed = kill_child_process(); !killed) {
      ++failed_kills;
      reason = killed.error();
      if (failed_kills >= KILL_ATTEMPTS_BEFORE_GIVING_UP) {
        desired_running.store(false);
        set_status(app, Status::error(fmt::format(
                            "Screenpipe recovery failed after {} termination attempts: {}",
                            failed_kills, reason)));
        return;
      }
      continue;
    }
    failed_kills = 0;
    hd_capture_started.store(false);
    last_health_detail.set(std::nullopt);
    auto launched = launch_process_attempt(app, session);
    if (launched) return;
    reason = launched.error();
  }
}

bool Manager::sleep_while_wanted(std::chrono::milliseconds duration, std::stop_token stop) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!desired_running.load() || stop.stop_requested()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        CANCEL_CHECK_STEP, deadline - std::chrono::steady_clock::now()));
  }
  return desired_running.load() && !stop.stop_requested();
}

}  // namespace framewell::screenpipe
