#include "sync/engine/capture_batch.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "observability/log.h"
#include "sync/db_reader/jobs.h"
#include "sync/engine/engine.h"

namespace framewell::sync {

namespace engine {

Result<void> require_processed_collection_confirmation(const ProcessedCollections& processed,
                                                       std::string_view collection,
                                                       std::uint64_t rows_sent) {
  if (rows_sent == 0) return {};
  auto confirmed = processed.find(std::string(collection));
  if (confirmed == processed.end())
    return fail("Workspace sync response missing processed_collections.{} confirmation for {} rows",
                collection, rows_sent);
  if (confirmed->second < rows_sent)
    return fail("Workspace confirmed {} {} rows but sync batch contained {}", confirmed->second,
                collection, rows_sent);
  return {};
}

Result<void> advance_metadata_cursors_after_confirmed_sync(types::PersistedSyncState& state,
                                                           const types::PendingDataBatch& batch,
                                                           const ProcessedCollections& processed) {
  if (auto confirmed = require_processed_collection_confirmation(processed, "frame_useful_text",
                                                                 batch.frame_useful_text.size());
      !confirmed)
    return confirmed;
  if (auto confirmed =
          require_processed_collection_confirmation(processed, "speakers", batch.speakers.size());
      !confirmed)
    return confirmed;
  if (auto confirmed =
          require_processed_collection_confirmation(processed, "meetings", batch.meetings.size());
      !confirmed)
    return confirmed;

  // Every list is in ascending order of its cursor column, so the last row is the highest.
  if (!batch.frames.empty()) state.last_synced_frames_id = batch.frames.back().id;
  if (!batch.ocr.empty()) state.last_synced_ocr_frame_id = batch.ocr.back().frame_id;
  if (!batch.transcriptions.empty())
    state.last_synced_transcriptions_id = batch.transcriptions.back().id;
  state.last_synced_frame_text_id =
      std::max(state.last_synced_frame_text_id, batch.frame_text_cursor);
  if (!batch.video_chunk_metadata.empty())
    state.last_synced_video_chunk_metadata_id = batch.video_chunk_metadata.back().id;
  if (!batch.speakers.empty()) state.last_synced_speakers_id = batch.speakers.back().id;
  if (!batch.meetings.empty()) state.last_synced_meetings_id = batch.meetings.back().id;
  return {};
}

namespace {

template <typename Sent, typename Local>
std::vector<Sent> convert(const std::vector<Local>& rows, std::string_view user_id) {
  std::vector<Sent> sent;
  sent.reserve(rows.size());
  for (const auto& row : rows) sent.push_back(Sent::from_local(row, std::string(user_id), ""));
  return sent;
}

}  // namespace

CaptureRows convert_capture_rows(const types::PendingDataBatch& batch, std::string_view user_id) {
  CaptureRows rows;
  rows.frames = convert<types::SupabaseFrame>(batch.frames, user_id);
  rows.ocr_results = convert<types::SupabaseOcrResult>(batch.ocr, user_id);
  rows.transcriptions = convert<types::SupabaseTranscription>(batch.transcriptions, user_id);
  rows.video_chunk_metadata =
      convert<types::SupabaseVideoChunkMetadata>(batch.video_chunk_metadata, user_id);
  rows.frame_useful_text =
      convert<types::SupabaseFrameUsefulText>(batch.frame_useful_text, user_id);
  rows.speakers = convert<types::SupabaseSpeaker>(batch.speakers, user_id);
  rows.meetings = convert<types::SupabaseMeeting>(batch.meetings, user_id);
  return rows;
}

}  // namespace engine

namespace {

// The reply to a request sent under one machine id must not move the progress of another:
// an owner change or a replaced database may have rotated the namespace while the request
// was on the network.
constexpr std::string_view NAMESPACE_CHANGED =
    "Sync namespace changed while the capture batch was in flight; its reply was dropped";

}  // namespace

Result<void> SyncEngine::run_capture_batch(const WorkspaceSync& workspace,
                                           std::string_view access_token, std::string_view user_id,
                                           std::string_view machine_id) {
  db_reader::PendingCursors cursors;
  {
    auto state = persisted.lock();
    cursors = {state->last_synced_frames_id,
               state->last_synced_ocr_frame_id,
               state->last_synced_transcriptions_id,
               state->last_synced_frame_text_id,
               state->last_synced_video_chunk_metadata_id,
               state->last_synced_speakers_id,
               state->last_synced_meetings_id};
  }

  auto batch = engine::await_blocking(
      db_reader::pending_batch_job(cursors, engine::PENDING_BATCH_ROW_LIMIT));
  if (!batch) return fail(std::move(batch.error()));
  if (batch->is_empty(cursors.last_synced_frame_text_id)) return {};

  const auto device = engine::sync_device(user_id, engine::hostname(system_info()), machine_id);
  const auto rows = engine::convert_capture_rows(*batch, user_id);
  SyncBatchPayload payload(device);
  payload.frames = rows.frames;
  payload.ocr_results = rows.ocr_results;
  payload.transcriptions = rows.transcriptions;
  payload.video_chunk_metadata = rows.video_chunk_metadata;
  payload.frame_useful_text = rows.frame_useful_text;
  payload.speakers = rows.speakers;
  payload.meetings = rows.meetings;

  auto reply = workspace.sync_batch(access_token, payload);
  if (!reply) return fail(std::move(reply.error()));

  // The namespace is checked and the cursors moved under one hold of `persisted`, so no
  // rotation can fall between the two.
  std::optional<Result<void>> advanced;
  {
    auto state = persisted.lock();
    if (state->machine_id == machine_id) {
      advanced = engine::advance_metadata_cursors_after_confirmed_sync(
          *state, *batch, reply->processed_collections);
      if (*advanced) state->supabase_device_id = reply->device_id;
    }
  }
  if (!advanced) {
    observability::log_warn(ENGINE_LOG_TARGET, "{}", NAMESPACE_CHANGED);
    return fail(std::string(NAMESPACE_CHANGED));
  }
  // Learned from every reply of this namespace, also when its confirmations fell short.
  mirror_support.set(reply->mirror_support ? MirrorSupport::Supported : MirrorSupport::Unsupported);
  return std::move(*advanced);
}

}  // namespace framewell::sync
