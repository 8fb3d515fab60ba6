#include "sync/types/capture_rows.h"

#include <cmath>
#include <utility>

namespace framewell::sync::types {

namespace {

using json::OrderedJson;

OrderedJson number(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

OrderedJson optional_number(const std::optional<double>& value) {
  if (!value) return nullptr;
  return number(*value);
}

// A dynamic value keeps its members in name order; the ordered form preserves the order
// in which they are copied, so the sorted order carries over.
OrderedJson to_ordered(const json::Json& value) {
  if (value.is_object()) {
    OrderedJson object = OrderedJson::object();
    for (const auto& [key, member] : value.items()) object[key] = to_ordered(member);
    return object;
  }
  if (value.is_array()) {
    OrderedJson array = OrderedJson::array();
    for (const auto& element : value) array.push_back(to_ordered(element));
    return array;
  }
  if (value.is_number_float()) return number(value.get<double>());
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>();
  return nullptr;
}

json::Json parse_metadata(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  auto parsed = json::parse(*text);
  if (!parsed) return nullptr;
  return std::move(*parsed);
}

}  // namespace

bool PendingDataBatch::is_empty(std::int64_t starting_frame_text_cursor) const {
  return frames.empty() && ocr.empty() && transcriptions.empty() && video_chunk_metadata.empty() &&
         frame_useful_text.empty() && speakers.empty() && meetings.empty() &&
         frame_text_cursor == starting_frame_text_cursor;
}

SupabaseFrame SupabaseFrame::from_local(const LocalFrame& row, std::string user_id,
                                        std::string device_id) {
  return {.user_id = std::move(user_id),
          .device_id = std::move(device_id),
          .local_id = row.id,
          .video_chunk_id = row.video_chunk_id,
          .offset_index = row.offset_index,
          .timestamp = row.timestamp,
          .device_name = row.device_name,
          .session_id = row.session_id,
          .browser_url = row.browser_url,
          .app_name = row.app_name,
          .window_name = row.window_name,
          .focused = row.focused};
}

SupabaseOcrResult SupabaseOcrResult::from_local(const LocalOcrText& row, std::string user_id,
                                                std::string device_id) {
  return {.user_id = std::move(user_id),
          .device_id = std::move(device_id),
          .local_frame_id = row.frame_id,
          .text = row.text,
          .app_name = row.app_name,
          .window_name = row.window_name,
          .ocr_engine = row.ocr_engine,
          .focused = row.focused,
          .text_length = row.text_length,
          .timestamp = row.timestamp};
}

SupabaseTranscription SupabaseTranscription::from_local(const LocalTranscription& row,
                                                        std::string user_id,
                                                        std::string device_id) {
  return {.user_id = std::move(user_id),
          .device_id = std::move(device_id),
          .local_id = row.id,
          .audio_chunk_id = row.audio_chunk_id,
          .offset_index = row.offset_index,
          .timestamp = row.timestamp,
          .transcription = row.transcription,
          .device_name = row.device,
          .is_input_device = row.is_input_device,
          .transcription_engine = row.transcription_engine,
          .start_time = row.start_time,
          .end_time = row.end_time,
          .text_length = row.text_length,
          .speaker_id = row.speaker_id};
}

SupabaseFrameUsefulText SupabaseFrameUsefulText::from_local(const LocalFrameUsefulText& row,
                                                            std::string user_id,
                                                            std::string device_id) {
  return {.user_id = std::move(user_id),
          .device_id = std::move(device_id),
          .local_frame_id = row.frame_id,
          .timestamp = row.timestamp,
          .text = row.text,
          .text_source = row.text_source,
          .text_length = row.text_length,
          .app_name = row.app_name,
          .window_name = row.window_name,
          .browser_url = row.browser_url,
          .focused = row.focused};
}

SupabaseVideoChunkMetadata SupabaseVideoChunkMetadata::from_local(
    const LocalVideoChunkMetadata& row, std::string user_id, std::string device_id) {
  return {.user_id = std::move(user_id),
          .device_id = std::move(device_id),
          .local_chunk_id = row.id,
          .fps = row.fps,
          .time_start = row.time_start,
          .time_end = row.time_end,
          .duration = row.duration,
          .device_name = row.device_name};
}

SupabaseSpeaker SupabaseSpeaker::from_local(const LocalSpeaker& row, std::string user_id,
                                            std::string device_id) {
  return {.user_id = std::move(user_id),
          .device_id = std::move(device_id),
          .local_id = row.id,
          .name = row.name,
          .metadata = parse_metadata(row.metadata),
          .hallucination = row.hallucination,
          .embedding_count = row.embedding_count};
}

SupabaseMeeting SupabaseMeeting::from_local(const LocalMeeting& row, std::string user_id,
                                            std::string device_id) {
  return {.user_id = std::move(user_id),
          .device_id = std::move(device_id),
          .local_id = row.id,
          .meeting_start = row.meeting_start,
          .meeting_end = row.meeting_end,
          .meeting_app = row.meeting_app,
          .title = row.title,
          .attendees = row.attendees,
          .detection_source = row.detection_source,
          .note = row.note};
}

OrderedJson to_json(const SupabaseDevice& row) {
  OrderedJson out = OrderedJson::object();
  out["user_id"] = row.user_id;
  out["device_name"] = row.device_name;
  out["machine_id"] = row.machine_id;
  out["os_name"] = json::value_or_null(row.os_name);
  out["os_version"] = json::value_or_null(row.os_version);
  return out;
}

OrderedJson to_json(const SupabaseFrame& row) {
  OrderedJson out = OrderedJson::object();
  out["user_id"] = row.user_id;
  out["device_id"] = row.device_id;
  out["local_id"] = row.local_id;
  out["video_chunk_id"] = json::value_or_null(row.video_chunk_id);
  out["offset_index"] = row.offset_index;
  out["timestamp"] = row.timestamp;
  out["device_name"] = row.device_name;
  out["session_id"] = json::value_or_null(row.session_id);
  out["browser_url"] = json::value_or_null(row.browser_url);
  out["app_name"] = json::value_or_null(row.app_name);
  out["window_name"] = json::value_or_null(row.window_name);
  out["focused"] = json::value_or_null(row.focused);
  return out;
}

OrderedJson to_json(const SupabaseOcrResult& row) {
  OrderedJson out = OrderedJson::object();
  out["user_id"] = row.user_id;
  out["device_id"] = row.device_id;
  out["local_frame_id"] = row.local_frame_id;
  out["text"] = row.text;
  out["app_name"] = row.app_name;
  out["window_name"] = json::value_or_null(row.window_name);
  out["ocr_engine"] = row.ocr_engine;
  out["focused"] = json::value_or_null(row.focused);
  out["text_length"] = json::value_or_null(row.text_length);
  out["timestamp"] = row.timestamp;
  return out;
}

OrderedJson to_json(const SupabaseTranscription& row) {
  OrderedJson out = OrderedJson::object();
  out["user_id"] = row.user_id;
  out["device_id"] = row.device_id;
  out["local_id"] = row.local_id;
  out["audio_chunk_id"] = json::value_or_null(row.audio_chunk_id);
  out["offset_index"] = row.offset_index;
  out["timestamp"] = row.timestamp;
  out["transcription"] = row.transcription;
  out["device_name"] = row.device_name;
  out["is_input_device"] = row.is_input_device;
  out["transcription_engine"] = row.transcription_engine;
  out["start_time"] = optional_number(row.start_time);
  out["end_time"] = optional_number(row.end_time);
  out["text_length"] = json::value_or_null(row.text_length);
  out["speaker_id"] = json::value_or_null(row.speaker_id);
  return out;
}

OrderedJson to_json(const SupabaseFrameUsefulText& row) {
  OrderedJson out = OrderedJson::object();
  out["user_id"] = row.user_id;
  out["device_id"] = row.device_id;
  out["local_frame_id"] = row.local_frame_id;
  out["timestamp"] = row.timestamp;
  out["text"] = row.text;
  out["text_source"] = json::value_or_null(row.text_source);
  out["text_length"] = row.text_length;
  out["app_name"] = json::value_or_null(row.app_name);
  out["window_name"] = json::value_or_null(row.window_name);
  out["browser_url"] = json::value_or_null(row.browser_url);
  out["focused"] = json::value_or_null(row.focused);
  return out;
}

OrderedJson to_json(const SupabaseVideoChunkMetadata& row) {
  OrderedJson out = OrderedJson::object();
  out["user_id"] = row.user_id;
  out["device_id"] = row.device_id;
  out["local_chunk_id"] = row.local_chunk_id;
  out["fps"] = optional_number(row.fps);
  out["time_start"] = optional_number(row.time_start);
  out["time_end"] = optional_number(row.time_end);
  out["duration"] = optional_number(row.duration);
  out["device_name"] = json::value_or_null(row.device_name);
  return out;
}

OrderedJson to_json(const SupabaseSpeaker& row) {
  OrderedJson out = OrderedJson::object();
  out["user_id"] = row.user_id;
  out["device_id"] = row.device_id;
  out["local_id"] = row.local_id;
  out["name"] = json::value_or_null(row.name);
  out["metadata"] = to_ordered(row.metadata);
  out["hallucination"] = json::value_or_null(row.hallucination);
  out["embedding_count"] = json::value_or_null(row.embedding_count);
  return out;
}

OrderedJson to_json(const SupabaseMeeting& row) {
  OrderedJson out = OrderedJson::object();
  out["user_id"] = row.user_id;
  out["device_id"] = row.device_id;
  out["local_id"] = row.local_id;
  out["meeting_start"] = row.meeting_start;
  out["meeting_end"] = json::value_or_null(row.meeting_end);
  out["meeting_app"] = row.meeting_app;
  out["title"] = json::value_or_null(row.title);
  out["attendees"] = json::value_or_null(row.attendees);
  out["detection_source"] = row.detection_source;
  out["note"] = json::value_or_null(row.note);
  return out;
}

}  // namespace framewell::sync::types
