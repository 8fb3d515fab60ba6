#include "sync/db_reader/media.h"

#include <algorithm>

#include <fmt/format.h>

#include "sync/db_reader/access.h"
#include "sync/db_reader/rows.h"
#include "sync/db_reader/sql.h"

namespace framewell::sync::db_reader {

namespace {

using types::LocalRecordingChunk;
using types::RecordingChunkKind;
using types::RecordingCoordinateMetadata;

std::string blank_as_null(std::string_view expression) {
  return fmt::format("NULLIF(TRIM({}), '')", expression);
}

// Two chunks belong to one stream when at least one identity is known on both sides and
// equal and no identity known on both sides differs, or when nothing is known of either.
std::string same_stream(const std::pair<std::string, std::string>& chunk,
                        const std::pair<std::string, std::string>& newer) {
  const std::string& a = chunk.first;
  const std::string& c = chunk.second;
  const std::string& b = newer.first;
  const std::string& d = newer.second;
  return fmt::format(
      "(((({0} IS NOT NULL AND {1} IS NOT NULL AND {0} = {1}) OR ({2} IS NOT NULL AND {3} IS "
      "NOT NULL AND {2} = {3})) AND ({0} IS NULL OR {1} IS NULL OR {0} = {1}) AND ({2} IS NULL "
      "OR {3} IS NULL OR {2} = {3})) OR ({0} IS NULL AND {2} IS NULL AND {1} IS NULL AND {3} IS "
      "NULL))",
      a, b, c, d);
}

// A chunk the storage cleanup deleted keeps its row, marked evicted, and its upload entry
// may be gone (retired into the totals): such a row is never a candidate again.
std::string not_evicted(const sqlite::Connection& connection, sqlite::Identifier table,
                        sqlite::Identifier alias) {
  auto evicted = has_column(connection, table.text(), "evicted_at");
  return evicted && *evicted ? fmt::format(" AND {}.evicted_at IS NULL", alias.text()) : "";
}

std::string end_time_expr(const sqlite::Connection& connection, sqlite::Identifier table,
                          sqlite::Identifier alias) {
  return aliased_column_expr_or_null(
      connection, table, alias, {"end_time", "end_timestamp", "end_ts", "ended_at"}, SqlType::Real);
}

std::string audio_eligibility(const sqlite::Connection& connection) {
  std::string closed;
  if (has_any_column(connection, "audio_chunks")) {
    closed = fmt::format("{} IS NOT NULL", end_time_expr(connection, "audio_chunks", "ac"));
  } else {
    closed = fmt::format(
        "EXISTS ( SELECT 1 FROM audio_chunks newer WHERE newer.id > {}.id AND {} )", "ac",
        same_stream(audio_stream_identity_sql(connection, "ac"),
                    audio_stream_identity_sql(connection, "newer")));
  }
  return fmt::format(
      "(NOT EXISTS ( SELECT 1 FROM audio_transcriptions t2 WHERE t2.audio_chunk_id = {}.id AND "
      "t2.id > {} ) AND ({}))",
      "ac", "?1", closed);
}

std::string video_statement(const sqlite::Connection& connection) {
  const auto video = [&](sqlite::Identifier column, SqlType type) {
    return column_expr_or_null(connection, "video_chunks", {column}, type);
  };
  return fmt::format(
      "SELECT id, file_path, {} AS size_bytes, {} AS sha256, {} AS time_start, {} AS time_end, "
      "{} AS duration, {} AS fps, {} AS device_name, {} AS content_type, {} AS session_id, {} "
      "AS capture_start_relative_ms, {} AS coordinate_space_origin_x, {} AS "
      "coordinate_space_origin_y, {} AS coordinate_space_width, {} AS coordinate_space_height, "
      "{} AS display_pixel_width, {} AS display_pixel_height, {} AS video_width, {} AS "
      "video_height, {} AS display_id, {} AS display_scale_factor, {} AS cursor_trace FROM "
      "video_chunks vc WHERE vc.file_path IS NOT NULL{} AND vc.id <= ?2 AND {} ORDER BY vc.id "
      "ASC",
      column_expr_or_null(connection, "video_chunks", {"file_size", "size_bytes", "size", "bytes"},
                          SqlType::Integer),
      column_expr_or_null(connection, "video_chunks", {"sha256", "sha", "hash"}, SqlType::Text),
      video_start_time_expr(connection), video_end_time_expr(connection),
      video("duration", SqlType::Real), video("fps", SqlType::Real),
      rows::video_chunk_device_name_expr(connection),
      column_expr_or_null(connection, "video_chunks",
                          {"content_type", "mime_type", "file_content_type"}, SqlType::Text),
      video("session_id", SqlType::Text), video("capture_start_relative_ms", SqlType::Real),
      video("coordinate_space_origin_x", SqlType::Real),
      video("coordinate_space_origin_y", SqlType::Real),
      video("coordinate_space_width", SqlType::Real),
      video("coordinate_space_height", SqlType::Real),
      video("display_pixel_width", SqlType::Integer),
      video("display_pixel_height", SqlType::Integer), video("video_width", SqlType::Integer),
      video("video_height", SqlType::Integer), video("display_id", SqlType::Text),
      video("display_scale_factor", SqlType::Real), video("cursor_trace", SqlType::Text),
      not_evicted(connection, "video_chunks", "vc"),
      video_chunk_ready_condition(connection, "vc", "?1"));
}

std::string audio_statement(const sqlite::Connection& connection) {
  return fmt::format(
      "SELECT id, file_path, {} AS size_bytes, {} AS sha256, {} AS time_start, {} AS time_end, "
      "NULL AS duration, NULL AS fps, NULL AS device_name, {} AS content_type, NULL AS "
      "session_id, NULL AS capture_start_relative_ms, NULL AS coordinate_space_origin_x, NULL AS "
      "coordinate_space_origin_y, NULL AS coordinate_space_width, NULL AS "
      "coordinate_space_height, NULL AS display_pixel_width, NULL AS display_pixel_height, NULL "
      "AS video_width, NULL AS video_height, NULL AS display_id, NULL AS display_scale_factor, "
      "NULL AS cursor_trace FROM audio_chunks ac WHERE ac.file_path IS NOT NULL{} AND {} ORDER BY "
      "ac.id ASC",
      column_expr_or_null(connection, "audio_chunks", {"file_size", "size_bytes", "size", "bytes"},
                          SqlType::Integer),
      column_expr_or_null(connection, "audio_chunks", {"sha256", "sha", "hash"}, SqlType::Text),
      audio_time_expr_or_null(connection,
                              {"start_time", "start_timestamp", "start_ts", "started_at"},
                              "start_time", Aggregate::Min),
      audio_time_expr_or_null(connection, {"end_time", "end_timestamp", "end_ts", "ended_at"},
                              "end_time", Aggregate::Max),
      column_expr_or_null(connection, "audio_chunks",
                          {"content_type", "mime_type", "file_content_type"}, SqlType::Text),
      not_evicted(connection, "audio_chunks", "ac"), audio_eligibility(connection));
}

Result<LocalRecordingChunk> read_chunk_row(const sqlite::Statement& row, RecordingChunkKind kind) {
  LocalRecordingChunk chunk;
  chunk.kind = kind;
  rows::RowReader reader;
  reader.read(row.read_i64(0), chunk.id);
  reader.read(row.read_text(1), chunk.file_path);
  reader.read(row.read_optional_u64(2), chunk.size_bytes);
  reader.read(row.read_optional_text(3), chunk.sha256);
  reader.read(row.read_optional_f64(4), chunk.time_start);
  reader.read(row.read_optional_f64(5), chunk.time_end);
  reader.read(row.read_optional_f64(6), chunk.duration);
  reader.read(row.read_optional_f64(7), chunk.fps);
  reader.read(row.read_optional_text(8), chunk.device_name);
  reader.read(row.read_optional_text(9), chunk.content_type);
  reader.read(row.read_optional_text(10), chunk.session_id);
  reader.read(row.read_optional_f64(11), chunk.capture_start_relative_ms);
  if (reader.failed()) return fail(reader.take_error());
  auto coordinates = read_recording_coordinate_metadata(row);
  if (!coordinates) return fail(std::move(coordinates.error()));
  chunk.coordinate_metadata = std::move(*coordinates);
  reader.read(row.read_optional_text(22), chunk.cursor_trace);
  if (reader.failed()) return fail(reader.take_error());
  return chunk;
}

constexpr rows::StepTexts kVideoTexts = {"Failed to prepare video chunk query: {}",
                                         "Failed to query video chunks: {}",
                                         "Failed to read video chunk row: {}"};
constexpr rows::StepTexts kAudioTexts = {"Failed to prepare audio chunk query: {}",
                                         "Failed to query audio chunks: {}",
                                         "Failed to read audio chunk row: {}"};

}  // namespace

std::pair<std::string, std::string> video_stream_identity_sql(const sqlite::Connection& connection,
                                                              sqlite::Identifier alias) {
  const std::string chunk_device = blank_as_null(
      aliased_column_expr_or_null(connection, "video_chunks", alias,
                                  {"device_name", "device", "display_id", "display_name",
                                   "ruvuze_id", "ruvuze_name", "monitor_id", "monitor_name"},
                                  SqlType::Text));
  const std::string frame_device =
      blank_as_null(first_frame_text_expr_or_null(connection, alias, {"device_name", "device"}));
  const std::string frame_display = blank_as_null(first_frame_text_expr_or_null(
      connection, alias,
      {"display_id", "display_name", "ruvuze_id", "ruvuze_name", "monitor_id", "monitor_name"}));
  return {fmt::format("COALESCE({}, {})", chunk_device, frame_device), frame_display};
}

std::pair<std::string, std::string> audio_stream_identity_sql(const sqlite::Connection& connection,
                                                              sqlite::Identifier alias) {
  const std::string chunk_device = blank_as_null(aliased_column_expr_or_null(
      connection, "audio_chunks", alias,
      {"device_name", "device", "audio_device_name", "audio_device_id", "input_device"},
      SqlType::Text));
  const std::string transcription_device =
      blank_as_null(first_transcription_expr_or_null(connection, alias, "device", SqlType::Text));
  const std::string chunk_input = aliased_column_expr_or_null(
      connection, "audio_chunks", alias, {"is_input_device", "is_input"}, SqlType::Integer);
  const std::string transcription_input =
      first_transcription_expr_or_null(connection, alias, "is_input_device", SqlType::Integer);
  return {fmt::format("COALESCE({}, {})", chunk_device, transcription_device),
          fmt::format("CAST({} AS TEXT)",
                      fmt::format("COALESCE({}, {})", chunk_input, transcription_input))};
}

std::string video_chunk_ready_condition(const sqlite::Connection& connection,
                                        sqlite::Identifier alias, sqlite::Placeholder frame_bound) {
  const std::string_view a = alias.text();
  const std::string_view p = frame_bound.text();
  const std::string frames_confirmed = fmt::format(
      "EXISTS ( SELECT 1 FROM frames f WHERE f.video_chunk_id = {0}.id AND f.id <= {1} ) AND NOT "
      "EXISTS ( SELECT 1 FROM frames f2 WHERE f2.video_chunk_id = {0}.id AND f2.id > {1} )",
      a, p);
  const std::string followed =
      fmt::format("EXISTS ( SELECT 1 FROM video_chunks newer WHERE newer.id > {}.id AND {} )", a,
                  same_stream(video_stream_identity_sql(connection, alias),
                              video_stream_identity_sql(connection, "newer")));
  const std::string idle = fmt::format(
      "EXISTS ( SELECT 1 FROM frames idle_f WHERE idle_f.video_chunk_id = {0}.id ) AND ( SELECT "
      "julianday(MAX(idle_f2.timestamp)) FROM frames idle_f2 WHERE idle_f2.video_chunk_id = "
      "{0}.id ) <= julianday('now', '-{1} seconds')",
      a, CHUNK_IDLE_SECONDS);
  const std::string ready = fmt::format("(({}) AND ({}))", frames_confirmed,
                                        fmt::format("(({}) OR ({}))", followed, idle));
  if (!has_any_column(connection, "video_chunks")) return ready;

  const std::string end = end_time_expr(connection, "video_chunks", alias);
  auto has_session = has_column(connection, "video_chunks", "session_id");
  if (has_session && *has_session) {
    const std::string session = aliased_column_expr_or_null(connection, "video_chunks", alias,
                                                            {"session_id"}, SqlType::Text);
    return fmt::format("((({0} IS NOT NULL) AND ({1} IS NOT NULL)) OR (({0} IS NULL) AND ({2})))",
                       session, end, ready);
  }
  return fmt::format("(({}) AND ({} IS NOT NULL))", frames_confirmed, end);
}

Result<RecordingCoordinateMetadata> read_recording_coordinate_metadata(
    const sqlite::Statement& row) {
  RecordingCoordinateMetadata metadata;
  rows::RowReader reader;
  reader.read(row.read_optional_f64(12), metadata.coordinate_space_origin_x);
  reader.read(row.read_optional_f64(13), metadata.coordinate_space_origin_y);
  reader.read(row.read_optional_f64(14), metadata.coordinate_space_width);
  reader.read(row.read_optional_f64(15), metadata.coordinate_space_height);
  reader.read(row.read_optional_i64(16), metadata.display_pixel_width);
  reader.read(row.read_optional_i64(17), metadata.display_pixel_height);
  reader.read(row.read_optional_i64(18), metadata.video_width);
  reader.read(row.read_optional_i64(19), metadata.video_height);
  reader.read(row.read_optional_text(20), metadata.display_id);
  reader.read(row.read_optional_f64(21), metadata.display_scale_factor);
  if (reader.failed()) return fail(reader.take_error());
  return metadata;
}

Result<std::vector<LocalRecordingChunk>> fetch_eligible_chunks_with_conn(
    const sqlite::Connection& connection, std::int64_t frame_bound,
    std::int64_t transcription_bound, std::int64_t video_chunk_bound) {
  const auto exists = [&](std::string_view table) {
    auto present = table_exists(connection, table);
    return present && *present;
  };
  const bool has_video = exists("video_chunks");
  const bool has_audio = exists("audio_chunks");
  std::vector<LocalRecordingChunk> chunks;
  if (!has_video && !has_audio) return chunks;

  const std::string video_sql = video_statement(connection);
  const std::string audio_sql = audio_statement(connection);
  if (has_video) {
    auto video = rows::query_rows<LocalRecordingChunk>(
        connection, video_sql, {frame_bound, video_chunk_bound}, kVideoTexts,
        [](const sqlite::Statement& row) {
          return read_chunk_row(row, RecordingChunkKind::Video);
        });
    if (!video) return fail(std::move(video.error()));
    chunks = std::move(*video);
  }
  if (has_audio) {
    auto audio = rows::query_rows<LocalRecordingChunk>(
        connection, audio_sql, {transcription_bound}, kAudioTexts,
        [](const sqlite::Statement& row) {
          return read_chunk_row(row, RecordingChunkKind::Audio);
        });
    if (!audio) return fail(std::move(audio.error()));
    chunks.insert(chunks.end(), std::make_move_iterator(audio->begin()),
                  std::make_move_iterator(audio->end()));
  }
  std::stable_sort(chunks.begin(), chunks.end(),
                   [](const LocalRecordingChunk& left, const LocalRecordingChunk& right) {
                     return left.id < right.id;
                   });
  return chunks;
}

namespace rows {

std::string video_chunk_device_name_expr(const sqlite::Connection& connection) {
  auto present = has_column(connection, "video_chunks", "device_name");
  if (present && *present) return "CAST(vc.device_name AS TEXT)";
  return "(SELECT CAST(f.device_name AS TEXT) FROM frames f WHERE f.video_chunk_id = vc.id "
         "ORDER BY f.id ASC LIMIT 1)";
}

}  // namespace rows

}  // namespace framewell::sync::db_reader
