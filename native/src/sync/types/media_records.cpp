#include "sync/types/media_records.h"

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text/json_nesting.h"

namespace framewell::sync::types {
namespace {

using json::Json;
using json::OrderedJson;

OrderedJson number_or_null(double value) {
  return std::isfinite(value) ? OrderedJson(value) : OrderedJson(nullptr);
}

void put_if_present(OrderedJson& object, const char* name, const std::optional<double>& value) {
  if (value) object[name] = number_or_null(*value);
}
void put_if_present(OrderedJson& object, const char* name,
                    const std::optional<std::int64_t>& value) {
  if (value) object[name] = *value;
}
void put_if_present(OrderedJson& object, const char* name,
                    const std::optional<std::string>& value) {
  if (value) object[name] = *value;
}

void put_coordinate_metadata(OrderedJson& object, const RecordingCoordinateMetadata& metadata) {
  put_if_present(object, "coordinate_space_origin_x", metadata.coordinate_space_origin_x);
  put_if_present(object, "coordinate_space_origin_y", metadata.coordinate_space_origin_y);
  put_if_present(object, "coordinate_space_width", metadata.coordinate_space_width);
  put_if_present(object, "coordinate_space_height", metadata.coordinate_space_height);
  put_if_present(object, "display_pixel_width", metadata.display_pixel_width);
  put_if_present(object, "display_pixel_height", metadata.display_pixel_height);
  put_if_present(object, "video_width", metadata.video_width);
  put_if_present(object, "video_height", metadata.video_height);
  put_if_present(object, "display_id", metadata.display_id);
  put_if_present(object, "display_scale_factor", metadata.display_scale_factor);
}

// The two-name enumerations read alike: the name as a string, or {"<name>": null}.
template <typename Enum>
Result<Enum> read_two_name_enum(const Json& value, std::string_view first_name, Enum first,
                                std::string_view second_name, Enum second) {
  const Json* payload = nullptr;
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object()) {
    if (value.size() != 1) return fail("invalid value: map, expected map with a single key");
    name = value.begin().key();
    payload = &value.begin().value();
  } else {
    return fail(json::invalid_type(value, "string or map"));
  }
  Enum result;
  if (name == first_name) {
    result = first;
  } else if (name == second_name) {
    result = second;
  } else {
    return fail("unknown variant `{}`, expected `{}` or `{}`", name, first_name, second_name);
  }
  if (payload != nullptr && !payload->is_null()) {
    return fail(json::invalid_type(*payload, "unit variant"));
  }
  return result;
}

// The members of a top-level object in document order, a repeated key kept as often as it
// appears. The dynamic value collapses repeats, but a reply that names a field twice must
// be refused, as the server's own reader would. It stops where the nesting reaches
// json::MAX_NESTING, as every reader of a reply does.
class TopLevelMembers {
 public:
  using Members = std::vector<std::pair<std::string, Json>>;

  bool null() {
    return scalar(Json(nullptr), [&] { return member_->null(); });
  }
  bool boolean(bool value) {
    return scalar(Json(value), [&] { return member_->boolean(value); });
  }
  bool number_integer(Json::number_integer_t value) {
    return scalar(Json(value), [&] { return member_->number_integer(value); });
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    return scalar(Json(value), [&] { return member_->number_unsigned(value); });
  }
  bool number_float(Json::number_float_t value, const Json::string_t& text) {
    return scalar(Json(value), [&] { return member_->number_float(value, text); });
  }
  bool string(Json::string_t& value) {
    return scalar(Json(value), [&] { return member_->string(value); });
  }
  bool binary(Json::binary_t& value) {
    return scalar(Json::binary(value), [&] { return member_->binary(value); });
  }
  bool start_object(std::size_t size) {
    if (!nesting_.enter()) return false;
    if (nesting_.depth() == 1) return true;
    begin_member_if_needed();
    return member_->start_object(size);
  }
  bool end_object() {
    nesting_.leave();
    if (nesting_.depth() == 0) return true;
    return member_->end_object();
  }
  bool start_array(std::size_t size) {
    if (!nesting_.enter()) return false;
    if (nesting_.depth() == 1) return true;
    begin_member_if_needed();
    return member_->start_array(size);
  }
  bool end_array() {
    nesting_.leave();
    if (nesting_.depth() == 0) return true;
    return member_->end_array();
  }
  bool key(Json::string_t& name) {
    if (nesting_.depth() == 1) {
      members_.emplace_back(name, Json());
      return true;
    }
    return member_->key(name);
  }
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

