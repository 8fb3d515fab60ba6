/*
 * Builds SQLite capture databases for tests, either row by row through CaptureDb or in bulk
 * through generate_capture_db. A CaptureSchema holds table and index descriptions as plain data;
 * its editing methods return changed copies, and create() turns the result into SQL. The add_
 * methods gather the set fields of a row in a RowBuilder and pass them to insert(), which checks
 * the column names against that same schema before it prepares and binds the statement. The
 * generator takes another path: it opens its own connection, reuses prepared statements through
 * Inserter, and derives ids, references and times from the frame number. Failed database calls go
 * through checked(), which turns them into exceptions, so callers handle no error values.
 */
#include "support/capture_db.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "base/time/time.h"

namespace framewell::support {

namespace {

using sqlite::Connection;
using sqlite::Statement;

// Being noreturn lets checked() read the result right after its test, and lets resolve() end
// without a return statement.
[[noreturn]] void fixture_error(std::string_view what, std::string_view cause) {
  throw std::runtime_error(fmt::format("capture db fixture: {}: {}", what, cause));
}

// Unwraps a Result or throws with `what` as the context, for example "capture db fixture: open: "
// followed by the cause. The Result is taken by value so that move-only values, such as a
// connection, can be moved out of it.
template <typename T>
T checked(Result<T> result, std::string_view what) {
  if (!result) fixture_error(what, result.error());
  // A Result<void> has no value to move out, so for void this line must not be compiled at all; a
  // plain if would not build.
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// ---------------------------------------------------------------------------
// Time text. The generator writes millions of timestamps, so it formats them itself
// instead of going through the calendar functions of the C library.

struct CivilDate {
  // This is the calendar year, with January and February already moved into it, unlike the
  // March-based year used inside the calculation.
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date.
CivilDate civil_from_days(std::int64_t days) {
  // Moves the origin from 1970-01-01 to 0000-03-01. With years that start in March the leap day
  // comes last, so it cannot shift the months before it. For day 0 the value becomes 719468.
  days += 719468;
  // 146097 is the number of days in 400 Gregorian years. Division truncates towards zero, so
  // negative counts are lowered first to round down: -1 gives era -1 and day_of_era 146096, not
  // era 0 and a negative day. Day 719468 gives era 4.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days before dividing by 365, which keeps the result in 0 to 399. For
  // 1970-01-01, day_of_era is 135080, so (135080 - 92 + 3 - 0) / 365 gives 369, and the
  // March-based year is 369 + 1600 = 1969.
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400;
  // Counts from 1 March as day 0. In the same example it is 135080 - (134685 + 92 - 3) = 306,
  // which is 1 January.
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Five months from March on last 153 days (31, 30, 31, 30, 31), and this ratio reproduces that
  // pattern without a table. March is 0 and February is 11; day 306 gives (1530 + 2) / 153 = 10,
  // which is January.
  const unsigned month_index = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * month_index + 2) / 5 + 1;
  const unsigned month = month_index < 10 ? month_index + 3 : month_index - 9;
  // January and February belong to the previous March-based year, so they get one year more: 1969
  // with month 1 becomes 1970-01-01.
  return {month <= 2 ? year + 1 : year, month, day};
}

// Fills exactly `width` characters from the right, with leading zeros, and writes no terminator.
// The value must not be negative, since the remainder would then give characters below '0'. Digits
// that do not fit are dropped from the left: 12345 with width 4 writes "2345".
void put_digits(char* out, std::int64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// "YYYY-MM-DDTHH:MM:SS.ffffff+00:00" for a count of microseconds since the epoch.
std::string format_micros(std::int64_t micros) {
  std::int64_t seconds = micros / 1'000'000;
  std::int64_t fraction = micros % 1'000'000;
  // Division truncates towards zero, so times before the epoch leave a negative remainder, which
  // is borrowed from the next larger unit here and again for days below. For -1 microsecond this
  // gives second -1 and fraction 999999, and in the end 1969-12-31T23:59:59.999999.
  if (fraction < 0) {
    fraction += 1'000'000;
    seconds -= 1;
  }
  std::int64_t days = seconds / 86400;
  std::int64_t second_of_day = seconds % 86400;
  if (second_of_day < 0) {
    second_of_day += 86400;
    days -= 1;
  }
  const CivilDate date = civil_from_days(days);
  // The template already holds the separators and the UTC offset, so only digits are overwritten.
  // The offsets 0, 5, 8, 11, 14, 17 and 20 below are the places of its digit groups and must
  // change together with it. The fixed width also makes text order equal time order for years 0000
  // to 9999.
  std::string text = "0000-00-00T00:00:00.000000+00:00";
  put_digits(text.data(), date.year, 4);
  put_digits(text.data() + 5, date.month, 2);
  put_digits(text.data() + 8, date.day, 2);
  put_digits(text.data() + 11, second_of_day / 3600, 2);
  put_digits(text.data() + 14, second_of_day / 60 % 60, 2);
  put_digits(text.data() + 17, second_of_day % 60, 2);
  put_digits(text.data() + 20, fraction, 6);
  return text;
}

std::int64_t now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------------------
// Schema presets

TableDefinition table(std::string name, std::vector<ColumnDefinition> columns) {
  return {std::move(name), std::move(columns)};
}

// SQLite makes a column declared this way an alias of the rowid and does not hand out the id of a
// deleted row again. without_autoincrement() finds such columns by comparing with this exact text,
// so an id column spelled differently would be passed over.
constexpr const char* kId = "INTEGER PRIMARY KEY AUTOINCREMENT";

// Column names here are a contract with the add_ methods and with the SQL text in
// generate_capture_db, which spell them out again. No column declares a foreign key, so rows may
// refer to ids that are inserted later. ocr_text and the two tag link tables have no id column of
// their own.
std::vector<TableDefinition> current_tables() {
  return {
      table("video_chunks", {{"id", kId},
                             {"file_path", "TEXT"},
                             {"device_name", "TEXT"},
                             {"sync_id", "TEXT"},
                             {"machine_id", "TEXT"},
                             {"synced_at", "TEXT"},
                             {"fps", "REAL"},
                             {"cloud_blob_id", "TEXT"},
                             {"start_time", "REAL"},
                             {"end_time", "REAL"},
                             {"duration", "REAL"},
                             {"session_id", "TEXT"},
                             {"file_size", "INTEGER"},
                             {"sha256", "TEXT"},
                             {"content_type", "TEXT"},
                             {"capture_start_relative_ms", "REAL"},
                             {"coordinate_space_origin_x", "REAL"},
                             {"coordinate_space_origin_y", "REAL"},
                             {"coordinate_space_width", "REAL"},
                             {"coordinate_space_height", "REAL"},
                             {"display_pixel_width", "INTEGER"},
                             {"display_pixel_height", "INTEGER"},
                             {"video_width", "INTEGER"},
                             {"video_height", "INTEGER"},
                             {"display_id", "TEXT"},
                             {"display_scale_factor", "REAL"},
                             {"cursor_trace", "TEXT"},
                             {"evicted_at", "TEXT"}}),
      table("frames", {{"id", kId},
                       {"video_chunk_id", "INTEGER"},
                       {"offset_index", "INTEGER"},
                       {"timestamp", "TEXT"},
                       {"name", "TEXT"},
                       {"app_name", "TEXT"},
                       {"window_name", "TEXT"},
                       {"focused", "BOOLEAN"},
                       {"browser_url", "TEXT"},
                       {"device_name", "TEXT"},
                       {"sync_id", "TEXT"},
                       {"machine_id", "TEXT"},
                       {"synced_at", "TEXT"},
                       {"snapshot_path", "TEXT"},
                       {"accessibility_text", "TEXT"},
                       {"accessibility_tree_json", "TEXT"},
                       {"session_id", "TEXT"},
                       {"capture_relative_ms", "REAL"},
                       {"display_id", "TEXT"},
                       {"content_hash", "INTEGER"},
                       {"simhash", "INTEGER"},
                       {"capture_trigger", "TEXT"},
                       {"text_source", "TEXT"},
                       {"cloud_blob_id", "TEXT"},
                       {"full_text", "TEXT"},
                       {"elements_ref_frame_id", "INTEGER"}}),
      table("ocr_text", {{"frame_id", "INTEGER"},
                         {"text", "TEXT"},
                         {"text_json", "TEXT"},
                         {"app_name", "TEXT"},
                         {"ocr_engine", "TEXT"},
                         {"window_name", "TEXT"},
                         {"focused", "BOOLEAN"},
                         {"text_length", "INTEGER"},
                         {"sync_id", "TEXT"},
                         {"synced_at", "TEXT"}}),
      table("audio_chunks", {{"id", kId},
                             {"file_path", "TEXT"},
                             {"timestamp", "TEXT"},
                             {"sync_id", "TEXT"},
                             {"machine_id", "TEXT"},
                             {"synced_at", "TEXT"},
                             {"start_time", "REAL"},
                             {"end_time", "REAL"},
                             {"device_name", "TEXT"},
                             {"is_input_device", "BOOLEAN"},
                             {"file_size", "INTEGER"},
                             {"sha256", "TEXT"},
                             {"content_type", "TEXT"},
                             {"evicted_at", "TEXT"}}),
      table("audio_transcriptions", {{"id", kId},
                                     {"audio_chunk_id", "INTEGER"},
                                     {"offset_index", "INTEGER"},
                                     {"timestamp", "TEXT"},
                                     {"transcription", "TEXT"},
                                     {"device", "TEXT"},
                                     {"is_input_device", "BOOLEAN"},
                                     {"speaker_id", "INTEGER"},
                                     {"transcription_engine", "TEXT"},
                                     {"start_time", "REAL"},
                                     {"end_time", "REAL"},
                                     {"text_length", "INTEGER"},
                                     {"sync_id", "TEXT"},
                                     {"synced_at", "TEXT"}}),
      table("speakers", {{"id", kId},
                         {"name", "TEXT"},
                         {"metadata", "TEXT"},
                         {"hallucination", "BOOLEAN"},
                         {"embedding_count", "INTEGER"}}),
      table("meetings", {{"id", kId},
                         {"meeting_start", "TEXT"},
                         {"meeting_end", "TEXT"},
                         {"meeting_app", "TEXT"},
                         {"title", "TEXT"},
                         {"attendees", "TEXT"},
                         {"detection_source", "TEXT"},
                         {"created_at", "TEXT"},
                         {"note", "TEXT"}}),
      table("elements", {{"id", kId},
                         {"frame_id", "INTEGER"},
                         {"source", "TEXT"},
                         {"role", "TEXT"},
                         {"text", "TEXT"},
                         {"parent_id", "INTEGER"},
                         {"depth", "INTEGER"},
                         {"left_bound", "REAL"},
                         {"top_bound", "REAL"},
                         {"width_bound", "REAL"},
                         {"height_bound", "REAL"},
                         {"confidence", "REAL"},
                         {"sort_order", "INTEGER"},
                         {"properties", "TEXT"}}),
      table("ui_events", {{"id", kId},
                          {"timestamp", "TEXT"},
                          {"session_id", "TEXT"},
                          {"relative_ms", "INTEGER"},
                          {"event_type", "TEXT"},
                          {"x", "INTEGER"},
                          {"y", "INTEGER"},
                          {"scroll_action", "TEXT"},
                          {"button", "INTEGER"},
                          {"click_count", "INTEGER"},
                          {"key_code", "INTEGER"},
                          {"modifiers", "INTEGER"},
                          {"text_content", "TEXT"},
                          {"text_length", "INTEGER"},
                          {"keyboard_action", "TEXT"},
                          {"app_name", "TEXT"},
                          {"app_pid", "INTEGER"},
                          {"window_title", "TEXT"},
                          {"browser_url", "TEXT"},
                          {"element_role", "TEXT"},
                          {"element_name", "TEXT"},
                          {"element_value", "TEXT"},
                          {"element_description", "TEXT"},
                          {"element_automation_id", "TEXT"},
                          {"frame_id", "INTEGER"},
                          {"sync_id", "TEXT"},
                          {"machine_id", "TEXT"},
                          {"synced_at", "TEXT"}}),
      table("memories", {{"id", kId},
                         {"content", "TEXT"},
                         {"source", "TEXT"},
                         {"source_context", "TEXT"},
                         {"tags", "TEXT"},
                         {"importance", "REAL"},
                         {"created_at", "TEXT"},
                         {"updated_at", "TEXT"},
                         {"frame_id", "INTEGER"}}),
      table("tags", {{"id", kId}, {"name", "TEXT"}, {"created_at", "TEXT"}}),
      table("audio_tags", {{"audio_chunk_id", "INTEGER"}, {"tag_id", "INTEGER"}}),
      table("vision_tags", {{"vision_id", "INTEGER"}, {"tag_id", "INTEGER"}}),
      table("recording_gaps", {{"id", kId},
                               {"session_id", "TEXT"},
                               {"display_id", "TEXT"},
                               {"capture_start_relative_ms", "REAL"},
                               {"duration", "REAL"},
                               {"time_start", "REAL"},
                               {"time_end", "REAL"},
                               {"cause_details", "TEXT"}}),
  };
}

// Each entry gives the index name, its table and its columns. The table and columns have to exist
// in the schema, or CREATE INDEX fails; the editing methods of CaptureSchema keep this true by
// dropping or renaming index entries along with what they cover.
std::vector<IndexDefinition> current_indexes() {
  return {
      {"idx_frames_video_chunk_id", "frames", {"video_chunk_id"}},
      {"idx_frames_timestamp", "frames", {"timestamp"}},
      {"idx_ocr_text_frame_id", "ocr_text", {"frame_id"}},
      {"idx_audio_transcriptions_audio_chunk_id", "audio_transcriptions", {"audio_chunk_id"}},
      {"idx_audio_transcriptions_timestamp", "audio_transcriptions", {"timestamp"}},
      {"idx_video_chunks_session_id", "video_chunks", {"session_id"}},
      {"idx_elements_frame_id", "elements", {"frame_id"}},
      {"idx_ui_events_timestamp", "ui_events", {"timestamp"}},
      {"idx_ui_events_session_id", "ui_events", {"session_id"}},
      {"idx_recording_gaps_session_id", "recording_gaps", {"session_id"}},
  };
}

// Puts the separator before each name but the first, so two names "a" and "b" give "a, b", and an
// empty list gives an empty string.
std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// These lists are for resolve(), which takes the first spelling the schema has, so order is
// preference. The first entry of each list is the name that current() uses.
constexpr std::array<std::string_view, 4> kStartSpellings = {"start_time", "start_timestamp",
                                                             "start_ts", "started_at"};
constexpr std::array<std::string_view, 4> kEndSpellings = {"end_time", "end_timestamp", "end_ts",
                                                           "ended_at"};
constexpr std::array<std::string_view, 4> kSizeSpellings = {"file_size", "size_bytes", "size",
                                                            "bytes"};

}  // namespace

// The age is taken off the clock at the time of the call, so a negative age gives a time in the
// future. Two calls with the same age differ by the time that passed between them; a test that
// needs equal values should keep one result.
std::string timestamp_ago(std::chrono::milliseconds age) {
  return format_micros(now_micros() -
                       std::chrono::duration_cast<std::chrono::microseconds>(age).count());
}

// Gives the same moment as timestamp_ago(), but as a number for the REAL time columns. A double
// near today's second count still resolves steps smaller than a microsecond, so little is lost.
double unix_seconds_ago(std::chrono::milliseconds age) {
  return static_cast<double>(now_micros()) / 1e6 - static_cast<double>(age.count()) / 1e3;
}

// ---------------------------------------------------------------------------
// CaptureSchema

CaptureSchema CaptureSchema::current() {
  CaptureSchema schema;
  schema.tables_ = current_tables();
  schema.indexes_ = current_indexes();
  return schema;
}

// Derived from current() by removal, so a column added there stays out of the three tables trimmed
// by keep_only but does appear in ocr_text and audio_transcriptions. Five tables remain:
// video_chunks, frames, ocr_text, audio_chunks and audio_transcriptions. A table renamed in
// current() makes this throw instead of being skipped.
CaptureSchema CaptureSchema::legacy() {
  CaptureSchema schema = current()
                             .without_table("speakers")
                             .without_table("meetings")
                             .without_table("elements")
                             .without_table("ui_events")
                             .without_table("memories")
                             .without_table("tags")
                             .without_table("audio_tags")
                             .without_table("vision_tags")
                             .without_table("recording_gaps")
                             .without_column("audio_transcriptions", "speaker_id");
  // Reduces one table to the listed columns by dropping the others one at a time through
  // without_column(), which also removes the indexes on them. The table must exist, since the
  // lookup is not checked. A listed name that is not a column has no effect.
  const auto keep_only = [&schema](std::string_view name, std::vector<std::string> keep) {
    const TableDefinition* definition = schema.find(name);
    // The names are collected first because each drop assigns a new value to schema, after which
    // `definition` no longer points at a live table.
    std::vector<std::string> drop;
    for (const auto& column : definition->columns) {
      if (std::find(keep.begin(), keep.end(), column.name) == keep.end()) {
        drop.push_back(column.name);
      }
    }
    for (const auto& column : drop) schema = schema.without_column(name, column);
  };
  // Dropping session_id here also takes idx_video_chunks_session_id away. With no start, end or
  // size column left, a chunk that sets one of those fields makes resolve() throw.
  keep_only("video_chunks", {"id", "file_path", "device_name"});
  keep_only("audio_chunks", {"id", "file_path", "timestamp"});
  keep_only("frames", {"id", "video_chunk_id", "offset_index", "timestamp", "name", "app_name",
                       "window_name", "focused", "browser_url", "device_name"});
  return schema;
}

// The pointer leads into tables_, so it is good only until that vector is changed or replaced.
// Comparison is exact and case-sensitive, although SQLite itself ignores case in table names.
TableDefinition* CaptureSchema::find(std::string_view name) {
  for (auto& definition : tables_) {
    if (definition.name == name) return &definition;
  }
  return nullptr;
}

const TableDefinition* CaptureSchema::find(std::string_view name) const {
  for (const auto& definition : tables_) {
    if (definition.name == name) return &definition;
  }
  return nullptr;
}

// Throws for an unknown table, so a misspelled name in a test cannot pass unnoticed. Columns of
// other tables that hold ids of the dropped one stay; legacy() therefore drops speaker_id
// separately after speakers.
CaptureSchema CaptureSchema::without_table(std::string_view name) const {
  if (find(name) == nullptr) fixture_error("no such table to drop", name);
  CaptureSchema copy = *this;
  std::erase_if(copy.tables_, [&](const TableDefinition& t) { return t.name == name; });
  // An index left behind would name a table that is not created, and the CREATE INDEX statement
  // would fail.
  std::erase_if(copy.indexes_, [&](const IndexDefinition& i) { return i.table == name; });
  return copy;
}

// The lookup runs on the copy, because that is the definition to be changed, while has_column()
// asks this object; both still hold the same columns at that point.
CaptureSchema CaptureSchema::without_column(std::string_view name, std::string_view column) const {
  CaptureSchema copy = *this;
  TableDefinition* definition = copy.find(name);
  if (definition == nullptr || !has_column(name, column)) {
    fixture_error("no such column to drop", fmt::format("{}.{}", name, column));
  }
  std::erase_if(definition->columns, [&](const ColumnDefinition& c) { return c.name == column; });
  // An index that uses the column among several is dropped whole, not narrowed to the remaining
  // columns.
  std::erase_if(copy.indexes_, [&](const IndexDefinition& i) {
    return i.table == name &&
           std::find(i.columns.begin(), i.columns.end(), column) != i.columns.end();
  });
  return copy;
}

// The new table goes to the end and brings no indexes with it. The name check matters because
// find() stops at the first match, so a second table of that name would be out of reach, and
// CREATE TABLE would fail on it.
CaptureSchema CaptureSchema::with_table(TableDefinition definition) const {
  if (find(definition.name) != nullptr) fixture_error("table exists already", definition.name);
  CaptureSchema copy = *this;
  copy.tables_.push_back(std::move(definition));
  return copy;
}

// The declaration is copied into the SQL as it is, so it can carry a type with constraints, such
// as "TEXT NOT NULL". The column is added as the last one of the table.
CaptureSchema CaptureSchema::with_column(std::string_view name, std::string_view column,
                                         std::string_view declaration) const {
  CaptureSchema copy = *this;
  TableDefinition* definition = copy.find(name);
  if (definition == nullptr) fixture_error("no such table", name);
  if (has_column(name, column)) {
    fixture_error("column exists already", fmt::format("{}.{}", name, column));
  }
  definition->columns.push_back({std::string(column), std::string(declaration)});
  return copy;
}

// The new name must be free, so renaming a column to its own name also throws. Position and
// declaration stay as they were. Renaming start_time to started_at in video_chunks, for example,
// still lets add_video_chunk() store start times, because resolve() knows both spellings.
CaptureSchema CaptureSchema::rename_column(std::string_view name, std::string_view from,
                                           std::string_view to) const {
  CaptureSchema copy = *this;
  TableDefinition* definition = copy.find(name);
  if (definition == nullptr || !has_column(name, from) || has_column(name, to)) {
    fixture_error("cannot rename column", fmt::format("{}.{} to {}", name, from, to));
  }
  for (auto& column : definition->columns) {
    if (column.name == from) column.name = std::string(to);
  }
  // Indexes have to follow the rename, or they would refer to a column that is gone. The index
  // keeps its own name, even where that name contains the old column name.
  for (auto& index : copy.indexes_) {
    if (index.table != name) continue;
    for (auto& column : index.columns) {
      if (column == from) column = std::string(to);
    }
  }
  return copy;
}

CaptureSchema CaptureSchema::without_indexes() const {
  CaptureSchema copy = *this;
  copy.indexes_.clear();
  return copy;
}

// The columns stay rowid aliases and still get ids by themselves, but SQLite may then give a
// deleted highest id to a new row. Columns with any other declaration are left alone.
CaptureSchema CaptureSchema::without_autoincrement() const {
  CaptureSchema copy = *this;
  for (auto& definition : copy.tables_) {
    for (auto& column : definition.columns) {
      if (column.declaration == kId) column.declaration = "INTEGER PRIMARY KEY";
    }
  }
  return copy;
}

bool CaptureSchema::has_table(std::string_view name) const {
  return find(name) != nullptr;
}

// An unknown table counts as not having the column, so callers need no separate table check.
bool CaptureSchema::has_column(std::string_view name, std::string_view column) const {
  const TableDefinition* definition = find(name);
  if (definition == nullptr) return false;
  return std::any_of(definition->columns.begin(), definition->columns.end(),
                     [&](const ColumnDefinition& c) { return c.name == column; });
}

// The order of the candidates decides, not the order of columns in the table. An unknown table
// gives nullopt, as does a table with none of the names, whereas resolve() throws in that case.
std::optional<std::string> CaptureSchema::first_column(
    std::string_view name, std::initializer_list<std::string_view> candidates) const {
  for (std::string_view candidate : candidates) {
    if (has_column(name, candidate)) return std::string(candidate);
  }
  return std::nullopt;
}

// Names and declarations go in unquoted, so they must be valid SQL as they stand. Tables come out
// in the order of tables_, and columns in their declared order.
std::string CaptureSchema::create_tables_sql() const {
  std::string sql;
  for (const auto& definition : tables_) {
    sql += fmt::format("CREATE TABLE {} (", definition.name);
    bool first = true;
    for (const auto& column : definition.columns) {
      // The comma is written before each column but the first, so the last one has no trailing
      // comma, which SQLite would reject.
      sql += fmt::format("{}\n  {} {}", first ? "" : ",", column.name, column.declaration);
      first = false;
    }
    sql += "\n);\n";
  }
  return sql;
}

// Kept apart from the table SQL so that the generator can load its rows between the two steps. The
// tables must exist by the time this runs.
std::string CaptureSchema::create_indexes_sql() const {
  std::string sql;
  for (const auto& index : indexes_) {
    sql += fmt::format("CREATE INDEX {} ON {} ({});\n", index.name, index.table,
                       join_names(index.columns));
  }
  return sql;
}

// ---------------------------------------------------------------------------
// CaptureDb

std::filesystem::path CaptureDb::path_in(const std::filesystem::path& home) {
  return home / ".screenpipe" / "db.sqlite";
}

// Touches no file: the database is opened on first use by connection(). The schema is taken on
// trust as a description of the file, and insert() checks names against it and not against the
// database.
CaptureDb::CaptureDb(std::filesystem::path path, CaptureSchema schema)
    : path_(std::move(path)), schema_(std::move(schema)) {}

// Starts from an empty database each time, so calling it twice for one home discards the first
// content. The connection opened by the first exec() stays open in the returned object until
// close().
CaptureDb CaptureDb::create(const std::filesystem::path& home, const CaptureSchema& schema,
                            JournalMode journal_mode) {
  const std::filesystem::path path = path_in(home);
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) fixture_error("create the engine folder", error.message());
  // The side files have to go along with the main file, since SQLite could otherwise apply an old
  // write-ahead log or rollback journal to the new database. A file that does not exist is no
  // error for remove().
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::filesystem::remove(path.string() + suffix, error);
  }
  CaptureDb db(path, schema);
  // The journal mode is set before BEGIN because SQLite cannot switch into or out of WAL inside a
  // transaction.
  db.exec(journal_mode == JournalMode::Wal ? "PRAGMA journal_mode=WAL"
                                           : "PRAGMA journal_mode=DELETE");
  // One transaction covers the whole schema, so another process sees either no tables or all of
  // them, and the many statements cost one commit.
  db.exec("BEGIN;\n" + schema.create_tables_sql() + schema.create_indexes_sql() + "COMMIT;");
  return db;
}

// Opens the file on first use and again after close(), so the other methods can be called at any
// time without an explicit open. The reference is good until close() empties connection_.
const Connection& CaptureDb::connection() {
  if (!connection_) {
    connection_ =
        checked(Connection::open(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 5000), "open");
  }
  return *connection_;
}

// Lets a test give up this side's connection, for instance before it replaces the file. Later
// calls reopen the same path, and calling this twice does no harm.
void CaptureDb::close() {
  connection_.reset();
}

void CaptureDb::exec(std::string_view sql) {
  // The error text carries at most the first 200 characters of the SQL, since a script such as the
  // whole schema would bury the cause. Shorter text is quoted in full.
  checked(connection().execute_batch(sql), fmt::format("run {}", sql.substr(0, 200)));
}

// Reads the first column of the first row and ignores further rows. A COUNT query on an empty
// table still has a row and gives 0, while a lookup that matches nothing throws.
std::int64_t CaptureDb::query_int(std::string_view sql) {
  Statement statement = checked(connection().prepare(sql), fmt::format("prepare {}", sql));
  if (!checked(statement.step(), fmt::format("run {}", sql))) {
    fixture_error("no row from", sql);
  }
  return statement.column_int64(0);
}

// The add_ methods end here, and tests can call it for tables without a typed method. Values keep
// their order: id and name for tags become "INSERT INTO tags (id, name) VALUES (?1, ?2)". Columns
// created later through exec() are unknown to schema_ and are refused.
std::int64_t CaptureDb::insert(std::string_view name, const ColumnValues& values) {
  std::string columns;
  std::string placeholders;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!schema_.has_column(name, values[i].first)) {
      fixture_error("column not in the fixture schema",
                    fmt::format("{}.{}", name, values[i].first));
    }
    columns += fmt::format("{}{}", i == 0 ? "" : ", ", values[i].first);
    placeholders += fmt::format("{}?{}", i == 0 ? "" : ", ", i + 1);
  }
  const std::string sql =
      values.empty() ? fmt::format("INSERT INTO {} DEFAULT VALUES", name)
                     : fmt::format("INSERT INTO {} ({}) VALUES ({})", name, columns, placeholders);
  Statement statement = checked(connection().prepare(sql), fmt::format("prepare {}", sql));
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers parameters from 1, matching the ?1, ?2 placeholders built above.
    const int index = static_cast<int>(i + 1);
    const SqlValue& value = values[i].second;
    Result<void> bound;
    // An explicit null is bound like other values, which is different from a field that was left
    // out: a column default would apply to the latter only. Text is the remaining case, so a new
    // alternative in SqlValue needs its own branch before it.
    if (std::holds_alternative<std::nullptr_t>(value)) {
      bound = statement.bind_null(index);
    } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
      bound = statement.bind_int64(index, *integer);
    } else if (const auto* real = std::get_if<double>(&value)) {
      bound = statement.bind_double(index, *real);
    } else {
      bound = statement.bind_text(index, std::get<std::string>(value));
    }
    checked(std::move(bound), fmt::format("bind {}", values[i].first));
  }
  // An INSERT returns no row, so the result of the step is dropped and only a failure counts.
  checked(statement.step(), fmt::format("run {}", sql));
  // For tables with an id column this is the id, whether it was given or assigned. For a table
  // without one it is SQLite's hidden rowid.
  return connection().last_insert_rowid();
}

