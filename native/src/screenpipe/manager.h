// Manager: the one supervisor of the capture engine. The shell builds it once at
// set-up and shares it (std::shared_ptr) with the page's commands and the supervisor's own
// background work, so every holder sees the same cells, flags and key.
//
// Each mutable part of its state sits in a cell of its own; hold a cell only to copy or
// replace its value, never across a request. Lock order: restart_lock, then the launch
// lock, then single cells one at a time (the status cell may emit while held).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/concurrency/fair_lock.h"
#include "base/result.h"
#include "base/text/json.h"
#include "base/time/clock.h"
#include "http/client.h"
#include "runtime/dependencies.h"
#include "runtime/paths.h"
#include "screenpipe/health.h"
#include "screenpipe/local_api.h"
#include "screenpipe/process/child.h"
#include "screenpipe/process/config.h"
#include "screenpipe/readiness.h"
#include "screenpipe/status.h"
#include "screenpipe/storage/storage_guard.h"
#include "screenpipe/tasks.h"
#include "sync/engine/cell.h"
#include "sync/engine/engine.h"
#include "sync/recording_system_client/auth.h"

namespace framewell::screenpipe {

using sync::AppHandle;
using sync::Cell;

inline constexpr std::string_view MANAGER_LOG_TARGET = "framewell_poc_lib::screenpipe::manager";
inline constexpr std::string_view STATUS_EVENT = "screenpipe-status";
// The same change with its sequence number (SequencedStatus), sent right after STATUS_EVENT.
inline constexpr std::string_view SEQUENCED_STATUS_EVENT = "screenpipe-status-sequenced";
inline constexpr std::string_view HEALTH_DETAIL_EVENT = "screenpipe-health-detail";

// The open recording session's clocks: wall time and continuous time (which keeps counting
// through suspend) at its start, and once learned, where the HD media began after it.
struct RecordingSessionTiming {
  std::optional<double> media_start_offset_ms;
  std::int64_t started_at_ms = 0;
  std::uint64_t start_continuous_ns = 0;

  friend bool operator==(const RecordingSessionTiming&, const RecordingSessionTiming&) = default;
};

// Reads one key of one of the page's key-value store files: the value, nothing when the
// key is absent, or why the store could not be read.
using SettingsReader =
    std::function<Result<std::optional<json::Json>>(std::string_view store, std::string_view key)>;

// The neighbours the supervisor is built with; the defaults are the real ones.
struct SupervisorServices {
  // The engine settings; the application keeps the defaults, tests move the port.
  Config config;
  base::Clock* clock = &base::real_clock();
  // The continuous clock, in nanoseconds.
  std::function<std::chrono::nanoseconds()> continuous_now;
  SettingsReader read_setting;
  // Local recordings in bytes; free bytes on the capture volume (absent when unknown).
  std::function<Result<std::uint64_t>()> measure_recordings;
  std::function<std::optional<std::uint64_t>()> measure_free_space;
  // Where the running-low and pause notifications go; none means they are only logged.
  std::shared_ptr<platform::Notifier> notifier;
  // The recording session's health file: opened by a start, fed every health sample,
  // ended by a stop or a failure.
  std::function<Result<void>(std::string_view session_id, std::string_view user_id)> begin_session;
  std::function<Result<void>(std::string_view session_id, const HdCaptureHealthDetail&)>
      observe_session;
  std::function<Result<void>(std::string_view session_id, std::optional<double> duration_ms,
                             bool finalized)>
      end_session;
  // Records the system configuration before HD capture starts (true when it was recorded)
  // and starts a telemetry tick; none means the step is skipped.
  std::function<bool()> record_system_config_before_hd_capture;
  // The agent's own permission state in its debug form, for the log line of a permission
  // exit.
  std::function<std::string()> describe_permissions;