  Members take() { return std::move(members_); }

 private:
  template <typename Forward>
  bool scalar(Json value, Forward forward) {
    if (nesting_.depth() == 1) {
      members_.back().second = std::move(value);
      return true;
    }
    return forward();
  }
  void begin_member_if_needed() {
    if (nesting_.depth() == 2) {
      member_ = std::make_unique<nlohmann::detail::json_sax_dom_parser<Json>>(
          members_.back().second, false);
    }
  }

  Members members_;
  json::Nesting nesting_;
  std::unique_ptr<nlohmann::detail::json_sax_dom_parser<Json>> member_;
};

Result<std::map<std::string, std::string>> read_headers(const Json& value) {
  if (!value.is_object()) return fail(json::invalid_type(value, "a map"));
  std::map<std::string, std::string> headers;
  for (const auto& [name, header] : value.items()) {
    auto text = json::read_string(header);
    if (!text) return fail(std::move(text.error()));
    headers[name] = std::move(*text);
  }
  return headers;
}

constexpr const char* RESPONSE_FIELDS[] = {"upload_url", "object_key", "upload_headers", "local"};

// Reads one field of the reply into `response`.
Result<void> read_response_field(std::size_t index, const Json& value,
                                 RecordingUploadUrlResponse& response) {
  switch (index) {
    case 0:
    case 1: {
      auto text = json::read_string(value);
      if (!text) return fail(std::move(text.error()));
      (index == 0 ? response.upload_url : response.object_key) = std::move(*text);
      return {};
    }
    case 2: {
      auto headers = read_headers(value);
      if (!headers) return fail(std::move(headers.error()));
      response.upload_headers = std::move(*headers);
      return {};
    }
    default: {
      auto local = json::read_bool(value);
      if (!local) return fail(std::move(local.error()));
      response.local = *local;
      return {};
    }
  }
}

Result<RecordingUploadUrlResponse> read_response_array(const Json& array) {
  RecordingUploadUrlResponse response;
  for (std::size_t index = 0; index < 4; ++index) {
    if (index >= array.size()) {
      if (index < 2) {
        return fail("invalid length {}, expected struct RecordingUploadUrlResponse with 4 elements",
                    index);
      }
      break;
    }
    if (auto read = read_response_field(index, array[index], response); !read) {
      return fail(std::move(read.error()));
    }
  }
  if (array.size() > 4) {
    return fail("invalid length {}, expected fewer elements in array", array.size());
  }
  return response;
}

Result<RecordingUploadUrlResponse> read_response_object(std::string_view body) {
  TopLevelMembers collector;
  // The body already parsed once, within the same nesting limit, so this pass completes.
  if (!Json::sax_parse(body.begin(), body.end(), &collector)) {
    return fail(std::string(json::NESTING_REFUSED));
  }
  RecordingUploadUrlResponse response;
  bool seen[4] = {false, false, false, false};
  for (const auto& [name, value] : collector.take()) {
    for (std::size_t index = 0; index < 4; ++index) {
      if (name != RESPONSE_FIELDS[index]) continue;
      if (seen[index]) return fail("duplicate field `{}`", name);
      seen[index] = true;
      if (auto read = read_response_field(index, value, response); !read) {
        return fail(std::move(read.error()));
      }
    }
  }
  for (std::size_t index = 0; index < 2; ++index) {
    if (!seen[index]) return fail(json::missing_field(RESPONSE_FIELDS[index]));
  }
  return response;
}

}  // namespace

