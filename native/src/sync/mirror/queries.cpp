#include "sync/mirror/queries.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "observability/log.h"
#include "sync/db_reader/access.h"
#include "sync/mirror/conditions.h"

namespace framewell::sync::mirror {
namespace {

using sqlite::Connection;
using sqlite::Identifier;
using types::MirrorCursorState;
using types::MirrorFailedRow;
using types::MirrorRowKey;

constexpr std::string_view LOG_TARGET = "framewell_poc_lib::sync::mirror";

// The tables a round reads and the statistics count; the others stay in the catalogue for
// verdict handling.
bool is_round_table(const MirrorTableSpec& table_entry, bool include_input_events) {
  const std::string_view name = table_entry.name.text();
  return name == "recording_gaps" || name == "frames" ||
         (include_input_events && name == "ui_events");
}

template <typename Map>
const typename Map::mapped_type* entry_of(const Map& map, const MirrorTableSpec& table_entry) {
  auto it = map.find(std::string(table_entry.name.text()));
  return it == map.end() ? nullptr : &it->second;
}

struct SelectList {
  std::string text;
  // `memories` ordered by update time carries its cursor pair in two extra columns.
  bool has_cursor_columns = false;
};

Result<SelectList> select_list(const Connection& connection, const MirrorTableSpec& table_entry) {
  SelectList list;
  for (const MirrorColumnSpec& column : table_entry.columns) {
    auto expression = select_expr(connection, table_entry, column);
    if (!expression) return fail(std::move(expression.error()));
    if (!list.text.empty()) list.text += ", ";
    list.text += fmt::format("{} AS {}", *expression, column.payload_key.text());
  }
  auto updated = memories_updated_cursor_expr(connection, table_entry);
  if (!updated) return fail(std::move(updated.error()));
  if (updated->has_value()) {
    list.text += fmt::format(
        ", {} AS __mirror_cursor_id, CAST(id AS INTEGER) AS __mirror_cursor_secondary_id",
        **updated);
    list.has_cursor_columns = true;
  }
  return list;
}

// The WHERE text that addresses exactly one recorded row; none when its key lacks an id.
std::optional<std::string> failed_row_condition(MirrorKeyKind kind, const MirrorRowKey& key) {
  switch (kind) {
    case MirrorKeyKind::Id:
      if (key.local_id) return fmt::format("id = {}", *key.local_id);
      break;
    case MirrorKeyKind::FrameId:
      if (key.local_frame_id) return fmt::format("frame_id = {}", *key.local_frame_id);
      break;
    case MirrorKeyKind::AudioChunkTag:
      if (key.local_audio_chunk_id && key.local_tag_id) {
        return fmt::format("audio_chunk_id = {} AND tag_id = {}", *key.local_audio_chunk_id,
                           *key.local_tag_id);
      }
      break;
    case MirrorKeyKind::VisionTag:
      if (key.local_vision_id && key.local_tag_id) {
        return fmt::format("vision_id = {} AND tag_id = {}", *key.local_vision_id,
                           *key.local_tag_id);
      }
      break;
  }
  return std::nullopt;
}

// Whether the row addressed by `condition` still exists.
Result<bool> probe_row(const Connection& connection, const MirrorTableSpec& table_entry,
                       std::string_view condition) {
  const std::string_view name = table_entry.name.text();
  auto probe = connection.prepare(
      fmt::format("SELECT 1 FROM {} WHERE {} LIMIT 1", table_entry.source_table.text(), condition));
  if (!probe) return fail("Failed to prepare {} mirror row probe: {}", name, probe.error());
  auto found = probe->step();
  if (!found) return fail("Failed to read {} mirror row probe: {}", name, found.error());
  return *found;
}

Result<bool> usable_table(const Connection& connection, const MirrorTableSpec& table_entry) {
  auto exists = table_exists(connection, table_entry.source_table);
  if (!exists) return fail(std::move(exists.error()));
  if (!*exists) return false;
  return table_is_compatible(connection, table_entry);
}

// The pending query's WHERE text with the table's own cursor, synced keys and failed rows.
Result<std::string> table_where_clause(const Connection& connection,
                                       const MirrorTableSpec& table_entry,
                                       const MirrorCursors& cursors,
                                       const MirrorFailedRows& failed_rows,
                                       const MirrorSyncedRowKeys& synced_row_keys) {
  const MirrorCursorState* cursor = entry_of(cursors, table_entry);
  const auto* failed = entry_of(failed_rows, table_entry);
  const auto* synced = entry_of(synced_row_keys, table_entry);
  return pending_where_clause(
      connection, table_entry, cursor != nullptr ? *cursor : MirrorCursorState{},
      synced != nullptr ? std::span<const MirrorRowKey>(*synced) : std::span<const MirrorRowKey>(),
      failed != nullptr ? std::span<const MirrorFailedRow>(*failed)
                        : std::span<const MirrorFailedRow>());
}

MirrorPendingBatch batch_of(
    std::vector<std::pair<const MirrorTableSpec*, TablePendingRows>> tables) {
  MirrorPendingBatch batch;
  for (auto& [table_entry, pending] : tables) {
    const std::string name(table_entry->name.text());
    if (!pending.missing_failed_keys.empty()) {
      batch.missing_failed_keys.emplace(name, std::move(pending.missing_failed_keys));
    }
    if (!pending.rows.empty()) batch.tables.push_back({name, std::move(pending.rows)});
  }
  return batch;
}

}  // namespace

std::size_t fetch_row_limit(const MirrorTableSpec& table_entry) {
  return table_entry.small_batch ? MIRROR_SMALL_BATCH_FETCH_ROW_LIMIT : MIRROR_FETCH_ROW_LIMIT;
}

// The capture database is found and opened exactly as every other capture reader does it.
Result<std::filesystem::path> db_path() {
  return db_reader::db_path();
}

Result<Connection> open_db() {
  return db_reader::open_db();
}

Result<bool> table_exists(const Connection& connection, Identifier table) {
  return db_reader::table_exists(connection, table.text());
}

Result<bool> table_is_compatible(const Connection& connection, const MirrorTableSpec& table_entry) {
  std::vector<std::string_view> missing;
  for (const MirrorColumnSpec& column : table_entry.columns) {
    if (!column.required) continue;
    auto found = has_column(connection, table_entry.source_table, column.source_column);
    if (!found) return fail(std::move(found.error()));
    if (!*found) missing.push_back(column.source_column.text());
  }
  if (missing.empty()) return true;
  observability::log_warn(
      LOG_TARGET,
      "Skipping mirror table {} from source table {} because required columns are missing: {}",
      table_entry.name.text(), table_entry.source_table.text(), fmt::join(missing, ", "));
  return false;
}

Result<std::string> select_expr(const Connection& connection, const MirrorTableSpec& table_entry,
                                const MirrorColumnSpec& column) {
  auto found = has_column(connection, table_entry.source_table, column.source_column);
  if (!found) return fail(std::move(found.error()));
  if (!*found) {
    if (column.required) {
      return fail("Mirror source table {} is missing required column {}",
                  table_entry.source_table.text(), column.source_column.text());
    }
    return std::string("NULL");
  }
  std::string_view type;
  switch (column.kind) {
    case MirrorValueKind::Integer:
    case MirrorValueKind::Bool:
      type = "INTEGER";
      break;
    case MirrorValueKind::Real:
      type = "REAL";
      break;
    case MirrorValueKind::IntegerHash:
    case MirrorValueKind::Text:
    case MirrorValueKind::Json:
      type = "TEXT";
      break;
  }
  return fmt::format("CAST({} AS {})", column.source_column.text(), type);
}

Result<std::string> order_clause(const Connection& connection, const MirrorTableSpec& table_entry) {
  switch (table_entry.key_kind) {
    case MirrorKeyKind::FrameId:
      return std::string("ORDER BY frame_id ASC");
    case MirrorKeyKind::AudioChunkTag:
      return std::string("ORDER BY audio_chunk_id ASC, tag_id ASC");
    case MirrorKeyKind::VisionTag:
      return std::string("ORDER BY vision_id ASC, tag_id ASC");
    case MirrorKeyKind::Id:
      break;
  }
  auto updated = memories_updated_cursor_expr(connection, table_entry);
  if (!updated) return fail(std::move(updated.error()));
  if (updated->has_value()) return fmt::format("ORDER BY {} ASC, id ASC", **updated);
  return std::string("ORDER BY id ASC");
}

Result<std::vector<MirrorRow>> fetch_rows(const Connection& connection,
                                          const MirrorTableSpec& table_entry,
                                          std::string_view where_clause, std::string_view order_by,
                                          std::size_t row_limit, bool is_retry) {
  const std::string_view name = table_entry.name.text();
  auto list = select_list(connection, table_entry);
  if (!list) return fail(std::move(list.error()));
  auto statement = connection.prepare(fmt::format("SELECT {} FROM {} WHERE {} {} LIMIT {}",
                                                  list->text, table_entry.source_table.text(),
                                                  where_clause, order_by, row_limit));
  if (!statement) return fail("Failed to prepare {} mirror query: {}", name, statement.error());

  std::vector<MirrorRow> rows;
  const int column_count = static_cast<int>(table_entry.columns.size());
  while (true) {
    auto has_row = statement->step();
    if (!has_row) return fail("Failed to read {} mirror row: {}", name, has_row.error());
    if (!*has_row) break;

    MirrorRow row;
    row.payload = json::Json::object();
    for (int index = 0; index < column_count; ++index) {
      const MirrorColumnSpec& column = table_entry.columns[static_cast<std::size_t>(index)];
      auto value = read_mirror_value(*statement, index, column.kind);
      if (!value) return fail("Failed to read {} mirror row: {}", name, value.error());
      row.payload[std::string(column.payload_key.text())] = std::move(*value);
    }
    std::optional<std::pair<std::int64_t, std::int64_t>> cursor_columns;
    if (list->has_cursor_columns) {
      auto cursor = statement->read_i64(column_count);
      if (!cursor) return fail("Failed to read {} mirror row: {}", name, cursor.error());
      auto secondary = statement->read_i64(column_count + 1);
      if (!secondary) return fail("Failed to read {} mirror row: {}", name, secondary.error());
      cursor_columns = std::pair{*cursor, *secondary};
    }

    auto key = mirror_row_key(table_entry, row.payload);
    if (!key) return fail(std::move(key.error()));
    row.key = std::move(*key);
    std::tie(row.cursor, row.secondary) =
        cursor_columns ? *cursor_columns : cursor_pair_of(table_entry.key_kind, row.key);
    row.is_retry = is_retry;
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<TablePendingRows> fetch_table_pending(const Connection& connection,
                                             const MirrorTableSpec& table_entry,
                                             const MirrorCursors& cursors,
                                             const MirrorFailedRows& failed_rows,
                                             const MirrorSyncedRowKeys& synced_row_keys, bool retry,
                                             std::uint32_t attempt_limit, std::size_t row_limit) {
  TablePendingRows result;
  static const std::vector<MirrorFailedRow> no_failed_rows;
  const auto* failed_entry = entry_of(failed_rows, table_entry);
  const std::vector<MirrorFailedRow>& failed =
      failed_entry != nullptr ? *failed_entry : no_failed_rows;
  const auto eligible = [&](const MirrorFailedRow& row) {
    return retry || row.attempts < attempt_limit;
  };

  auto usable = usable_table(connection, table_entry);
  if (!usable) return fail(std::move(usable.error()));
  if (!*usable) {
    for (const auto& row : failed) {
      if (eligible(row)) result.missing_failed_keys.push_back(row.key);
    }
    return result;
  }

  // Recorded failures go first, one row at a time, so a retry is never crowded out by new rows.
  for (const auto& failed_row : failed) {
    if (result.rows.size() >= row_limit) break;
    if (!eligible(failed_row)) continue;
    auto key_condition = failed_row_condition(table_entry.key_kind, failed_row.key);
    if (!key_condition) {
      result.missing_failed_keys.push_back(failed_row.key);
      continue;
    }
    auto closed =
        media_chunk_closed_condition(connection, table_entry.name.text(), table_entry.source_table);
    if (!closed) return fail(std::move(closed.error()));

    std::vector<MirrorRow> rows;
    if (!closed->has_value()) {
      auto fetched = fetch_rows(connection, table_entry, *key_condition, "", 1, true);
      if (!fetched) return fail(std::move(fetched.error()));
      if (fetched->empty()) result.missing_failed_keys.push_back(failed_row.key);
      rows = std::move(*fetched);
    } else {
      auto exists = probe_row(connection, table_entry, *key_condition);
      if (!exists) return fail(std::move(exists.error()));
      if (!*exists) {
        result.missing_failed_keys.push_back(failed_row.key);
        continue;
      }
      // A chunk that exists but is not closed again yet simply waits.
      auto fetched =
          fetch_rows(connection, table_entry,
                     fmt::format("({}) AND ({})", *key_condition, **closed), "", 1, true);
      if (!fetched) return fail(std::move(fetched.error()));
      rows = std::move(*fetched);
    }
    for (auto& row : rows) result.rows.push_back(std::move(row));
  }

  if (!retry && result.rows.size() < row_limit) {
    auto where_clause =
        table_where_clause(connection, table_entry, cursors, failed_rows, synced_row_keys);
    if (!where_clause) return fail(std::move(where_clause.error()));
    auto order_by = order_clause(connection, table_entry);
    if (!order_by) return fail(std::move(order_by.error()));
    auto pending = fetch_rows(connection, table_entry, *where_clause, *order_by,
                              row_limit - result.rows.size(), false);
    if (!pending) return fail(std::move(pending.error()));
    for (auto& row : *pending) result.rows.push_back(std::move(row));
  }
  return result;
}

Result<MirrorPendingBatch> fetch_pending_with_synced_row_keys(
    const MirrorCursors& cursors, const MirrorFailedRows& failed_rows,
    const MirrorSyncedRowKeys& synced_row_keys, bool retry, std::uint32_t attempt_limit,
    bool include_input_events) {
  auto connection = open_db();
  if (!connection) return fail(std::move(connection.error()));
  std::vector<std::pair<const MirrorTableSpec*, TablePendingRows>> tables;
  for (const MirrorTableSpec& table_entry : MIRROR_TABLES) {
    if (!is_round_table(table_entry, include_input_events)) continue;
    auto pending =
        fetch_table_pending(*connection, table_entry, cursors, failed_rows, synced_row_keys, retry,
                            attempt_limit, fetch_row_limit(table_entry));
    if (!pending) return fail(std::move(pending.error()));
    tables.emplace_back(&table_entry, std::move(*pending));
  }
  return batch_of(std::move(tables));
}

Result<MirrorPendingBatch> fetch_pending_ui_events_with_synced_row_keys(
    const MirrorCursors& cursors, const MirrorFailedRows& failed_rows,
    const MirrorSyncedRowKeys& synced_row_keys, bool retry, std::uint32_t attempt_limit) {
  auto connection = open_db();
  if (!connection) return fail(std::move(connection.error()));
  const MirrorTableSpec* table_entry = find_mirror_table("ui_events");
  auto pending =
      fetch_table_pending(*connection, *table_entry, cursors, failed_rows, synced_row_keys, retry,
                          attempt_limit, MIRROR_CHECKPOINT_ROW_LIMIT);
  if (!pending) return fail(std::move(pending.error()));
  std::vector<std::pair<const MirrorTableSpec*, TablePendingRows>> tables;
  tables.emplace_back(table_entry, std::move(*pending));
  return batch_of(std::move(tables));
}

Result<MirrorCounts> count_pending_with_synced_row_keys(const MirrorCursors& cursors,
                                                        const MirrorFailedRows& failed_rows,
                                                        const MirrorSyncedRowKeys& synced_row_keys,
                                                        std::uint32_t attempt_limit) {
  // No database yet (a fresh install) means nothing is pending; that is not worth an error.
  if (!db_path()) return MirrorCounts{};
  auto connection = open_db();
  if (!connection) return fail(std::move(connection.error()));

  MirrorCounts counts;
  for (const MirrorTableSpec& table_entry : MIRROR_TABLES) {
    if (!is_round_table(table_entry, true)) continue;
    auto usable = usable_table(*connection, table_entry);
    if (!usable) return fail(std::move(usable.error()));
    if (!*usable) continue;
    auto where_clause =
        table_where_clause(*connection, table_entry, cursors, failed_rows, synced_row_keys);
    if (!where_clause) return fail(std::move(where_clause.error()));
    const auto failed = [&](const std::string& cause) {
      return fail("Failed to count {} mirror rows: {}", table_entry.name.text(), cause);
    };
    auto statement = connection->prepare(fmt::format(
        "SELECT COUNT(*) FROM {} WHERE {}", table_entry.source_table.text(), *where_clause));
    if (!statement) return failed(statement.error());
    auto has_row = statement->step();
    if (!has_row) return failed(has_row.error());
    if (!*has_row) return failed("Query returned no rows");
    auto count = statement->read_i64(0);
    if (!count) return failed(count.error());
    counts.pending_rows += static_cast<std::uint64_t>(*count);
  }

  for (const auto& [table, rows] : failed_rows) {
    const MirrorTableSpec* table_entry = find_mirror_table(table);
    if (table_entry == nullptr || !is_round_table(*table_entry, true)) continue;
    for (const auto& row : rows) {
      if (row.attempts < attempt_limit) ++counts.pending_rows;
      ++counts.failed_rows;
    }
  }
  return counts;
}

}  // namespace framewell::sync::mirror
