#include "sync/types/mirror_records.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace framewell::sync::types {
namespace {

using json::Json;
using json::OrderedJson;

constexpr std::array<std::string_view, 5> ROW_KEY_FIELDS = {
    "local_id", "local_frame_id", "local_audio_chunk_id", "local_tag_id", "local_vision_id"};

std::optional<std::int64_t> MirrorRowKey::*const ROW_KEY_MEMBERS[] = {
    &MirrorRowKey::local_id, &MirrorRowKey::local_frame_id, &MirrorRowKey::local_audio_chunk_id,
    &MirrorRowKey::local_tag_id, &MirrorRowKey::local_vision_id};

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

// An array form may not carry more elements than the record has fields; serde checks this
// only after reading the fields it knows, so element failures come first.
Result<void> check_no_extra_elements(const Json& array, std::size_t field_count) {
  if (array.size() > field_count) {
    return fail(invalid_length(array.size(), "fewer elements in array"));
  }
  return {};
}

// The value standing for field `index`: an object member by name or an array element by
// position; nullptr when the object lacks the key or the array is shorter.
const Json* field_value(const Json& record, std::string_view name, std::size_t index) {
  if (record.is_array()) return index < record.size() ? &record[index] : nullptr;
  auto it = record.find(name);
  return it == record.end() ? nullptr : &*it;
}

// A present id must be an i64; a missing or null one is absent.
Result<std::optional<std::int64_t>> read_optional_id(const Json* value) {
  if (value == nullptr || value->is_null()) return std::optional<std::int64_t>{};
  auto id = json::read_i64(*value);
  if (!id) return fail(std::move(id.error()));
  return std::optional<std::int64_t>{*id};
}

Result<std::optional<std::string>> read_optional_text(const Json* value) {
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  auto text = json::read_string(*value);
  if (!text) return fail(std::move(text.error()));
  return std::optional<std::string>{std::move(*text)};
}

// Reads the five ids from `record`: a key's own object or array, or a rejected row's object.
Result<MirrorRowKey> read_row_key_fields(const Json& record) {
  MirrorRowKey key;
  for (std::size_t index = 0; index < ROW_KEY_FIELDS.size(); ++index) {
    auto id = read_optional_id(field_value(record, ROW_KEY_FIELDS[index], index));
    if (!id) return fail(std::move(id.error()));
    key.*ROW_KEY_MEMBERS[index] = *id;
  }
  return key;
}

}  // namespace

OrderedJson to_json_value(const MirrorRowKey& key) {
  OrderedJson object = OrderedJson::object();
  for (std::size_t index = 0; index < ROW_KEY_FIELDS.size(); ++index) {
    const auto& id = key.*ROW_KEY_MEMBERS[index];
    if (id) object[std::string(ROW_KEY_FIELDS[index])] = *id;
  }
  return object;
}

OrderedJson to_json_value(const MirrorCursorState& cursor) {
  OrderedJson object = OrderedJson::object();
  object["local_id"] = cursor.local_id;
  object["local_secondary_id"] = cursor.local_secondary_id;
  return object;
}

OrderedJson to_json_value(const MirrorFailedRow& row) {
  OrderedJson object = OrderedJson::object();
  object["key"] = to_json_value(row.key);
  object["attempts"] = row.attempts;
  object["last_error"] = row.last_error ? OrderedJson(*row.last_error) : OrderedJson(nullptr);
  return object;
}

Result<MirrorRowKey> read_mirror_row_key(const Json& value) {
  if (!value.is_object() && !value.is_array()) {
    return fail(json::invalid_type(value, "struct MirrorRowKey"));
  }
  auto key = read_row_key_fields(value);
  if (!key) return key;
  if (value.is_array()) {
    if (auto extra = check_no_extra_elements(value, ROW_KEY_FIELDS.size()); !extra) {
      return fail(std::move(extra.error()));
    }
  }
  return key;
}

