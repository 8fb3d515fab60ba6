#include "sync/db_reader/pending.h"

#include <fmt/format.h>

#include "sync/db_reader/access.h"
#include "sync/db_reader/media.h"
#include "sync/db_reader/rows.h"
#include "sync/db_reader/session_ranges.h"
#include "sync/db_reader/sql.h"

namespace framewell::sync::db_reader {

namespace {

using rows::RowReader;
using rows::StepTexts;
using types::LocalFrame;
using types::LocalFrameUsefulText;
using types::LocalMeeting;
using types::LocalOcrText;
using types::LocalSpeaker;
using types::LocalTranscription;
using types::LocalVideoChunkMetadata;

constexpr StepTexts kFrameTexts = {"Failed to prepare frames query: {}",
                                   "Failed to query frames: {}", "Failed to read frame row: {}"};
constexpr StepTexts kOcrTexts = {"Failed to prepare OCR query: {}", "Failed to query OCR: {}",
                                 "Failed to read OCR row: {}"};
constexpr StepTexts kTranscriptionTexts = {"Failed to prepare transcriptions query: {}",
                                           "Failed to query transcriptions: {}",
                                           "Failed to read transcription row: {}"};
constexpr StepTexts kVideoChunkTexts = {"Failed to prepare video chunk metadata query: {}",
                                        "Failed to query video chunk metadata: {}",
                                        "Failed to read video chunk metadata row: {}"};
constexpr StepTexts kUsefulTextTexts = {"Failed to prepare useful text query: {}",
                                        "Failed to query useful text: {}",
                                        "Failed to read useful text row: {}"};
constexpr StepTexts kSpeakerTexts = {"Failed to prepare speakers query: {}",
                                     "Failed to query speakers: {}",
                                     "Failed to read speaker row: {}"};
constexpr StepTexts kMeetingTexts = {"Failed to prepare meetings query: {}",
                                     "Failed to query meetings: {}",
                                     "Failed to read meeting row: {}"};

bool table_present(const sqlite::Connection& connection, std::string_view table) {
  auto present = table_exists(connection, table);
  return present && *present;
}

// ---------------------------------------------------------------------------
// Frames

// The session ranges are one aggregate over every input event. Unless SQLite is told to
// build them once, it re-runs that aggregate for every frame row.
constexpr std::string_view kSessionPrelude =
    "WITH session_ranges AS MATERIALIZED ( SELECT session_id, MIN(julianday(timestamp)) AS "
    "start_jd, MAX(julianday(timestamp)) AS end_jd FROM ui_events WHERE session_id IS NOT NULL "
    "AND TRIM(session_id) <> '' AND timestamp IS NOT NULL AND TRIM(timestamp) <> '' GROUP BY "
    "session_id ) ";
constexpr std::string_view kSessionExpression =
    "(SELECT sr.session_id FROM session_ranges sr WHERE julianday(f.timestamp) BETWEEN "
    "sr.start_jd AND sr.end_jd ORDER BY sr.start_jd DESC LIMIT 1)";
constexpr std::string_view kFramesStatement =
    "{}SELECT f.id, f.video_chunk_id, f.offset_index, f.timestamp, COALESCE(f.device_name, '') "
    "as device_name, {} as session_id, f.browser_url, f.app_name, f.window_name, "
    "COALESCE(f.focused, 0) as focused{} FROM frames f WHERE f.id > ?1 ORDER BY f.id ASC LIMIT "
    "?2";

Result<LocalFrame> read_frame(const sqlite::Statement& row) {
  LocalFrame frame;
  RowReader reader;
  reader.read(row.read_i64(0), frame.id);
  reader.read(row.read_optional_i64(1), frame.video_chunk_id);
  reader.read(row.read_i32(2), frame.offset_index);
  reader.read(row.read_text(3), frame.timestamp);
  reader.read(row.read_text(4), frame.device_name);
  reader.read(row.read_optional_text(5), frame.session_id);
  reader.read(row.read_optional_text(6), frame.browser_url);
  reader.read(row.read_optional_text(7), frame.app_name);
  reader.read(row.read_optional_text(8), frame.window_name);
  reader.read(row.read_bool(9), frame.focused);
  if (reader.failed()) return fail(reader.take_error());
  return frame;
}

struct TimedFrame {
  LocalFrame frame;
  std::optional<double> julian_day;
};

Result<TimedFrame> read_timed_frame(const sqlite::Statement& row) {
  auto frame = read_frame(row);
  if (!frame) return fail(std::move(frame.error()));
  auto julian_day = row.read_optional_f64(10);
  if (!julian_day) return fail(std::move(julian_day.error()));
  return TimedFrame{std::move(*frame), *julian_day};
}

// The frames with their sessions taken from the kept ranges (see session_ranges.h), the
// frames and the events read in one transaction so that they are of one moment, as the
// single statement's are. Nothing when anything stands in the way: the caller then runs
// that statement, which gives the answer, or the failure, the read has always given.
std::optional<std::vector<LocalFrame>> frames_with_kept_sessions(
    const sqlite::Connection& connection, std::int64_t cursor, std::int64_t limit,
    session_ranges::Ranges& ranges) {
  session_ranges::Read kept_ranges(ranges);
  if (auto begun = connection.execute_batch("BEGIN"); !begun) {
    kept_ranges.fall_back(fmt::format("the read transaction could not begin: {}", begun.error()));
    return std::nullopt;
  }
  struct EndRead {
    const sqlite::Connection& connection;
    ~EndRead() { (void)connection.execute_batch("COMMIT"); }
  } end_read{connection};

  auto rows = rows::query_rows<TimedFrame>(
      connection, fmt::format(kFramesStatement, "", "NULL", ", julianday(f.timestamp)"),
      {cursor, limit}, kFrameTexts, read_timed_frame);
  if (!rows) {
    kept_ranges.fall_back(fmt::format("the frames could not be read: {}", rows.error()));
    return std::nullopt;
  }
  std::vector<LocalFrame> frames;
  // Without frames the statement never looks at an input event; neither does this.
  if (rows->empty()) return frames;
  std::vector<std::optional<double>> days;
  days.reserve(rows->size());
  for (const TimedFrame& row : *rows) days.push_back(row.julian_day);
  auto sessions = kept_ranges.sessions_at(connection, days);
  if (!sessions) return std::nullopt;
  frames.reserve(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    frames.push_back(std::move((*rows)[i].frame));
    frames.back().session_id = std::move((*sessions)[i]);
  }
  return frames;
}

Result<std::vector<LocalFrame>> fetch_frames(const sqlite::Connection& connection,
                                             std::int64_t cursor, std::int64_t limit,
                                             session_ranges::Ranges& ranges) {
  const bool sessions = session_lookup_available(connection);
  if (sessions) {
    if (auto frames = frames_with_kept_sessions(connection, cursor, limit, ranges)) return *frames;
  }
  const std::string sql = fmt::format(kFramesStatement, sessions ? kSessionPrelude : "",
                                      sessions ? kSessionExpression : "NULL", "");
  return rows::query_rows<LocalFrame>(connection, sql, {cursor, limit}, kFrameTexts, read_frame);
}

// ---------------------------------------------------------------------------
// OCR

constexpr std::string_view kOcrColumns =
    "SELECT o.frame_id, o.text, COALESCE(o.app_name, '') as app_name, COALESCE(o.ocr_engine, "
    "'unknown') as ocr_engine, o.window_name, COALESCE(o.focused, 0) as focused, o.text_length, "
    "f.timestamp FROM ocr_text o JOIN frames f ON o.frame_id = f.id ";

Result<LocalOcrText> read_ocr(const sqlite::Statement& row) {
  LocalOcrText ocr;
  RowReader reader;
  reader.read(row.read_i64(0), ocr.frame_id);
  reader.read(row.read_text(1), ocr.text);
  reader.read(row.read_text(2), ocr.app_name);
  reader.read(row.read_text(3), ocr.ocr_engine);
  reader.read(row.read_optional_text(4), ocr.window_name);
  reader.read(row.read_bool(5), ocr.focused);
  reader.read(row.read_optional_i32(6), ocr.text_length);
  reader.read(row.read_text(7), ocr.timestamp);
  if (reader.failed()) return fail(reader.take_error());
  return ocr;
}

// The OCR cursor moves to the last delivered row's frame id, so a frame whose rows were
// cut by the limit would lose its remaining rows for good; and the server refuses a list
// above the limit. One row more than the limit is read to see whether the limit cuts a
// frame: then the list stops before that frame, which the next batch reads whole. Only a
// first frame that alone holds more rows than the limit goes out whole, above the limit.
Result<std::vector<LocalOcrText>> fetch_ocr(const sqlite::Connection& connection,
                                            std::int64_t cursor, std::int64_t limit) {
  if (!table_present(connection, "ocr_text")) return std::vector<LocalOcrText>{};
  auto rows = rows::query_rows<LocalOcrText>(
      connection,
      fmt::format("{}WHERE o.frame_id > ?1 ORDER BY o.frame_id ASC LIMIT ?2", kOcrColumns),
      {cursor, limit + 1}, kOcrTexts, read_ocr);
  if (!rows || static_cast<std::int64_t>(rows->size()) <= limit) return rows;

  const std::int64_t cut_frame = rows->back().frame_id;
  rows->pop_back();
  std::erase_if(*rows, [&](const LocalOcrText& row) { return row.frame_id == cut_frame; });
  if (!rows->empty()) return rows;
  return rows::query_rows<LocalOcrText>(connection,
                                        fmt::format("{}WHERE o.frame_id = ?1", kOcrColumns),
                                        {cut_frame}, kOcrTexts, read_ocr);
}

// ---------------------------------------------------------------------------
// Transcriptions

Result<LocalTranscription> read_transcription(const sqlite::Statement& row) {
  LocalTranscription transcription;
  RowReader reader;
  reader.read(row.read_i64(0), transcription.id);
  reader.read(row.read_optional_i64(1), transcription.audio_chunk_id);
  reader.read(row.read_i32(2), transcription.offset_index);
  reader.read(row.read_text(3), transcription.timestamp);
  reader.read(row.read_text(4), transcription.transcription);
  reader.read(row.read_text(5), transcription.device);
  reader.read(row.read_bool(6), transcription.is_input_device);
  reader.read(row.read_text(7), transcription.transcription_engine);
  reader.read(row.read_optional_f64(8), transcription.start_time);
  reader.read(row.read_optional_f64(9), transcription.end_time);
  reader.read(row.read_optional_i32(10), transcription.text_length);
  reader.read(row.read_optional_i64(11), transcription.speaker_id);
  if (reader.failed()) return fail(reader.take_error());
  return transcription;
}

Result<std::vector<LocalTranscription>> fetch_transcriptions(const sqlite::Connection& connection,
                                                             std::int64_t cursor,
                                                             std::int64_t limit) {
  const std::string sql = fmt::format(
      "SELECT id, audio_chunk_id, offset_index, timestamp, transcription, COALESCE(device, '') "
      "as device, COALESCE(is_input_device, 1) as is_input_device, "
      "COALESCE(transcription_engine, 'Whisper') as transcription_engine, start_time, end_time, "
      "text_length, {} AS speaker_id FROM audio_transcriptions WHERE id > ?1 ORDER BY id ASC "
      "LIMIT ?2",
      column_expr_or_null(connection, "audio_transcriptions", {"speaker_id"}, SqlType::Integer));
  return rows::query_rows<LocalTranscription>(connection, sql, {cursor, limit}, kTranscriptionTexts,
                                              read_transcription);
}

// ---------------------------------------------------------------------------
// Video chunk metadata

constexpr std::string_view kDerivedDuration =
    "(SELECT CASE WHEN COUNT(*) > 0 THEN ((julianday(MAX(f.timestamp)) - "
    "julianday(MIN(f.timestamp))) * 86400.0) ELSE NULL END FROM frames f WHERE f.video_chunk_id "
    "= vc.id)";

Result<LocalVideoChunkMetadata> read_video_chunk(const sqlite::Statement& row) {
  LocalVideoChunkMetadata chunk;
  RowReader reader;
  reader.read(row.read_i64(0), chunk.id);
  reader.read(row.read_optional_f64(1), chunk.fps);
  reader.read(row.read_optional_f64(2), chunk.time_start);
  reader.read(row.read_optional_f64(3), chunk.time_end);
  reader.read(row.read_optional_f64(4), chunk.duration);
  reader.read(row.read_optional_text(5), chunk.device_name);
  if (reader.failed()) return fail(reader.take_error());
  return chunk;
}

// A chunk whose readiness SQL cannot decide (NULL, e.g. its last frame's time does not
// parse) must still block the chunks after it; plain NOT would turn it into "not
// blocking" and let the cursor pass a chunk that is not known to be finished. CASE keeps
// SQLite's short-circuit evaluation of the condition, which COALESCE or IS would lose.
Result<std::vector<LocalVideoChunkMetadata>> fetch_video_chunks(
    const sqlite::Connection& connection, std::int64_t cursor, std::int64_t frames_cursor,
    std::int64_t limit) {
  if (!table_present(connection, "video_chunks")) return std::vector<LocalVideoChunkMetadata>{};
  const std::string sql = fmt::format(
      "SELECT vc.id, {} AS fps, {} AS time_start, {} AS time_end, {} AS duration, {} AS "
      "device_name FROM video_chunks vc WHERE vc.id > ?1 AND {} AND NOT EXISTS ( SELECT 1 FROM "
      "video_chunks blocked WHERE blocked.id > ?1 AND blocked.id < vc.id AND CASE WHEN ({}) "
      "THEN 0 ELSE 1 END ) ORDER BY vc.id ASC LIMIT ?3",
      column_expr_or_null(connection, "video_chunks", {"fps"}, SqlType::Real),
      video_start_time_expr(connection), video_end_time_expr(connection),
      video_metadata_expr(connection, "vc", {"duration"}, kDerivedDuration),
      rows::video_chunk_device_name_expr(connection),
      video_chunk_ready_condition(connection, "vc", "?2"),
      video_chunk_ready_condition(connection, "blocked", "?2"));
  return rows::query_rows<LocalVideoChunkMetadata>(connection, sql, {cursor, frames_cursor, limit},
                                                   kVideoChunkTexts, read_video_chunk);
}

// ---------------------------------------------------------------------------
// Frame useful text

struct UsefulTextRow {
  std::int64_t id = 0;
  std::string timestamp;
  std::optional<std::string> app_name;
  std::optional<std::string> window_name;
  std::optional<std::string> browser_url;
  bool focused = false;
  std::optional<std::string> full_text;
  std::optional<std::string> accessibility_text;
  std::optional<std::string> text_source;
  std::optional<std::string> ocr_text;
  std::optional<std::string> ocr_engine;
};

Result<UsefulTextRow> read_useful_text_row(const sqlite::Statement& row) {
  UsefulTextRow out;
  RowReader reader;
  reader.read(row.read_i64(0), out.id);
  reader.read(row.read_text(1), out.timestamp);
  reader.read(row.read_optional_text(2), out.app_name);
  reader.read(row.read_optional_text(3), out.window_name);
  reader.read(row.read_optional_text(4), out.browser_url);
  reader.read(row.read_bool(5), out.focused);
  reader.read(row.read_optional_text(6), out.full_text);
  reader.read(row.read_optional_text(7), out.accessibility_text);
  reader.read(row.read_optional_text(8), out.text_source);
  reader.read(row.read_optional_text(9), out.ocr_text);
  reader.read(row.read_optional_text(10), out.ocr_engine);
  if (reader.failed()) return fail(reader.take_error());
  return out;
}

// The longest prefix of whole characters that fits in the byte budget.
std::string cut_to_bytes(std::string text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

std::int32_t count_characters(std::string_view text) {
  std::int32_t count = 0;
  for (char byte : text) {
    if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++count;
  }
  return count;
}

struct UsefulTextResult {
  std::vector<LocalFrameUsefulText> rows;
  std::int64_t frame_text_cursor = 0;
};

Result<UsefulTextResult> fetch_useful_text(const sqlite::Connection& connection,
                                           const PendingCursors& cursors,
                                           const std::vector<LocalOcrText>& ocr,
                                           std::int64_t limit) {
  UsefulTextResult result{.rows = {}, .frame_text_cursor = cursors.last_synced_frame_text_id};
  if (cursors.last_synced_frames_id <= cursors.last_synced_frame_text_id) return result;

  std::string ocr_text = "NULL";
  std::string ocr_engine = "NULL";
  std::string join;
  std::int64_t ocr_bound = cursors.last_synced_frames_id;
  if (table_present(connection, "ocr_text")) {
    ocr_text = "CAST(o.text AS TEXT)";
    ocr_engine = "CAST(o.ocr_engine AS TEXT)";
    join = "LEFT JOIN ocr_text o ON o.frame_id = f.id";
    ocr_bound = ocr.empty() ? cursors.last_synced_ocr_frame_id : ocr.back().frame_id;
  }
  const std::string full_text =
      aliased_column_expr_or_null(connection, "frames", "f", {"full_text"}, SqlType::Text);
  const std::string accessibility_text =
      aliased_column_expr_or_null(connection, "frames", "f", {"accessibility_text"}, SqlType::Text);
  const std::string text_source =
      aliased_column_expr_or_null(connection, "frames", "f", {"text_source"}, SqlType::Text);
  const std::string filter = fmt::format(
      "(NULLIF(TRIM({}), '') IS NOT NULL OR NULLIF(TRIM({}), '') IS NOT NULL OR "
      "NULLIF(TRIM({}), '') IS NOT NULL OR f.id <= ?4)",
      full_text, accessibility_text, ocr_text);
  const std::string sql = fmt::format(
      "SELECT f.id, f.timestamp, f.app_name, f.window_name, f.browser_url, COALESCE(f.focused, "
      "0) AS focused, {} AS full_text, {} AS accessibility_text, {} AS text_source, {} AS "
      "ocr_text, {} AS ocr_engine FROM frames f {} WHERE f.id > ?1 AND f.id <= ?2 AND {} ORDER "
      "BY f.id ASC LIMIT ?3",
      full_text, accessibility_text, text_source, ocr_text, ocr_engine, join, filter);
  auto rows = rows::query_rows<UsefulTextRow>(
      connection, sql,
      {cursors.last_synced_frame_text_id, cursors.last_synced_frames_id, limit, ocr_bound},
      kUsefulTextTexts, read_useful_text_row);
  if (!rows) return fail(std::move(rows.error()));

  for (UsefulTextRow& row : *rows) {
    std::optional<std::string> text;
    std::string source;
    if (auto full = first_non_empty(std::move(row.full_text))) {
      text = std::move(full);
      source = first_non_empty(std::move(row.text_source)).value_or("full_text");
    } else if (auto accessibility = first_non_empty(std::move(row.accessibility_text))) {
      text = std::move(accessibility);
      source = "accessibility_text";
    } else if (auto recognised = first_non_empty(std::move(row.ocr_text))) {
      text = std::move(recognised);
      source = first_non_empty(std::move(row.ocr_engine)).value_or("ocr");
    } else {
      // Settled only once its OCR has been read: a frame above the bound may still get it.
      if (row.id <= ocr_bound) result.frame_text_cursor = row.id;
      continue;
    }
    std::string cut = cut_to_bytes(std::move(*text), USEFUL_TEXT_MAX_BYTES);
    const std::int32_t length = count_characters(cut);
    result.rows.push_back({.frame_id = row.id,
                           .timestamp = std::move(row.timestamp),
                           .text = std::move(cut),
                           .text_source = std::move(source),
                           .text_length = length,
                           .app_name = std::move(row.app_name),
                           .window_name = std::move(row.window_name),
                           .browser_url = std::move(row.browser_url),
                           .focused = row.focused});
    result.frame_text_cursor = row.id;
  }
  return result;
}

// ---------------------------------------------------------------------------
// Speakers and meetings

Result<LocalSpeaker> read_speaker(const sqlite::Statement& row) {
  LocalSpeaker speaker;
  RowReader reader;
  reader.read(row.read_i64(0), speaker.id);
  reader.read(row.read_optional_text(1), speaker.name);
  reader.read(row.read_optional_text(2), speaker.metadata);
  reader.read(row.read_optional_bool(3), speaker.hallucination);
  reader.read(row.read_optional_i32(4), speaker.embedding_count);
  if (reader.failed()) return fail(reader.take_error());
  return speaker;
}

Result<std::vector<LocalSpeaker>> fetch_speakers(const sqlite::Connection& connection,
                                                 std::int64_t cursor, std::int64_t limit) {
  if (!table_present(connection, "speakers")) return std::vector<LocalSpeaker>{};
  return rows::query_rows<LocalSpeaker>(
      connection,
      "SELECT id, name, metadata, hallucination, embedding_count FROM speakers WHERE id > ?1 "
      "ORDER BY id ASC LIMIT ?2",
      {cursor, limit}, kSpeakerTexts, read_speaker);
}

Result<LocalMeeting> read_meeting(const sqlite::Statement& row) {
  LocalMeeting meeting;
  RowReader reader;
  reader.read(row.read_i64(0), meeting.id);
  reader.read(row.read_text(1), meeting.meeting_start);
  reader.read(row.read_optional_text(2), meeting.meeting_end);
  reader.read(row.read_text(3), meeting.meeting_app);
  reader.read(row.read_optional_text(4), meeting.title);
  reader.read(row.read_optional_text(5), meeting.attendees);
  reader.read(row.read_text(6), meeting.detection_source);
  reader.read(row.read_optional_text(7), meeting.note);
  if (reader.failed()) return fail(reader.take_error());
  return meeting;
}

}  // namespace

Result<std::vector<LocalMeeting>> fetch_meetings_with_conn(const sqlite::Connection& connection,
                                                           std::int64_t cursor,
                                                           std::int64_t limit) {
  if (!table_present(connection, "meetings")) return std::vector<LocalMeeting>{};
  return rows::query_rows<LocalMeeting>(
      connection,
      "SELECT id, meeting_start, meeting_end, meeting_app, title, attendees, "
      "COALESCE(detection_source, 'app'), note FROM meetings m WHERE m.id > ?1 AND "
      "m.meeting_end IS NOT NULL AND NOT EXISTS ( SELECT 1 FROM meetings blocked WHERE "
      "blocked.id > ?1 AND blocked.id < m.id AND blocked.meeting_end IS NULL ) ORDER BY m.id "
      "ASC LIMIT ?2",
      {cursor, limit}, kMeetingTexts, read_meeting);
}

Result<PendingDataBatch> fetch_all_pending(const PendingCursors& cursors, std::int64_t limit,
                                           session_ranges::Ranges& ranges) {
  auto connection = open_db();
  if (!connection) return fail(std::move(connection.error()));

  PendingDataBatch batch;
  auto frames = fetch_frames(*connection, cursors.last_synced_frames_id, limit, ranges);
  if (!frames) return fail(std::move(frames.error()));
  batch.frames = std::move(*frames);

  auto ocr = fetch_ocr(*connection, cursors.last_synced_ocr_frame_id, limit);
  if (!ocr) return fail(std::move(ocr.error()));
  batch.ocr = std::move(*ocr);

  auto transcriptions =
      fetch_transcriptions(*connection, cursors.last_synced_transcriptions_id, limit);
  if (!transcriptions) return fail(std::move(transcriptions.error()));
  batch.transcriptions = std::move(*transcriptions);

  auto video_chunks = fetch_video_chunks(*connection, cursors.last_synced_video_chunk_metadata_id,
                                         cursors.last_synced_frames_id, limit);
  if (!video_chunks) return fail(std::move(video_chunks.error()));
  batch.video_chunk_metadata = std::move(*video_chunks);

  auto useful_text = fetch_useful_text(*connection, cursors, batch.ocr, limit);
  if (!useful_text) return fail(std::move(useful_text.error()));
  batch.frame_useful_text = std::move(useful_text->rows);
  batch.frame_text_cursor = useful_text->frame_text_cursor;

  auto speakers = fetch_speakers(*connection, cursors.last_synced_speakers_id, limit);
  if (!speakers) return fail(std::move(speakers.error()));
  batch.speakers = std::move(*speakers);

  auto meetings = fetch_meetings_with_conn(*connection, cursors.last_synced_meetings_id, limit);
  if (!meetings) return fail(std::move(meetings.error()));
  batch.meetings = std::move(*meetings);

  return batch;
}

}  // namespace framewell::sync::db_reader
