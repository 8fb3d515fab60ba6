// The one sync engine of the process. It owns every piece of mutable sync state: the status
// the page sees, the persisted progress, the workspace-server client, the caches of the
// statistics, the telemetry queue, the locks that keep sync passes apart and the cut-back
// budgets of table mirroring.
//
// The sync loop, the sync commands, the telemetry tick, the cleanup tick and the audit tasks
// all work on the same engine at the same time (it is shared through std::shared_ptr), so
// each mutable part lives in a cell of its own (sync/cell.h). The cells are public: the
// operations of neighbouring areas (media uploads, cleanup, telemetry, mirroring) work on
// them directly, keeping to these rules:
//   - no cell is held across a network request, a capture-database read or a blocking job;
//   - lock order: `run_lock`, then `upload_state_lock`, then `persisted`; `status` before
//     `paused_for_auth` (the two are written together); every other cell alone;
//   - `persisted` is changed in place under its lock; a copy taken under the lock is
//     written with `persist_snapshot` after the lock is released.
//
// The repair before a run (prepare_telemetry_scope) lives in sync/repair.h and the capture
// batch in sync/capture_batch.h; both are members of this class.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/concurrency/channel.h"
#include "base/concurrency/run_lock.h"
#include "base/result.h"
#include "base/time/clock.h"
#include "platform/events.h"
#include "platform/system_info.h"
#include "runtime/paths.h"
#include "sync/db_reader/counts.h"
#include "sync/engine/cell.h"
#include "sync/engine/conditions.h"
#include "sync/engine/telemetry_interface.h"
#include "sync/recording_system_client/auth.h"
#include "sync/recording_system_client/client.h"
#include "sync/recording_system_client/ingest.h"
#include "sync/types/capture_rows.h"
#include "sync/types/status_records.h"
#include "sync/types/types.h"
#include "threads/executor.h"
#include "threads/loop.h"

namespace framewell::sync {

using recording_system_client::SyncBatchPayload;
using recording_system_client::SyncBatchResponse;
using recording_system_client::WorkspaceSync;
using types::PersistedSyncState;
using types::SyncStatus;
using types::SyncStatusKind;

inline constexpr std::string_view ENGINE_LOG_TARGET = "framewell_poc_lib::sync::engine";

// The event that tells the page its session expired; it refreshes and hands new tokens over.
inline constexpr std::string_view SYNC_AUTH_EXPIRED_EVENT = "sync-auth-expired";

// How long update preparation waits for a running pass to finish.
inline constexpr std::chrono::seconds UPDATE_IDLE_WAIT{30};

// Whether the server accepts mirrored tables, learned from every sync reply.
enum class MirrorSupport : std::uint8_t { Unknown = 0, Supported = 1, Unsupported = 2 };

// What the engine needs of the application: a way to tell the page something. Present
// from the first successful `init_sync` on.
struct AppHandle {
  std::shared_ptr<platform::EventSink> events;
};

// The last measurement of the disk space taken by recordings, and when it was made.
struct RecordingStorageMeasurement {
  std::uint64_t bytes = 0;
  base::Clock::TimePoint measured_at;
};

// The neighbours the engine is built with; the defaults are the real ones. Tests replace
// the clock, the system information and the telemetry stand-ins.
struct EngineServices {
  base::Clock* clock = &base::real_clock();
  // Called twice at construction: once for the conditions monitor, once for the host name.
  std::function<std::unique_ptr<platform::SystemInfo>()> system_info = platform::make_system_info;
  telemetry::TelemetryServices telemetry = telemetry::default_telemetry_services();
  // Runs before the preview images are deleted; tests hold a deletion here.
  std::function<void()> before_preview_clear;
};

class SyncEngine : public std::enable_shared_from_this<SyncEngine> {
  struct Private {};

 public:
  // Builds every cell; no network and no database access. The telemetry queue is loaded
  // from its file (empty when missing or unreadable).
  static std::shared_ptr<SyncEngine> with_runtime(auth::SyncAuthState auth,
                                                  PersistedSyncState persisted,
                                                  runtime::RecorderRuntimePaths runtime_paths,
                                                  EngineServices services = {});
  SyncEngine(Private, auth::SyncAuthState auth, PersistedSyncState persisted,
             runtime::RecorderRuntimePaths runtime_paths, EngineServices services);

  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;

  // ---- status ---------------------------------------------------------------------------

