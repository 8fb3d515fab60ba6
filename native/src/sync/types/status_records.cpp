/*
 * Turns the status, statistics, cleanup and diagnostics records into JSON values, and a status
 * into debug text. The fixed-order writers assign their keys one after another, so the sequence of
 * those statements is the key order of the output. A statistics value nests the status and cleanup
 * writers, and the dynamic forms convert what the fixed-order ones return, so a key added there
 * reaches both forms. No state is kept between calls.
 */
#include "sync/types/status_records.h"

#include <utility>

#include <fmt/format.h>

namespace framewell::sync::types {
namespace {

using json::OrderedJson;

}  // namespace

// Sets kind and message together, since the one-argument constructor leaves the message empty. An
// empty message is still an error and is written as {"Error":""}.
SyncStatus SyncStatus::error(std::string message) {
  SyncStatus status(SyncStatusKind::Error);
  status.message = std::move(message);
  return status;
}

// There is no default case, so a compiler can warn when a new enumerator lacks one. Disabled
// breaks out to the final return, which also catches a value outside the enumerators. The views
// point at string literals and stay valid for the whole run.
std::string_view variant_name(SyncStatusKind kind) {
  switch (kind) {
    case SyncStatusKind::Idle:
      return "Idle";
    case SyncStatusKind::Syncing:
      return "Syncing";
    case SyncStatusKind::WaitingForConditions:
      return "WaitingForConditions";
    case SyncStatusKind::Paused:
      return "Paused";
    case SyncStatusKind::Error:
      return "Error";
    case SyncStatusKind::Disabled:
      break;
  }
  return "Disabled";
}

// Kinds without a message become a bare string, while Error becomes an object with one key:
// error("boom") gives {"Error":"boom"}. A message left on a record of another kind is not written.
OrderedJson to_json_value(const SyncStatus& status) {
  if (status.kind != SyncStatusKind::Error) return OrderedJson(variant_name(status.kind));
  OrderedJson object = OrderedJson::object();
  object["Error"] = status.message;
  return object;
}

OrderedJson to_json_value(const CleanupStats& stats) {
  OrderedJson object = OrderedJson::object();
  object["files_deleted"] = stats.files_deleted;
  object["ui_events_deleted"] = stats.ui_events_deleted;
  object["bytes_freed"] = stats.bytes_freed;
  object["last_cleanup_at"] = stats.last_cleanup_at;
  return object;
}

OrderedJson to_json_value(const SyncStats& stats) {
  OrderedJson object = OrderedJson::object();
  object["status"] = to_json_value(stats.status);
  // Created before the loop so that a record without blockers still gets the key, as [] and not as
  // null.
  object["sync_blockers"] = OrderedJson::array();
  for (const auto& blocker : stats.sync_blockers) object["sync_blockers"].push_back(blocker);
  object["session_manifest_error"] = json::value_or_null(stats.session_manifest_error);
  object["initialized"] = stats.initialized;
  object["last_sync_at"] = json::value_or_null(stats.last_sync_at);
  object["frames_synced"] = stats.frames_synced;
  object["frames_pending"] = stats.frames_pending;
  object["ocr_synced"] = stats.ocr_synced;
  object["ocr_pending"] = stats.ocr_pending;
  object["transcriptions_synced"] = stats.transcriptions_synced;
  object["transcriptions_pending"] = stats.transcriptions_pending;
  object["recording_uploads_synced"] = stats.recording_uploads_synced;
  object["recording_uploads_pending"] = stats.recording_uploads_pending;
  object["recording_upload_pending_bytes"] = stats.recording_upload_pending_bytes;
  object["recording_upload_uploaded_bytes"] = stats.recording_upload_uploaded_bytes;
  object["last_media_upload_error"] = json::value_or_null(stats.last_media_upload_error);
  object["image_uploads_synced"] = stats.image_uploads_synced;
  object["image_uploads_pending"] = stats.image_uploads_pending;
  object["image_upload_pending_bytes"] = stats.image_upload_pending_bytes;
  object["image_upload_uploaded_bytes"] = stats.image_upload_uploaded_bytes;
  object["last_image_upload_error"] = json::value_or_null(stats.last_image_upload_error);
  object["mirror_rows_synced"] = stats.mirror_rows_synced;
  object["mirror_rows_pending"] = stats.mirror_rows_pending;
  object["mirror_rows_failed"] = stats.mirror_rows_failed;
  object["cleanup_enabled"] = stats.cleanup_enabled;
  object["cleanup_retention_days"] = stats.cleanup_retention_days;
  // Both arms of the conditional need one type, hence the null wrapped in OrderedJson. Without a
  // cleanup record the key stays and holds null.
  object["cleanup_stats"] =
      stats.cleanup_stats ? to_json_value(*stats.cleanup_stats) : OrderedJson(nullptr);
  object["recording_bytes_used"] = stats.recording_bytes_used;
  object["recording_storage_error"] = json::value_or_null(stats.recording_storage_error);
  return object;
}

OrderedJson to_json_value(const SyncDiagnostics& diagnostics) {
  OrderedJson object = OrderedJson::object();
  object["state_file_path"] = diagnostics.state_file_path;
  object["state_file_exists"] = diagnostics.state_file_exists;
  object["loaded_from"] = diagnostics.loaded_from;
  object["migrated_from_legacy"] = diagnostics.migrated_from_legacy;
  object["migration_error"] = json::value_or_null(diagnostics.migration_error);
  object["last_load_error"] = json::value_or_null(diagnostics.last_load_error);
  object["last_save_error"] = json::value_or_null(diagnostics.last_save_error);
  object["machine_id"] = diagnostics.machine_id;
  object["supabase_device_id"] = json::value_or_null(diagnostics.supabase_device_id);
  object["last_synced_frames_id"] = diagnostics.last_synced_frames_id;
  object["last_synced_ocr_frame_id"] = diagnostics.last_synced_ocr_frame_id;
  object["last_synced_transcriptions_id"] = diagnostics.last_synced_transcriptions_id;
  object["last_sync_at"] = json::value_or_null(diagnostics.last_sync_at);
  return object;
}

// The same members; a dynamic object keeps them sorted by name.
json::Json to_dynamic_json(const SyncStatus& status) {
  return json::Json(to_json_value(status));
}

json::Json to_dynamic_json(const SyncDiagnostics& diagnostics) {
  return json::Json(to_json_value(diagnostics));
}

// Quoting keeps a message with line breaks on one log line: a message of a, newline, b comes out
// as Error("a\nb") with the break written as backslash and n.
std::string debug_text(const SyncStatus& status) {
  if (status.kind != SyncStatusKind::Error) return std::string(variant_name(status.kind));
  return fmt::format("Error({})", json::debug_quoted(status.message));
}

}  // namespace framewell::sync::types
