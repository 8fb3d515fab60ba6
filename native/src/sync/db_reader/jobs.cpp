#include "sync/db_reader/jobs.h"

#include "cloud_logs/scope.h"
#include "sync/db_reader/access.h"
#include "sync/db_reader/media.h"

namespace framewell::sync::db_reader {

namespace {

Result<std::vector<types::LocalRecordingChunk>> read_eligible_chunks(
    std::int64_t frame_bound, std::int64_t transcription_bound, std::int64_t video_chunk_bound) {
  auto connection = open_db();
  if (!connection) return fail(std::move(connection.error()));
  return fetch_eligible_chunks_with_conn(*connection, frame_bound, transcription_bound,
                                         video_chunk_bound);
}

}  // namespace

std::future<Result<PendingDataBatch>> pending_batch_job(PendingCursors cursors,
                                                        std::int64_t limit) {
  return cloud_logs::spawn_blocking([cursors, limit] { return fetch_all_pending(cursors, limit); });
}

std::future<PendingCounts> pending_count_job(std::int64_t last_frame_id,
                                             std::int64_t last_ocr_frame_id,
                                             std::int64_t last_transcription_id) {
  return cloud_logs::spawn_blocking([=] {
    return count_pending(last_frame_id, last_ocr_frame_id, last_transcription_id)
        .value_or(PendingCounts{});
  });
}

std::future<Result<LocalMaxIds>> highest_ids_job() {
  return cloud_logs::spawn_blocking([] { return max_local_ids(); });
}

std::future<Result<std::pair<LocalMaxIds, std::string>>> repair_read_job() {
  return cloud_logs::spawn_blocking([] { return read_local_db_identity(); });
}

std::future<Result<std::vector<types::LocalRecordingChunk>>> recording_chunks_job(
    std::int64_t frame_bound, std::int64_t transcription_bound, std::int64_t video_chunk_bound) {
  return cloud_logs::spawn_blocking(
      [=] { return read_eligible_chunks(frame_bound, transcription_bound, video_chunk_bound); });
}

std::future<Result<bool>> media_registration_check_job(std::int64_t frame_bound,
                                                       std::int64_t transcription_bound,
                                                       std::int64_t video_chunk_bound) {
  return cloud_logs::spawn_blocking([=]() -> Result<bool> {
    auto chunks = read_eligible_chunks(frame_bound, transcription_bound, video_chunk_bound);
    if (!chunks) return fail(std::move(chunks.error()));
    return !chunks->empty();
  });
}

}  // namespace framewell::sync::db_reader
