// Progress and verdicts of table mirroring: which row is which (MirrorRowKey), how far a
// table has come (MirrorCursorState), rows that failed (MirrorFailedRow) and the server's
// per-table verdict of an ingest request (MirrorTableSyncResult, MirrorRejectedRow).
//
// The readers are tolerant of shape (object or array form, unknown keys ignored) but strict
// of types, and fail with the same texts as the server's JSON reader, so a failure reads
// the same in our logs as in its.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "base/text/json.h"

namespace framewell::sync::types {

// Identity of one row within its table; only the ids of the table's key kind are present.
struct MirrorRowKey {
  std::optional<std::int64_t> local_id{};
  std::optional<std::int64_t> local_frame_id{};
  std::optional<std::int64_t> local_audio_chunk_id{};
  std::optional<std::int64_t> local_tag_id{};
  std::optional<std::int64_t> local_vision_id{};

  friend bool operator==(const MirrorRowKey&, const MirrorRowKey&) = default;
};

// How far mirroring of one table has come. Positions order by `local_id`, then
// `local_secondary_id`.
struct MirrorCursorState {
  std::int64_t local_id = 0;
  std::int64_t local_secondary_id = 0;

  friend auto operator<=>(const MirrorCursorState&, const MirrorCursorState&) = default;
};

struct MirrorFailedRow {
  MirrorRowKey key;
  std::uint32_t attempts = 0;
  std::optional<std::string> last_error{};

  friend bool operator==(const MirrorFailedRow&, const MirrorFailedRow&) = default;
};

struct MirrorRejectedRow {
  MirrorRowKey key;
  std::optional<std::string> error{};

  friend bool operator==(const MirrorRejectedRow&, const MirrorRejectedRow&) = default;
};

struct MirrorTableSyncResult {
  std::uint64_t accepted = 0;
  std::vector<MirrorRejectedRow> rejected;

  friend bool operator==(const MirrorTableSyncResult&, const MirrorTableSyncResult&) = default;
};

// Writers: only the records kept in the sync-state file are ever written.
// A key holds only its present ids (an empty object when none).
json::OrderedJson to_json_value(const MirrorRowKey& key);
json::OrderedJson to_json_value(const MirrorCursorState& cursor);
json::OrderedJson to_json_value(const MirrorFailedRow& row);

// Readers of an already parsed value.
Result<MirrorRowKey> read_mirror_row_key(const json::Json& value);
Result<MirrorCursorState> read_mirror_cursor_state(const json::Json& value);
Result<MirrorFailedRow> read_mirror_failed_row(const json::Json& value);
// Object form only: the key's ids stand at the top level beside `error`.
Result<MirrorRejectedRow> read_mirror_rejected_row(const json::Json& value);
Result<MirrorTableSyncResult> read_mirror_table_sync_result(const json::Json& value);

// A list must be an array and a map an object; the first element or entry that does not
// read ends the read with its failure.
template <typename T>
Result<std::vector<T>> read_list(const json::Json& value, Result<T> (*read)(const json::Json&)) {
  if (!value.is_array()) return fail(json::invalid_type(value, "a sequence"));
  std::vector<T> list;
  list.reserve(value.size());
  for (const auto& element : value) {
    auto item = read(element);
    if (!item) return fail(std::move(item.error()));
    list.push_back(std::move(*item));
  }
  return list;
}

template <typename T>
Result<std::unordered_map<std::string, T>> read_map(const json::Json& value,
                                                    Result<T> (*read)(const json::Json&)) {
  if (!value.is_object()) return fail(json::invalid_type(value, "a map"));
  std::unordered_map<std::string, T> map;
  for (const auto& [name, entry] : value.items()) {
    auto item = read(entry);
    if (!item) return fail(std::move(item.error()));
    map.insert_or_assign(name, std::move(*item));
  }
  return map;
}

}  // namespace framewell::sync::types

// Keys are kept in hash sets; the hash covers all five ids in order, absent ones included.
template <>
struct std::hash<framewell::sync::types::MirrorRowKey> {
  std::size_t operator()(const framewell::sync::types::MirrorRowKey& key) const noexcept;
};
