// What the workspace server receives when the agent uploads a recording chunk or a
// diagnostics archive (the upload-url and complete request bodies), what it answers with
// (RecordingUploadUrlResponse), and the two names of media kinds the upload state uses.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/text/json.h"

namespace framewell::sync::types {

enum class RecordingChunkKind { Video, Audio };
enum class FrameImageSourceType { Snapshot, Preview };

// "video" / "audio"; "snapshot" / "preview".
std::string_view to_text(RecordingChunkKind kind);
std::string_view to_text(FrameImageSourceType source_type);

// Accept the name as a string, or an object whose only key is the name with a null value.
Result<RecordingChunkKind> read_recording_chunk_kind(const json::Json& value);
Result<FrameImageSourceType> read_frame_image_source_type(const json::Json& value);

// Capture geometry of a video chunk. Written flat at the end of the recording requests,
// each member only when present; an audio chunk has none.
struct RecordingCoordinateMetadata {
  std::optional<double> coordinate_space_origin_x{};
  std::optional<double> coordinate_space_origin_y{};
  std::optional<double> coordinate_space_width{};
  std::optional<double> coordinate_space_height{};
  std::optional<std::int64_t> display_pixel_width{};
  std::optional<std::int64_t> display_pixel_height{};
  std::optional<std::int64_t> video_width{};
  std::optional<std::int64_t> video_height{};
  std::optional<std::string> display_id{};
  std::optional<double> display_scale_factor{};

  friend bool operator==(const RecordingCoordinateMetadata&,
                         const RecordingCoordinateMetadata&) = default;
};

struct RecordingUploadUrlRequest {
  std::string user_id;
  std::string device_id;
  RecordingChunkKind kind = RecordingChunkKind::Video;
  std::int64_t local_chunk_id = 0;
  std::optional<std::string> session_id{};
  std::optional<double> capture_start_relative_ms{};
  std::uint64_t size_bytes = 0;
  std::string sha256;
  std::optional<double> time_start{};
  std::optional<double> time_end{};
  std::optional<double> duration{};
  std::optional<double> fps{};
  std::optional<std::string> device_name{};
  std::optional<std::string> content_type{};
  RecordingCoordinateMetadata coordinate_metadata;
};

// The upload-url request again, plus `cursor_trace` and the `object_key` the server handed out.
struct RecordingUploadCompleteRequest {
  std::string user_id;
  std::string device_id;
  RecordingChunkKind kind = RecordingChunkKind::Video;
  std::int64_t local_chunk_id = 0;
  std::optional<std::string> session_id{};
  std::optional<double> capture_start_relative_ms{};
  std::optional<std::string> cursor_trace{};
  std::string object_key;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  std::optional<double> time_start{};
  std::optional<double> time_end{};
  std::optional<double> duration{};
  std::optional<double> fps{};
  std::optional<std::string> device_name{};
  std::optional<std::string> content_type{};
  RecordingCoordinateMetadata coordinate_metadata;
};

struct DiagnosticsUploadUrlRequest {
  std::string bundle_id;
  std::string machine_id;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  std::string content_type;
  std::string app_version;
  std::string os_name;
  std::string os_version;
};

// Where to put the file and under which storage key it will be known. `local` means the
// server keeps media on its own disk instead of signed object storage.
struct RecordingUploadUrlResponse {
  std::string upload_url;
  std::string object_key;
  std::map<std::string, std::string> upload_headers;
  bool local = false;

  friend bool operator==(const RecordingUploadUrlResponse&,
                         const RecordingUploadUrlResponse&) = default;
};

// Request bodies, keys in their fixed order; absent members are left out, never null.
// A non-finite number is written as null.
json::OrderedJson to_json_value(const RecordingUploadUrlRequest& request);
json::OrderedJson to_json_value(const RecordingUploadCompleteRequest& request);
json::OrderedJson to_json_value(const DiagnosticsUploadUrlRequest& request);

// Reads a reply body: an object (unknown keys skipped, a top-level key given twice refused)
// or an array of the four members in order, the last two optional.
Result<RecordingUploadUrlResponse> parse_recording_upload_url_response(std::string_view body);

}  // namespace framewell::sync::types
