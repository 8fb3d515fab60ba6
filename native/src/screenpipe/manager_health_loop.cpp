// The health check of a started engine: every 3 s the disk, then /health; Starting turns
// Running at the first good reply; an engine that stays unreachable or reports a
// recoverable capture failure is recovered; a terminal failure or a full disk stops
// recording; and HD capture is started and kept alive.
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "base/time/interval.h"
#include "cloud_logs/scope.h"
#include "observability/log.h"
#include "screenpipe/manager.h"

namespace framewell::screenpipe {

namespace {

constexpr std::chrono::seconds HEALTH_CHECK_PERIOD{3};
constexpr std::chrono::seconds STARTUP_GRACE{60};
constexpr std::chrono::seconds RECORDINGS_SIZE_REUSE{30};
constexpr std::uint32_t UNREACHABLE_CHECKS_BEFORE_RESTART = 3;
constexpr std::chrono::milliseconds KEEP_ALIVE_BASE_DELAY{250};
constexpr std::uint32_t KEEP_ALIVE_MAX_UNCERTAIN = 3;
constexpr std::uint64_t HD_TIMER_SECS = 7200;
constexpr std::uint64_t EXTEND_WHEN_REMAINING_AT_MOST = 600;

struct TerminalCode {
  std::string_view code;
  std::string_view title;
  std::string_view body;
  std::string_view message;
};

constexpr TerminalCode TERMINAL_CODES[] = {
    {"permission_denied", "Velto Workspace needs Screen Recording access",
     "Restore Screen Recording access and relaunch Velto Workspace to resume your shift.",
     PERMISSION_MISSING_MESSAGE},
    {"journal_unavailable", "Velto Workspace needs attention",
     "Recording storage is unavailable. Open Velto Workspace before continuing your shift.",
     "Recording stopped because capture metadata could not be saved. Local files have been left "
     "in place for recovery."},
    {"hardware_encoding_failed", "Velto Workspace needs attention",
     "Open Velto Workspace to choose how to continue your shift.",
     "Hardware video encoding failed. Recording stopped because software encoding is disabled."},
};

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

enum class Step { Read, Start, ReconcileStart, Extend, ReconcileExtend };

std::string_view action_of(Step step) {
  switch (step) {
    case Step::Read:
      return "reading HD capture state";
    case Step::Start:
      return "starting HD capture";
    case Step::ReconcileStart:
      return "reconciling an uncertain HD capture start";
    case Step::Extend:
      return "extending HD capture";
    case Step::ReconcileExtend:
      return "reconciling an uncertain HD capture extension";
  }
  return "";
}

bool extend_due(const HdState& state) {
  return state.remaining_secs && *state.remaining_secs <= EXTEND_WHEN_REMAINING_AT_MOST;
}

HdControlFailure certain(std::string message) {
  HdControlFailure failure;
  failure.certain = true;
  failure.message = std::move(message);
  return failure;
}

}  // namespace

std::string HdControlFailure::text() const {
  if (certain) return message;
  return fmt::format("HD capture control remained uncertain after {} attempts while {}: {}",
                     attempts, action, error);
}

std::optional<TerminalVideoFailure> Manager::terminal_video_failure(const HealthDetail& detail) {
  if (!detail.hd_capture) return std::nullopt;
  for (const auto& terminal : TERMINAL_CODES) {
    if (detail.hd_capture->status != terminal.code) continue;
    std::string message(terminal.message);
    if (detail.hd_capture->last_error) {
      if (auto error = trim(*detail.hd_capture->last_error); !error.empty()) {
        message += " ";
        message += error;
      }
    }
    return TerminalVideoFailure{std::string(terminal.title), std::string(terminal.body),
                                std::move(message)};
  }
  return std::nullopt;
}

std::optional<std::string> Manager::recoverable_video_failure(const HealthDetail& detail) {
  if (!detail.hd_capture || detail.hd_capture->status != "integrity_failed") return std::nullopt;
  return detail.hd_capture->last_error.value_or(
      "Screenpipe reported an HD capture integrity failure");
}

void Manager::start_health_check(const AppHandle& app) {
  cancel_health_check(false);
  auto task = std::make_unique<Task>(
      "Screenpipe health check",
      cloud_logs::bind_scope(cloud_logs::current_scope(), [this, app](std::stop_token stop) {
        run_health_check(app, std::move(stop));
      }));
  health_check_task.with([&](std::unique_ptr<Task>& held) {
    // One that appeared meanwhile keeps running, owned like every other task.
    if (held) tasks_.adopt(std::move(held));
    held = std::move(task);
  });
}

void Manager::cancel_health_check(bool wait) {
  std::unique_ptr<Task> task;
  health_check_task.with([&](std::unique_ptr<Task>& held) { task = std::move(held); });
  if (!task) return;
  task->request_stop();
  // A task that is waiting for a lock our caller holds does nothing more once it gets it
  // (it sees the stop request); waiting for it to end would wait forever.
  if (wait) task->wait_until_finished_or_parked();
  tasks_.adopt(std::move(task));
}

void Manager::run_health_check(const AppHandle& app, std::stop_token cancel) {
  auto client = http_client::direct_client();
  if (!client) {
    observability::log_error(MANAGER_LOG_TARGET, "Failed to create screenpipe health client: {}",
                             client.error());
    return;
  }
  const std::string url = health_url();
  base::Interval ticks(*services_.clock, HEALTH_CHECK_PERIOD, base::MissedTicks::Burst);
  std::uint32_t failures = 0;
  std::optional<std::pair<std::uint64_t, base::Clock::TimePoint>> recordings_cache;

  // The first pass runs before the first tick, which is due at once.
  for (bool first = true; first || ticks.tick(cancel); first = false) {
    if (cancel.stop_requested()) return;
    const auto status = get_status();
    if (status.kind == Status::Kind::Stopped || status.kind == Status::Kind::Stopping) {
      return;
    }

    std::optional<std::uint64_t> cached;
    if (recordings_cache &&
        std::chrono::duration_cast<std::chrono::seconds>(
            services_.clock->now() - recordings_cache->second) < RECORDINGS_SIZE_REUSE) {
      cached = recordings_cache->first;
    }
    auto storage = ensure_capture_storage(cached);
    if (!storage) {
      manager::show_low_disk_notification(services_.notifier.get(), storage.error());
      stop_after_capture_failure(app, storage.error());
      return;
    }
    if (!cached) recordings_cache = std::pair{*storage, services_.clock->now()};

    auto detail = fetch_health_detail(*client, url, cancel);
    if (!detail) {
      const auto started = process_started_at.get();
      const bool in_grace = started && std::chrono::duration_cast<std::chrono::seconds>(
                                           services_.clock->now() - *started) < STARTUP_GRACE;
      if (in_grace) {
        failures = 0;
      } else if (failures < std::numeric_limits<std::uint32_t>::max()) {
        ++failures;
      }
      observability::log_debug(MANAGER_LOG_TARGET, "Screenpipe health check failed: {}",
                               detail.error());
      publish_health_detail(app, unreachable_health_detail());
      if (!in_grace && failures >= UNREACHABLE_CHECKS_BEFORE_RESTART) {
        failures = 0;
        restart_unhealthy_process(
            app,
            fmt::format("Screenpipe health API was unreachable for {} consecutive checks: {}",
                        UNREACHABLE_CHECKS_BEFORE_RESTART, detail.error()),
            cancel);
      }
      continue;
    }

    failures = 0;
    if (detail->hd_capture && detail->hd_capture->status == "user_stopped") {
      desired_running.store(false);
      publish_health_detail(app, std::move(*detail));
      // Our own handle is handed over, not cancelled, so the stop below runs to its end.
      health_check_task.with([&](std::unique_ptr<Task>& held) {
        if (held && held->is_current_thread()) tasks_.adopt(std::move(held));
      });
      if (auto stopped = stop(app); !stopped) {
        set_status(app, Status::error(stopped.error()));
      }
      return;
    }
    const bool approval_asked =
        detail->hd_capture && detail->hd_capture->software_encoder_approval_required;
    if (auto terminal = terminal_video_failure(*detail)) {
      publish_health_detail(app, std::move(*detail));
      if (services_.notifier) {
        if (auto shown = services_.notifier->show(terminal->title, terminal->body); !shown) {
          observability::log_warn(MANAGER_LOG_TARGET,
                                  "Failed to show video capture notification: {}", shown.error());
        }
      }
      stop_after_capture_failure(app, terminal->status_message);
      return;
    }
    if (auto reason = recoverable_video_failure(*detail)) {
      publish_health_detail(app, std::move(*detail));
      restart_unhealthy_process(app, std::move(*reason), cancel);
      continue;
    }
    apply_health_detail(app, std::move(*detail));
    if (approval_asked) continue;  // no HD request while the engine waits for approval
    if (!hd_capture_started.load()) take_system_config_snapshot();
    auto outcome = ensure_hd_capture_active_with_policy(KEEP_ALIVE_BASE_DELAY,
                                                        KEEP_ALIVE_MAX_UNCERTAIN, cancel);
    if (outcome && std::holds_alternative<HdControlFailure>(*outcome)) {
      restart_unhealthy_process(app,
                                fmt::format("Screenpipe could not keep HD capture active: {}",
                                            std::get<HdControlFailure>(*outcome).text()),
                                cancel);
    }
  }
}

void Manager::take_system_config_snapshot() {
  const bool recorded = services_.record_system_config_before_hd_capture &&
                        services_.record_system_config_before_hd_capture();
  if (!recorded) {
    observability::log_debug(MANAGER_LOG_TARGET, "System config was unavailable before HD capture");
  }
}

HdKeepAliveOutcome Manager::ensure_hd_capture_active_with_policy(
    std::chrono::milliseconds base_delay, std::uint32_t max_uncertain, std::stop_token stop) {
  if (get_status().kind != Status::Kind::Running) return std::nullopt;
  std::uint32_t attempts = 0;
  Step step = Step::Read;
  while (true) {
    Result<HdState> reply = fail("");
    switch (step) {
      case Step::Read:
      case Step::ReconcileStart:
      case Step::ReconcileExtend:
        reply = local_api_hd_state("GET", "/capture/hd", std::nullopt, LOCAL_API_TIMEOUT, stop);
        break;
      case Step::Start:
        reply =
            local_api_hd_state("POST", "/capture/hd/start",
                               json::Json{{"allowSoftwareEncoder", allow_software_video_encoder_},
                                          {"boundTo", "timer"},
                                          {"durationSecs", HD_TIMER_SECS}},
                               LOCAL_API_TIMEOUT, stop);
        break;
      case Step::Extend:
        reply = local_api_hd_state("POST", "/capture/hd/extend",
                                   json::Json{{"additionalSecs", HD_TIMER_SECS}}, LOCAL_API_TIMEOUT,
                                   stop);
        break;
    }
    if (!reply) {
      ++attempts;
      if (attempts >= max_uncertain) {
        HdControlFailure failure;
        failure.certain = false;
        failure.attempts = attempts;
        failure.action = std::string(action_of(step));
        failure.error = reply.error();
        return failure;
      }
      observability::log_warn(MANAGER_LOG_TARGET,
                              "HD capture control is uncertain while {} (attempt {}/{}): {}",
                              action_of(step), attempts, max_uncertain, reply.error());
      std::this_thread::sleep_for(base_delay * attempts);
      if (step == Step::Start) step = Step::ReconcileStart;
      if (step == Step::Extend) step = Step::ReconcileExtend;
      continue;
    }
    const HdState& state = *reply;
    switch (step) {
      case Step::Read:
        if (state.active) {
          hd_capture_started.store(true);
          if (extend_due(state)) {
            step = Step::Extend;
            continue;
          }
          return state;
        }
        if (hd_capture_started.load()) {
          return certain("HD capture became inactive after recording had already started");
        }
        step = Step::Start;
        continue;
      case Step::Start:
        if (!state.active) return certain("HD capture did not become active after start");
        hd_capture_started.store(true);
        return state;
      case Step::ReconcileStart:
        if (!state.active) {
          step = Step::Start;
          continue;
        }
        hd_capture_started.store(true);
        return state;
      case Step::Extend:
        if (!state.active) return certain("HD capture became inactive after extend");
        return state;
      case Step::ReconcileExtend:
        if (!state.active) return certain("HD capture became inactive while reconciling extend");
        if (extend_due(state)) {
          step = Step::Extend;
          continue;
        }
        return state;
    }
  }
}

}  // namespace framewell::screenpipe
