// A stand-in for the capture engine's database: builds `<home>/.screenpipe/db.sqlite` in
// the engine's schema, or in an older or newer shape of it (tables missing, columns
// missing or spelled the other way), and fills it with rows whose timestamps are relative
// to now. Tests read the file through the agent's real readers.
//
// Failures of the fixture itself throw std::runtime_error: a test that cannot build its
// database has nothing to test, and GoogleTest reports the text.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sqlite/connection.h"

namespace framewell::support {

// ---------------------------------------------------------------------------
// Time, as the engine writes it

// RFC 3339 UTC text with microseconds, "2025-03-01T09:30:00.123456+00:00", `age` before now.
std::string timestamp_ago(std::chrono::milliseconds age);
inline std::string timestamp_now() {
  return timestamp_ago(std::chrono::milliseconds(0));
}
// Unix seconds `age` before now, the unit of the chunk tables' start and end columns.
double unix_seconds_ago(std::chrono::milliseconds age);

// ---------------------------------------------------------------------------
// Schema

struct ColumnDefinition {
  std::string name;
  std::string declaration;  // e.g. "INTEGER PRIMARY KEY AUTOINCREMENT", "TEXT"
};

struct IndexDefinition {
  std::string name;
  std::string table;
  std::vector<std::string> columns;
};

struct TableDefinition {
  std::string name;
  std::vector<ColumnDefinition> columns;
};

// The shape of one engine version's database. Variants are made from the presets by
// dropping or renaming; indexes follow the columns they cover.
class CaptureSchema {
 public:
  // Every table and column the agent reads: the 14 mirrored tables, the chunk columns that
  // the media and cleanup readers probe (first spelling of each), sessions, end times.
  static CaptureSchema current();
  // An older engine: core tables only (frames, ocr_text, audio_transcriptions,
  // video_chunks, audio_chunks), without end times, sessions, useful-text columns,
  // `speaker_id` or any of the newer chunk columns.
  static CaptureSchema legacy();

  CaptureSchema without_table(std::string_view table) const;
  CaptureSchema without_column(std::string_view table, std::string_view column) const;
  CaptureSchema with_table(TableDefinition table) const;
  CaptureSchema with_column(std::string_view table, std::string_view column,
                            std::string_view declaration) const;
  CaptureSchema rename_column(std::string_view table, std::string_view from,
                              std::string_view to) const;
  CaptureSchema without_indexes() const;
  // Plain INTEGER PRIMARY KEY ids, so the database has no sqlite_sequence table.
  CaptureSchema without_autoincrement() const;

  bool has_table(std::string_view table) const;
  bool has_column(std::string_view table, std::string_view column) const;
  // The first of `candidates` that the table has, if any.
  std::optional<std::string> first_column(std::string_view table,
                                          std::initializer_list<std::string_view> candidates) const;

  // CREATE TABLE and CREATE INDEX statements, in order.
  std::string create_tables_sql() const;
  std::string create_indexes_sql() const;

  const std::vector<TableDefinition>& tables() const { return tables_; }

 private:
  TableDefinition* find(std::string_view table);
  const TableDefinition* find(std::string_view table) const;
  std::vector<TableDefinition> tables_;
  std::vector<IndexDefinition> indexes_;
};

// ---------------------------------------------------------------------------
// Rows. Unset fields are left out of the INSERT and so read as NULL; a set field whose
// column the schema lacks is a fixture error. Logical columns with several spellings
// (chunk start and end times, chunk sizes) go to the first spelling the schema has.

using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
using ColumnValues = std::vector<std::pair<std::string, SqlValue>>;

struct VideoChunk {
  std::optional<std::int64_t> id{};
  std::optional<std::string> file_path{};  // default: <home>/.screenpipe/data/video_<n>.mp4
  std::optional<std::string> device_name = "monitor_1";
  std::optional<double> start_time{};  // start_time / start_timestamp / start_ts / started_at
  std::optional<double> end_time{};    // end_time / end_timestamp / end_ts / ended_at
  std::optional<double> duration{};
  std::optional<double> fps{};
  std::optional<std::string> session_id{};
  std::optional<std::int64_t> size_bytes{};  // file_size / size_bytes / size / bytes
  std::optional<std::string> sha256{};
  std::optional<std::string> content_type{};
  ColumnValues extra{};  // any other column, by its own name
};

struct Frame {
  std::optional<std::int64_t> id{};
  std::optional<std::int64_t> video_chunk_id{};
  std::optional<std::int64_t> offset_index = 0;
  std::optional<std::string> timestamp = timestamp_now();
  std::optional<std::string> device_name = "monitor_1";
  std::optional<std::string> app_name{};
  std::optional<std::string> window_name{};
  std::optional<std::string> browser_url{};
  std::optional<std::int64_t> focused{};
  std::optional<std::string> full_text{};
  std::optional<std::string> accessibility_text{};
  std::optional<std::string> text_source{};
  ColumnValues extra{};
};

struct Ocr {
  std::int64_t frame_id = 0;
  std::optional<std::string> text = "recognised text";
  std::optional<std::string> app_name{};
  std::optional<std::string> ocr_engine{};
  std::optional<std::string> window_name{};
  std::optional<std::int64_t> focused{};
  std::optional<std::int64_t> text_length{};
  ColumnValues extra{};
};

struct AudioChunk {
  std::optional<std::int64_t> id{};
  std::optional<std::string> file_path{};  // default: <home>/.screenpipe/data/audio_<n>.mp4
  std::optional<std::string> timestamp = timestamp_now();
  std::optional<double> start_time{};
  std::optional<double> end_time{};
  std::optional<std::int64_t> size_bytes{};
  ColumnValues extra{};
};

struct Transcription {
  std::optional<std::int64_t> id{};
  std::optional<std::int64_t> audio_chunk_id{};
  std::optional<std::int64_t> offset_index = 0;
  std::optional<std::string> timestamp = timestamp_now();
  std::optional<std::string> transcription = "spoken words";
  std::optional<std::string> device = "microphone";
  std::optional<std::int64_t> is_input_device = 1;
  std::optional<std::string> transcription_engine{};
  std::optional<double> start_time{};
  std::optional<double> end_time{};
  std::optional<std::int64_t> text_length{};
  std::optional<std::int64_t> speaker_id{};
  ColumnValues extra{};
};

struct Speaker {
  std::optional<std::int64_t> id{};
  std::optional<std::string> name{};
  std::optional<std::string> metadata{};
  std::optional<std::int64_t> hallucination{};
  std::optional<std::int64_t> embedding_count{};
};

struct Meeting {
  std::optional<std::int64_t> id{};
  std::optional<std::string> meeting_start = timestamp_now();
  std::optional<std::string> meeting_end{};
  std::optional<std::string> meeting_app = "zoom";
  std::optional<std::string> title{};
  std::optional<std::string> attendees{};
  std::optional<std::string> detection_source{};
  std::optional<std::string> note{};
};

struct UiEvent {
  std::optional<std::int64_t> id{};
  std::optional<std::string> timestamp = timestamp_now();
  std::optional<std::string> session_id{};
  std::optional<std::string> event_type = "key";
  std::optional<std::int64_t> click_count{};
  ColumnValues extra{};
};

struct RecordingGap {
  std::optional<std::int64_t> id{};
  std::optional<std::string> session_id{};
  std::optional<std::string> display_id = "1";
  std::optional<double> capture_start_relative_ms = 0.0;
  std::optional<double> duration = 1.0;
  std::optional<double> time_start{};
  std::optional<double> time_end{};
  std::optional<std::string> cause_details{};
};

// ---------------------------------------------------------------------------
// The database

enum class JournalMode { Wal, Delete };

class CaptureDb {
 public:
  // Creates `<home>/.screenpipe/db.sqlite` (folders included), replacing any file there.
  static CaptureDb create(const std::filesystem::path& home,
                          const CaptureSchema& schema = CaptureSchema::current(),
                          JournalMode journal_mode = JournalMode::Wal);
  static std::filesystem::path path_in(const std::filesystem::path& home);

