// The rows the agent reads from the capture engine's database (Local*), what one sync step
// reads at once (PendingDataBatch), and the same rows as the workspace server receives
// them (Supabase*), with the user's id and a device field added.
//
// The Supabase records are written with their keys in a fixed order and every key always
// present (absent values as null): the server keys its ingest on these exact shapes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/text/json.h"
#include "sync/types/media_records.h"

namespace framewell::sync::types {

// ---------------------------------------------------------------------------
// Rows of the capture database

struct LocalFrame {
  std::int64_t id = 0;
  std::optional<std::int64_t> video_chunk_id{};
  std::int32_t offset_index = 0;
  std::string timestamp{};
  std::string device_name{};
  // The recording session whose input events span the frame's time.
  std::optional<std::string> session_id{};
  std::optional<std::string> browser_url{};
  std::optional<std::string> app_name{};
  std::optional<std::string> window_name{};
  bool focused = false;

  friend bool operator==(const LocalFrame&, const LocalFrame&) = default;
};

struct LocalOcrText {
  std::int64_t frame_id = 0;
  std::string text{};
  std::string app_name{};
  std::string ocr_engine{};
  std::optional<std::string> window_name{};
  bool focused = false;
  std::optional<std::int32_t> text_length{};
  // The timestamp of the row's frame.
  std::string timestamp{};

  friend bool operator==(const LocalOcrText&, const LocalOcrText&) = default;
};

struct LocalTranscription {
  std::int64_t id = 0;
  std::optional<std::int64_t> audio_chunk_id{};
  std::int32_t offset_index = 0;
  std::string timestamp{};
  std::string transcription{};
  std::string device{};
  bool is_input_device = true;
  std::string transcription_engine{};
  std::optional<double> start_time{};
  std::optional<double> end_time{};
  std::optional<std::int32_t> text_length{};
  std::optional<std::int64_t> speaker_id{};

  friend bool operator==(const LocalTranscription&, const LocalTranscription&) = default;
};

// A closed video chunk. Times are Unix seconds; where the engine keeps no such column
// they come from the chunk's frames.
struct LocalVideoChunkMetadata {
  std::int64_t id = 0;
  std::optional<double> fps{};
  std::optional<double> time_start{};
  std::optional<double> time_end{};
  std::optional<double> duration{};
  std::optional<std::string> device_name{};

  friend bool operator==(const LocalVideoChunkMetadata&, const LocalVideoChunkMetadata&) = default;
};

// The one best text of a frame: trimmed, never empty, at most 2048 bytes of UTF-8.
struct LocalFrameUsefulText {
  std::int64_t frame_id = 0;
  std::string timestamp{};
  std::string text{};
  std::optional<std::string> text_source{};
  // Characters (Unicode scalar values), not bytes.
  std::int32_t text_length = 0;
  std::optional<std::string> app_name{};
  std::optional<std::string> window_name{};
  std::optional<std::string> browser_url{};
  bool focused = false;

  friend bool operator==(const LocalFrameUsefulText&, const LocalFrameUsefulText&) = default;
};

struct LocalSpeaker {
  std::int64_t id = 0;
  std::optional<std::string> name{};
  // JSON text, as the engine stores it.
  std::optional<std::string> metadata{};
  std::optional<bool> hallucination{};
  std::optional<std::int32_t> embedding_count{};

  friend bool operator==(const LocalSpeaker&, const LocalSpeaker&) = default;
};

// A finished meeting.
struct LocalMeeting {
  std::int64_t id = 0;
  std::string meeting_start{};
  std::optional<std::string> meeting_end{};
  std::string meeting_app{};
  std::optional<std::string> title{};
  std::optional<std::string> attendees{};
  std::string detection_source{};
  std::optional<std::string> note{};

  friend bool operator==(const LocalMeeting&, const LocalMeeting&) = default;
};

// Everything one sync step reads. Each list is in id order (OCR and useful text in frame
// order); `frame_text_cursor` is where the frame-text cursor moves once the batch is
// confirmed, never below the cursor the read started from.
struct PendingDataBatch {
  std::vector<LocalFrame> frames{};
  std::vector<LocalOcrText> ocr{};
  std::vector<LocalTranscription> transcriptions{};
  std::vector<LocalVideoChunkMetadata> video_chunk_metadata{};
  std::vector<LocalFrameUsefulText> frame_useful_text{};
  std::vector<LocalSpeaker> speakers{};
  std::vector<LocalMeeting> meetings{};
  std::int64_t frame_text_cursor = 0;

  // True when the step has nothing to send: every list empty and the frame-text cursor
  // where the read started.
  bool is_empty(std::int64_t starting_frame_text_cursor) const;

  friend bool operator==(const PendingDataBatch&, const PendingDataBatch&) = default;
};

// A finished chunk file that may be uploaded. Fields marked "video only" are absent for
// audio chunks.
struct LocalRecordingChunk {
  std::int64_t id = 0;
  RecordingChunkKind kind = RecordingChunkKind::Video;
  std::optional<std::string> session_id{};            // video only
  std::optional<double> capture_start_relative_ms{};  // video only
  std::optional<std::string> cursor_trace{};          // video only
  std::string file_path{};
  std::optional<std::uint64_t> size_bytes{};
  std::optional<std::string> sha256{};
  std::optional<double> time_start{};
  std::optional<double> time_end{};
  std::optional<double> duration{};          // video only
  std::optional<double> fps{};               // video only
  std::optional<std::string> device_name{};  // video only
  std::optional<std::string> content_type{};
  RecordingCoordinateMetadata coordinate_metadata{};  // video only