// Lets one typed field serve schemas that name its column differently. The list must not be empty,
// since its first entry is used in the error text. Callers ask only when the field is set, so a
// schema without such a column works as long as the field stays unset.
std::string CaptureDb::resolve(std::string_view name, std::span<const std::string_view> spellings) {
  for (std::string_view spelling : spellings) {
    if (schema_.has_column(name, spelling)) return std::string(spelling);
  }
  fixture_error("no spelling of column in the fixture schema",
                fmt::format("{}.{}", name, spellings.front()));
}

namespace {

// Collects the set fields of a typed row.
class RowBuilder {
 public:
  template <typename T>
  RowBuilder& add(std::string column, const std::optional<T>& value) {
    // An unset field leaves its column out of the INSERT altogether. The same typed row can
    // therefore be used with a schema that lacks the column, and insert() objects only if a value
    // was really given.
    if (value) values_.emplace_back(std::move(column), to_value(*value));
    return *this;
  }
  // Extra values follow the typed ones and are passed on unfiltered. This is how a row gets an
  // explicit null or a column that has no typed field.
  RowBuilder& add_all(const ColumnValues& extra) {
    values_.insert(values_.end(), extra.begin(), extra.end());
    return *this;
  }
  const ColumnValues& values() const { return values_; }

 private:
  // The overload picks the variant alternative, and with it the bind call that insert() makes, so
  // a number stays a number and is not stored as text.
  static SqlValue to_value(std::int64_t value) { return value; }
  static SqlValue to_value(double value) { return value; }
  static SqlValue to_value(const std::string& value) { return value; }
  ColumnValues values_;
};

}  // namespace

