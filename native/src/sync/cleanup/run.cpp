#include "sync/cleanup/run.h"

#include <exception>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "cloud_logs/scope.h"
#include "observability/log.h"
#include "sync/cleanup/storage.h"
#include "sync/db_reader/access.h"
#include "sync/media/upload_state.h"
#include "sync/session/health.h"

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

// The video ids named by the session files still waiting to be sent, or why one of them
// cannot be read. A file not named as a session is never sent, so it names nothing.
Result<std::set<std::int64_t>> videos_sessions_wait_for() {
  std::set<std::int64_t> ids;
  auto dir = session_health::directory();
  if (!dir) return fail(std::move(dir.error()));
  std::error_code error;
  std::filesystem::directory_iterator it(*dir, error);
  if (error == std::errc::no_such_file_or_directory) return ids;
  if (error) return fail("Failed to list {}: {}", dir->string(), error.message());
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    const auto& file = it->path();
    const std::string id = file.stem().string();
    if (file.extension() != ".json" || !session_health::is_session_id(id)) continue;
    auto session = session_health::read(id);
    if (!session) return fail(std::move(session.error()));
    if (const auto& expected = session->manifest.expected_video_ids)
      ids.insert(expected->begin(), expected->end());
  }
  if (error) return fail("Failed to list {}: {}", dir->string(), error.message());
  return ids;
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
  auto loaded = RecordingUploadState::load();
  if (!loaded) return fail(std::move(loaded.error()));
  inputs.upload_state = std::move(*loaded);
  inputs.confirmed_audio_ids =
      inputs.upload_state.uploaded_ids_for_cleanup(types::RecordingChunkKind::Audio);
  inputs.image_entries = inputs.upload_state.uploaded_image_paths_for_cleanup();
  const media_state::MediaRowIds entry_rows = inputs.upload_state.rows_of_entries();

  media_state::MediaRowIds rows_gone;
  auto result = await_job(cloud_logs::spawn_blocking([&inputs, &entry_rows,
                                                      &rows_gone]() -> Result<CleanupRunResult> {
    auto connection = open_db_rw();
    if (!connection) return fail(std::move(connection.error()));
    auto run = run_cleanup(*connection, inputs);
    if (!run) return run;
    // Entries are only dropped when this could be read; otherwise they wait for a
    // later run, which is all that is lost.
    if (auto gone = cleanup::rows_gone(*connection, inputs.persisted, entry_rows)) {
      rows_gone = std::move(*gone);
    } else {
      observability::log_debug(ENGINE_LOG_TARGET, "Upload entries kept for now: {}", gone.error());
    }
    return run;
  }));
  if (!result) return fail(std::move(result.error()));
  if (auto compacted = compact_deleted_media_entries_locked(engine, *result, rows_gone); !compacted)
    return fail(std::move(compacted.error()));

  types::CleanupStats stats{result->files_deleted, result->ui_events_deleted, result->bytes_freed,
                            result->completed_at};
  engine.cleanup_stats.set(stats);
  engine.recording_storage.set(std::nullopt);
  return stats;
}

Result<void> compact_deleted_media_entries_locked(SyncEngine& engine,
                                                  const CleanupRunResult& result,
                                                  media_state::MediaRowIds rows_gone) {
  // A finished session is judged settled by the upload entries of its videos until the
  // server has its manifest; those entries stay while any session file names them.
  auto waited_for = videos_sessions_wait_for();
  if (waited_for) {
    std::erase_if(rows_gone.video_chunks,
                  [&](std::int64_t id) { return waited_for->contains(id); });
  } else {
    observability::log_debug(ENGINE_LOG_TARGET, "Upload entries kept for now: {}",
                             waited_for.error());
    rows_gone = {};
  }
  auto loaded = RecordingUploadState::load();
  if (!loaded) return fail("Failed to persist compacted upload state: {}", loaded.error());
  RecordingUploadState& state = *loaded;
  const bool recordings = state.compact_deleted_recording_entries(result.deleted_recording_keys);
  const bool images = state.compact_deleted_image_entries(result.deleted_image_keys);
  const bool dropped = state.drop_entries_without_rows(rows_gone) > 0;
  const bool retired = waited_for && state.retire_deleted_uploads(*waited_for) > 0;
  if (!recordings && !images && !dropped && !retired) return {};
  if (auto saved = state.save(); !saved)
    return fail("Failed to persist compacted upload state: {}", saved.error());
  // Retiring leaves the counts as they were; the compaction may change them, and dropping
  // an unfinished entry takes it out of the pending counts.
  if (!recordings && !images && !dropped) return {};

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