std::string_view to_text(RecordingChunkKind kind) {
  return kind == RecordingChunkKind::Video ? "video" : "audio";
}

std::string_view to_text(FrameImageSourceType source_type) {
  return source_type == FrameImageSourceType::Snapshot ? "snapshot" : "preview";
}

Result<RecordingChunkKind> read_recording_chunk_kind(const Json& value) {
  return read_two_name_enum(value, "video", RecordingChunkKind::Video, "audio",
                            RecordingChunkKind::Audio);
}

Result<FrameImageSourceType> read_frame_image_source_type(const Json& value) {
  return read_two_name_enum(value, "snapshot", FrameImageSourceType::Snapshot, "preview",
                            FrameImageSourceType::Preview);
}

OrderedJson to_json_value(const RecordingUploadUrlRequest& request) {
  OrderedJson object = OrderedJson::object();
  object["user_id"] = request.user_id;
  object["device_id"] = request.device_id;
  object["kind"] = to_text(request.kind);
  object["local_chunk_id"] = request.local_chunk_id;
  put_if_present(object, "session_id", request.session_id);
  put_if_present(object, "capture_start_relative_ms", request.capture_start_relative_ms);
  object["size_bytes"] = request.size_bytes;
  object["sha256"] = request.sha256;
  put_if_present(object, "time_start", request.time_start);
  put_if_present(object, "time_end", request.time_end);
  put_if_present(object, "duration", request.duration);
  put_if_present(object, "fps", request.fps);
  put_if_present(object, "device_name", request.device_name);
  put_if_present(object, "content_type", request.content_type);
  put_coordinate_metadata(object, request.coordinate_metadata);
  return object;
}

OrderedJson to_json_value(const RecordingUploadCompleteRequest& request) {
  OrderedJson object = OrderedJson::object();
  object["user_id"] = request.user_id;
  object["device_id"] = request.device_id;
  object["kind"] = to_text(request.kind);
  object["local_chunk_id"] = request.local_chunk_id;
  put_if_present(object, "session_id", request.session_id);
  put_if_present(object, "capture_start_relative_ms", request.capture_start_relative_ms);
  put_if_present(object, "cursor_trace", request.cursor_trace);
  object["object_key"] = request.object_key;
  object["size_bytes"] = request.size_bytes;
  object["sha256"] = request.sha256;
  put_if_present(object, "time_start", request.time_start);
  put_if_present(object, "time_end", request.time_end);
  put_if_present(object, "duration", request.duration);
  put_if_present(object, "fps", request.fps);
  put_if_present(object, "device_name", request.device_name);
  put_if_present(object, "content_type", request.content_type);
  put_coordinate_metadata(object, request.coordinate_metadata);
  return object;
}

OrderedJson to_json_value(const DiagnosticsUploadUrlRequest& request) {
  OrderedJson object = OrderedJson::object();
  object["bundle_id"] = request.bundle_id;
  object["machine_id"] = request.machine_id;
  object["size_bytes"] = request.size_bytes;
  object["sha256"] = request.sha256;
  object["content_type"] = request.content_type;
  object["app_version"] = request.app_version;
  object["os_name"] = request.os_name;
  object["os_version"] = request.os_version;
  return object;
}

Result<RecordingUploadUrlResponse> parse_recording_upload_url_response(std::string_view body) {
  auto document = json::parse(body);
  if (!document) return fail(std::move(document.error()));
  if (document->is_array()) return read_response_array(*document);
  if (!document->is_object()) {
    return fail(json::invalid_type(*document, "struct RecordingUploadUrlResponse"));
  }
  return read_response_object(body);
}

}  // namespace framewell::sync::types
