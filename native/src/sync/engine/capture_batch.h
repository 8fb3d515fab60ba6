// The capture batch: the phase of a sync pass that delivers the capture engine's ordinary
// rows (frames, OCR text, transcriptions, video chunk metadata, frame useful text,
// speakers, meetings). It reads at most PENDING_BATCH_ROW_LIMIT rows of each kind above the
// seven cursors, sends them as one ingest request, and moves the cursors only after the
// server confirmed the collections that need a confirmation. The engine side is
// `SyncEngine::run_capture_batch` (sync/engine.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "sync/db_reader/pending.h"
#include "sync/types/capture_rows.h"
#include "sync/types/types.h"

namespace framewell::sync::engine {

using db_reader::PENDING_BATCH_ROW_LIMIT;

using ProcessedCollections = std::unordered_map<std::string, std::uint64_t>;

// Succeeds when nothing of the collection was sent, or the server confirms at least as
// many rows as were sent.
Result<void> require_processed_collection_confirmation(const ProcessedCollections& processed,
                                                       std::string_view collection,
                                                       std::uint64_t rows_sent);

// Checks the confirmations of frame_useful_text, speakers and meetings (in that order);
// only when all hold does it move the seven cursors to the last row of each part (the
// frame-text cursor to the batch's mark, never backwards). On failure nothing changes.
Result<void> advance_metadata_cursors_after_confirmed_sync(types::PersistedSyncState& state,
                                                           const types::PendingDataBatch& batch,
                                                           const ProcessedCollections& processed);

// The rows of a batch as the server receives them, in the batch's order, stamped with the
// user and an empty device id.
struct CaptureRows {
  std::vector<types::SupabaseFrame> frames;
  std::vector<types::SupabaseOcrResult> ocr_results;
  std::vector<types::SupabaseTranscription> transcriptions;
  std::vector<types::SupabaseVideoChunkMetadata> video_chunk_metadata;
  std::vector<types::SupabaseFrameUsefulText> frame_useful_text;
  std::vector<types::SupabaseSpeaker> speakers;
  std::vector<types::SupabaseMeeting> meetings;
};

CaptureRows convert_capture_rows(const types::PendingDataBatch& batch, std::string_view user_id);

}  // namespace framewell::sync::engine
