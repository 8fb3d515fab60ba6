/*
 * Turns the JSON body of a health reply into typed records and turns those records back into JSON
 * with a fixed key order. A reply enters through health_detail_from_reply, which takes the
 * top-level texts one by one and hands the capture block to read_hd_capture. That reader and the
 * block's writer both walk the same field list, and overload resolution on each field's type picks
 * the conversion. The functions keep no shared state, so they can be called in any order.
 */
#include "screenpipe/health.h"

#include <cstddef>
#include <type_traits>
#include <utility>

namespace framewell::screenpipe {

namespace {

// Calls `visit(name, field)` for every field of the HD capture block, in declaration order.
// Reading, writing and the array form all follow this one list.
template <typename Detail, typename Visitor>
void for_each_field(Detail& d, Visitor&& visit) {
  // The name is the JSON key and the position is the array slot, so renaming an entry changes the
  // object form and moving one changes the meaning of arrays.
  visit("media_start_relative_ms", d.media_start_relative_ms);
  visit("status", d.status);
  visit("degraded", d.degraded);
  visit("last_error", d.last_error);
  visit("last_error_timestamp", d.last_error_timestamp);
  visit("last_frame_timestamp", d.last_frame_timestamp);
  visit("frames_seen_current_chunk", d.frames_seen_current_chunk);
  visit("frames_written_current_chunk", d.frames_written_current_chunk);
  visit("frame_size_mismatches_current_chunk", d.frame_size_mismatches_current_chunk);
  visit("current_monitor_id", d.current_monitor_id);
  visit("current_monitor_width", d.current_monitor_width);
  visit("current_monitor_height", d.current_monitor_height);
  visit("current_chunk_path", d.current_chunk_path);
  visit("last_chunk_path", d.last_chunk_path);
  visit("encoder", d.encoder);
  visit("hardware_encoder", d.hardware_encoder);
  visit("adapter", d.adapter);
  visit("capture_method", d.capture_method);
  visit("texture_path", d.texture_path);
  visit("requested_fps", d.requested_fps);
  visit("rendered_fps", d.rendered_fps);
  visit("effective_fps", d.effective_fps);
  visit("capture_dropped_frames", d.capture_dropped_frames);
  visit("skipped_frames", d.skipped_frames);
  visit("encoder_dropped_frames", d.encoder_dropped_frames);
  visit("segment_sequence", d.segment_sequence);
  visit("last_segment_finalize_latency_ms", d.last_segment_finalize_latency_ms);
  visit("last_segment_gap_ms", d.last_segment_gap_ms);
  visit("host_pid", d.host_pid);
  visit("host_restart_count", d.host_restart_count);
  visit("encoder_fallback_reason", d.encoder_fallback_reason);
  visit("software_encoder_approval_required", d.software_encoder_approval_required);
}

// Kept by hand equal to the number of visit calls above. With a field added there but not counted
// here, read_hd_capture would refuse a full-length array.
constexpr std::size_t HD_CAPTURE_FIELD_COUNT = 32;

// Strict readers of one present value; false on a type or range error.
bool read_value(const json::Json& value, std::string& out) {
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}
bool read_value(const json::Json& value, bool& out) {
  if (!value.is_boolean()) return false;
  out = value.get<bool>();
  return true;
}
// Whole numbers pass too, so 30 reads as 30.0.
bool read_value(const json::Json& value, double& out) {
  if (!value.is_number()) return false;
  out = value.get<double>();
  return true;
}
bool read_value(const json::Json& value, std::uint64_t& out) {
  auto read = json::read_u64(value);
  if (!read) return false;
  out = *read;
  return true;
}
bool read_value(const json::Json& value, std::uint32_t& out) {
  auto read = json::read_u32(value);
  if (!read) return false;
  out = *read;
  return true;
}
// Optional fields: null reads as absent.
template <typename T>
bool read_value(const json::Json& value, std::optional<T>& out) {
  // Only optional fields accept null. A null for a plain field such as degraded fails its type
  // check and with it the whole block.
  if (value.is_null()) {
    out.reset();
    return true;
  }
  // Read into a temporary so that a failed read leaves the field as it was.
  T read{};
  if (!read_value(value, read)) return false;
  out = std::move(read);
  return true;
}

template <typename T>
json::OrderedJson write_value(const T& value) {
  return json::OrderedJson(value);
}
// More specialised than the template above, so optional fields land here and absent ones are
// written as null.
template <typename T>
json::OrderedJson write_value(const std::optional<T>& value) {
  return json::value_or_null(value);
}

// A missing key, a value of another type and a body that is not an object all give the same
// result: absent.
std::optional<std::string> text_or_absent(const json::Json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<HdCaptureHealthDetail> read_hd_capture(const json::Json& value) {
  HdCaptureHealthDetail detail;
  bool ok = true;
  if (value.is_object()) {
    for_each_field(detail, [&](const char* name, auto& field) {
      auto it = value.find(name);
      // The walk cannot be broken off, so ok latches the first failure and later fields are
      // skipped. Keys outside the list are ignored.
      if (ok && it != value.end()) ok = read_value(*it, field);
    });
  } else if (value.is_array()) {
    // A shorter array is fine: [12.5, "recording"] fills the first two fields and leaves the rest
    // at their defaults, and an empty one gives an all-default block.
    if (value.size() > HD_CAPTURE_FIELD_COUNT) return std::nullopt;
    std::size_t index = 0;
    for_each_field(detail, [&](const char*, auto& field) {
      if (ok && index < value.size()) ok = read_value(value[index], field);
      ++index;
    });
  } else {
    return std::nullopt;
  }
  // The fields read before the failure are discarded with the rest.
  if (!ok) return std::nullopt;
  return detail;
}

HealthDetail health_detail_from_reply(std::uint16_t status_code, const json::Json& body) {
  HealthDetail detail;
  // This text is not optional in the record, so it needs a fallback where the others stay absent.
  detail.status = text_or_absent(body, "status").value_or("unknown");
  detail.status_code = status_code;
  detail.frame_status = text_or_absent(body, "frame_status");
  detail.audio_status = text_or_absent(body, "audio_status");
  detail.message = text_or_absent(body, "message");
  detail.verbose_instructions = text_or_absent(body, "verbose_instructions");
  if (body.is_object()) {
    // An explicit null is neither object nor array, so it ends up absent like a missing key.
    if (auto it = body.find("hd_capture"); it != body.end())
      detail.hd_capture = read_hd_capture(*it);
  }
  return detail;
}

HealthDetail unreachable_health_detail() {
  HealthDetail detail;
  detail.status = "unreachable";
  // Zero is not an HTTP status, which keeps this record distinct from one built from a real reply.
  detail.status_code = 0;
  detail.message = UNREACHABLE_MESSAGE;
  return detail;
}

json::OrderedJson to_json_value(const HdCaptureHealthDetail& detail) {
  json::OrderedJson object = json::OrderedJson::object();
  // Nulls written here read back as absent, so read_hd_capture accepts this output.
  for_each_field(detail,
                 [&](const char* name, const auto& field) { object[name] = write_value(field); });
  return object;
}

json::OrderedJson to_json_value(const HealthDetail& detail) {
  json::OrderedJson object = json::OrderedJson::object();
  // The ordered object keeps insertion order, so the sequence of these assignments is the
  // published key order.
  object["recording_started_at_ms"] = json::value_or_null(detail.recording_started_at_ms);
  object["disk_space_warning"] = json::value_or_null(detail.disk_space_warning);
  object["status"] = detail.status;
  object["status_code"] = detail.status_code;
  object["frame_status"] = json::value_or_null(detail.frame_status);
  object["audio_status"] = json::value_or_null(detail.audio_status);
  object["message"] = json::value_or_null(detail.message);
  object["verbose_instructions"] = json::value_or_null(detail.verbose_instructions);
  object["hd_capture"] =
      detail.hd_capture ? to_json_value(*detail.hd_capture) : json::OrderedJson(nullptr);
  return object;
}

}  // namespace framewell::screenpipe