std::int64_t CaptureDb::add_video_chunk(const VideoChunk& chunk) {
  RowBuilder row;
  row.add("id", chunk.id);
  row.add(
      "file_path",
      std::optional<std::string>(chunk.file_path.value_or(
          (path_.parent_path() / "data" / fmt::format("video_{}.mp4", ++file_counter_)).string())));
  row.add("device_name", chunk.device_name);
  if (chunk.start_time) row.add(resolve("video_chunks", kStartSpellings), chunk.start_time);
  if (chunk.end_time) row.add(resolve("video_chunks", kEndSpellings), chunk.end_time);
  // Unlike start, end and size, the remaining fields have one fixed column name, so setting one
  // that the schema lacks makes insert() throw.
  row.add("duration", chunk.duration);
  row.add("fps", chunk.fps);
  row.add("session_id", chunk.session_id);
  if (chunk.size_bytes) row.add(resolve("video_chunks", kSizeSpellings), chunk.size_bytes);
  row.add("sha256", chunk.sha256);
  row.add("content_type", chunk.content_type);
  row.add_all(chunk.extra);
  return insert("video_chunks", row.values());
}

// The frame may name a chunk that does not exist, since the schema has no foreign keys; a test can
// make orphaned frames this way.
std::int64_t CaptureDb::add_frame(const Frame& frame) {
  RowBuilder row;
  row.add("id", frame.id)
      .add("video_chunk_id", frame.video_chunk_id)
      .add("offset_index", frame.offset_index)
      .add("timestamp", frame.timestamp)
      .add("device_name", frame.device_name)
      .add("app_name", frame.app_name)
      .add("window_name", frame.window_name)
      .add("browser_url", frame.browser_url)
      .add("focused", frame.focused)
      .add("full_text", frame.full_text)
      .add("accessibility_text", frame.accessibility_text)
      .add("text_source", frame.text_source)
      .add_all(frame.extra);
  return insert("frames", row.values());
}

