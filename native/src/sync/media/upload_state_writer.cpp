// Writing the media upload state: the indented form the file holds, each member this
// version does not know written back as the file held it.
#include <string>
#include <string_view>

#include "base/text/json.h"
#include "sync/media/upload_state.h"

namespace framewell::sync::media_state {

namespace {

using json::OrderedJson;

// The indented text of a value as the file holds it `indent` spaces deep: dump's own form,
// every line after the first moved right. A line break inside a text is written escaped,
// so every break in the dump is one between lines.
void append_indented(std::string& out, const OrderedJson& value, std::size_t indent) {
  const std::string text = value.dump(2, ' ', /*ensure_ascii=*/false);
  out.reserve(out.size() + text.size());
  for (char c : text) {
    out += c;
    if (c == '\n') out.append(indent, ' ');
  }
}

template <typename T>
OrderedJson or_null(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

OrderedJson to_json(const RecordingUploadEntry& entry) {
  OrderedJson out = OrderedJson::object();
  out["kind"] = types::to_text(entry.kind);
  out["local_chunk_id"] = entry.local_chunk_id;
  out["status"] = to_text(entry.status);
  out["local_file_deleted"] = entry.local_file_deleted;
  out["object_key"] = or_null(entry.object_key);
  out["size_bytes"] = entry.size_bytes;
  out["sha256"] = or_null(entry.sha256);
  out["time_start"] = or_null(entry.time_start);
  out["time_end"] = or_null(entry.time_end);
  out["duration"] = or_null(entry.duration);
  out["fps"] = or_null(entry.fps);
  out["device_name"] = or_null(entry.device_name);
  out["content_type"] = or_null(entry.content_type);
  out["attempts"] = entry.attempts;
  out["last_error"] = or_null(entry.last_error);
  out["completed_at"] = or_null(entry.completed_at);
  return out;
}

OrderedJson to_json(const ImageUploadEntry& entry) {
  OrderedJson out = OrderedJson::object();
  out["local_frame_id"] = entry.local_frame_id;
  out["source_type"] = types::to_text(entry.source_type);
  out["status"] = to_text(entry.status);
  out["local_file_deleted"] = entry.local_file_deleted;
  out["object_key"] = or_null(entry.object_key);
  out["size_bytes"] = entry.size_bytes;
  out["sha256"] = or_null(entry.sha256);
  out["source_path"] = or_null(entry.source_path);
  out["timestamp"] = entry.timestamp;
  out["device_name"] = or_null(entry.device_name);
  out["frame_name"] = or_null(entry.frame_name);
  out["content_type"] = or_null(entry.content_type);
  out["attempts"] = entry.attempts;
  out["last_error"] = or_null(entry.last_error);
  out["completed_at"] = or_null(entry.completed_at);
  return out;
}

OrderedJson to_json(const RetiredUploads& retired) {
  OrderedJson out = OrderedJson::object();
  out["synced"] = retired.synced;
  out["uploaded_bytes"] = retired.uploaded_bytes;
  return out;
}

// A record's members this version does not know, after the ones it writes, `indent` spaces
// deep: the record's text ends in its closing brace on a line of its own, `indent - 2`
// spaces deep, which is `indent` bytes with the line break.
void append_unknown(std::string& out, const UnknownMembers& unknown, std::size_t indent) {
  if (unknown.empty()) return;
  out.resize(out.size() - indent);
  for (const auto& [member, value] : unknown) {
    out += ",\n";
    out.append(indent, ' ');
    out += member;
    out += ": ";
    out += value;
  }
  out += '\n';
  out.append(indent - 2, ' ');
  out += '}';
}

}  // namespace

std::string RecordingUploadState::serialize() const {
  // The indented form of OrderedJson's dump(2) of the whole document, put together here: an
  // ordered object finds a key by walking its members, so building the maps as such objects
  // costs the square of the number of entries.
  std::string out;
  const auto key_at = [&](std::string_view key, std::size_t indent) {
    out.append(indent, ' ');
    out += OrderedJson(key).dump(-1, ' ', /*ensure_ascii=*/false);
    out += ": ";
  };
  const auto map_at = [&](std::string_view name, const auto& map, const auto& kept) {
    out += ",\n";
    key_at(name, 2);
    if (map.empty() && kept.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    const auto next = [&](std::string_view key) {
      if (!first) out += ",\n";
      first = false;
      key_at(key, 4);
    };
    for (const auto& [key, entry] : map) {
      next(key);
      append_indented(out, to_json(entry), 4);
      append_unknown(out, entry.unknown_members, 6);
    }
    for (const auto& [key, text] : kept) {
      next(key);
      out += text;
    }
    out += "\n  }";
  };
  const auto retired_at = [&](std::string_view name, const RetiredUploads& retired) {
    if (retired.empty()) return;
    out += ",\n";
    key_at(name, 2);
    append_indented(out, to_json(retired), 2);
    append_unknown(out, retired.unknown_members, 4);
  };
  out += "{\n";
  key_at("schema_version", 2);
  out += std::to_string(schema_version);
  map_at("uploads", uploads, kept_uploads);
  map_at("image_uploads", image_uploads, kept_image_uploads);
  retired_at("retired_uploads", retired_uploads);
  retired_at("retired_image_uploads", retired_image_uploads);
  for (const auto& [member, value] : unknown_members) {
    out += ",\n  ";
    out += member;
    out += ": ";
    out += value;
  }
  out += "\n}";
  return out;
}

}  // namespace framewell::sync::media_state
