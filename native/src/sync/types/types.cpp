/*
 * Writes the persisted sync state as one fixed-order JSON object. The three per-table maps are
 * first built as objects of their own, through the mirror record writers, and are then moved to
 * their place among the plain members. The top-level keys follow the order of the assignments, but
 * the tables inside the three maps follow the iteration order of an unordered map, so their order
 * is not fixed.
 */
#include "sync/types/types.h"

namespace framewell::sync::types {
namespace {

using json::OrderedJson;

// The element type picks the writer by overload: failed rows and row keys both pass through here.
// An empty list gives [].
template <typename Value>
OrderedJson list_value(const std::vector<Value>& list) {
  OrderedJson array = OrderedJson::array();
  for (const auto& item : list) array.push_back(to_json_value(item));
  return array;
}

}  // namespace

OrderedJson to_json_value(const PersistedSyncState& state) {
  // Starting from an explicit object makes an empty map come out as {} where a default JSON value
  // would be null.
  OrderedJson cursors = OrderedJson::object();
  for (const auto& [table, cursor] : state.mirror_cursors) cursors[table] = to_json_value(cursor);
  OrderedJson failed_rows = OrderedJson::object();
  for (const auto& [table, rows] : state.mirror_failed_rows) failed_rows[table] = list_value(rows);
  OrderedJson synced_keys = OrderedJson::object();
  for (const auto& [table, keys] : state.mirror_synced_row_keys) {
    synced_keys[table] = list_value(keys);
  }

  // Nothing derives these keys from the struct, so a new member is lost on writing until it gets a
  // line here, at its declared position.
  OrderedJson object = OrderedJson::object();
  // Taken from the record and not from the constant, so a record carrying another version keeps
  // it.
  object["schema_version"] = state.schema_version;
  object["machine_id"] = state.machine_id;
  object["supabase_device_id"] = json::value_or_null(state.supabase_device_id);
  object["sync_user_id"] = json::value_or_null(state.sync_user_id);
  object["workspace_url"] = json::value_or_null(state.workspace_url);
  object["local_db_fingerprint"] = json::value_or_null(state.local_db_fingerprint);
  object["last_synced_frames_id"] = state.last_synced_frames_id;
  object["last_synced_ocr_frame_id"] = state.last_synced_ocr_frame_id;
  object["last_synced_transcriptions_id"] = state.last_synced_transcriptions_id;
  object["last_synced_frame_text_id"] = state.last_synced_frame_text_id;
  object["last_synced_video_chunk_metadata_id"] = state.last_synced_video_chunk_metadata_id;
  object["last_synced_speakers_id"] = state.last_synced_speakers_id;
  object["last_synced_meetings_id"] = state.last_synced_meetings_id;
  object["recording_uploads_synced"] = state.recording_uploads_synced;
  object["recording_uploads_pending"] = state.recording_uploads_pending;
  object["recording_upload_pending_bytes"] = state.recording_upload_pending_bytes;
  object["recording_upload_uploaded_bytes"] = state.recording_upload_uploaded_bytes;
  object["last_media_upload_error"] = json::value_or_null(state.last_media_upload_error);
  object["image_uploads_synced"] = state.image_uploads_synced;
  object["image_uploads_pending"] = state.image_uploads_pending;
  object["image_upload_pending_bytes"] = state.image_upload_pending_bytes;
  object["image_upload_uploaded_bytes"] = state.image_upload_uploaded_bytes;
  object["last_image_upload_error"] = json::value_or_null(state.last_image_upload_error);
  object["mirror_cursors"] = std::move(cursors);
  object["mirror_failed_rows"] = std::move(failed_rows);
  object["mirror_synced_row_keys"] = std::move(synced_keys);
  object["mirror_rows_synced"] = state.mirror_rows_synced;
  object["last_sync_at"] = json::value_or_null(state.last_sync_at);
  object["cleanup_enabled"] = state.cleanup_enabled;
  object["cleanup_retention_days"] = state.cleanup_retention_days;
  return object;
}

}  // namespace framewell::sync::types