  // Fills every unset member with the real one.
  static SupervisorServices real(SupervisorServices overrides);
};

// The start-up dependency check's answer, as the start reads it.
using runtime::DependencyStatus;

// What the health loop shows when HD capture ends for good.
struct TerminalVideoFailure {
  std::string title;
  std::string body;
  std::string status_message;
};

// Why the HD capture keep-alive gave up: the engine said HD capture is off where it must
// be on (certain), or it did not answer usably three times (uncertain).
struct HdControlFailure {
  bool certain = true;
  std::string message;  // certain
  std::uint32_t attempts = 0;
  std::string action;
  std::string error;

  std::string text() const;
};

// nothing: the engine is not Running, nothing was asked; else the active state or the
// failure.
using HdKeepAliveOutcome = std::optional<std::variant<HdState, HdControlFailure>>;

inline constexpr std::string_view PERMISSION_MISSING_MESSAGE =
    "Required macOS permissions are missing: Screen Recording. Enable Velto Workspace in System "
    "Settings > Privacy & Security > Screen & System Audio Recording, then relaunch Velto "
    "Workspace.";

// 250 ms × 2^min(attempt, 7), at most 30 s.
std::chrono::milliseconds recovery_backoff(std::uint32_t attempt);
// "250ms", "1s", "30s".
std::string describe_backoff(std::chrono::milliseconds delay);

// The clock-in request's readiness check is the supervisor's: recording can always be
// asked for here (Linux needs no capture consent), so the check has nothing to wait for.
class Manager final : public RecordingReadiness {
  struct Private {};

 public:
  void check_recording_readiness() override {}

  static std::shared_ptr<Manager> with_runtime(runtime::RecorderRuntimePaths paths,
                                               bool allow_software_video_encoder,
                                               SupervisorServices services = {});
  Manager(Private, runtime::RecorderRuntimePaths paths, bool allow_software_video_encoder,
          SupervisorServices services);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // --- configuration -------------------------------------------------------------
  // The worker's HD capture rate from settings.json, read afresh (30 when unset or odd).
  std::uint64_t saved_capture_fps() const;
  // `config` with hd_capture_fps replaced by saved_capture_fps().
  Config get_config() const;

  // --- status ----------------------------------------------------------------------
  Status get_status() const;
  // The status with the number of the change that stored it.
  SequencedStatus get_sequenced_status() const;
  // Stores the status under the next sequence number and emits screenpipe-status and
  // screenpipe-status-sequenced (also when unchanged), under the status lock so events leave
  // in the order stored. A change is logged at debug level.
  void set_status(const AppHandle& app, Status status);
  std::optional<std::string> current_recording_session_id() const;
  void clear_recording_session();

  // --- storage ---------------------------------------------------------------------
  // Measures (or takes `cached_recordings_bytes`), decides, and notifies once when the
  // low-disk warning turns on. Gives the recordings size used, or the pause text (not
  // notified here: the caller shows it and stops or refuses).
  Result<std::uint64_t> ensure_capture_storage(
      std::optional<std::uint64_t> cached_recordings_bytes);

  // --- local API -------------------------------------------------------------------
  Result<json::Json> local_api_json(std::string_view method, std::string_view path,
                                    std::optional<json::Json> body,
                                    std::chrono::milliseconds timeout = LOCAL_API_TIMEOUT,
                                    std::stop_token cancel = {}) const;
  Result<HdState> local_api_hd_state(std::string_view method, std::string_view path,
                                     std::optional<json::Json> body,
                                     std::chrono::milliseconds timeout = LOCAL_API_TIMEOUT,
                                     std::stop_token cancel = {}) const;
  // GET /capture/hd.
  Result<HdState> hd_state() const;
  // What the diagnostics bundle records of the supervisor: its cells and settings, and the
  // engine's live /health and /capture/hd replies (asked at once, 2 s each). Never fails.
  json::Json diagnostics() const;

