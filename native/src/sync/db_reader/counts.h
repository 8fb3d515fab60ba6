// Bookkeeping reads around the sync: how many rows still wait above the cursors (shown on
// the page), the highest local id of each capture table (to notice that the engine's
// database was replaced and its ids started over), and what one recording session left
// in the database (for the session-health record).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "sqlite/connection.h"

namespace framewell::sync::db_reader {

struct PendingCounts {
  std::int64_t frames = 0;
  std::int64_t ocr = 0;  // OCR rows, not frames
  std::int64_t transcriptions = 0;

  friend bool operator==(const PendingCounts&, const PendingCounts&) = default;
};

// Each field stands against the sync cursor of the same table. Optional tables that are
// missing give 0; a missing OCR table gives no value, so comparisons skip it.
struct LocalMaxIds {
  std::int64_t max_frame_id = 0;
  std::optional<std::int64_t> max_ocr_frame_id;
  std::int64_t max_transcription_id = 0;
  // Never below the chunk table's AUTOINCREMENT sequence, so deleting the newest chunks
  // does not look like a reset.
  std::int64_t max_video_chunk_id = 0;
  std::int64_t max_speaker_id = 0;
  std::int64_t max_meeting_id = 0;

  friend bool operator==(const LocalMaxIds&, const LocalMaxIds&) = default;
};

struct SessionInventory {
  std::vector<std::int64_t> video_ids;          // ascending
  std::vector<std::int64_t> missing_video_ids;  // of those, no path or no readable file
  std::optional<std::int64_t> input_count;      // absent without ui_events.session_id
  std::optional<std::int64_t> gap_count;        // absent without recording_gaps

  friend bool operator==(const SessionInventory&, const SessionInventory&) = default;
};

// Rows above the three cursors; opens and closes its own connection.
Result<PendingCounts> count_pending(std::int64_t last_frame_id, std::int64_t last_ocr_frame_id,
                                    std::int64_t last_transcription_id);

Result<LocalMaxIds> max_local_ids_with_conn(const sqlite::Connection& connection);
Result<LocalMaxIds> max_local_ids();

// The highest ids and the database's fingerprint, for the repair check after a reset.
Result<std::pair<LocalMaxIds, std::string>> read_local_db_identity();

Result<SessionInventory> session_health_inventory(std::string_view session_id);

}  // namespace framewell::sync::db_reader
