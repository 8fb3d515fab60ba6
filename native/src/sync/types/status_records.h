// How the sync side reports itself to the page and to diagnostics: the engine's status,
// the snapshot the page polls, the diagnostics record and the result of a cleanup run.
// These are only ever written, as compact JSON with every key present.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/json.h"

namespace framewell::sync::types {

enum class SyncStatusKind { Idle, Syncing, WaitingForConditions, Paused, Error, Disabled };

// The sync engine's state; only Error carries a message.
struct SyncStatus {
  SyncStatusKind kind = SyncStatusKind::Disabled;
  std::string message;

  SyncStatus() = default;
  SyncStatus(SyncStatusKind status_kind) : kind(status_kind) {}  // NOLINT: a plain variant
  static SyncStatus error(std::string message);

  friend bool operator==(const SyncStatus&, const SyncStatus&) = default;
};

// "Idle", "Syncing", "WaitingForConditions", "Paused", "Error", "Disabled".
std::string_view variant_name(SyncStatusKind kind);

struct CleanupStats {
  std::uint64_t files_deleted = 0;
  std::uint64_t ui_events_deleted = 0;
  std::uint64_t bytes_freed = 0;
  std::string last_cleanup_at;

  friend bool operator==(const CleanupStats&, const CleanupStats&) = default;
};

// The snapshot that `get_sync_status` returns; the sync engine fills every field.
struct SyncStats {
  SyncStatus status;
  std::vector<std::string> sync_blockers;
  std::optional<std::string> session_manifest_error;
  bool initialized = false;
  std::optional<std::string> last_sync_at;
  std::int64_t frames_synced = 0;
  std::int64_t frames_pending = 0;
  std::int64_t ocr_synced = 0;
  std::int64_t ocr_pending = 0;
  std::int64_t transcriptions_synced = 0;
  std::int64_t transcriptions_pending = 0;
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
  std::uint64_t mirror_rows_synced = 0;
  std::uint64_t mirror_rows_pending = 0;
  std::uint64_t mirror_rows_failed = 0;
  bool cleanup_enabled = true;
  std::uint32_t cleanup_retention_days = 0;
  std::optional<CleanupStats> cleanup_stats;
  std::uint64_t recording_bytes_used = 0;
  std::optional<std::string> recording_storage_error;
};

// The reply of `get_sync_diagnostics` and the bundle's "sync-diagnostics.json".
struct SyncDiagnostics {
  std::string state_file_path;
  bool state_file_exists = false;
  std::string loaded_from;
  bool migrated_from_legacy = false;
  std::optional<std::string> migration_error;
  std::optional<std::string> last_load_error;
  std::optional<std::string> last_save_error;
  std::string machine_id;
  std::optional<std::string> supabase_device_id;
  std::int64_t last_synced_frames_id = 0;
  std::int64_t last_synced_ocr_frame_id = 0;
  std::int64_t last_synced_transcriptions_id = 0;
  std::optional<std::string> last_sync_at;
};

// Fixed-order values (every key, absent optionals as null); dump them compact for replies.
json::OrderedJson to_json_value(const SyncStatus& status);
json::OrderedJson to_json_value(const CleanupStats& stats);
json::OrderedJson to_json_value(const SyncStats& stats);
json::OrderedJson to_json_value(const SyncDiagnostics& diagnostics);

// Dynamic values: the same keys, kept in name order as every dynamic value is.
json::Json to_dynamic_json(const SyncStatus& status);
json::Json to_dynamic_json(const SyncDiagnostics& diagnostics);

// For debug log lines: `Idle`, or `Error("message")` with the message quoted and escaped.
std::string debug_text(const SyncStatus& status);

}  // namespace framewell::sync::types
