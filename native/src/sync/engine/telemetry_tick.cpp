/*
 * Records machine and sync-action telemetry in the engine's queue and runs the tick that uploads
 * it. Most paths first settle a scope of user, workspace and machine, then enqueue and save under
 * the queue's lock; a failed save is printed, not thrown. The tick and the on-demand flush both
 * try for `run_lock` and give up when it is taken, so neither waits behind its holder. Recording
 * start does not repair the sync state: it passes the database fingerprint along when the scope is
 * not settled yet.
 */
#include "sync/engine/telemetry_tick.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/standard_error.h"
#include "base/text/strings.h"
#include "cloud_logs/scope.h"
#include "sync/db_reader/access.h"
#include "sync/db_reader/counts.h"
#include "sync/engine/engine.h"
#include "sync/engine/repair.h"
#include "sync/engine/telemetry_flush.h"
#include "sync/telemetry/collect.h"
#include "sync/telemetry/displays.h"
#include "sync/telemetry/resources.h"

namespace framewell::sync::telemetry {

namespace {

// Holds its own copies of the strings, so a scope stays usable if the user signs out or the sync
// state changes while a caller still works with it.
struct Scope {
  std::string user_id;
  std::string workspace_url;
  std::string machine_id;
};

// The signed-in user's scope, or nothing when signed out, without a client, or when the
// sync state is not ready for this user; a failed repair is printed with `what`.
std::optional<Scope> current_scope(SyncEngine& engine, const char* what) {
  auto tokens = engine.auth.get();
  if (!tokens) return std::nullopt;
  auto url = engine.current_workspace_url();
  if (!url) return std::nullopt;
  // The result has two layers: the outer one carries a repair error, the inner one is empty when
  // the state is not ready. Only the error is printed, and a usable id needs the double
  // dereference below.
  auto machine_id = engine.prepare_telemetry_scope(tokens->user_id, *url);
  if (!machine_id) {
    standard_error::print_line("[telemetry] Failed to repair sync state before {}: {}", what,
                               machine_id.error());
    return std::nullopt;
  }
  if (!*machine_id) return std::nullopt;
  return Scope{tokens->user_id, *url, **machine_id};
}

}  // namespace

bool record_system_config_snapshot(SyncEngine& engine,
                                   std::optional<std::string> pending_fingerprint,
                                   const std::string& user_id, const std::string& workspace_url,
                                   const std::string& machine_id) {
  // The displays come from the shell once init_sync has handed the engine the application;
  // before that, and without a display, the list is empty.
  const bool has_app = engine.app_handle.with(
      [](const std::optional<AppHandle>& handle) { return handle.has_value(); });
  // Collected before the queue is locked, so slow system or display queries do not hold up others
  // who need the queue.
  SystemConfigSnapshotData snapshot = collect_system_config_snapshot(
      machine_id, has_app ? collect_connected_displays() : std::vector<ConnectedDisplayData>{});
  Result<void> saved;
  {
    auto queue = engine.telemetry_queue.lock();
    // An unchanged snapshot skips the save. Enqueue and save share one lock, so the queue cannot
    // change between them.
    if ((*queue)->enqueue_system_config_if_changed(user_id, workspace_url, std::move(snapshot),
                                                   time::system_now(),
                                                   std::move(pending_fingerprint))) {
      saved = (*queue)->save();
    }
  }
  if (!saved) {
    standard_error::print_line("[telemetry] Failed to persist system config snapshot: {}",
                               saved.error());
    return false;
  }
  return true;
}

void record_resource_events_for_scope(SyncEngine& engine, const std::string& user_id,
                                      const std::string& workspace_url,
                                      const std::string& machine_id) {
  const time::SystemTime now = time::system_now();
  std::vector<TelemetryEventDraft> drafts;
  {
    // This lock ends with the block, before the queue is locked, so the two are not held together
    // here.
    auto monitor = engine.resource_monitor.lock();
    drafts = (*monitor)->sample_threshold_events(now);
  }
  if (drafts.empty()) return;
  Result<void> saved;
  {
    auto queue = engine.telemetry_queue.lock();
    // The drafts share one timestamp and one save: three drafts make three enqueues but a single
    // write of the queue.
    for (auto& draft : drafts) {
      (*queue)->enqueue_event(user_id, workspace_url, machine_id, now, draft.event_type,
                              std::move(draft.payload));
    }
    saved = (*queue)->save();
  }
  if (!saved)
    standard_error::print_line("[telemetry] Failed to persist resource telemetry: {}",
                               saved.error());
}

void record_sync_action_audit(SyncEngine& engine, const std::string& action,
                              const types::SyncStatus& previous_status, const std::string& result,
                              std::vector<std::string> details) {
  // `run_lock` is not taken here, so an audit is not dropped because a sync or a tick holds it.
  auto scope = current_scope(engine, "sync action audit");
  if (!scope) return;
  json::Json payload = sync_action_event_payload(
      action, engine::sync_status_audit_label(previous_status), result, std::move(details));
  Result<void> saved;
  {
    auto queue = engine.telemetry_queue.lock();
    (*queue)->enqueue_event(scope->user_id, scope->workspace_url, scope->machine_id,
                            time::system_now(), "sync_action", std::move(payload));
    saved = (*queue)->save();
  }
  if (!saved)
    standard_error::print_line("[telemetry] Failed to persist sync action audit: {}",
                               saved.error());
}

void run_telemetry_tick(SyncEngine& engine, std::stop_token stop) {
  if (engine.is_syncing()) return;
  auto guard = engine.run_lock.try_acquire();
  if (!guard) return;
  // A sync may have started between the first check and taking the lock, so the flag is read
  // again. The guard lives until return and therefore covers the upload too.
  if (engine.is_syncing()) return;
  auto scope = current_scope(engine, "telemetry tick");
  if (!scope) return;
  // The result is ignored on purpose of flow: a failed snapshot still lets the resource events and
  // the upload go ahead. No fingerprint is pending, since `current_scope` has just prepared the
  // state.
  record_system_config_snapshot(engine, std::nullopt, scope->user_id, scope->workspace_url,
                                scope->machine_id);
  record_resource_events_for_scope(engine, scope->user_id, scope->workspace_url, scope->machine_id);
  // Recording takes time, so a sync may have begun meanwhile. Returning here leaves the events in
  // the queue for a later flush.
  if (engine.is_syncing()) return;
  flush_telemetry_queue_inner(engine, std::move(stop));
}

}  // namespace framewell::sync::telemetry

