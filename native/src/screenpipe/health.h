// The engine's health as the supervisor publishes it. A /health reply is read leniently:
// the top-level texts are taken when they are texts, and the HD capture block is taken
// whole or not at all (any field of the wrong type drops the block, never the reply).
// When the engine cannot be reached a fixed "unreachable" record stands in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/text/json.h"

namespace framewell::screenpipe {

// The engine's HD capture health, the `hd_capture` block of /health. Field order is the
// written order. Only status, last_error, media_start_relative_ms and the rates and drop
// counters are read by the supervisor; the rest is passed through to the page.
struct HdCaptureHealthDetail {
  std::optional<double> media_start_relative_ms;
  std::string status;
  bool degraded = false;
  std::optional<std::string> last_error;
  std::optional<std::string> last_error_timestamp;
  std::optional<std::string> last_frame_timestamp;
  std::uint64_t frames_seen_current_chunk = 0;
  std::uint64_t frames_written_current_chunk = 0;
  std::uint64_t frame_size_mismatches_current_chunk = 0;
  std::optional<std::uint32_t> current_monitor_id;
  std::optional<std::uint32_t> current_monitor_width;
  std::optional<std::uint32_t> current_monitor_height;
  std::optional<std::string> current_chunk_path;
  std::optional<std::string> last_chunk_path;
  std::optional<std::string> encoder;
  std::optional<bool> hardware_encoder;
  std::optional<std::string> adapter;
  std::optional<std::string> capture_method;
  std::optional<bool> texture_path;
  std::optional<double> requested_fps;
  std::optional<double> rendered_fps;
  std::optional<double> effective_fps;
  std::uint64_t capture_dropped_frames = 0;
  std::uint64_t skipped_frames = 0;
  std::uint64_t encoder_dropped_frames = 0;
  std::optional<std::uint64_t> segment_sequence;
  std::optional<double> last_segment_finalize_latency_ms;
  std::optional<double> last_segment_gap_ms;
  std::optional<std::uint32_t> host_pid;
  std::uint64_t host_restart_count = 0;
  std::optional<std::string> encoder_fallback_reason;
  bool software_encoder_approval_required = false;

  friend bool operator==(const HdCaptureHealthDetail&, const HdCaptureHealthDetail&) = default;
};

struct HealthDetail {
  // Filled by the supervisor on publication, never from the reply.
  std::optional<std::int64_t> recording_started_at_ms;
  std::optional<std::string> disk_space_warning;
  std::string status;
  std::uint16_t status_code = 0;
  std::optional<std::string> frame_status;
  std::optional<std::string> audio_status;
  std::optional<std::string> message;
  std::optional<std::string> verbose_instructions;
  std::optional<HdCaptureHealthDetail> hd_capture;

  friend bool operator==(const HealthDetail&, const HealthDetail&) = default;
};

inline constexpr const char* UNREACHABLE_MESSAGE = "Local Screenpipe API is unreachable.";

// The block as an object (missing keys take their defaults) or as an array of the fields
// in order (at most 32). Absent on any type error, or for any other JSON value.
std::optional<HdCaptureHealthDetail> read_hd_capture(const json::Json& value);

// The record of one reply: its HTTP status and its body already read as JSON (any value).
HealthDetail health_detail_from_reply(std::uint16_t status_code, const json::Json& body);

// status "unreachable", status_code 0, the fixed message, nothing else.
HealthDetail unreachable_health_detail();

// Every key in declaration order; absent values as null.
json::OrderedJson to_json_value(const HdCaptureHealthDetail& detail);
json::OrderedJson to_json_value(const HealthDetail& detail);

}  // namespace framewell::screenpipe