Result<MirrorCursorState> read_mirror_cursor_state(const Json& value) {
  if (!value.is_object() && !value.is_array()) {
    return fail(json::invalid_type(value, "struct MirrorCursorState"));
  }
  MirrorCursorState cursor;
  // Both positions default to 0 when missing, but a null is no position.
  if (const Json* local_id = field_value(value, "local_id", 0)) {
    auto read = json::read_i64(*local_id);
    if (!read) return fail(std::move(read.error()));
    cursor.local_id = *read;
  }
  if (const Json* secondary = field_value(value, "local_secondary_id", 1)) {
    auto read = json::read_i64(*secondary);
    if (!read) return fail(std::move(read.error()));
    cursor.local_secondary_id = *read;
  }
  if (value.is_array()) {
    if (auto extra = check_no_extra_elements(value, 2); !extra) {
      return fail(std::move(extra.error()));
    }
  }
  return cursor;
}

Result<MirrorFailedRow> read_mirror_failed_row(const Json& value) {
  if (!value.is_object() && !value.is_array()) {
    return fail(json::invalid_type(value, "struct MirrorFailedRow"));
  }
  MirrorFailedRow row;
  const Json* key = field_value(value, "key", 0);
  if (key == nullptr) {
    if (value.is_array()) {
      return fail(invalid_length(0, "struct MirrorFailedRow with 3 elements"));
    }
    return fail(json::missing_field("key"));
  }
  auto read_key = read_mirror_row_key(*key);
  if (!read_key) return fail(std::move(read_key.error()));
  row.key = *read_key;

  if (const Json* attempts = field_value(value, "attempts", 1)) {
    auto read = json::read_u32(*attempts);
    if (!read) return fail(std::move(read.error()));
    row.attempts = *read;
  }
  auto last_error = read_optional_text(field_value(value, "last_error", 2));
  if (!last_error) return fail(std::move(last_error.error()));
  row.last_error = std::move(*last_error);

  if (value.is_array()) {
    if (auto extra = check_no_extra_elements(value, 3); !extra) {
      return fail(std::move(extra.error()));
    }
  }
  return row;
}

Result<MirrorRejectedRow> read_mirror_rejected_row(const Json& value) {
  if (!value.is_object()) return fail(json::invalid_type(value, "struct MirrorRejectedRow"));
  MirrorRejectedRow row;
  auto key = read_row_key_fields(value);
  if (!key) return fail(std::move(key.error()));
  row.key = *key;
  auto error = read_optional_text(field_value(value, "error", 0));
  if (!error) return fail(std::move(error.error()));
  row.error = std::move(*error);
  return row;
}

Result<MirrorTableSyncResult> read_mirror_table_sync_result(const Json& value) {
  if (!value.is_object() && !value.is_array()) {
    return fail(json::invalid_type(value, "struct MirrorTableSyncResult"));
  }
  MirrorTableSyncResult result;
  if (const Json* accepted = field_value(value, "accepted", 0)) {
    auto read = json::read_u64(*accepted);
    if (!read) return fail(std::move(read.error()));
    result.accepted = *read;
  }
  if (const Json* rejected = field_value(value, "rejected", 1)) {
    auto read = read_list<MirrorRejectedRow>(*rejected, read_mirror_rejected_row);
    if (!read) return fail(std::move(read.error()));
    result.rejected = std::move(*read);
  }
  if (value.is_array()) {
    if (auto extra = check_no_extra_elements(value, 2); !extra) {
      return fail(std::move(extra.error()));
    }
  }
  return result;
}

}  // namespace framewell::sync::types

std::size_t std::hash<framewell::sync::types::MirrorRowKey>::operator()(
    const framewell::sync::types::MirrorRowKey& key) const noexcept {
  std::size_t seed = 0;
  auto combine = [&seed](const std::optional<std::int64_t>& id) {
    // Absent and present-with-value hash apart, so {None, 5} and {5, None} differ.
    std::size_t part = id ? std::hash<std::int64_t>{}(*id) * 2 + 1 : 0;
    seed ^= part + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  };
  combine(key.local_id);
  combine(key.local_frame_id);
  combine(key.local_audio_chunk_id);
  combine(key.local_tag_id);
  combine(key.local_vision_id);
  return seed;
}
