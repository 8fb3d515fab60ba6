#include "sync/mirror/rows.h"

#include <charconv>
#include <cmath>
#include <utility>

#include "base/text/strings.h"

namespace framewell::sync::mirror {
namespace {

using json::Json;
using types::MirrorRowKey;

// The id under `name` when it holds an integer; null and absent both count as missing.
std::optional<std::int64_t> payload_id(const Json& payload, const char* name) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(name);
  if (it == payload.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// Text-cast values are read raw: a lossy decode keeps rows with broken bytes instead of
// failing the whole fetch on them.
Result<std::optional<std::string>> read_text_lossy(const sqlite::Statement& row, int index) {
  switch (row.column_type(index)) {
    case sqlite::ValueType::Null:
      return std::optional<std::string>{};
    case sqlite::ValueType::Text:
      return std::optional<std::string>{json::to_valid_utf8(row.column_text(index))};
    default:
      // Not what a text cast gives; let the typed reader word the failure.
      return row.read_optional_text(index);
  }
}

}  // namespace

Json MirrorRow::payload_with_owner(std::string_view user_id, std::string_view device_id) const {
  Json copy = payload;
  if (copy.is_object()) {
    copy["user_id"] = std::string(user_id);
    copy["device_id"] = std::string(device_id);
  }
  return copy;
}

std::optional<std::string> canonical_integer_hash(std::string_view text) {
  std::string_view digits = strings::trim(text);
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse the signed text whole so that the most negative value still fits.
  std::string signed_text = negative ? "-" : "";
  signed_text.append(digits);
  std::int64_t value = 0;
  const auto [end, error] =
      std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (error != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return std::to_string(value);
}

Result<Json> read_mirror_value(const sqlite::Statement& row, int index, MirrorValueKind kind) {
  switch (kind) {
    case MirrorValueKind::Integer:
    case MirrorValueKind::Bool: {
      auto value = row.read_optional_i64(index);
      if (!value) return fail(std::move(value.error()));
      if (!value->has_value()) return Json(nullptr);
      if (kind == MirrorValueKind::Bool) return Json(**value != 0);
      return Json(**value);
    }
    case MirrorValueKind::Real: {
      auto value = row.read_optional_f64(index);
      if (!value) return fail(std::move(value.error()));
      if (!value->has_value() || !std::isfinite(**value)) return Json(nullptr);
      return Json(**value);
    }
    case MirrorValueKind::IntegerHash:
    case MirrorValueKind::Text:
    case MirrorValueKind::Json: {
      auto value = read_text_lossy(row, index);
      if (!value) return fail(std::move(value.error()));
      if (!value->has_value()) return Json(nullptr);
      if (kind == MirrorValueKind::Text) return Json(std::move(**value));
      if (kind == MirrorValueKind::IntegerHash) {
        auto canonical = canonical_integer_hash(**value);
        return canonical ? Json(std::move(*canonical)) : Json(nullptr);
      }
      auto parsed = json::parse(**value);
      return parsed ? std::move(*parsed) : Json(nullptr);
    }
  }
  return Json(nullptr);
}

Result<MirrorRowKey> mirror_row_key(const MirrorTableSpec& table_entry, const Json& payload) {
  MirrorRowKey key;
  bool complete = true;
  const auto take = [&](std::optional<std::int64_t> MirrorRowKey::*field, const char* name) {
    key.*field = payload_id(payload, name);
    complete = complete && (key.*field).has_value();
  };
  switch (table_entry.key_kind) {
    case MirrorKeyKind::Id:
      take(&MirrorRowKey::local_id, "local_id");
      break;
    case MirrorKeyKind::FrameId:
      take(&MirrorRowKey::local_frame_id, "local_frame_id");
      break;
    case MirrorKeyKind::AudioChunkTag:
      take(&MirrorRowKey::local_audio_chunk_id, "local_audio_chunk_id");
      take(&MirrorRowKey::local_tag_id, "local_tag_id");
      break;
    case MirrorKeyKind::VisionTag:
      take(&MirrorRowKey::local_vision_id, "local_vision_id");
      take(&MirrorRowKey::local_tag_id, "local_tag_id");
      break;
  }
  if (!complete)
    return fail("Mirror row for {} is missing local identity", table_entry.name.text());
  return key;
}

std::pair<std::int64_t, std::int64_t> cursor_pair_of(MirrorKeyKind kind, const MirrorRowKey& key) {
  switch (kind) {
    case MirrorKeyKind::Id:
      return {key.local_id.value_or(0), 0};
    case MirrorKeyKind::FrameId:
      return {key.local_frame_id.value_or(0), 0};
    case MirrorKeyKind::AudioChunkTag:
      return {key.local_audio_chunk_id.value_or(0), key.local_tag_id.value_or(0)};
    case MirrorKeyKind::VisionTag:
      return {key.local_vision_id.value_or(0), key.local_tag_id.value_or(0)};
  }
  return {0, 0};
}

}  // namespace framewell::sync::mirror
