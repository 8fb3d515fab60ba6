// The media check of a video chunk before its upload: the engine's own ffprobe must find a
// readable H.264 stream with a plausible duration, size and frame rate. The probed duration
// and size then correct the chunk's upload metadata, and the chunk's cursor trace survives
// only when it still describes the chunk's coordinate space.
//
// ffprobe is an outside program reading outside input, so it runs under a fixed budget and
// is killed and reaped when the budget runs out.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/text/json.h"
#include "sync/types/capture_rows.h"
#include "sync/types/media_records.h"

namespace framewell::sync::media_state {

inline constexpr std::chrono::seconds FFPROBE_BUDGET{10};

struct VideoMetadataProbe {
  double duration = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;

  friend bool operator==(const VideoMetadataProbe&, const VideoMetadataProbe&) = default;
};

struct CursorTraceUploadSpace {
  double origin_x = 0, origin_y = 0;
  double width = 0, height = 0;
  std::int64_t video_width = 0, video_height = 0;
  std::string display_id;
  std::optional<double> scale_factor;
};

// Runs `ffprobe` on the file and reads its answer; `budget` is FFPROBE_BUDGET outside tests.
Result<VideoMetadataProbe> probe_video_metadata(const std::filesystem::path& ffprobe,
                                                const std::filesystem::path& video,
                                                std::chrono::milliseconds budget = FFPROBE_BUDGET);

Result<VideoMetadataProbe> parse_ffprobe_video_metadata(std::string_view standard_output,
                                                        std::string_view standard_error);

// A finite number above 0, or nothing.
std::optional<double> parse_ffprobe_number(const std::optional<std::string>& text);

// Corrects timing, video size and cursor trace of the upload copy; cannot fail.
void apply_probed_video_metadata(types::LocalRecordingChunk& chunk,
                                 const VideoMetadataProbe& probe);

std::optional<CursorTraceUploadSpace> cursor_trace_upload_space(const json::Json& trace);
bool cursor_trace_space_matches_metadata(const CursorTraceUploadSpace& space,
                                         const types::RecordingCoordinateMetadata& metadata);

}  // namespace framewell::sync::media_state
