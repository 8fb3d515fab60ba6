// RuvuzepipeManager: the one supervisor of the capture engine. The shell builds it once at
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

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "http/client.h"
#include "runtime.h"
#include "screenpipe/config.h"
#include "screenpipe/health.h"
#include "screenpipe/local_api.h"
#include "screenpipe/status.h"
#include "screenpipe/storage_guard.h"
#include "sync/engine/cell.h"
#include "sync/engine/engine.h"

namespace framewell::screenpipe {

using sync::AppHandle;
using sync::Cell;

inline constexpr std::string_view MANAGER_LOG_TARGET = "framewell_poc_lib::screenpipe::manager";
inline constexpr std::string_view STATUS_EVENT = "screenpipe-status";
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
  RuvuzepipeConfig config;
  base::Clock* clock = &base::real_clock();
  // The continuous clock, in nanoseconds.
  std::function<std::chrono::nanoseconds()> continuous_now;
  SettingsReader read_setting;
  // Local recordings in bytes; free bytes on the capture volume (absent when unknown).
  std::function<Result<std::uint64_t>()> measure_recordings;
  std::function<std::optional<std::uint64_t>()> measure_free_space;
  // Where the running-low and pause notifications go; none means they are only logged.
  std::shared_ptr<StorageNotifier> notifier;
  // Folds an HD capture sample into the session's health file.
  std::function<Result<void>(std::string_view session_id, const HdCaptureHealthDetail&)>
      observe_session;

  // Fills every unset member with the real one.
  static SupervisorServices real(SupervisorServices overrides);
};

class RuvuzepipeManager {
  struct Private {};

 public:
  static std::shared_ptr<RuvuzepipeManager> with_runtime(runtime::RecorderRuntimePaths paths,
                                                         bool allow_software_video_encoder,
                                                         SupervisorServices services = {});
  RuvuzepipeManager(Private, runtime::RecorderRuntimePaths paths, bool allow_software_video_encoder,
                    SupervisorServices services);
  RuvuzepipeManager(const RuvuzepipeManager&) = delete;
  RuvuzepipeManager& operator=(const RuvuzepipeManager&) = delete;

  // --- configuration -------------------------------------------------------------
  // The worker's HD capture rate from settings.json, read afresh (30 when unset or odd).
  std::uint64_t saved_capture_fps() const;
  // `config` with hd_capture_fps replaced by saved_capture_fps().
  RuvuzepipeConfig get_config() const;

  // --- status ----------------------------------------------------------------------
  RuvuzepipeStatus get_status() const;
  // Stores the status and emits screenpipe-status (also when unchanged), under the status
  // lock so events leave in the order stored. A change is logged at debug level.
  void set_status(const AppHandle& app, RuvuzepipeStatus status);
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

  // --- health ----------------------------------------------------------------------
  // GET http://127.0.0.1:<port>/health without the key, 2 s; "request failed: ..." or
  // "invalid response: ...". Any HTTP status with a JSON body is a reading.
  static Result<HealthDetail> fetch_health_detail(const http_client::Client& client,
                                                  const std::string& url);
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

 private:
  // The reply body of a 2xx answer, or one of the local API's failure texts.
  Result<std::string> local_api_body(std::string_view method, std::string_view path,
                                     std::optional<json::Json> body,
                                     std::chrono::milliseconds timeout,
                                     std::stop_token cancel) const;

  const RuvuzepipeConfig config_;
  const runtime::RecorderRuntimePaths runtime_paths_;
  const bool allow_software_video_encoder_;
  const std::string local_api_key_;
  const SupervisorServices services_;
  Cell<RuvuzepipeStatus> status_;
};

}  // namespace framewell::screenpipe
