// The capture rows the workspace server has not confirmed yet: one sync step's worth of
// frames, OCR texts, transcriptions, closed video chunks, per-frame useful texts, speakers
// and finished meetings above the seven sync cursors.
//
// Cursor safety: each kind's list is in id order and stops before the first row that can
// still change (an open video chunk, a running meeting), so the cursor that moves to the
// last delivered id never passes such a row. A frame's OCR rows are never split between
// two batches, and the OCR list keeps to the limit unless its first frame alone exceeds it.
// The read is all or nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/result.h"
#include "sqlite/connection.h"
#include "sync/db_reader/session_ranges.h"
#include "sync/types/capture_rows.h"

namespace framewell::sync::db_reader {

using types::PendingDataBatch;

// Copies of the persisted cursors; every list holds only rows above its cursor.
struct PendingCursors {
  std::int64_t last_synced_frames_id = 0;
  std::int64_t last_synced_ocr_frame_id = 0;
  std::int64_t last_synced_transcriptions_id = 0;
  std::int64_t last_synced_frame_text_id = 0;
  std::int64_t last_synced_video_chunk_metadata_id = 0;
  std::int64_t last_synced_speakers_id = 0;
  std::int64_t last_synced_meetings_id = 0;
};

// The row limit the sync pass reads with.
inline constexpr std::int64_t PENDING_BATCH_ROW_LIMIT = 100;
// The most bytes of UTF-8 a useful text keeps (cut at a character boundary).
inline constexpr std::size_t USEFUL_TEXT_MAX_BYTES = 2048;

// Opens its own read-only connection and closes it before returning. The frames' sessions
// come from `ranges` where they can answer (see session_ranges.h).
Result<PendingDataBatch> fetch_all_pending(
    const PendingCursors& cursors, std::int64_t limit,
    session_ranges::Ranges& ranges = session_ranges::program_ranges());

// Finished meetings above `cursor`, stopping before the first one still running. Empty
// when the engine has no meetings table.
Result<std::vector<types::LocalMeeting>> fetch_meetings_with_conn(
    const sqlite::Connection& connection, std::int64_t cursor, std::int64_t limit);

}  // namespace framewell::sync::db_reader
