// The ingest batch: capture rows, mirrored table rows and the device block, sent in one POST
// to the ingest endpoint (`WorkspaceSync::sync_batch`), and the server's confirmation of
// what it stored. Cursors move only by the counts the confirmation holds, so its reader is
// strict: a malformed count fails the whole reply.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "base/text/json.h"
#include "sync/recording_system_client/client.h"
#include "sync/types/capture_rows.h"
#include "sync/types/mirror_records.h"

namespace framewell::sync::recording_system_client {

using MirrorTableRows = std::unordered_map<std::string, std::vector<json::Json>>;

// A view over rows the caller owns; nothing is copied before the body is written.
struct SyncBatchPayload {
  explicit SyncBatchPayload(const types::SupabaseDevice& device_block) : device(&device_block) {}

  const types::SupabaseDevice* device;
  std::span<const types::SupabaseFrame> frames;
  std::span<const types::SupabaseOcrResult> ocr_results;
  std::span<const types::SupabaseTranscription> transcriptions;
  std::span<const types::SupabaseVideoChunkMetadata> video_chunk_metadata;
  std::span<const types::SupabaseFrameUsefulText> frame_useful_text;
  std::span<const types::SupabaseSpeaker> speakers;
  std::span<const types::SupabaseMeeting> meetings;
  // Mirrored rows by table name; the key is left out of the body when this is null.
  const MirrorTableRows* tables = nullptr;
};

struct SyncBatchResponse {
  std::string device_id;
  std::unordered_map<std::string, std::uint64_t> processed_collections;
  bool mirror_support = false;
  std::unordered_map<std::string, types::MirrorTableSyncResult> processed_tables;
};

// The request body: compact JSON, keys "device", the seven collections (always present,
// possibly empty), then "tables" when given. The mirror planner measures batches with this
// same function, so its measure equals what is sent.
Result<std::string> serialize_sync_batch(const SyncBatchPayload& payload);

// Rows of the seven collections plus all mirrored rows; the device block does not count.
std::uint64_t sync_batch_row_count(const SyncBatchPayload& payload);

// Reads a parsed ingest reply (the device id trimmed and required; a malformed count or
// table verdict fails).
Result<SyncBatchResponse> read_sync_batch_response(const json::Json& reply);

}  // namespace framewell::sync::recording_system_client
