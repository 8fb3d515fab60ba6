#include "sync/pass/lifecycle.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "cloud_logs/delivery/upload_target.h"
#include "cloud_logs/scope.h"
#include "sync/engine/state.h"
#include "sync/pass/loop.h"

namespace framewell::sync {

Result<void> init_engine(SyncEngine& engine, AppHandle app_handle, const std::string& workspace_url,
                         const std::string& api_key) {
  auto client = WorkspaceSync::create(workspace_url, api_key);
  if (!client) return fail(std::move(client.error()));
  engine.client.set(std::move(*client));
  engine.app_handle.set(std::move(app_handle));
  engine.initialized.set(true);
  engine.set_status(SyncStatusKind::Idle);
  if (engine.record_system_config_for_current_owner()) engine.flush_telemetry_queue();
  return {};
}

Result<void> init(SyncManager& manager, AppHandle app_handle, const std::string& workspace_url,
                  const std::string& api_key) {
  // Built first so that a bad address changes nothing at all.
  auto client = WorkspaceSync::create(workspace_url, api_key);
  if (!client) return fail(std::move(client.error()));
  cloud_logs::remember_secret(api_key);
  if (auto configured = init_engine(*manager.engine, std::move(app_handle), workspace_url, api_key);
      !configured)
    return configured;
  cloud_logs::configure(std::move(*client), manager.auth);

  auto started = manager.loop_started.lock();
  if (!*started) {
    manager.background_loops.set(engine::start_loop(manager.engine));
    *started = true;
  }
  return {};
}

void pause(SyncManager& manager) {
  const SyncStatus previous = manager.engine->get_status();
  manager.engine->set_status(SyncStatusKind::Paused);
  manager.spawn_sync_action_audit("pause", "accepted", previous, {});
}

void resume(SyncManager& manager) {
  const SyncStatus previous = manager.engine->get_status();
  if (previous.kind == SyncStatusKind::Paused || previous.kind == SyncStatusKind::Error)
    manager.engine->set_status(SyncStatusKind::Idle);
  manager.spawn_sync_action_audit("resume", "accepted", previous, {});
}

types::SyncDiagnostics get_diagnostics(SyncManager& manager) {
  const PersistedSyncState persisted = manager.engine->get_persisted();
  types::SyncDiagnostics diagnostics;
  if (auto path = state::sync_state_path()) {
    diagnostics.state_file_path = json::to_valid_utf8(path->string());
    std::error_code error;
    const auto found = std::filesystem::status(*path, error);
    diagnostics.state_file_exists = !error && std::filesystem::exists(found);
  } else {
    diagnostics.state_file_path = fmt::format("unavailable ({})", path.error());
  }
  const auto loaded = state::get_last_load_diagnostics();
  diagnostics.loaded_from = loaded.loaded_from;
  diagnostics.migrated_from_legacy = loaded.migrated_from_legacy;
  diagnostics.migration_error = loaded.migration_error;
  diagnostics.last_load_error = loaded.last_load_error;
  diagnostics.last_save_error = manager.engine->last_save_error.get();
  diagnostics.machine_id = persisted.machine_id;
  diagnostics.supabase_device_id = persisted.supabase_device_id;
  diagnostics.last_synced_frames_id = persisted.last_synced_frames_id;
  diagnostics.last_synced_ocr_frame_id = persisted.last_synced_ocr_frame_id;
  diagnostics.last_synced_transcriptions_id = persisted.last_synced_transcriptions_id;
  diagnostics.last_sync_at = persisted.last_sync_at;
  return diagnostics;
}

}  // namespace framewell::sync