void CaptureDb::add_ocr(const Ocr& ocr) {
  RowBuilder row;
  // The wrapping is needed because add() takes an optional, while the frame id is a required
  // field. The text row is tied to its frame by this value alone, and several rows may share one
  // frame.
  row.add("frame_id", std::optional<std::int64_t>(ocr.frame_id))
      .add("text", ocr.text)
      .add("app_name", ocr.app_name)
      .add("ocr_engine", ocr.ocr_engine)
      .add("window_name", ocr.window_name)
      .add("focused", ocr.focused)
      .add("text_length", ocr.text_length)
      .add_all(ocr.extra);
  insert("ocr_text", row.values());
}

std::int64_t CaptureDb::add_audio_chunk(const AudioChunk& chunk) {
  RowBuilder row;
  row.add("id", chunk.id);
  row.add(
      "file_path",
      std::optional<std::string>(chunk.file_path.value_or(
          (path_.parent_path() / "data" / fmt::format("audio_{}.mp4", ++file_counter_)).string())));
  row.add("timestamp", chunk.timestamp);
  // Start, end and size go through the same spelling lists as for video, so a renamed column in
  // audio_chunks is found as well.
  if (chunk.start_time) row.add(resolve("audio_chunks", kStartSpellings), chunk.start_time);
  if (chunk.end_time) row.add(resolve("audio_chunks", kEndSpellings), chunk.end_time);
  if (chunk.size_bytes) row.add(resolve("audio_chunks", kSizeSpellings), chunk.size_bytes);
  row.add_all(chunk.extra);
  return insert("audio_chunks", row.values());
}

