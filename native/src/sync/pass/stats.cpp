#include "sync/pass/stats.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "cloud_logs/scope.h"
#include "sync/cleanup/storage.h"
#include "sync/db_reader/access.h"
#include "sync/db_reader/counts.h"
#include "sync/mirror/queries.h"
#include "sync/session/health.h"

namespace framewell::sync::engine {

namespace {

constexpr std::string_view SESSION_CHECK_PREFIX = "Could not check recording session metadata: ";
constexpr std::string_view STORAGE_PREFIX = "Could not measure recording storage: ";

// A blocking job's own failure (it threw or was abandoned), as text.
template <typename T>
Result<T> job_result(std::future<T> job) {
  try {
    return job.get();
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}

std::optional<std::string> session_manifest_error() {
  auto job =
      job_result(cloud_logs::spawn_blocking([] { return session_health::recovery_error(); }));
  if (!job) return fmt::format("{}{}", SESSION_CHECK_PREFIX, job.error());
  if (!*job) return fmt::format("{}{}", SESSION_CHECK_PREFIX, job->error());
  return **job;
}

db_reader::PendingCounts pending_counts(SyncEngine& engine, const PersistedSyncState& state,
                                        bool database_ready) {
  if (auto cached = engine.pending_counts.get()) return *cached;
  if (!database_ready) return {};
  auto counted = job_result(cloud_logs::spawn_blocking(
      [frames = state.last_synced_frames_id, ocr = state.last_synced_ocr_frame_id,
       transcriptions = state.last_synced_transcriptions_id] {
        return db_reader::count_pending(frames, ocr, transcriptions);
      }));
  if (!counted || !*counted) return {};
  return **counted;
}

struct StorageFigure {
  std::uint64_t bytes = 0;
  std::optional<std::string> error;
};

StorageFigure recording_storage(SyncEngine& engine) {
  const auto cached = engine.recording_storage.get();
  if (cached && engine.clock().now() - cached->measured_at < RECORDING_STORAGE_CACHE_SECS)
    return {cached->bytes, std::nullopt};

  auto measured =
      job_result(cloud_logs::spawn_blocking([] { return cleanup::get_recording_disk_usage(); }));
  std::optional<std::string> error;
  if (!measured) {
    error = fmt::format("{}{}", STORAGE_PREFIX, measured.error());
  } else if (!*measured) {
    error = measured->error();
  } else {
    engine.recording_storage.set(RecordingStorageMeasurement{**measured, engine.clock().now()});
    return {**measured, std::nullopt};
  }
  // However old, the last good figure beats none.
  return {cached ? cached->bytes : 0, std::move(error)};
}

mirror::MirrorCounts mirror_counts(SyncEngine& engine, const PersistedSyncState& state,
                                   bool database_ready) {
  if (engine.mirror_support.get() != MirrorSupport::Supported || !database_ready) return {};
  auto counted = job_result(cloud_logs::spawn_blocking([&state] {
    return mirror::count_pending_with_synced_row_keys(
        state.mirror_cursors, state.mirror_failed_rows, state.mirror_synced_row_keys,
        mirror::MIRROR_MAX_ROW_ATTEMPTS);
  }));
  if (!counted || !*counted) return {};
  return **counted;
}

}  // namespace

types::SyncStats get_stats(SyncEngine& engine) {
  types::SyncStats stats;
  stats.status = engine.get_status();
  stats.sync_blockers = engine.blockers.get();
  stats.initialized = engine.initialized.get();
  const PersistedSyncState state = engine.get_persisted();
  stats.cleanup_stats = engine.cleanup_stats.get();
  stats.session_manifest_error = session_manifest_error();

  const bool database_ready = db_reader::recording_schema_ready();
  const auto pending = pending_counts(engine, state, database_ready);
  const auto storage = recording_storage(engine);
  const auto mirror_figures = mirror_counts(engine, state, database_ready);

  stats.last_sync_at = state.last_sync_at;
  stats.frames_synced = state.last_synced_frames_id;
  stats.frames_pending = pending.frames;
  stats.ocr_synced = state.last_synced_ocr_frame_id;
  stats.ocr_pending = pending.ocr;
  stats.transcriptions_synced = state.last_synced_transcriptions_id;
  stats.transcriptions_pending = pending.transcriptions;
  stats.recording_uploads_synced = state.recording_uploads_synced;
  stats.recording_uploads_pending = state.recording_uploads_pending;
  stats.recording_upload_pending_bytes = state.recording_upload_pending_bytes;
  stats.recording_upload_uploaded_bytes = state.recording_upload_uploaded_bytes;
  stats.last_media_upload_error = state.last_media_upload_error;
  stats.image_uploads_synced = state.image_uploads_synced;
  stats.image_uploads_pending = state.image_uploads_pending;
  stats.image_upload_pending_bytes = state.image_upload_pending_bytes;
  stats.image_upload_uploaded_bytes = state.image_upload_uploaded_bytes;
  stats.last_image_upload_error = state.last_image_upload_error;
  stats.mirror_rows_synced = state.mirror_rows_synced;
  stats.mirror_rows_pending = mirror_figures.pending_rows;
  stats.mirror_rows_failed = mirror_figures.failed_rows;
  stats.cleanup_enabled = state.cleanup_enabled;
  stats.cleanup_retention_days = state.cleanup_retention_days;
  stats.recording_bytes_used = storage.bytes;
  stats.recording_storage_error = storage.error;
  return stats;
}

}  // namespace framewell::sync::engine
