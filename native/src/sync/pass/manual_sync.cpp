#include "sync/pass/manual_sync.h"

#include <utility>

#include <fmt/format.h>

#include "sync/media/upload_state.h"
#include "sync/pass/pass.h"
#include "sync/pass/phases.h"

namespace framewell::sync {

namespace {

using engine::refuses_new_pass;

std::string status_blocker(const SyncStatus& status) {
  return fmt::format("sync status is {}", engine::sync_status_audit_label(status));
}

}  // namespace

Result<void> trigger_now(SyncManager& manager) {
  SyncEngine& engine = *manager.engine;
  const SyncStatus status = engine.get_status();
  const bool rate_limited = manager.last_manual_sync.with([&](auto& last) {
    const auto now = engine.clock().now();
    if (last.has_value() && now - *last < MANUAL_SYNC_MIN_INTERVAL_SECS) return true;
    // Stored before anything can refuse or fail, so every accepted request starts a window.
    last = now;
    return false;
  });
  if (rate_limited) {
    manager.spawn_sync_action_audit("sync_now", "blocked", status,
                                    {std::string(MANUAL_SYNC_RATE_LIMITED)});
    return fail(std::string(MANUAL_SYNC_RATE_LIMITED));
  }
  if (refuses_new_pass(status)) {
    manager.spawn_sync_action_audit("sync_now", "blocked", status, {status_blocker(status)});
    return {};
  }
  {
    auto run_lock = engine.run_lock.acquire();
    std::lock_guard upload_state(engine.upload_state_lock);
    auto uploads = media_state::RecordingUploadState::load();
    if (!uploads) return fail(std::move(uploads.error()));
    if (uploads->reset_failed_uploads_for_manual_retry()) {
      if (auto saved = uploads->save(); !saved)
        return fail("Failed to persist recording upload state: {}", saved.error());
    }
  }
  Result<void> result = engine::run_once_internal(engine, true);
  manager.record_sync_operation_result("sync_now", status, result);
  return result;
}

Result<void> retry_failed_data(SyncManager& manager) {
  const SyncStatus status = manager.engine->get_status();
  if (refuses_new_pass(status)) {
    manager.spawn_sync_action_audit("retry_failed_data", "blocked", status,
                                    {status_blocker(status)});
    return {};
  }
  Result<void> result = retry_failed_data(*manager.engine);
  manager.record_sync_operation_result("retry_failed_data", status, result);
  return result;
}

Result<void> retry_failed_data(SyncEngine& engine) {
  auto run_lock = engine.run_lock.acquire();
  const SyncStatus previous = engine.get_status();
  if (refuses_new_pass(previous)) return {};
  if (!engine.sync_conditions_allow_run(false)) return {};
  {
    auto status = engine.status.lock();
    if (refuses_new_pass(*status)) return {};
    *status = SyncStatusKind::Syncing;
  }
  Result<bool> result = retry_failed_data_inner(engine);
  {
    auto status = engine.status.lock();
    if (status->kind == SyncStatusKind::Syncing) {
      if (!result) {
        *status = SyncStatus::error(result.error());
      } else {
        *status = *result ? SyncStatus(SyncStatusKind::Idle) : previous;
      }
    }
  }
  if (!result) return fail(std::move(result.error()));
  return {};
}

Result<bool> retry_failed_data_inner(SyncEngine& engine) {
  std::optional<WorkspaceSync> client = engine.client.get();
  if (!client) return fail("Sync not initialized");
  auto tokens = engine.auth.get();
  if (!tokens) return fail("No auth token available");
  auto machine = engine.prepare_telemetry_scope(tokens->user_id, client->workspace_url());
  if (!machine) return fail(std::move(machine.error()));
  if (!*machine) return false;
  const std::string machine_id = **machine;
  engine.record_system_config_snapshot(std::nullopt, tokens->user_id, client->workspace_url(),
                                       machine_id);

  // The client read above serves the whole retry: the machine id was prepared for its
  // address, so a client configured meanwhile must not receive this retry.
  auto& steps = engine::mirror_phase_steps();
  auto device = steps.ensure_device_registered_for_mirror_sync(
      engine, *client, tokens->access_token, tokens->user_id, machine_id);
  if (!device) return fail(std::move(device.error()));
  if (*device) {
    if (auto mirrored = steps.run_mirror_table_sync(
            engine, *client, tokens->access_token, tokens->user_id, machine_id, std::nullopt, true);
        !mirrored)
      return fail(std::move(mirrored.error()));
  }

  const std::string now = engine::sync_timestamp(engine.clock());
  const PersistedSyncState snapshot = engine.persisted.with([&](PersistedSyncState& state) {
    state.last_sync_at = now;
    return state;
  });
  engine.persist_snapshot(snapshot);
  return true;
}

}  // namespace framewell::sync