  friend bool operator==(const LocalRecordingChunk&, const LocalRecordingChunk&) = default;
};

// ---------------------------------------------------------------------------
// Rows as the workspace server receives them

struct SupabaseDevice {
  std::string user_id{};
  std::string device_name{};
  std::string machine_id{};
  std::optional<std::string> os_name{};
  std::optional<std::string> os_version{};

  friend bool operator==(const SupabaseDevice&, const SupabaseDevice&) = default;
};

struct SupabaseFrame {
  std::string user_id{};
  std::string device_id{};
  std::int64_t local_id = 0;
  std::optional<std::int64_t> video_chunk_id{};
  std::int32_t offset_index = 0;
  std::string timestamp{};
  std::string device_name{};
  std::optional<std::string> session_id{};
  std::optional<std::string> browser_url{};
  std::optional<std::string> app_name{};
  std::optional<std::string> window_name{};
  std::optional<bool> focused{};

  static SupabaseFrame from_local(const LocalFrame& row, std::string user_id,
                                  std::string device_id);
  friend bool operator==(const SupabaseFrame&, const SupabaseFrame&) = default;
};

struct SupabaseOcrResult {
  std::string user_id{};
  std::string device_id{};
  std::int64_t local_frame_id = 0;
  std::string text{};
  std::string app_name{};
  std::optional<std::string> window_name{};
  std::string ocr_engine{};
  std::optional<bool> focused{};
  std::optional<std::int32_t> text_length{};
  std::string timestamp{};

  static SupabaseOcrResult from_local(const LocalOcrText& row, std::string user_id,
                                      std::string device_id);
  friend bool operator==(const SupabaseOcrResult&, const SupabaseOcrResult&) = default;
};

struct SupabaseTranscription {
  std::string user_id{};
  std::string device_id{};
  std::int64_t local_id = 0;
  std::optional<std::int64_t> audio_chunk_id{};
  std::int32_t offset_index = 0;
  std::string timestamp{};
  std::string transcription{};
  std::string device_name{};
  bool is_input_device = true;
  std::string transcription_engine{};
  std::optional<double> start_time{};
  std::optional<double> end_time{};
  std::optional<std::int32_t> text_length{};
  std::optional<std::int64_t> speaker_id{};

  static SupabaseTranscription from_local(const LocalTranscription& row, std::string user_id,
                                          std::string device_id);
  friend bool operator==(const SupabaseTranscription&, const SupabaseTranscription&) = default;
};

struct SupabaseFrameUsefulText {
  std::string user_id{};
  std::string device_id{};
  std::int64_t local_frame_id = 0;
  std::string timestamp{};
  std::string text{};
  std::optional<std::string> text_source{};
  std::int32_t text_length = 0;
  std::optional<std::string> app_name{};
  std::optional<std::string> window_name{};
  std::optional<std::string> browser_url{};
  std::optional<bool> focused{};

  static SupabaseFrameUsefulText from_local(const LocalFrameUsefulText& row, std::string user_id,
                                            std::string device_id);
  friend bool operator==(const SupabaseFrameUsefulText&, const SupabaseFrameUsefulText&) = default;
};

struct SupabaseVideoChunkMetadata {
  std::string user_id{};
  std::string device_id{};
  std::int64_t local_chunk_id = 0;
  std::optional<double> fps{};
  std::optional<double> time_start{};
  std::optional<double> time_end{};
  std::optional<double> duration{};
  std::optional<std::string> device_name{};

  static SupabaseVideoChunkMetadata from_local(const LocalVideoChunkMetadata& row,
                                               std::string user_id, std::string device_id);
  friend bool operator==(const SupabaseVideoChunkMetadata&,
                         const SupabaseVideoChunkMetadata&) = default;
};

struct SupabaseSpeaker {
  std::string user_id{};
  std::string device_id{};
  std::int64_t local_id = 0;
  std::optional<std::string> name{};
  // The engine's metadata text parsed as JSON; null when absent or not valid JSON.
  json::Json metadata{};
  std::optional<bool> hallucination{};
  std::optional<std::int32_t> embedding_count{};

  static SupabaseSpeaker from_local(const LocalSpeaker& row, std::string user_id,
                                    std::string device_id);
  friend bool operator==(const SupabaseSpeaker&, const SupabaseSpeaker&) = default;
};

struct SupabaseMeeting {
  std::string user_id{};
  std::string device_id{};
  std::int64_t local_id = 0;
  std::string meeting_start{};
  std::optional<std::string> meeting_end{};
  std::string meeting_app{};
  std::optional<std::string> title{};
  std::optional<std::string> attendees{};
  std::string detection_source{};
  std::optional<std::string> note{};

  static SupabaseMeeting from_local(const LocalMeeting& row, std::string user_id,
                                    std::string device_id);
  friend bool operator==(const SupabaseMeeting&, const SupabaseMeeting&) = default;
};

// JSON objects with the keys in the order the server expects; write them with
// json::dump_compact. Non-finite numbers are null.
json::OrderedJson to_json(const SupabaseDevice& row);
json::OrderedJson to_json(const SupabaseFrame& row);
json::OrderedJson to_json(const SupabaseOcrResult& row);
json::OrderedJson to_json(const SupabaseTranscription& row);
json::OrderedJson to_json(const SupabaseFrameUsefulText& row);
json::OrderedJson to_json(const SupabaseVideoChunkMetadata& row);
json::OrderedJson to_json(const SupabaseSpeaker& row);
json::OrderedJson to_json(const SupabaseMeeting& row);

}  // namespace framewell::sync::types
