// The data phases of one sync pass, in their fixed order: input-event checkpoints (at most
// two submissions), one mirror round, one capture batch, the device registration that
// recording uploads need, the recording uploads, and the closing bookkeeping (last sync
// time, pending counts, the saved state).
//
// Checkpoint and mirror failures are kept and the pass goes on; the first kept error is the
// result once the bookkeeping is done. A failure of the capture batch, of the registration
// or of the recording uploads ends the phases at once, without saving.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sync/engine/engine.h"
#include "sync/media/recording_uploads.h"

namespace framewell::sync::engine {

inline constexpr int CHECKPOINT_SUBMISSIONS_PER_PASS = 2;
inline constexpr std::size_t MIRROR_ROUNDS_PER_PASS = 1;
inline constexpr int CAPTURE_BATCHES_PER_PASS = 1;

// What one input-event checkpoint step reports.
enum class CheckpointStepOutcome {
  // Something was committed: another submission may follow.
  Committed,
  // Nothing (more) to send.
  Done,
  // The server has no checkpoint endpoint: input events go through the mirror rounds.
  ViaMirror,
};

// The checkpoint and mirror steps as the pass and the failed-data retry call them.
struct MirrorPhaseSteps {
  std::function<Result<CheckpointStepOutcome>(
      SyncEngine&, const WorkspaceSync&, std::string_view access_token, std::string_view user_id,
      std::string_view machine_id)>
      try_sync_ui_checkpoint;
  // `max_rounds` none: until nothing is left; `retry_failed`: re-send recorded failures,
  // whatever their attempts.
  std::function<Result<void>(SyncEngine&, const WorkspaceSync&, std::string_view access_token,
                             std::string_view user_id, std::string_view machine_id,
                             std::optional<std::size_t> max_rounds, bool retry_failed)>
      run_mirror_table_sync;
  // The device id mirror requests are sent under; none when the server takes no mirrored
  // tables.
  std::function<Result<std::optional<std::string>>(
      SyncEngine&, const WorkspaceSync&, std::string_view access_token, std::string_view user_id,
      std::string_view machine_id)>
      ensure_device_registered_for_mirror_sync;
};

// The steps in force (the real ones unless a test replaced them).
MirrorPhaseSteps& mirror_phase_steps();

// Runs the phases under the caller's run lock, after the status became Syncing.
Result<void> run_sync_phases(SyncEngine& engine, const WorkspaceSync& client,
                             std::string_view access_token, std::string_view user_id,
                             std::string_view machine_id);

// The device id recording uploads go under: the stored one when it is not blank; else,
// when a recording chunk is waiting, the id of an empty registration batch (stored);
// else empty text.
Result<std::string> ensure_device_registered_for_media_uploads(
    SyncEngine& engine, const WorkspaceSync& client, std::string_view access_token,
    std::string_view user_id, std::string_view machine_id, std::int64_t last_synced_frames_id,
    std::int64_t last_synced_transcriptions_id, std::int64_t last_synced_video_chunk_metadata_id);

// What the recording uploads need of the engine: its upload-state lock, the machine id and
// the upload counters of the persisted state, and the runtime's ffprobe.
media_state::RecordingPhaseContext recording_phase_context(SyncEngine& engine,
                                                           std::stop_token stop = {});

// RFC 3339 UTC with "+00:00", for `last_sync_at`.
std::string sync_timestamp(base::Clock& clock);

}  // namespace framewell::sync::engine
