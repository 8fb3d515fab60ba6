#include "sync/mirror/conditions.h"

#include <set>
#include <vector>

#include <fmt/format.h>

#include "sync/db_reader/access.h"
#include "sync/db_reader/sql.h"

namespace framewell::sync::mirror {
namespace {

using db_reader::sql_type_name;
using db_reader::SqlType;
using sqlite::Connection;
using sqlite::Identifier;
using types::MirrorCursorState;
using types::MirrorFailedRow;
using types::MirrorRowKey;

constexpr Identifier VIDEO_CHUNKS = "video_chunks";
constexpr Identifier AUDIO_CHUNKS = "audio_chunks";
constexpr Identifier FRAMES = "frames";
constexpr Identifier AUDIO_TRANSCRIPTIONS = "audio_transcriptions";
constexpr Identifier BLOCKED_ALIAS = "blocked";
constexpr Identifier NEWER_ALIAS = "newer";
constexpr Identifier UPDATED_AT = "updated_at";
constexpr Identifier CREATED_AT = "created_at";
constexpr Identifier DEVICE = "device";
constexpr Identifier IS_INPUT_DEVICE = "is_input_device";

// "NULLIF(TRIM(x), '')": blank identity parts count as unknown.
std::string blank_as_null(std::string_view expression) {
  return fmt::format("NULLIF(TRIM({}), '')", expression);
}

// Chunks are mirrored in id order: a chunk is pending once it is closed and no chunk
// between the cursor and it is still open, whatever that chunk's stream.
Result<std::string> chunk_condition(const Connection& connection, Identifier source,
                                    std::int64_t cursor) {
  auto closed = media_chunk_closed_condition(connection, source.text(), source);
  if (!closed) return fail(std::move(closed.error()));
  auto blocked_closed = media_chunk_closed_condition(connection, source.text(), BLOCKED_ALIAS);
  if (!blocked_closed) return fail(std::move(blocked_closed.error()));
  return fmt::format(
      "{0}.id > {1}\n"
      "                 AND ({2})\n"
      "                 AND NOT EXISTS (\n"
      "                   SELECT 1 FROM {0} blocked\n"
      "                   WHERE blocked.id > {1}\n"
      "                     AND blocked.id < {0}.id\n"
      "                     AND NOT ({3})\n"
      "                 )",
      source.text(), cursor, closed->value_or("1 = 1"), blocked_closed->value_or("1 = 1"));
}

// A meeting is pending once it has ended and no meeting between the cursor and it is open.
std::string meetings_condition(std::int64_t cursor) {
  return fmt::format(
      "id > {0}\n"
      "             AND meeting_end IS NOT NULL\n"
      "             AND NOT EXISTS (\n"
      "               SELECT 1 FROM meetings blocked\n"
      "               WHERE blocked.id > {0}\n"
      "                 AND blocked.id < meetings.id\n"
      "                 AND blocked.meeting_end IS NULL\n"
      "             )",
      cursor);
}

std::string same_stream_condition(const std::pair<std::string, std::string>& chunk,
                                  const std::pair<std::string, std::string>& newer) {
  const auto& [a, b] = chunk;
  const auto& [na, nb] = newer;
  return fmt::format(
      "(((({0} IS NOT NULL AND {2} IS NOT NULL AND {0} = {2}) OR ({1} IS NOT NULL AND {3} IS NOT "
      "NULL AND {1} = {3})) AND ({0} IS NULL OR {2} IS NULL OR {0} = {2}) AND ({1} IS NULL OR {3} "
      "IS NULL OR {1} = {3})) OR ({0} IS NULL AND {1} IS NULL AND {2} IS NULL AND {3} IS NULL))",
      a, b, na, nb);
}

}  // namespace

Result<bool> has_column(const Connection& connection, Identifier table, Identifier column) {
  return db_reader::has_column(connection, table.text(), column.text());
}

namespace {

// Unlike the chunk readers, the mirror never guesses past a failed schema probe: a wrong
// guess could send an open chunk as finished, so every probe failure fails the fetch.

Result<bool> has_end_time_column(const Connection& connection, Identifier chunk_table) {
  return db_reader::has_end_time_column(connection, chunk_table.text());
}

Result<std::string> aliased_column_expr_or_null(const Connection& connection, Identifier table,
                                                Identifier alias,
                                                std::span<const Identifier> candidates,
                                                SqlType type) {
  for (const Identifier& candidate : candidates) {
    auto found = has_column(connection, table, candidate);
    if (!found) return fail(std::move(found.error()));
    if (*found) {
      return fmt::format("CAST({}.{} AS {})", alias.text(), candidate.text(), sql_type_name(type));
    }
  }
  return std::string("NULL");
}

Result<std::string> first_frame_text_expr_or_null(const Connection& connection, Identifier alias,
                                                  std::span<const Identifier> candidates) {
  for (const Identifier& candidate : candidates) {
    auto found = has_column(connection, FRAMES, candidate);
    if (!found) return fail(std::move(found.error()));
    if (*found) {
      return fmt::format(
          "(SELECT CAST(f.{} AS TEXT) FROM frames f WHERE f.video_chunk_id = {}.id ORDER BY f.id "
          "ASC LIMIT 1)",
          candidate.text(), alias.text());
    }
  }
  return std::string("NULL");
}

Result<std::string> first_transcription_expr_or_null(const Connection& connection, Identifier alias,
                                                     Identifier column, SqlType type) {
  auto found = has_column(connection, AUDIO_TRANSCRIPTIONS, column);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return std::string("NULL");
  return fmt::format(
      "(SELECT CAST(t.{} AS {}) FROM audio_transcriptions t WHERE t.audio_chunk_id = {}.id ORDER "
      "BY t.id ASC LIMIT 1)",
      column.text(), sql_type_name(type), alias.text());
}

}  // namespace

Result<std::pair<std::string, std::string>> video_stream_identity_sql(const Connection& connection,
                                                                      Identifier alias) {
  auto stream = aliased_column_expr_or_null(connection, VIDEO_CHUNKS, alias,
                                            VIDEO_CHUNK_STREAM_COLUMNS, SqlType::Text);
  if (!stream) return fail(std::move(stream.error()));
  auto frame_device = first_frame_text_expr_or_null(connection, alias, FIRST_FRAME_DEVICE_COLUMNS);
  if (!frame_device) return fail(std::move(frame_device.error()));
  auto frame_display =
      first_frame_text_expr_or_null(connection, alias, FIRST_FRAME_DISPLAY_COLUMNS);
  if (!frame_display) return fail(std::move(frame_display.error()));
  return std::pair{
      fmt::format("COALESCE({}, {})", blank_as_null(*stream), blank_as_null(*frame_device)),
      blank_as_null(*frame_display)};
}

Result<std::pair<std::string, std::string>> audio_stream_identity_sql(const Connection& connection,
                                                                      Identifier alias) {
  auto device = aliased_column_expr_or_null(connection, AUDIO_CHUNKS, alias,
                                            AUDIO_CHUNK_DEVICE_COLUMNS, SqlType::Text);
  if (!device) return fail(std::move(device.error()));
  // Qualified, so that argument lookup through SqlType does not find db_reader's lenient
  // namesake.
  auto transcription_device =
      mirror::first_transcription_expr_or_null(connection, alias, DEVICE, SqlType::Text);
  if (!transcription_device) return fail(std::move(transcription_device.error()));
  auto input_flag = aliased_column_expr_or_null(connection, AUDIO_CHUNKS, alias,
                                                AUDIO_CHUNK_INPUT_FLAG_COLUMNS, SqlType::Integer);
  if (!input_flag) return fail(std::move(input_flag.error()));
  auto transcription_input_flag = mirror::first_transcription_expr_or_null(
      connection, alias, IS_INPUT_DEVICE, SqlType::Integer);
  if (!transcription_input_flag) return fail(std::move(transcription_input_flag.error()));
  return std::pair{
      fmt::format("COALESCE({}, {})", blank_as_null(*device), blank_as_null(*transcription_device)),
      fmt::format("CAST(COALESCE({}, {}) AS TEXT)", *input_flag, *transcription_input_flag)};
}

Result<std::optional<std::string>> media_chunk_closed_condition(const Connection& connection,
                                                                std::string_view table_name,
                                                                Identifier alias) {
  const bool video = table_name == VIDEO_CHUNKS.text();
  if (!video && table_name != AUDIO_CHUNKS.text()) return std::optional<std::string>{};
  const Identifier table = video ? VIDEO_CHUNKS : AUDIO_CHUNKS;

  auto has_end_time = has_end_time_column(connection, table);
  if (!has_end_time) return fail(std::move(has_end_time.error()));
  if (*has_end_time) {
    // A chunk is closed once the engine has set its end time.
    auto end_time = aliased_column_expr_or_null(connection, table, alias, CHUNK_END_TIME_COLUMNS,
                                                SqlType::Real);
    if (!end_time) return fail(std::move(end_time.error()));
    return std::optional<std::string>{fmt::format("{} IS NOT NULL", *end_time)};
  }

  // Without an end time, a chunk is closed once the engine has started a later chunk of the
  // same stream.
  const auto identity = video ? video_stream_identity_sql : audio_stream_identity_sql;
  auto chunk = identity(connection, alias);
  if (!chunk) return fail(std::move(chunk.error()));
  auto newer = identity(connection, NEWER_ALIAS);
  if (!newer) return fail(std::move(newer.error()));
  return std::optional<std::string>{
      fmt::format("EXISTS (\n"
                  "           SELECT 1 FROM {} newer\n"
                  "           WHERE newer.id > {}.id\n"
                  "             AND {}\n"
                  "         )",
                  table.text(), alias.text(), same_stream_condition(*chunk, *newer))};
}

Result<std::optional<std::string>> memories_updated_cursor_expr(
    const Connection& connection, const MirrorTableSpec& table_entry) {
  if (table_entry.name.text() != "memories") return std::optional<std::string>{};
  std::vector<std::string> parts;
  for (const Identifier& column : {UPDATED_AT, CREATED_AT}) {
    auto found = has_column(connection, table_entry.source_table, column);
    if (!found) return fail(std::move(found.error()));
    if (*found) parts.push_back(fmt::format("NULLIF(CAST({} AS TEXT), '')", column.text()));
  }
  if (parts.empty()) return std::optional<std::string>{};
  const std::string time_text = fmt::format("COALESCE({}, '')", fmt::join(parts, ", "));
  // Whole microseconds since 1970-01-01T00:00:00 UTC: 2440587.5 is that instant's Julian day
  // number and 86400000000 the microseconds of a day. Unreadable times count as 0.
  return std::optional<std::string>{fmt::format(
      "COALESCE(CAST((julianday({}) - 2440587.5) * 86400000000 AS INTEGER), 0)", time_text)};
}

std::optional<std::pair<std::int64_t, std::int64_t>> exclusion_pair(MirrorKeyKind kind,
                                                                    const MirrorRowKey& key) {
  using Pair = std::pair<std::int64_t, std::int64_t>;
  switch (kind) {
    case MirrorKeyKind::Id:
      if (key.local_id) return Pair{*key.local_id, 0};
      break;
    case MirrorKeyKind::FrameId:
      if (key.local_frame_id) return Pair{*key.local_frame_id, 0};
      break;
    case MirrorKeyKind::AudioChunkTag:
      if (key.local_audio_chunk_id && key.local_tag_id) {
        return Pair{*key.local_audio_chunk_id, *key.local_tag_id};
      }
      break;
    case MirrorKeyKind::VisionTag:
      if (key.local_vision_id && key.local_tag_id) {
        return Pair{*key.local_vision_id, *key.local_tag_id};
      }
      break;
  }
  return std::nullopt;
}

Result<std::optional<std::string>> tracked_key_exclusion_clause(
    const Connection& connection, const MirrorTableSpec& table_entry,
    std::span<const MirrorRowKey> synced_row_keys, std::span<const MirrorFailedRow> failed_rows) {
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  std::set<std::pair<std::int64_t, std::int64_t>> seen;
  const auto take = [&](const MirrorRowKey& key) {
    auto pair = exclusion_pair(table_entry.key_kind, key);
    if (pair && seen.insert(*pair).second) pairs.push_back(*pair);
  };
  for (const auto& key : synced_row_keys) take(key);
  for (const auto& row : failed_rows) take(row.key);
  if (pairs.empty()) return std::optional<std::string>{};

  const std::string_view name = table_entry.name.text();
  // TEMP tables live in the connection's own temporary database, which a read-only
  // connection may still write; the capture database itself is untouched.
  auto created =
      connection.execute_batch(fmt::format("CREATE TEMP TABLE IF NOT EXISTS {0} (\n"
                                           "           local_id INTEGER NOT NULL,\n"
                                           "           local_secondary_id INTEGER NOT NULL,\n"
                                           "           PRIMARY KEY (local_id, local_secondary_id)\n"
                                           "         );\n"
                                           "         DELETE FROM {0};",
                                           MIRROR_KEY_EXCLUSIONS_TABLE.text()));
  if (!created)
    return fail("Failed to prepare {} mirror key exclusions: {}", name, created.error());

  auto insert = connection.prepare(
      fmt::format("INSERT OR IGNORE INTO {} (local_id, local_secondary_id) VALUES (?1, ?2)",
                  MIRROR_KEY_EXCLUSIONS_TABLE.text()));
  if (!insert) {
    return fail("Failed to prepare {} mirror key exclusion insert: {}", name, insert.error());
  }
  for (const auto& [primary, secondary] : pairs) {
    Result<void> recorded = insert->bind_int64(1, primary);
    if (recorded) recorded = insert->bind_int64(2, secondary);
    if (recorded) {
      auto stepped = insert->step();
      if (!stepped) recorded = fail(std::move(stepped.error()));
    }
    if (recorded) recorded = insert->reset();
    if (!recorded) {
      return fail("Failed to record {} mirror key exclusion ({}, {}): {}", name, primary, secondary,
                  recorded.error());
    }
  }

  const std::string_view source = table_entry.source_table.text();
  std::string condition;
  switch (table_entry.key_kind) {
    case MirrorKeyKind::Id:
      condition = fmt::format("excluded.local_id = {}.id", source);
      break;
    case MirrorKeyKind::FrameId:
      condition = fmt::format("excluded.local_id = {}.frame_id", source);
      break;
    case MirrorKeyKind::AudioChunkTag:
      condition = fmt::format(
          "excluded.local_id = {0}.audio_chunk_id AND excluded.local_secondary_id = {0}.tag_id",
          source);
      break;
    case MirrorKeyKind::VisionTag:
      condition = fmt::format(
          "excluded.local_id = {0}.vision_id AND excluded.local_secondary_id = {0}.tag_id", source);
      break;
  }
  return std::optional<std::string>{
      fmt::format("NOT EXISTS (\n"
                  "           SELECT 1 FROM {} excluded\n"
                  "           WHERE {}\n"
                  "         )",
                  MIRROR_KEY_EXCLUSIONS_TABLE.text(), condition)};
}

Result<std::string> pending_where_clause(const Connection& connection,
                                         const MirrorTableSpec& table_entry,
                                         const MirrorCursorState& cursor,
                                         std::span<const MirrorRowKey> synced_row_keys,
                                         std::span<const MirrorFailedRow> failed_rows) {
  const std::int64_t c = cursor.local_id;
  const std::string_view name = table_entry.name.text();

  if (table_entry.key_kind == MirrorKeyKind::AudioChunkTag ||
      table_entry.key_kind == MirrorKeyKind::VisionTag) {
    // No cursor: rows are told apart from mirrored ones by their remembered keys.
    auto exclusion =
        tracked_key_exclusion_clause(connection, table_entry, synced_row_keys, failed_rows);
    if (!exclusion) return fail(std::move(exclusion.error()));
    return exclusion->value_or("1 = 1");
  }
  if (table_entry.key_kind == MirrorKeyKind::FrameId) return fmt::format("frame_id > {}", c);

  if (name == "memories") {
    auto updated = memories_updated_cursor_expr(connection, table_entry);
    if (!updated) return fail(std::move(updated.error()));
    if (!updated->has_value()) return fmt::format("id > {}", c);
    std::string condition = fmt::format(
        "({0} > {1}\n"
        "                     OR ({0} = {1} AND id > {2}))",
        **updated, c, cursor.local_secondary_id);
    auto exclusion =
        tracked_key_exclusion_clause(connection, table_entry, synced_row_keys, failed_rows);
    if (!exclusion) return fail(std::move(exclusion.error()));
    if (exclusion->has_value()) return fmt::format("({}) AND {}", condition, **exclusion);
    return condition;
  }
  if (name == "meetings") return meetings_condition(c);
  if (name == VIDEO_CHUNKS.text() || name == AUDIO_CHUNKS.text()) {
    return chunk_condition(connection, table_entry.source_table, c);
  }
  if (name == "recording_gaps") return fmt::format("id > {} AND duration > 0", c);
  return fmt::format("id > {}", c);
}

}  // namespace framewell::sync::mirror