// Start and end use fixed column names here, without resolve(). For a schema that renames them,
// leave the fields unset and pass the new names through extra.
std::int64_t CaptureDb::add_transcription(const Transcription& t) {
  RowBuilder row;
  row.add("id", t.id)
      .add("audio_chunk_id", t.audio_chunk_id)
      .add("offset_index", t.offset_index)
      .add("timestamp", t.timestamp)
      .add("transcription", t.transcription)
      .add("device", t.device)
      .add("is_input_device", t.is_input_device)
      .add("transcription_engine", t.transcription_engine)
      .add("start_time", t.start_time)
      .add("end_time", t.end_time)
      .add("text_length", t.text_length)
      .add("speaker_id", t.speaker_id)
      .add_all(t.extra);
  return insert("audio_transcriptions", row.values());
}

// The speakers table is absent from the legacy schema, so there the call throws. The returned id
// is what a transcription's speaker_id refers to.
std::int64_t CaptureDb::add_speaker(const Speaker& speaker) {
  RowBuilder row;
  row.add("id", speaker.id)
      .add("name", speaker.name)
      .add("metadata", speaker.metadata)
      .add("hallucination", speaker.hallucination)
      .add("embedding_count", speaker.embedding_count);
  return insert("speakers", row.values());
}

// There is no extra list for meetings; a column such as created_at can be filled by calling
// insert() directly.
std::int64_t CaptureDb::add_meeting(const Meeting& meeting) {
  RowBuilder row;
  row.add("id", meeting.id)
      .add("meeting_start", meeting.meeting_start)
      .add("meeting_end", meeting.meeting_end)
      .add("meeting_app", meeting.meeting_app)
      .add("title", meeting.title)
      .add("attendees", meeting.attendees)
      .add("detection_source", meeting.detection_source)
      .add("note", meeting.note);
  return insert("meetings", row.values());
}

