// The plain records of the sync side: what is read from the capture database and sent to
// the workspace server, what reports sync progress, and the one record that holds all of
// that progress between runs (PersistedSyncState). Include this one header for any of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/ids.h"
#include "base/text/json.h"
#include "sync/types/capture_rows.h"
#include "sync/types/media_records.h"
#include "sync/types/mirror_records.h"
#include "sync/types/status_records.h"

namespace framewell::sync::types {

inline constexpr std::uint32_t SYNC_STATE_SCHEMA_VERSION = 3;

// Everything the sync side must remember between runs. A default record carries a fresh
// machine id, so two defaults never share one. Copies are deep.
struct PersistedSyncState {
  std::uint32_t schema_version = SYNC_STATE_SCHEMA_VERSION;
  std::string machine_id = ids::new_uuid_v4();
  std::optional<std::string> supabase_device_id;
  std::optional<std::string> sync_user_id;
  std::optional<std::string> workspace_url;
  std::optional<std::string> local_db_fingerprint;
  std::int64_t last_synced_frames_id = 0;
  std::int64_t last_synced_ocr_frame_id = 0;
  std::int64_t last_synced_transcriptions_id = 0;
  std::int64_t last_synced_frame_text_id = 0;
  std::int64_t last_synced_video_chunk_metadata_id = 0;
  std::int64_t last_synced_speakers_id = 0;
  std::int64_t last_synced_meetings_id = 0;
  std::uint64_t recording_uploads_synced = 0;
  std::uint64_t recording_uploads_pending = 0;
  std::uint64_t recording_upload_pending_bytes = 0;
  std::uint64_t recording_upload_uploaded_bytes = 0;
  std::optional<std::string> last_media_upload_error;
  std::uint64_t image_uploads_synced = 0;
  std::uint64_t image_uploads_pending = 0;
  std::uint64_t image_upload_pending_bytes = 0;
  std::uint64_t image_upload_uploaded_bytes = 0;
  std::optional<std::string> last_image_upload_error;
  std::unordered_map<std::string, MirrorCursorState> mirror_cursors;
  std::unordered_map<std::string, std::vector<MirrorFailedRow>> mirror_failed_rows;
  std::unordered_map<std::string, std::vector<MirrorRowKey>> mirror_synced_row_keys;
  std::uint64_t mirror_rows_synced = 0;
  std::optional<std::string> last_sync_at;
  bool cleanup_enabled = true;
  std::uint32_t cleanup_retention_days = 0;

  friend bool operator==(const PersistedSyncState&, const PersistedSyncState&) = default;
};

// All 30 keys in declaration order; absent texts as null, empty maps as {}.
json::OrderedJson to_json_value(const PersistedSyncState& state);

// Where the persisted state came from at start-up and what went wrong on the way.
struct LoadDiagnostics {
  std::string state_file_path;
  std::string loaded_from = "default";  // "durable_file", "legacy_store" or "default"
  bool migrated_from_legacy = false;
  std::optional<std::string> migration_error;
  std::optional<std::string> last_load_error;

  friend bool operator==(const LoadDiagnostics&, const LoadDiagnostics&) = default;
};

}  // namespace framewell::sync::types
