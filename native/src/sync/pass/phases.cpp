#include "sync/pass/phases.h"

#include <utility>

#include "base/text/strings.h"
#include "cloud_logs/scope.h"
#include "observability/log.h"
#include "sync/db_reader/jobs.h"
#include "sync/media/recording_uploads.h"
#include "sync/mirror/checkpoint.h"
#include "sync/mirror/rounds.h"
#include "sync/session/health.h"

namespace framewell::sync::engine {

namespace {

CheckpointStepOutcome outcome_of(checkpoint::CheckpointProgress progress) {
  switch (progress) {
    case checkpoint::CheckpointProgress::Committed:
      return CheckpointStepOutcome::Committed;
    case checkpoint::CheckpointProgress::ViaMirror:
      return CheckpointStepOutcome::ViaMirror;
    case checkpoint::CheckpointProgress::Done:
      break;
  }
  return CheckpointStepOutcome::Done;
}

MirrorPhaseSteps default_mirror_phase_steps() {
  MirrorPhaseSteps steps;
  steps.try_sync_ui_checkpoint = [](SyncEngine& engine, const WorkspaceSync& client,
                                    std::string_view access_token, std::string_view user_id,
                                    std::string_view machine_id) -> Result<CheckpointStepOutcome> {
    auto progress =
        checkpoint::try_sync_ui_checkpoint(engine, client, access_token, user_id, machine_id);
    if (!progress) return fail(std::move(progress.error()));
    return outcome_of(*progress);
  };
  steps.run_mirror_table_sync = run_mirror_table_sync;
  steps.ensure_device_registered_for_mirror_sync = ensure_device_registered_for_mirror_sync;
  return steps;
}

}  // namespace

media_state::RecordingPhaseContext recording_phase_context(SyncEngine& engine,
                                                           std::stop_token stop) {
  return media_state::RecordingPhaseContext{
      engine.upload_state_lock,
      [&engine] {
        return engine.persisted.with(
            [](const PersistedSyncState& state) { return state.machine_id; });
      },
      [&engine](const media_state::UploadAggregate& uploads) {
        engine.persisted.with([&](PersistedSyncState& state) {
          media_state::write_recording_counters(state, uploads);
        });
      },
      engine.runtime_paths.ffprobe,
      std::move(stop),
  };
}

MirrorPhaseSteps& mirror_phase_steps() {
  static MirrorPhaseSteps steps = default_mirror_phase_steps();
  return steps;
}

std::string sync_timestamp(base::Clock& clock) {
  return session_health::session_timestamp(clock.system_now());
}

Result<std::string> ensure_device_registered_for_media_uploads(
    SyncEngine& engine, const WorkspaceSync& client, std::string_view access_token,
    std::string_view user_id, std::string_view machine_id, std::int64_t last_synced_frames_id,
    std::int64_t last_synced_transcriptions_id, std::int64_t last_synced_video_chunk_metadata_id) {
  std::string stored = engine.persisted.with([](const PersistedSyncState& state) {
    return std::string(strings::trim(state.supabase_device_id.value_or("")));
  });
  if (!stored.empty()) return stored;

  auto waiting = await_blocking(db_reader::media_registration_check_job(
      last_synced_frames_id, last_synced_transcriptions_id, last_synced_video_chunk_metadata_id));
  if (!waiting) return fail(std::move(waiting.error()));
  if (!*waiting) return std::string();

  auto reply =
      engine.register_device_with_empty_sync_batch(client, access_token, user_id, machine_id);
  if (!reply) return fail(std::move(reply.error()));
  engine.mirror_support.set(reply->mirror_support ? MirrorSupport::Supported
                                                  : MirrorSupport::Unsupported);
  engine.persisted.with([&](PersistedSyncState& state) {
    // A namespace rotated while the request was out does not take the old machine's id.
    if (state.machine_id == machine_id) state.supabase_device_id = reply->device_id;
  });
  return reply->device_id;
}

Result<void> run_sync_phases(SyncEngine& engine, const WorkspaceSync& client,
                             std::string_view access_token, std::string_view user_id,
                             std::string_view machine_id) {
  MirrorPhaseSteps& steps = mirror_phase_steps();
  std::optional<std::string> checkpoint_error;
  std::optional<std::string> mirror_error;
  std::optional<std::string> recording_upload_error;

  // 1. Input-event checkpoints.
  for (int submissions = 0; submissions < CHECKPOINT_SUBMISSIONS_PER_PASS; ++submissions) {
    auto progress = steps.try_sync_ui_checkpoint(engine, client, access_token, user_id, machine_id);
    if (!progress) {
      observability::log_warn(
          ENGINE_LOG_TARGET,
          "Recorder UI event checkpoint failed; continuing independent sync work: {}",
          progress.error());
      checkpoint_error = std::move(progress.error());
      break;
    }
    if (*progress != CheckpointStepOutcome::Committed) break;
  }

  // 2. One mirror round.
  if (auto mirrored = steps.run_mirror_table_sync(engine, client, access_token, user_id, machine_id,
                                                  MIRROR_ROUNDS_PER_PASS, false);
      !mirrored)
    mirror_error = std::move(mirrored.error());

  // 3. The capture batch.
  for (int batches = 0; batches < CAPTURE_BATCHES_PER_PASS; ++batches) {
    if (auto captured = engine.run_capture_batch(client, access_token, user_id, machine_id);
        !captured)
      return captured;
  }

  // 4. Device registration for the recording uploads.
  const auto [frames_cursor, transcriptions_cursor, video_chunk_cursor] =
      engine.persisted.with([](const PersistedSyncState& state) {
        return std::tuple{state.last_synced_frames_id, state.last_synced_transcriptions_id,
                          state.last_synced_video_chunk_metadata_id};
      });
  auto device_id = ensure_device_registered_for_media_uploads(
      engine, client, access_token, user_id, machine_id, frames_cursor, transcriptions_cursor,
      video_chunk_cursor);
  if (!device_id) return fail(std::move(device_id.error()));

  // 5. Recording uploads.
  const media_state::RecordingUploadRun run{std::string(access_token), std::string(user_id),
                                            std::move(*device_id),     frames_cursor,
                                            transcriptions_cursor,     video_chunk_cursor};
  auto uploaded = media_state::run_recording_uploads(recording_phase_context(engine), client, run);
  if (!uploaded) return fail(std::move(uploaded.error()));
  recording_upload_error = std::move(*uploaded);

  // 6. Closing bookkeeping.
  const std::string now = sync_timestamp(engine.clock());
  const PersistedSyncState snapshot = engine.persisted.with([&](PersistedSyncState& state) {
    state.last_sync_at = now;
    return state;
  });
  // A failed count shows as nothing pending; the pass's result does not change.
  db_reader::PendingCounts counts;
  try {
    counts = db_reader::pending_count_job(snapshot.last_synced_frames_id,
                                          snapshot.last_synced_ocr_frame_id,
                                          snapshot.last_synced_transcriptions_id)
                 .get();
  } catch (const std::exception&) {
    counts = {};
  }
  engine.pending_counts.set(counts);
  engine.persist_snapshot(snapshot);

  if (checkpoint_error) return fail(std::move(*checkpoint_error));
  if (mirror_error) return fail(std::move(*mirror_error));
  if (recording_upload_error) return fail(std::move(*recording_upload_error));
  return {};
}

}  // namespace framewell::sync::engine