  // --- health ----------------------------------------------------------------------
  // GET http://127.0.0.1:<port>/health without the key, 2 s; "request failed: ..." or
  // "invalid response: ...". Any HTTP status with a JSON body is a reading.
  static Result<HealthDetail> fetch_health_detail(const http_client::Client& client,
                                                  const std::string& url,
                                                  std::stop_token cancel = {});
  std::string health_url() const;
  // What a detail read from the engine does: dropped while capture is not wanted; only
  // stored and emitted while a recovery holds restart_lock; else moves Starting to
  // Running, resets the restart counter after 60 s of running, and publishes.
  void apply_health_detail(const AppHandle& app, HealthDetail detail);
  // Completes the detail (disk warning, recording start), records the HD sample in the
  // session's health file, then publishes it.
  void publish_health_detail(const AppHandle& app, HealthDetail detail);
  // Emits screenpipe-health-detail, then stores the detail as the last one.
  void publish_health_snapshot(const AppHandle& app, HealthDetail detail);
  std::optional<HealthDetail> get_health_detail() const;
  // The health command: the stored detail while Stopped, else a live reading published
  // like the health loop's. Null only when no HTTP client can be made.
  std::optional<HealthDetail> refresh_health_detail(const AppHandle& app);

  // --- start (the page's screenpipe_start) -------------------------------------------
  // Under the launch lock and in the log scope of `user_id`. Answers within its lock wait
  // (5 s, which also covers finishing an earlier stop) and its port wait (3 s).
  Result<void> start(const AppHandle& app, std::optional<std::string> user_id);
  // The caller holds `guard` and has set the log scope; `deadline` ends the wait for an
  // earlier stop.
  Result<void> start_scoped(const AppHandle& app, base::FairLock::Guard& guard,
                            std::chrono::steady_clock::time_point deadline);
  // Runs the strict stop of an earlier stop that did not finish on a task that holds `guard`;
  // waits for it until `deadline`, and takes the guard back when it ended in time. Past the
  // deadline the stop goes on and gives up the lock where it ends.
  Result<void> finish_earlier_stop(const AppHandle& app, base::FairLock::Guard& guard,
                                   std::chrono::steady_clock::time_point deadline);
  // One launch of the child, in the given recording session (also a recovery's relaunch).
  Result<void> launch_process_attempt(const AppHandle& app,
                                      const std::optional<std::string>& session);
  void end_failed_session();

  // --- recovery ---------------------------------------------------------------------
  // SIGKILL, wait up to 3 s, then forget the child and its pid file.
  Result<void> kill_child_process();
  // The restart guard with the session, when a recovery of an exited engine is wanted.
  std::optional<std::pair<std::unique_lock<std::mutex>, std::string>> acquire_restart_guard();
  // Back-off, kill, relaunch in `session` until it works or is no longer wanted. The
  // caller holds the restart guard and `launch_guard`; each back-off is slept with the launch
  // lock given up, which is then taken again (held again on return, unless the recovery
  // ended while it slept).
  void restart_process(const AppHandle& app, const std::string& session, std::string reason,
                       base::FairLock::Guard& launch_guard, std::stop_token stop = {});
  // For a running but unhealthy engine: recovers it unless it was replaced meanwhile.
  void restart_unhealthy_process(const AppHandle& app, std::string reason,
                                 std::stop_token stop = {});

  // --- health loop ------------------------------------------------------------------
  static std::optional<TerminalVideoFailure> terminal_video_failure(const HealthDetail& detail);
  static std::optional<std::string> recoverable_video_failure(const HealthDetail& detail);
  HdKeepAliveOutcome ensure_hd_capture_active_with_policy(std::chrono::milliseconds base_delay,
                                                          std::uint32_t max_uncertain,
                                                          std::stop_token stop = {});