std::int64_t CaptureDb::add_ui_event(const UiEvent& event) {
  RowBuilder row;
  row.add("id", event.id)
      .add("timestamp", event.timestamp)
      .add("session_id", event.session_id)
      .add("event_type", event.event_type)
      .add("click_count", event.click_count)
      .add_all(event.extra);
  return insert("ui_events", row.values());
}

// Times are stored as the caller gives them: nothing derives the duration from time_start and
// time_end or checks that they agree.
std::int64_t CaptureDb::add_recording_gap(const RecordingGap& gap) {
  RowBuilder row;
  row.add("id", gap.id)
      .add("session_id", gap.session_id)
      .add("display_id", gap.display_id)
      .add("capture_start_relative_ms", gap.capture_start_relative_ms)
      .add("duration", gap.duration)
      .add("time_start", gap.time_start)
      .add("time_end", gap.time_end)
      .add("cause_details", gap.cause_details);
  return insert("recording_gaps", row.values());
}

// ---------------------------------------------------------------------------
// Generator

namespace {

// Keeps one prepared statement for many rows, which spares the generator from parsing the SQL
// again for each of them. Calls fill ?1, ?2 and so on in order, so a row must make one call per
// placeholder in column order; a skipped value has to be an explicit null(), or the later ones
// shift by one column.
class Inserter {
 public:
  Inserter(const Connection& connection, std::string_view sql)
      : statement_(checked(connection.prepare(sql), fmt::format("prepare {}", sql))) {}

  Inserter& integer(std::int64_t value) {
    checked(statement_.bind_int64(next_++, value), "bind");
    return *this;
  }
  Inserter& real(double value) {
    checked(statement_.bind_double(next_++, value), "bind");
    return *this;
  }
  // Callers often pass a temporary string that is gone before run() executes the row, so this
  // depends on bind_text keeping its own copy of the text.
  Inserter& text(std::string_view value) {
    checked(statement_.bind_text(next_++, value), "bind");
    return *this;
  }
  Inserter& null() {
    checked(statement_.bind_null(next_++), "bind");
    return *this;
  }
  // A statement that was stepped must be reset before it takes new bindings, and the parameter
  // counter has to return to 1 with it.
  void run() {
    checked(statement_.step(), "insert");
    checked(statement_.reset(), "reset");
    next_ = 1;
  }

