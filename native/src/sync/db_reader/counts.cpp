#include "sync/db_reader/counts.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "sync/db_reader/access.h"

namespace framewell::sync::db_reader {

namespace {

// Runs a statement that yields one integer; every failure reads "<message>: <cause>" with
// `message` holding one "{}".
Result<std::int64_t> single_integer(const sqlite::Connection& connection, std::string_view sql,
                                    std::initializer_list<std::int64_t> parameters,
                                    std::string_view message) {
  const auto failure = [&](const std::string& cause) { return fail(fmt::runtime(message), cause); };
  auto statement = connection.prepare(sql);
  if (!statement) return failure(statement.error());
  int index = 1;
  for (std::int64_t value : parameters) {
    if (auto bound = statement->bind_int64(index++, value); !bound) return failure(bound.error());
  }
  auto row = statement->step();
  if (!row) return failure(row.error());
  if (!*row) return failure("Query returned no rows");
  auto value = statement->read_i64(0);
  if (!value) return failure(value.error());
  return *value;
}

bool table_present(const sqlite::Connection& connection, std::string_view table) {
  auto present = table_exists(connection, table);
  return present && *present;
}

// The inventory's statements fail with the database's text alone.
Result<sqlite::Statement> prepare_for_session(const sqlite::Connection& connection,
                                              std::string_view sql, std::string_view session_id) {
  auto statement = connection.prepare(sql);
  if (!statement) return fail(std::move(statement.error()));
  if (auto bound = statement->bind_text(1, session_id); !bound) {
    return fail(std::move(bound.error()));
  }
  return statement;
}

Result<std::int64_t> count_for_session(const sqlite::Connection& connection, std::string_view sql,
                                       std::string_view session_id) {
  auto statement = prepare_for_session(connection, sql, session_id);
  if (!statement) return fail(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail("Query returned no rows");
  return statement->read_i64(0);
}

bool file_readable(const std::optional<std::string>& path) {
  if (!path || path->empty() || path->find('\0') != std::string::npos) return false;
  struct stat metadata {};
  return ::stat(path->c_str(), &metadata) == 0;
}

}  // namespace

Result<PendingCounts> count_pending(std::int64_t last_frame_id, std::int64_t last_ocr_frame_id,
                                    std::int64_t last_transcription_id) {
  auto connection = open_db();
  if (!connection) return fail(std::move(connection.error()));
  PendingCounts counts;

  auto frames = single_integer(*connection, "SELECT COUNT(*) FROM frames WHERE id > ?1",
                               {last_frame_id}, "Failed to count pending frames: {}");
  if (!frames) return fail(std::move(frames.error()));
  counts.frames = *frames;

  if (table_present(*connection, "ocr_text")) {
    auto ocr = single_integer(*connection, "SELECT COUNT(*) FROM ocr_text WHERE frame_id > ?1",
                              {last_ocr_frame_id}, "Failed to count pending OCR: {}");
    if (!ocr) return fail(std::move(ocr.error()));
    counts.ocr = *ocr;
  }

  auto transcriptions =
      single_integer(*connection, "SELECT COUNT(*) FROM audio_transcriptions WHERE id > ?1",
                     {last_transcription_id}, "Failed to count pending transcriptions: {}");
  if (!transcriptions) return fail(std::move(transcriptions.error()));
  counts.transcriptions = *transcriptions;
  return counts;
}

Result<LocalMaxIds> max_local_ids_with_conn(const sqlite::Connection& connection) {
  LocalMaxIds ids;
  auto frames = single_integer(connection, "SELECT COALESCE(MAX(id), 0) FROM frames", {},
                               "Failed to read max frame id: {}");
  if (!frames) return fail(std::move(frames.error()));
  ids.max_frame_id = *frames;

  if (table_present(connection, "ocr_text")) {
    auto ocr = single_integer(connection, "SELECT COALESCE(MAX(frame_id), 0) FROM ocr_text", {},
                              "Failed to read max OCR frame id: {}");
    if (!ocr) return fail(std::move(ocr.error()));
    ids.max_ocr_frame_id = *ocr;
  }

  auto transcriptions =
      single_integer(connection, "SELECT COALESCE(MAX(id), 0) FROM audio_transcriptions", {},
                     "Failed to read max transcription id: {}");
  if (!transcriptions) return fail(std::move(transcriptions.error()));
  ids.max_transcription_id = *transcriptions;

  if (table_present(connection, "video_chunks")) {
    auto chunks = single_integer(connection, "SELECT COALESCE(MAX(id), 0) FROM video_chunks", {},
                                 "Failed to read max video chunk id: {}");
    if (!chunks) return fail(std::move(chunks.error()));
    std::int64_t sequence = 0;
    if (table_present(connection, "sqlite_sequence")) {
      auto value =
          single_integer(connection,
                         "SELECT COALESCE(\n"
                         "  (SELECT seq FROM sqlite_sequence WHERE name = 'video_chunks'),\n"
                         "  0\n"
                         ")",
                         {}, "Failed to read video chunk ID sequence: {}");
      if (!value) return fail(std::move(value.error()));
      sequence = *value;
    }
    ids.max_video_chunk_id = std::max(*chunks, sequence);
  }

  if (table_present(connection, "speakers")) {
    auto speakers = single_integer(connection, "SELECT COALESCE(MAX(id), 0) FROM speakers", {},
                                   "Failed to read max speaker id: {}");
    if (!speakers) return fail(std::move(speakers.error()));
    ids.max_speaker_id = *speakers;
  }

  if (table_present(connection, "meetings")) {
    auto meetings = single_integer(connection, "SELECT COALESCE(MAX(id), 0) FROM meetings", {},
                                   "Failed to read max meeting id: {}");
    if (!meetings) return fail(std::move(meetings.error()));
    ids.max_meeting_id = *meetings;
  }
  return ids;
}

Result<LocalMaxIds> max_local_ids() {
  auto connection = open_db();
  if (!connection) return fail(std::move(connection.error()));
  return max_local_ids_with_conn(*connection);
}

Result<std::pair<LocalMaxIds, std::string>> read_local_db_identity() {
  Result<LocalMaxIds> ids = [] {
    auto connection = open_db();
    if (!connection) return Result<LocalMaxIds>(fail(std::move(connection.error())));
    return max_local_ids_with_conn(*connection);
  }();  // the connection is closed here, before the file is inspected
  if (!ids) return fail(std::move(ids.error()));
  auto fingerprint = local_db_fingerprint();
  if (!fingerprint) return fail(std::move(fingerprint.error()));
  return std::pair{std::move(*ids), std::move(*fingerprint)};
}

Result<SessionInventory> session_health_inventory(std::string_view session_id) {
  auto connection = open_db();
  if (!connection) return fail(std::move(connection.error()));
  SessionInventory inventory;

  auto owned = has_column(*connection, "video_chunks", "session_id");
  if (!owned) return fail(std::move(owned.error()));
  if (!*owned) return fail("Session-owned video inventory is unavailable");

  auto chunks = prepare_for_session(
      *connection, "SELECT id, file_path FROM video_chunks WHERE session_id = ?1 ORDER BY id",
      session_id);
  if (!chunks) return fail(std::move(chunks.error()));
  while (true) {
    auto row = chunks->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    auto id = chunks->read_i64(0);
    if (!id) return fail(std::move(id.error()));
    auto file_path = chunks->read_optional_text(1);
    if (!file_path) return fail(std::move(file_path.error()));
    inventory.video_ids.push_back(*id);
    if (!file_readable(*file_path)) inventory.missing_video_ids.push_back(*id);
  }

  auto inputs = has_column(*connection, "ui_events", "session_id");
  if (!inputs) return fail(std::move(inputs.error()));
  if (*inputs) {
    auto count = count_for_session(*connection,
                                   "SELECT COUNT(*) FROM ui_events\n"
                                   "WHERE session_id = ?1\n"
                                   "AND (event_type IS NULL OR event_type != 'click'\n"
                                   "OR click_count IS NULL OR click_count > 0)",
                                   session_id);
    if (!count) return fail(std::move(count.error()));
    inventory.input_count = *count;
  }

  auto gaps = table_exists(*connection, "recording_gaps");
  if (!gaps) return fail(std::move(gaps.error()));
  if (*gaps) {
    auto count = count_for_session(
        *connection, "SELECT COUNT(*) FROM recording_gaps WHERE session_id = ?1 AND duration > 0",
        session_id);
    if (!count) return fail(std::move(count.error()));
    inventory.gap_count = *count;
  }
  return inventory;
}

}  // namespace framewell::sync::db_reader