  SyncStatus get_status();
  bool is_syncing();
  // Stores the status, whatever it was, and clears `paused_for_auth`.
  void set_status(SyncStatus status);
  // After a failed pass: `Error` with the message, unless the status is `Paused` or
  // `Disabled` at this moment (a user's pause, or sign-out, made while the pass ran must
  // hold). Returns whether the error was stored.
  bool set_error_after_failed_pass(std::string message);
  PersistedSyncState get_persisted();
  // The configured client's base address (trailing slashes removed); none before init_sync.
  std::optional<std::string> current_workspace_url();
  // `Paused` with `paused_for_auth` set, unless already `Paused` or `Disabled`.
  void pause_for_auth_expiry();
  // Pauses for the expired session and tells the page (event "sync-auth-expired").
  void handle_auth_expired();

  // ---- persisted state ------------------------------------------------------------------

  // Writes the snapshot to the sync-state file, once the engine has an application handle
  // (before that it writes nothing). A failure is printed and kept in `last_save_error`, a
  // success clears it; most callers go on either way. The result is this save's own
  // outcome: by the time a caller read `last_save_error`, another save may have replaced it.
  Result<void> persist_snapshot(const PersistedSyncState& snapshot);

  // ---- conditions -----------------------------------------------------------------------

  // Samples the machine (manual: the current sample alone; scheduled: two fit samples in a
  // row), publishes the blockers and moves the status into or out of
  // `WaitingForConditions`. True when the run may go ahead.
  bool sync_conditions_allow_run(bool manual);

  // ---- repair before a run (sync/repair.cpp) --------------------------------------------

  // Rotates the remote device namespace after an owner change or a replaced capture
  // database, migrates the media upload state and binds queued configuration snapshots.
  // Gives the machine id to send under, or nothing when nothing may be sent in this
  // user's name yet.
  Result<std::optional<std::string>> prepare_telemetry_scope(std::string_view user_id,
                                                             std::string_view workspace_url);
  Result<void> repair_state_after_owner_change(std::string_view user_id,
                                               std::string_view workspace_url);
  Result<void> repair_state_after_local_db_reset();
  Result<void> repair_media_upload_state_after_update();
  // Obtains a device id by sending a batch that carries only the device block. Changes no
  // engine state.
  Result<SyncBatchResponse> register_device_with_empty_sync_batch(const WorkspaceSync& client,
                                                                  std::string_view access_token,
                                                                  std::string_view user_id,
                                                                  std::string_view machine_id);
  Result<void> clear_preview_image_cache();

  // ---- capture batch (sync/capture_batch.cpp) -------------------------------------------

  // Sends the capture rows above the cursors as one batch and moves the cursors once the
  // server confirmed them. Call under the run lock.
  Result<void> run_capture_batch(const WorkspaceSync& client, std::string_view access_token,
                                 std::string_view user_id, std::string_view machine_id);

  // ---- application update ---------------------------------------------------------------

  // Waits up to UPDATE_IDLE_WAIT for the run lock, saves the state (once initialised) and
  // keeps the lock in `update_hold`, so no pass starts until `release_update_hold`.
  Result<void> pause_and_wait_for_idle();
  // Gives a kept run lock back; nothing when none is kept. Any thread.
  void release_update_hold();

  // ---- telemetry ------------------------------------------------------------------------

  // Asks the telemetry tick loop for one tick unless one is requested or running; never
  // waits. Requests made while a tick exists are dropped, not queued.
  void spawn_telemetry_tick();
  // Ends the telemetry tick loop: a tick in flight has its upload cancelled and is waited
  // for; later requests are dropped. Any thread but the loop's own; safe to call twice.
  void stop_telemetry_ticks();
  // Queues fire-and-forget work (audits) on the engine's one background thread, which logs
  // whatever a job throws and is joined when the engine goes. False once it is stopping.
  bool run_in_background(std::string what, threads::Executor::Job job);
  void record_sync_action_audit(const std::string& action, const SyncStatus& previous_status,
                                const std::string& outcome,
                                const std::vector<std::string>& details);
  // Queues a system-configuration snapshot when it changed for this scope; true when all
  // went well.
  bool record_system_config_snapshot(std::optional<std::string> pending_fingerprint,
                                     const std::string& user_id, const std::string& workspace_url,
                                     const std::string& machine_id);
  // Uploads the queued telemetry once (the caller holds the run lock); `stop` cancels the
  // request in flight.
  void flush_telemetry_queue_inner(std::stop_token stop = {});
  // Repairs the state for the signed-in owner and records a configuration snapshot; true
  // when it got as far as the snapshot (sync/engine/telemetry_tick.cpp).
  bool record_system_config_for_current_owner();
  // The snapshot taken before HD capture starts, then a telemetry tick in every case. True
  // when a snapshot was recorded (or found unchanged) for the signed-in user; false when
  // nobody is signed in, there is no client, the capture database cannot be fingerprinted,
  // or saving the queue failed. The machine id is only vouched for when the stored owner,
  // server and database all still match; otherwise the snapshot waits, with an empty
  // machine id, for the database's fingerprint to be bound to one.
  bool record_system_config_for_recording_start();
  // Uploads the queued telemetry once, unless the run lock is taken (then the next
  // telemetry tick does it).
  void flush_telemetry_queue();