namespace framewell::sync {

// Returns true once a scope was found and the snapshot was attempted; the outcome of the recording
// itself is not passed on.
bool SyncEngine::record_system_config_for_current_owner() {
  auto tokens = auth.get();
  if (!tokens) return false;
  auto workspace_url = current_workspace_url();
  if (!workspace_url) return false;
  auto machine = prepare_telemetry_scope(tokens->user_id, *workspace_url);
  if (!machine) {
    standard_error::print_line(
        "[telemetry] Failed to repair sync state before system config snapshot: {}",
        machine.error());
    return false;
  }
  if (!*machine) return false;
  record_system_config_snapshot(std::nullopt, tokens->user_id, *workspace_url, **machine);
  return true;
}

void SyncEngine::flush_telemetry_queue() {
  auto held = run_lock.try_acquire();
  if (!held) return;
  flush_telemetry_queue_inner();
}

namespace {

// Starts from the unbound case, with the fingerprint pending and an empty machine id, and switches
// to the bound case only if each check on the persisted state passes. With user "u1" signed in, a
// state owned by "u2" keeps the fingerprint; one owned by "u1" for the same workspace, with no
// repair due, yields its machine id and no fingerprint.
bool record_for_recording_start(SyncEngine& engine) {
  auto tokens = engine.auth.get();
  if (!tokens) return false;
  auto workspace_url = engine.current_workspace_url();
  if (!workspace_url) return false;
  auto fingerprint = db_reader::local_db_fingerprint();
  if (!fingerprint) return false;
  // Unknown highest ids (a failed read or job) leave the snapshot unbound.
  auto max_ids = sync::engine::await_blocking(
      cloud_logs::spawn_blocking([] { return db_reader::max_local_ids(); }));

  std::string machine_id;
  std::optional<std::string> pending_fingerprint = *fingerprint;
  engine.persisted.with([&](const PersistedSyncState& state) {
    if (!state.sync_user_id || !state.workspace_url || !max_ids) return;
    const std::string_view owner = strings::trim(*state.sync_user_id);
    const std::string_view server = strings::trim(*state.workspace_url);
    if (owner.empty() || owner != tokens->user_id) return;
    if (server.empty() || server != *workspace_url) return;
    const auto decision = sync::engine::local_db_repair_decision(state, *max_ids, *fingerprint);
    // Either flag means the state still needs a repair for this database, so its machine id must
    // not be used yet.
    if (decision.rewind || decision.record_fingerprint) return;
    machine_id = state.machine_id;
    pending_fingerprint.reset();
  });
  return engine.record_system_config_snapshot(std::move(pending_fingerprint), tokens->user_id,
                                              *workspace_url, machine_id);
}

}  // namespace

bool SyncEngine::record_system_config_for_recording_start() {
  // Recorded before the tick is requested, so that tick can find the snapshot in the queue. The
  // tick is requested even when recording failed.
  const bool recorded = record_for_recording_start(*this);
  spawn_telemetry_tick();
  return recorded;
}

}  // namespace framewell::sync
