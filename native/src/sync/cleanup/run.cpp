#include "sync/cleanup/run.h"

#include <exception>
#include <mutex>
#include <utility>

#include "cloud_logs/scope.h"
#include "observability/log.h"
#include "sync/cleanup/storage.h"
#include "sync/db_reader/access.h"
#include "sync/media/upload_state.h"

namespace framewell::sync::cleanup {

namespace {

using media_state::RecordingUploadState;

// Waits for a job of the blocking pool; a job that threw fails with "Spawn error: {}".
template <typename T>
Result<T> await_job(std::future<Result<T>> job) {
  try {
    return job.get();
  } catch (const std::exception& error) {
    return fail("Spawn error: {}", error.what());
  }
}

}  // namespace

Result<types::CleanupStats> run_cleanup_now(SyncEngine& engine, bool enabled,
                                            std::uint32_t retention_days, std::stop_token stop) {
  std::lock_guard upload_state(engine.upload_state_lock);
  CleanupInputs inputs;
  inputs.persisted = engine.get_persisted();
  inputs.enabled = enabled;
  inputs.retention_days = retention_days;
  inputs.stop = std::move(stop);
  inputs.upload_state = RecordingUploadState::load();
  inputs.confirmed_audio_ids =
      inputs.upload_state.uploaded_ids_for_cleanup(types::RecordingChunkKind::Audio);
  inputs.image_entries = inputs.upload_state.uploaded_image_paths_for_cleanup();

  auto result = await_job(cloud_logs::spawn_blocking([&inputs]() -> Result<CleanupRunResult> {
    auto connection = open_db_rw();
    if (!connection) return fail(std::move(connection.error()));
    return run_cleanup(*connection, inputs);
  }));
  if (!result) return fail(std::move(result.error()));
  if (auto compacted = compact_deleted_media_entries_locked(engine, *result); !compacted)
    return fail(std::move(compacted.error()));

  types::CleanupStats stats{result->files_deleted, result->ui_events_deleted, result->bytes_freed,
                            result->completed_at};
  engine.cleanup_stats.set(stats);
  engine.recording_storage.set(std::nullopt);
  return stats;
}

Result<void> compact_deleted_media_entries_locked(SyncEngine& engine,
                                                  const CleanupRunResult& result) {
  if (result.deleted_recording_keys.empty() && result.deleted_image_keys.empty()) return {};
  RecordingUploadState state = RecordingUploadState::load();
  const bool recordings = state.compact_deleted_recording_entries(result.deleted_recording_keys);
  const bool images = state.compact_deleted_image_entries(result.deleted_image_keys);
  if (!recordings && !images) return {};
  if (auto saved = state.save(); !saved)
    return fail("Failed to persist compacted upload state: {}", saved.error());

  const auto uploads = state.aggregate();
  const auto image_uploads = state.image_aggregate();
  const auto snapshot = engine.persisted.with([&](types::PersistedSyncState& persisted) {
    media_state::write_recording_counters(persisted, uploads);
    media_state::write_image_counters(persisted, image_uploads);
    return persisted;
  });
  engine.persist_snapshot(snapshot);
  return {};
}

Result<void> set_cleanup_config(SyncEngine& engine, bool enabled, std::uint32_t retention_days) {
  const auto snapshot = engine.persisted.with([&](types::PersistedSyncState& persisted) {
    persisted.cleanup_enabled = enabled;
    persisted.cleanup_retention_days = retention_days;
    return persisted;
  });
  // The page must hear that the settings did not reach the disk: they would be gone after a
  // restart. This save's own outcome, not the engine's last one, which a concurrent pass
  // may have written meanwhile.
  return engine.persist_snapshot(snapshot);
}

Result<types::CleanupStats> trigger_cleanup_now(SyncManager& manager) {
  const std::uint32_t days = manager.engine->get_persisted().cleanup_retention_days;
  return run_cleanup_now(*manager.engine, true, days);
}

Result<void> CleanupTick::attempt(SyncEngine& engine, std::stop_token stop) {
  std::optional<std::pair<bool, std::uint32_t>> settings;
  {
    auto persisted = engine.persisted.lock();
    if (!persisted->local_db_fingerprint) return {};
    if (!db_reader::db_path()) return {};
    settings = std::pair{persisted->cleanup_enabled, persisted->cleanup_retention_days};
  }
  const auto [enabled, days] = *settings;
  if (enabled) {
    auto ran = run_cleanup_now(engine, true, days, stop);
    if (!ran) return fail(std::move(ran.error()));
    return {};
  }
  auto measured = await_job(cloud_logs::spawn_blocking([] { return get_recording_disk_usage(); }));
  if (!measured) return fail(std::move(measured.error()));
  if (*measured < STORAGE_PRESSURE_LIMIT_BYTES) return {};
  auto ran = run_cleanup_now(engine, false, days, std::move(stop));
  if (!ran) return fail(std::move(ran.error()));
  return {};
}

void CleanupTick::run(SyncEngine& engine, std::stop_token stop) {
  auto outcome = attempt(engine, std::move(stop));
  if (outcome) {
    remembered_failure_.reset();
    return;
  }
  if (remembered_failure_ != outcome.error())
    observability::log_warn(ENGINE_LOG_TARGET, "Recording cleanup failed: {}", outcome.error());
  remembered_failure_ = std::move(outcome.error());
}

}  // namespace framewell::sync::cleanup
