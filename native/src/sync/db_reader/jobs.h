// The capture-database reads as jobs on the blocking pool, for callers that must not block
// their own thread. Each job runs inside the log scope that was in force where it was
// spawned, opens its own read-only connection, and drops it before its result arrives.
// A job that throws or is abandoned surfaces through its future.
#pragma once

#include <cstdint>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "sync/db_reader/counts.h"
#include "sync/db_reader/pending.h"
#include "sync/types/capture_rows.h"

namespace framewell::sync::db_reader {

// The sync pass's pending read.
std::future<Result<PendingDataBatch>> pending_batch_job(PendingCursors cursors, std::int64_t limit);

// The counts the status page shows. Any failure, a missing database included, gives three
// zeros: the page shows "nothing pending" rather than an error.
std::future<PendingCounts> pending_count_job(std::int64_t last_frame_id,
                                             std::int64_t last_ocr_frame_id,
                                             std::int64_t last_transcription_id);

// The capture engine's health check.
std::future<Result<LocalMaxIds>> highest_ids_job();

// The sync engine's check for a replaced database.
std::future<Result<std::pair<LocalMaxIds, std::string>>> repair_read_job();

// The media upload phase: finished chunks under the three cursors.
std::future<Result<std::vector<types::LocalRecordingChunk>>> recording_chunks_job(
    std::int64_t frame_bound, std::int64_t transcription_bound, std::int64_t video_chunk_bound);

// Whether there is any chunk to upload (the chunks themselves are dropped).
std::future<Result<bool>> media_registration_check_job(std::int64_t frame_bound,
                                                       std::int64_t transcription_bound,
                                                       std::int64_t video_chunk_bound);

}  // namespace framewell::sync::db_reader
