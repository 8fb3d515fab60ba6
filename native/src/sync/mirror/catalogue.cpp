#include "sync/mirror/catalogue.h"

namespace framewell::sync::mirror {
namespace {

using enum MirrorValueKind;

// Shorthands for the column tables below.
consteval MirrorColumnSpec required(sqlite::Identifier key, sqlite::Identifier column,
                                    MirrorValueKind kind) {
  return {key, column, kind, true};
}
consteval MirrorColumnSpec optional(sqlite::Identifier key, sqlite::Identifier column,
                                    MirrorValueKind kind) {
  return {key, column, kind, false};
}
// Most columns are sent under their own name.
consteval MirrorColumnSpec optional(sqlite::Identifier column, MirrorValueKind kind) {
  return {column, column, kind, false};
}

constexpr MirrorColumnSpec RECORDING_GAPS_COLUMNS[] = {
    required("local_id", "id", Integer),
    required("session_id", "session_id", Text),
    required("display_id", "display_id", Text),
    required("capture_start_relative_ms", "capture_start_relative_ms", Real),
    required("duration", "duration", Real),
    required("time_start", "time_start", Real),
    required("time_end", "time_end", Real),
    optional("cause_details", Json),
};

constexpr MirrorColumnSpec FRAMES_COLUMNS[] = {
    required("local_id", "id", Integer),
    optional("video_chunk_id", Integer),
    optional("offset_index", Integer),
    optional("timestamp", Text),
    optional("name", Text),
    optional("app_name", Text),
    optional("window_name", Text),
    optional("focused", Bool),
    optional("browser_url", Text),
    optional("device_name", Text),
    optional("sync_id", Text),
    optional("machine_id", Text),
    optional("synced_at", Text),
    optional("snapshot_path", Text),
    optional("accessibility_text", Text),
    optional("accessibility_tree_json", Text),
    optional("session_id", Text),
    optional("capture_relative_ms", Real),
    optional("display_id", Text),
    optional("content_hash", IntegerHash),
    optional("simhash", IntegerHash),
    optional("capture_trigger", Text),
    optional("text_source", Text),
    optional("cloud_blob_id", Text),
    optional("full_text", Text),
    optional("elements_ref_frame_id", Integer),
};

constexpr MirrorColumnSpec OCR_TEXT_COLUMNS[] = {
    required("local_frame_id", "frame_id", Integer),
    optional("text", Text),
    optional("text_json", Text),
    optional("app_name", Text),
    optional("ocr_engine", Text),
    optional("window_name", Text),
    optional("focused", Bool),
    optional("text_length", Integer),
    optional("sync_id", Text),
    optional("synced_at", Text),
};

constexpr MirrorColumnSpec AUDIO_TRANSCRIPTIONS_COLUMNS[] = {
    required("local_id", "id", Integer),
    optional("local_audio_chunk_id", "audio_chunk_id", Integer),
    optional("offset_index", Integer),
    optional("timestamp", Text),
    optional("transcription", Text),
    optional("device", Text),
    optional("is_input_device", Bool),
    optional("speaker_id", Integer),
    optional("transcription_engine", Text),
    optional("start_time", Real),
    optional("end_time", Real),
    optional("text_length", Integer),
    optional("sync_id", Text),
    optional("synced_at", Text),
};

constexpr MirrorColumnSpec VIDEO_CHUNKS_COLUMNS[] = {
    required("local_id", "id", Integer),
    optional("file_path", Text),
    optional("device_name", Text),
    optional("sync_id", Text),
    optional("machine_id", Text),
    optional("synced_at", Text),
    optional("fps", Real),
    optional("cloud_blob_id", Text),
};

constexpr MirrorColumnSpec AUDIO_CHUNKS_COLUMNS[] = {
    required("local_id", "id", Integer), optional("file_path", Text),  optional("timestamp", Text),
    optional("sync_id", Text),           optional("machine_id", Text), optional("synced_at", Text),
};

constexpr MirrorColumnSpec SPEAKERS_COLUMNS[] = {
    required("local_id", "id", Integer),  optional("name", Text),
    optional("metadata", Text),           optional("hallucination", Bool),
    optional("embedding_count", Integer),
};

constexpr MirrorColumnSpec MEETINGS_COLUMNS[] = {
    required("local_id", "id", Integer),
    optional("meeting_start", Text),
    optional("meeting_end", Text),
    optional("meeting_app", Text),
    optional("title", Text),
    optional("attendees", Text),
    optional("detection_source", Text),
    optional("created_at", Text),
    optional("note", Text),
};

constexpr MirrorColumnSpec ELEMENTS_COLUMNS[] = {
    required("local_id", "id", Integer),
    optional("local_frame_id", "frame_id", Integer),
    optional("source", Text),
    optional("role", Text),
    optional("text", Text),
    optional("local_parent_id", "parent_id", Integer),
    optional("depth", Integer),
    optional("left_bound", Real),
    optional("top_bound", Real),
    optional("width_bound", Real),
    optional("height_bound", Real),
    optional("confidence", Real),
    optional("sort_order", Integer),
    optional("properties", Text),
};

constexpr MirrorColumnSpec UI_EVENTS_COLUMNS[] = {
    required("local_id", "id", Integer),
    optional("timestamp", Text),
    optional("session_id", Text),
    optional("relative_ms", Integer),
    optional("event_type", Text),
    optional("x", Integer),
    optional("y", Integer),
    optional("scroll_action", Text),
    optional("button", Integer),
    optional("click_count", Integer),
    optional("key_code", Integer),
    optional("modifiers", Integer),
    optional("text_content", Text),
    optional("text_length", Integer),
    optional("keyboard_action", Text),
    optional("app_name", Text),
    optional("app_pid", Integer),
    optional("window_title", Text),
    optional("browser_url", Text),
    optional("element_role", Text),
    optional("element_name", Text),
    optional("element_value", Text),
    optional("element_description", Text),
    optional("element_automation_id", Text),
    optional("local_frame_id", "frame_id", Integer),
    optional("sync_id", Text),
    optional("machine_id", Text),
    optional("synced_at", Text),
};

constexpr MirrorColumnSpec MEMORIES_COLUMNS[] = {
    required("local_id", "id", Integer),
    optional("content", Text),
    optional("source", Text),
    optional("source_context", Text),
    optional("tags", Text),
    optional("importance", Real),
    optional("created_at", Text),
    optional("updated_at", Text),
    optional("local_frame_id", "frame_id", Integer),
};

constexpr MirrorColumnSpec TAGS_COLUMNS[] = {
    required("local_id", "id", Integer),
    optional("name", Text),
    optional("created_at", Text),
};

constexpr MirrorColumnSpec AUDIO_TAGS_COLUMNS[] = {
    required("local_audio_chunk_id", "audio_chunk_id", Integer),
    required("local_tag_id", "tag_id", Integer),
};

constexpr MirrorColumnSpec VISION_TAGS_COLUMNS[] = {
    required("local_vision_id", "vision_id", Integer),
    required("local_tag_id", "tag_id", Integer),
};

consteval MirrorTableSpec table(sqlite::Identifier name, std::span<const MirrorColumnSpec> columns,
                                MirrorKeyKind key_kind = MirrorKeyKind::Id,
                                bool small_batch = false) {
  return {name, name, columns, key_kind, small_batch};
}

}  // namespace

constexpr std::array<MirrorTableSpec, MIRROR_TABLE_COUNT> MIRROR_TABLES = {
    table("recording_gaps", RECORDING_GAPS_COLUMNS),
    table("frames", FRAMES_COLUMNS),
    table("ocr_text", OCR_TEXT_COLUMNS, MirrorKeyKind::FrameId),
    table("audio_transcriptions", AUDIO_TRANSCRIPTIONS_COLUMNS),
    table("video_chunks", VIDEO_CHUNKS_COLUMNS),
    table("audio_chunks", AUDIO_CHUNKS_COLUMNS),
    table("speakers", SPEAKERS_COLUMNS),
    table("meetings", MEETINGS_COLUMNS),
    table("elements", ELEMENTS_COLUMNS, MirrorKeyKind::Id, /*small_batch=*/true),
    table("ui_events", UI_EVENTS_COLUMNS),
    table("memories", MEMORIES_COLUMNS),
    table("tags", TAGS_COLUMNS),
    table("audio_tags", AUDIO_TAGS_COLUMNS, MirrorKeyKind::AudioChunkTag),
    table("vision_tags", VISION_TAGS_COLUMNS, MirrorKeyKind::VisionTag),
};

const MirrorTableSpec* find_mirror_table(std::string_view name) {
  for (const auto& table_entry : MIRROR_TABLES) {
    if (table_entry.name.text() == name) return &table_entry;
  }
  return nullptr;
}

bool tracks_synced_row_keys(std::string_view table_name) {
  const MirrorTableSpec* table_entry = find_mirror_table(table_name);
  return table_entry != nullptr && (table_entry->key_kind == MirrorKeyKind::AudioChunkTag ||
                                    table_entry->key_kind == MirrorKeyKind::VisionTag);
}

}  // namespace framewell::sync::mirror