 private:
  Statement statement_;
  int next_ = 1;
};

constexpr std::array<std::string_view, 5> kApps = {"Safari", "Xcode", "Slack", "Mail", "Terminal"};
constexpr std::array<std::string_view, 3> kEventTypes = {"key", "click", "scroll"};

}  // namespace

// The divisors in the options (frames per chunk, session, transcription and meeting,
// transcriptions per audio chunk, speakers) and the frame interval must be above zero. Content
// depends only on the options, while times are relative to the clock at the call. An earlier
// database at the same path is deleted.
GeneratedDbSummary generate_capture_db(const std::filesystem::path& home,
                                       const GeneratedDbOptions& options) {
  const CaptureSchema schema = CaptureSchema::current();
  const std::filesystem::path path = CaptureDb::path_in(home);
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) fixture_error("create the engine folder", error.message());
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::filesystem::remove(path.string() + suffix, error);
  }
  Connection db =
      checked(Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 5000), "open");
  // Trades durability for speed: with no journal and no syncing, a failed run cannot be rolled
  // back and leaves a partial file, which the next run deletes. A negative cache_size is in KiB,
  // so the cache may grow to 256 MiB.
  checked(db.execute_batch("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                           "PRAGMA cache_size=-262144; PRAGMA temp_store=MEMORY;"
                           "PRAGMA locking_mode=EXCLUSIVE;"),
          "tune");
  checked(db.execute_batch(schema.create_tables_sql()), "create tables");
  // One transaction around all rows avoids a commit for each insert.
  checked(db.execute_batch("BEGIN"), "begin");

  GeneratedDbSummary summary;
  const std::int64_t frames = options.frames;
  const double interval = options.frame_interval_seconds;
  // The newest frame lies 60 seconds in the past. The clock is read once here, so times in all
  // tables share the same base however long the run takes.
  const std::int64_t newest_micros = now_micros() - 60'000'000;
  // Counts back from the newest frame, so ids and times rise together. With 100 frames at 2
  // seconds, frame 100 is at newest_micros, frame 99 is 2 seconds earlier and frame 1 is 198
  // seconds earlier.
  const auto frame_micros = [&](std::int64_t frame_id) {
    return newest_micros -
           static_cast<std::int64_t>(static_cast<double>(frames - frame_id) * interval * 1e6);
  };
  // Ids start at 1, hence the shift before dividing: with 100 frames per session, frame 100 is in
  // session-1 and frame 101 in session-2.
  const auto session_of = [&](std::int64_t frame_id) {
    return fmt::format("session-{}", (frame_id - 1) / options.frames_per_session + 1);
  };
  const std::string data_dir = (path.parent_path() / "data").string();

  {
    Inserter chunk(db,
                   "INSERT INTO video_chunks (id, file_path, device_name, fps, start_time, "
                   "end_time, duration, session_id, file_size, content_type) VALUES "
                   "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    const std::int64_t per_chunk = options.frames_per_video_chunk;
    // Rounds up so that a remainder gets its own chunk: 250 frames at 100 per chunk give 349 / 100
    // = 3. The last chunk then covers frames 201 to 250, because std::min cuts its range at the
    // frame count.
    const std::int64_t chunks = (frames + per_chunk - 1) / per_chunk;
    for (std::int64_t c = 1; c <= chunks; ++c) {
      const std::int64_t first = (c - 1) * per_chunk + 1;
      const std::int64_t last = std::min(frames, c * per_chunk);
      const double start = static_cast<double>(frame_micros(first)) / 1e6;
      // Adds one interval because the last frame lasts until the next is due. The end of a chunk
      // thus meets the start of the following one, with no gap between them.
      const double end = static_cast<double>(frame_micros(last)) / 1e6 + interval;
      chunk.integer(c).text(fmt::format("{}/video_{}.mp4", data_dir, c)).text("monitor_1");
      chunk.real(1.0 / interval).real(start);
      // The newest chunk gets neither end time nor duration, so readers are tested with one open
      // chunk even when it is the only one. Both parameters still need a null to keep the order.
      if (c == chunks) {
        chunk.null().null();
      } else {
        chunk.real(end).real(end - start);
      }
      // A chunk that spans two sessions carries the session of its first frame, while UI events
      // below get the session of their own frame. The size differs per chunk, which makes chunks
      // easy to tell apart.
      chunk.text(session_of(first)).integer(1'000'000 + c).text("video/mp4").run();
    }
    summary.video_chunks = chunks;

    Inserter frame(db,
                   "INSERT INTO frames (id, video_chunk_id, offset_index, timestamp, app_name, "
                   "window_name, focused, browser_url, device_name, accessibility_text) VALUES "
                   "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    Inserter ocr(db,
                 "INSERT INTO ocr_text (frame_id, text, app_name, ocr_engine, window_name, "
                 "focused, text_length) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    Inserter event(db,
                   "INSERT INTO ui_events (timestamp, session_id, event_type, x, y, click_count, "
                   "app_name, frame_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    for (std::int64_t f = 1; f <= frames; ++f) {
      const std::int64_t micros = frame_micros(f);
      // Frame 1 gets Xcode and frame 5 Safari. The window number repeats every 17 frames and the
      // app every 5, so 85 different pairs occur before the pattern starts over.
      const std::string_view app = kApps[static_cast<std::size_t>(f) % kApps.size()];
      const std::string window = fmt::format("{} window {}", app, f % 17);
      frame.integer(f)
          .integer((f - 1) / per_chunk + 1)
          .integer((f - 1) % per_chunk)
          .text(format_micros(micros))
          .text(app)
          .text(window)
          .integer(1);
      // Every third frame has a URL, whatever its app is, and every second one has accessibility
      // text, so each combination of present and absent values occurs within six frames.
      if (f % 3 == 0) {
        frame.text(fmt::format("https://example.com/page/{}", f % 101));
      } else {
        frame.null();
      }
      frame.text("monitor_1");
      if (f % 2 == 0) {
        frame.text(fmt::format("accessibility text of frame {} in {}", f, app));
      } else {
        frame.null();
      }
      frame.run();

      for (std::int64_t k = 0; k < options.ocr_rows_per_frame; ++k) {
        const std::string text =
            fmt::format("recognised text {} of frame {}: the quick brown fox jumps", k, f);
        ocr.integer(f)
            .text(text)
            .text(app)
            .text("AppleNative")
            .text(window)
            .integer(1)
            .integer(static_cast<std::int64_t>(text.size()))
            .run();
        ++summary.ocr_rows;
      }

      const std::string session = session_of(f);
      // Limits events to the newest frames, because they can outnumber the frames many times over.
      // Zero or less means no limit. With 1000 frames and a limit of 200, frames 801 to 1000 have
      // events.
      const bool keeps_events =
          options.ui_event_frames <= 0 || f > frames - options.ui_event_frames;
      for (std::int64_t k = 0; keeps_events && k < options.ui_events_per_frame; ++k) {
        // The type shifts with both the frame and the position: frame 1 yields click, scroll, key,
        // and frame 2 starts with scroll.
        const std::string_view type =
            kEventTypes[static_cast<std::size_t>(f + k) % kEventTypes.size()];
        event
            .text(format_micros(micros + static_cast<std::int64_t>(
                                             interval * 1e6 * static_cast<double>(k) /
                                             static_cast<double>(options.ui_events_per_frame))))
            .text(session)
            .text(type)
            .integer(f % 1440)
            .integer(k % 900);
        // Only a click has a count; the other types store null instead of 0.
        if (type == "click") {
          event.integer(1);
        } else {
          event.null();
        }
        event.text(app).integer(f).run();
        ++summary.ui_events;
      }
    }
    summary.frames = frames;
  }

  {
    // Rounds down, so frames left over at the end get no transcription: 250 frames at one per 20
    // give 12. With fewer frames than one step there are none, and no audio chunks either.
    const std::int64_t transcriptions = frames / options.frames_per_transcription;
    const std::int64_t per_chunk = options.transcriptions_per_audio_chunk;
    const std::int64_t chunks = (transcriptions + per_chunk - 1) / per_chunk;
    Inserter chunk(db,
                   "INSERT INTO audio_chunks (id, file_path, timestamp, start_time, end_time, "
                   "device_name, is_input_device, file_size, content_type) VALUES "
                   "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    Inserter transcription(
        db,
        "INSERT INTO audio_transcriptions (id, audio_chunk_id, offset_index, timestamp, "
        "transcription, device, is_input_device, speaker_id, transcription_engine, start_time, "
        "end_time, text_length) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    // Places a transcription at the last frame of its group, which stays within the frame count.
    // In the example above, number 12 belongs to frame 240.
    const auto transcription_frame = [&](std::int64_t t) {
      return t * options.frames_per_transcription;
    };
    for (std::int64_t c = 1; c <= chunks; ++c) {
      const std::int64_t first = (c - 1) * per_chunk + 1;
      const std::int64_t last = std::min(transcriptions, c * per_chunk);
      const double start = static_cast<double>(frame_micros(transcription_frame(first))) / 1e6;
      // Adds one second so that the chunk ends after its last transcription begins, and a chunk
      // with a single transcription still has some length.
      const double end = static_cast<double>(frame_micros(transcription_frame(last))) / 1e6 + 1;
      chunk.integer(c)
          .text(fmt::format("{}/audio_{}.mp4", data_dir, c))
          .text(format_micros(frame_micros(transcription_frame(first))))
          .real(start);
      if (c == chunks) {
        chunk.null();
      } else {
        chunk.real(end);
      }
      chunk.text("MacBook Microphone").integer(1).integer(200'000 + c).text("audio/mp4").run();
    }
    for (std::int64_t t = 1; t <= transcriptions; ++t) {
      const std::string text = fmt::format("spoken sentence number {} of the meeting", t);
      // These are seconds from the start of the audio chunk, unlike the chunk's own Unix times.
      // Sentences take 4.5 of every 5 seconds, giving 0 to 4.5, then 5 to 9.5. The spacing is
      // fixed and does not follow the frame interval behind the timestamp column.
      const double offset = static_cast<double>((t - 1) % per_chunk) * 5.0;
      transcription.integer(t)
          .integer((t - 1) / per_chunk + 1)
          .integer((t - 1) % per_chunk)
          .text(format_micros(frame_micros(transcription_frame(t))))
          .text(text)
          .text("MacBook Microphone")
          .integer(1)
          .integer(t % options.speakers + 1)
          .text("WhisperLargeV3Turbo")
          .real(offset)
          .real(offset + 4.5)
          .integer(static_cast<std::int64_t>(text.size()))
          .run();
    }
    summary.transcriptions = transcriptions;
    summary.audio_chunks = chunks;
  }

  {
    Inserter speaker(db,
                     "INSERT INTO speakers (id, name, metadata, hallucination, embedding_count) "
                     "VALUES (?1, ?2, ?3, 0, ?4)");
    for (std::int64_t s = 1; s <= options.speakers; ++s) {
      speaker.integer(s)
          .text(fmt::format("Speaker {}", s))
          .text(fmt::format(R"({{"source":"generated","index":{}}})", s))
          .integer(s % 7 + 1)
          .run();
    }
    summary.speakers = options.speakers;

    Inserter meeting(db,
                     "INSERT INTO meetings (id, meeting_start, meeting_end, meeting_app, title, "
                     "detection_source) VALUES (?1, ?2, ?3, ?4, ?5, 'app')");
    // Rounds down: only a full group of frames gets a meeting, and a shorter rest at the end stays
    // without one.
    const std::int64_t meetings = frames / options.frames_per_meeting;
    for (std::int64_t m = 1; m <= meetings; ++m) {
      const std::int64_t first = (m - 1) * options.frames_per_meeting + 1;
      meeting.integer(m)
          .text(format_micros(frame_micros(first)))
          .text(format_micros(frame_micros(first + options.frames_per_meeting / 2)))
          .text("zoom")
          .text(fmt::format("Meeting {}", m))
          .run();
    }
    summary.meetings = meetings;
  }

  checked(db.execute_batch("COMMIT"), "commit");
  // Building the indexes after the load is much cheaper than updating them with each row, since
  // SQLite can sort all keys at once.
  checked(db.execute_batch(schema.create_indexes_sql()), "create indexes");
  // Turns the rollback journal back on for this connection once the bulk work is done. The
  // database is left without WAL, unlike one from create() with JournalMode::Wal.
  checked(db.execute_batch("PRAGMA journal_mode=DELETE;"), "finish");
  // The counts are those of the rows written, so a test can compare query results with them
  // without counting again.
  return summary;
}

}  // namespace framewell::support