  // ---- the cells --------------------------------------------------------------------------

  auth::SyncAuthState auth;
  Cell<SyncStatus> status{SyncStatus(SyncStatusKind::Disabled)};
  Cell<bool> paused_for_auth{false};
  Cell<bool> initialized{false};
  Cell<PersistedSyncState> persisted;
  Cell<std::optional<WorkspaceSync>> client;
  Cell<std::optional<AppHandle>> app_handle;
  // Rows waiting above the cursors, as the last completed pass counted them.
  Cell<std::optional<db_reader::PendingCounts>> pending_counts;
  Cell<std::optional<RecordingStorageMeasurement>> recording_storage;
  Cell<std::optional<types::CleanupStats>> cleanup_stats;
  Cell<std::optional<std::string>> last_save_error;
  // Guards no value: serialises every load-change-save of the media upload state file.
  std::mutex upload_state_lock;
  Cell<MirrorSupport> mirror_support{MirrorSupport::Unknown};
  Cell<bool> ui_events_via_mirror{false};
  Cell<conditions::SyncConditionMonitor> conditions;
  Cell<std::vector<std::string>> blockers;
  Cell<std::unique_ptr<telemetry::TelemetryQueue>> telemetry_queue;
  Cell<std::unique_ptr<telemetry::ResourceMonitor>> resource_monitor;
  // Held for the whole of every pass, manual sync and failed-data retry.
  base::RunLock run_lock;
  // Some only while an application update keeps `run_lock`.
  Cell<std::optional<base::RunLock::Guard>> update_hold;
  std::atomic<bool> telemetry_tick_running{false};
  std::atomic<std::size_t> mirror_row_budget{std::numeric_limits<std::size_t>::max()};
  std::atomic<std::size_t> mirror_row_budget_ceiling{std::numeric_limits<std::size_t>::max()};
  const runtime::RecorderRuntimePaths runtime_paths;

  base::Clock& clock() const { return *services_.clock; }
  platform::SystemInfo& system_info() const { return *host_info_; }

 private:
  std::optional<base::RunLock::Guard> wait_for_run_lock(base::Clock::Duration timeout);

  EngineServices services_;
  std::unique_ptr<platform::SystemInfo> host_info_;
  // The telemetry tick loop and its one pending request (the flag above says whether a
  // tick is requested or running). The loop uses the engine, so it goes before the rest.
  base::BoundedChannel<bool> tick_requests_{1};
  threads::Loop telemetry_ticks_;
  // Last: its jobs use the engine, so it is drained and joined before anything else goes.
  threads::Executor background_work_{"sync-background"};
};

namespace engine {

// The host name for device blocks; "unknown" when the system reports none.
std::string hostname(platform::SystemInfo& system);
std::string hostname();

// A user's pause or a sign-out: a pass that ends meanwhile leaves the status as it is.
bool is_paused_or_disabled(const SyncStatus& status);
// Syncing, Paused or Disabled: no pass, manual sync or failed-data retry may start.
bool refuses_new_pass(const SyncStatus& status);

// The audit text of a status: the variant name, or "Error: " and the message.
std::string sync_status_audit_label(const SyncStatus& status);

// The sync device block: this user on this machine, as macOS with an empty version.
types::SupabaseDevice sync_device(std::string_view user_id, std::string_view device_name,
                                  std::string_view machine_id);

// Waits for a capture-database job of the blocking pool. A job that threw or was abandoned
// fails with "Spawn blocking failed: {}".
template <typename T>
Result<T> await_blocking(std::future<Result<T>> job) {
  try {
    return job.get();
  } catch (const std::exception& error) {
    return fail("Spawn blocking failed: {}", error.what());
  }
}

}  // namespace engine

inline std::string sync_status_for_action_detail(const SyncStatus& status) {
  return engine::sync_status_audit_label(status);
}

}  // namespace framewell::sync
