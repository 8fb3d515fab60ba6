#include "sync/db_reader/sql.h"

#include <optional>

#include <fmt/format.h>

#include "sync/db_reader/access.h"

namespace framewell::sync::db_reader {

namespace {

// The first candidate the table has; a failed probe counts as absent.
std::optional<std::string_view> first_present(
    const sqlite::Connection& connection, sqlite::Identifier table,
    std::initializer_list<sqlite::Identifier> candidates) {
  for (const sqlite::Identifier& candidate : candidates) {
    auto present = has_column(connection, table.text(), candidate.text());
    if (present && *present) return candidate.text();
  }
  return std::nullopt;
}

constexpr std::string_view kUnixSecondsTemplate = "((julianday({}) - 2440587.5) * 86400.0)";

std::string derived_frame_time(std::string_view aggregate_of_timestamp) {
  const std::string seconds =
      fmt::format(fmt::runtime(kUnixSecondsTemplate), aggregate_of_timestamp);
  return fmt::format("(SELECT {} FROM frames f WHERE f.video_chunk_id = {}.id)", seconds, "vc");
}

}  // namespace

std::string_view sql_type_name(SqlType type) {
  switch (type) {
    case SqlType::Integer:
      return "INTEGER";
    case SqlType::Real:
      return "REAL";
    case SqlType::Text:
      return "TEXT";
  }
  return "TEXT";
}

std::string column_expr_or_null(const sqlite::Connection& connection, sqlite::Identifier table,
                                std::initializer_list<sqlite::Identifier> candidates,
                                SqlType type) {
  const auto column = first_present(connection, table, candidates);
  if (!column) return "NULL";
  return fmt::format("CAST({} AS {})", *column, sql_type_name(type));
}

std::string aliased_column_expr_or_null(const sqlite::Connection& connection,
                                        sqlite::Identifier table, sqlite::Identifier alias,
                                        std::initializer_list<sqlite::Identifier> candidates,
                                        SqlType type) {
  const auto column = first_present(connection, table, candidates);
  if (!column) return "NULL";
  return fmt::format("CAST({}.{} AS {})", alias.text(), *column, sql_type_name(type));
}

std::string video_metadata_expr(const sqlite::Connection& connection, sqlite::Identifier alias,
                                std::initializer_list<sqlite::Identifier> candidates,
                                std::string_view derived) {
  const std::string column =
      aliased_column_expr_or_null(connection, "video_chunks", alias, candidates, SqlType::Real);
  if (column == "NULL") return std::string(derived);
  return fmt::format("COALESCE({}, {})", column, derived);
}

std::string video_start_time_expr(const sqlite::Connection& connection) {
  return video_metadata_expr(connection, "vc",
                             {"start_time", "start_timestamp", "start_ts", "started_at"},
                             derived_frame_time("MIN(f.timestamp)"));
}

std::string video_end_time_expr(const sqlite::Connection& connection) {
  return video_metadata_expr(connection, "vc", {"end_time", "end_timestamp", "end_ts", "ended_at"},
                             derived_frame_time("MAX(f.timestamp)"));
}

std::string audio_time_expr_or_null(const sqlite::Connection& connection,
                                    std::initializer_list<sqlite::Identifier> chunk_candidates,
                                    sqlite::Identifier transcription_column, Aggregate aggregate) {
  std::string column =
      column_expr_or_null(connection, "audio_chunks", chunk_candidates, SqlType::Real);
  if (column != "NULL") return column;
  auto present = has_column(connection, "audio_transcriptions", transcription_column.text());
  if (present && *present) {
    return fmt::format(
        "(SELECT {}(t.{}) FROM audio_transcriptions t WHERE t.audio_chunk_id = ac.id)",
        aggregate == Aggregate::Min ? "MIN" : "MAX", transcription_column.text());
  }
  return "NULL";
}

std::string first_frame_text_expr_or_null(const sqlite::Connection& connection,
                                          sqlite::Identifier alias,
                                          std::initializer_list<sqlite::Identifier> candidates) {
  const auto column = first_present(connection, "frames", candidates);
  if (!column) return "NULL";
  return fmt::format(
      "(SELECT CAST(f.{} AS TEXT) FROM frames f WHERE f.video_chunk_id = {}.id ORDER BY f.id "
      "ASC LIMIT 1)",
      *column, alias.text());
}

std::string first_transcription_expr_or_null(const sqlite::Connection& connection,
                                             sqlite::Identifier alias, sqlite::Identifier column,
                                             SqlType type) {
  auto present = has_column(connection, "audio_transcriptions", column.text());
  if (!present || !*present) return "NULL";
  return fmt::format(
      "(SELECT CAST(t.{} AS {}) FROM audio_transcriptions t WHERE t.audio_chunk_id = {}.id "
      "ORDER BY t.id ASC LIMIT 1)",
      column.text(), sql_type_name(type), alias.text());
}

}  // namespace framewell::sync::db_reader