  CaptureDb(CaptureDb&&) noexcept = default;
  CaptureDb& operator=(CaptureDb&&) noexcept = default;

  const std::filesystem::path& path() const { return path_; }
  const CaptureSchema& schema() const { return schema_; }

  // Raw SQL for shapes the typed helpers do not cover.
  void exec(std::string_view sql);
  // The first column of the first row, as an integer.
  std::int64_t query_int(std::string_view sql);
  // Inserts one row and returns its rowid.
  std::int64_t insert(std::string_view table, const ColumnValues& values);

  std::int64_t add_video_chunk(const VideoChunk& chunk = {});
  std::int64_t add_frame(const Frame& frame = {});
  void add_ocr(const Ocr& ocr);
  std::int64_t add_audio_chunk(const AudioChunk& chunk = {});
  std::int64_t add_transcription(const Transcription& transcription = {});
  std::int64_t add_speaker(const Speaker& speaker = {});
  std::int64_t add_meeting(const Meeting& meeting = {});
  std::int64_t add_ui_event(const UiEvent& event = {});
  std::int64_t add_recording_gap(const RecordingGap& gap = {});

  // Closes the writing connection, so that the file is checkpointed and complete on disk
  // (readers see the rows either way). The next write reopens it.
  void close();

 private:
  CaptureDb(std::filesystem::path path, CaptureSchema schema);
  const sqlite::Connection& connection();
  std::string resolve(std::string_view table, std::span<const std::string_view> spellings);

  std::filesystem::path path_;
  CaptureSchema schema_;
  std::optional<sqlite::Connection> connection_{};
  std::int64_t file_counter_ = 0;
};

// ---------------------------------------------------------------------------
// Large databases for benchmarks

struct GeneratedDbOptions {
  std::int64_t frames = 10'000;
  std::int64_t frames_per_video_chunk = 60;
  std::int64_t ocr_rows_per_frame = 1;
  // Input events per frame, and frames per recording session (the session id groups them).
  std::int64_t ui_events_per_frame = 1;
  // When positive, only the newest this many frames have input events: the storage cleanup
  // deletes synced input events, so a long-running engine keeps about one shift's worth.
  std::int64_t ui_event_frames = 0;
  std::int64_t frames_per_session = 3'600;
  std::int64_t frames_per_transcription = 10;
  std::int64_t transcriptions_per_audio_chunk = 6;
  std::int64_t frames_per_meeting = 5'000;
  std::int64_t speakers = 20;
  // Seconds between frames; the newest frame is one minute old.
  double frame_interval_seconds = 1.0;
};

struct GeneratedDbSummary {
  std::int64_t frames = 0;
  std::int64_t video_chunks = 0;
  std::int64_t ocr_rows = 0;
  std::int64_t ui_events = 0;
  std::int64_t transcriptions = 0;
  std::int64_t audio_chunks = 0;
  std::int64_t meetings = 0;
  std::int64_t speakers = 0;
};

// Writes a database of the current schema filled with regular data: every chunk closed
// (end time set) except the newest, OCR and transcriptions for their frames and chunks,
// input events of consecutive recording sessions. One transaction, prepared statements,
// indexes built after the rows.
GeneratedDbSummary generate_capture_db(const std::filesystem::path& home,
                                       const GeneratedDbOptions& options);

}  // namespace framewell::support