  // --- stop -------------------------------------------------------------------------
  // Clears desired_running, then stops under the launch lock (not strict).
  Result<void> stop(const AppHandle& app);
  // The caller holds the launch guard. A strict stop never kills an engine that has not
  // confirmed the end of its recording.
  Result<void> stop_locked(const AppHandle& app, bool strict);
  // After a terminal capture failure or a storage refusal: ends in Error with `message`.
  void stop_after_capture_failure(const AppHandle& app, const std::string& message);
  // At the application's exit: tries every lock, waits for nothing.
  void force_cleanup_sync();
  // The exit's clean-up: waits up to `limit` for a start or stop under way, whoever asked
  // for it, then runs force_cleanup_sync with the launch lock held, so that it never kills an
  // engine a stop is still finishing nor ends its session a second time. False when the lock
  // was still busy at the limit: the clean-up is then left out.
  bool cleanup_at_exit(std::chrono::steady_clock::duration limit);
  // At set-up: kills an engine an earlier run left behind (through its pid file), when the
  // process runs `engine_binary`.
  static void cleanup_orphaned_process(const std::filesystem::path& engine_binary);

  const std::string& local_api_key() const { return local_api_key_; }
  const runtime::RecorderRuntimePaths& runtime_paths() const { return runtime_paths_; }
  bool allow_software_video_encoder() const { return allow_software_video_encoder_; }
  const SupervisorServices& services() const { return services_; }

  // --- state shared with the start, recovery, health loop and stop ---------------------
  Cell<std::optional<std::uint32_t>> child_pid;
  Cell<std::optional<std::string>> recording_session_id;
  Cell<std::optional<RecordingSessionTiming>> recording_session_timing;
  Cell<std::optional<base::Clock::TimePoint>> process_started_at;
  Cell<std::optional<HealthDetail>> last_health_detail;
  Cell<bool> low_disk_warning{false};
  std::atomic<bool> hd_capture_started{false};
  std::atomic<bool> desired_running{false};
  std::atomic<bool> update_in_progress{false};
  // Held by a recovery from its decision to its end; health publication only tries it.
  std::mutex restart_lock;
  std::atomic<std::uint32_t> restart_attempt{0};
  Cell<std::optional<EngineChild>> child;
  Cell<std::unique_ptr<Task>> health_check_task;

  ~Manager();

 private:
  Result<void> start_process(const AppHandle& app);
  void begin_recording_session();
  Result<void> wait_for_api_port();
  void start_health_check(const AppHandle& app);
  void run_health_check(const AppHandle& app, std::stop_token stop);
  void take_system_config_snapshot();
  void spawn_sidecar_log_capture(int fd, std::string label);
  void spawn_exit_monitor(const AppHandle& app, std::uint32_t pid,
                          std::optional<std::string> session);
  void watch_child_exit(const AppHandle& app, std::uint32_t pid,
                        const std::optional<std::string>& session, std::stop_token stop);
  void handle_permission_exit(const AppHandle& app, const std::optional<std::string>& session);
  void restart_after_process_failure(const AppHandle& app, std::string reason,
                                     std::stop_token stop);
  Result<void> stop_scoped(const AppHandle& app, bool strict);
  Result<bool> stop_process(const AppHandle& app, bool strict);
  // Takes the health-check task out and stops it; a strict stop waits for it too.
  void cancel_health_check(bool wait);
  // Sleeps in steps of at most 100 ms; false when capture stopped being wanted (or `stop`).
  bool sleep_while_wanted(std::chrono::milliseconds duration, std::stop_token stop);
  std::optional<double> session_duration_ms();
  // Numbers `status` as the next change, stores it in `held` and emits both status events.
  // The caller holds the status cell.
  void store_status(const AppHandle& app, SequencedStatus& held, Status status);

  // The reply body of a 2xx answer, or one of the local API's failure texts.
  Result<std::string> local_api_body(std::string_view method, std::string_view path,
                                     std::optional<json::Json> body,
                                     std::chrono::milliseconds timeout,
                                     std::stop_token cancel) const;

  const Config config_;
  const runtime::RecorderRuntimePaths runtime_paths_;
  const bool allow_software_video_encoder_;
  const std::string local_api_key_;
  const SupervisorServices services_;
  Cell<SequencedStatus> status_;
  // Last member: its threads use the cells above, so it goes (stopping them) first.
  OwnedTasks tasks_;
};

}  // namespace framewell::screenpipe
