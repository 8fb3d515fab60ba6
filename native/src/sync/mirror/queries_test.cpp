#include "sync/mirror/queries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/ids.h"
#include "observability/log.h"
#include "support/capture_db.h"
#include "support/temp_home.h"

namespace framewell::sync::mirror {
namespace {

using json::Json;
using support::CaptureDb;
using support::CaptureSchema;
using support::ColumnValues;
using support::JournalMode;
using ::testing::HasSubstr;
using types::MirrorCursorState;
using types::MirrorFailedRow;
using types::MirrorRowKey;

constexpr std::int64_t operator""_i(unsigned long long value) {
  return static_cast<std::int64_t>(value);
}

const MirrorTableSpec& catalogue_table(std::string_view name) {
  const MirrorTableSpec* table_entry = find_mirror_table(name);
  if (table_entry == nullptr) throw std::runtime_error("no catalogue entry");
  return *table_entry;
}

MirrorRowKey id_key(std::int64_t id) {
  return MirrorRowKey{.local_id = id};
}

MirrorFailedRow failed(MirrorRowKey key, std::uint32_t attempts) {
  return MirrorFailedRow{.key = key, .attempts = attempts, .last_error = "rejected"};
}

std::vector<std::int64_t> local_ids(const std::vector<MirrorRow>& rows) {
  std::vector<std::int64_t> ids;
  for (const auto& row : rows) ids.push_back(row.key.local_id.value_or(-1));
  return ids;
}

std::vector<std::int64_t> range(std::int64_t first, std::int64_t last) {
  std::vector<std::int64_t> ids;
  for (std::int64_t id = first; id <= last; ++id) ids.push_back(id);
  return ids;
}

std::vector<std::string> table_names(const MirrorPendingBatch& batch) {
  std::vector<std::string> names;
  for (const auto& table : batch.tables) names.push_back(table.table);
  return names;
}

const std::vector<MirrorRow>* rows_of(const MirrorPendingBatch& batch, std::string_view table) {
  for (const auto& entry : batch.tables) {
    if (entry.table == table) return &entry.rows;
  }
  return nullptr;
}

// Collects log records so a test can check what the mirror warned about.
class RecordingDispatcher final : public observability::Dispatcher {
 public:
  bool enabled(observability::Level, std::string_view) const override { return true; }
  void log(const observability::Record& record) override {
    std::lock_guard lock(mutex_);
    if (record.target == "framewell_poc_lib::sync::mirror") {
      warnings_.emplace_back(record.message);
    }
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return warnings_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> warnings_;
};

void add_frames(CaptureDb& db, int count) {
  db.exec("BEGIN");
  for (int i = 0; i < count; ++i) db.add_frame();
  db.exec("COMMIT");
}

class MirrorQueries : public support::TempHomeTest {
 protected:
  void TearDown() override { observability::set_dispatcher(nullptr); }

  CaptureDb create(const CaptureSchema& schema = CaptureSchema::current(),
                   JournalMode mode = JournalMode::Wal) {
    return CaptureDb::create(home(), schema, mode);
  }

  std::shared_ptr<RecordingDispatcher> record_logs() {
    auto dispatcher = std::make_shared<RecordingDispatcher>();
    observability::set_dispatcher(dispatcher);
    return dispatcher;
  }

  static sqlite::Connection connect() {
    auto connection = open_db();
    if (!connection) throw std::runtime_error(connection.error());
    return std::move(*connection);
  }
};

// ---------------------------------------------------------------------------
// The whole catalogue against a database that has every table

struct CatalogueRow {
  ColumnValues values;
  Json payload = Json::object();
};

// One row with every catalogue column set, and the payload it must give.
CatalogueRow full_row(const MirrorTableSpec& table_entry) {
  CatalogueRow row;
  std::int64_t index = 0;
  for (const auto& column : table_entry.columns) {
    const std::string source(column.source_column.text());
    const std::string key(column.payload_key.text());
    switch (column.kind) {
      case MirrorValueKind::Integer:
        row.values.emplace_back(source, 11 + index);
        row.payload[key] = 11 + index;
        break;
      case MirrorValueKind::IntegerHash:
        row.values.emplace_back(source, std::string(" 0042 "));
        row.payload[key] = "42";
        break;
      case MirrorValueKind::Real:
        row.values.emplace_back(source, 1.5);
        row.payload[key] = 1.5;
        break;
      case MirrorValueKind::Text:
        row.values.emplace_back(source, "text of " + key);
        row.payload[key] = "text of " + key;
        break;
      case MirrorValueKind::Json:
        row.values.emplace_back(source, std::string(R"({"b": [1, 2], "a": null})"));
        row.payload[key] = Json::parse(R"({"a": null, "b": [1, 2]})");
        break;
      case MirrorValueKind::Bool:
        row.values.emplace_back(source, 2_i);
        row.payload[key] = true;
        break;
    }
    ++index;
  }
  // Chunks are mirrored only once they have ended.
  if (table_entry.name.text() == "video_chunks" || table_entry.name.text() == "audio_chunks") {
    row.values.emplace_back("end_time", 100.0);
  }
  return row;
}

TEST_F(MirrorQueries, EveryCatalogueTableYieldsItsRowAndNothingPastIt) {
  CaptureDb db = create();
  std::map<std::string, Json> expected;
  for (const auto& table_entry : MIRROR_TABLES) {
    CatalogueRow row = full_row(table_entry);
    db.insert(table_entry.source_table.text(), row.values);
    expected[std::string(table_entry.name.text())] = row.payload;
  }

  sqlite::Connection connection = connect();
  for (const auto& table_entry : MIRROR_TABLES) {
    const std::string name(table_entry.name.text());
    SCOPED_TRACE(name);
    auto pending = fetch_table_pending(connection, table_entry, {}, {}, {}, false,
                                       MIRROR_MAX_ROW_ATTEMPTS, fetch_row_limit(table_entry));
    ASSERT_TRUE(pending) << pending.error();
    ASSERT_EQ(pending->rows.size(), 1u);
    const MirrorRow& row = pending->rows[0];
    EXPECT_EQ(row.payload, expected[name]);
    EXPECT_FALSE(row.is_retry);

    MirrorRowKey key;
    std::pair<std::int64_t, std::int64_t> cursor{11, 0};
    switch (table_entry.key_kind) {
      case MirrorKeyKind::Id:
        key.local_id = 11;
        // The update-time cursor of memories: no readable time counts as 0, then the id.
        if (name == "memories") cursor = {0, 11};
        break;
      case MirrorKeyKind::FrameId:
        key.local_frame_id = 11;
        break;
      case MirrorKeyKind::AudioChunkTag:
        key.local_audio_chunk_id = 11;
        key.local_tag_id = 12;
        cursor = {11, 12};
        break;
      case MirrorKeyKind::VisionTag:
        key.local_vision_id = 11;
        key.local_tag_id = 12;
        cursor = {11, 12};
        break;
    }
    EXPECT_EQ(row.key, key);
    EXPECT_EQ(std::pair(row.cursor, row.secondary), cursor);

    // With the cursor at that row (or its key remembered) the table has nothing pending.
    MirrorCursors cursors{{name, MirrorCursorState{row.cursor, row.secondary}}};
    MirrorSyncedRowKeys synced{{name, {row.key}}};
    auto after = fetch_table_pending(connection, table_entry, cursors, {}, synced, false,
                                     MIRROR_MAX_ROW_ATTEMPTS, fetch_row_limit(table_entry));
    ASSERT_TRUE(after) << after.error();
    EXPECT_TRUE(after->rows.empty());
  }
}

// ---------------------------------------------------------------------------
// Value conversion

TEST_F(MirrorQueries, ValuesAreConvertedByTheirKind) {
  struct Case {
    const char* name;
    const char* table;
    const char* column;
    support::SqlValue stored;
    Json expected;
  };
  const Case cases[] = {
      {"hash stored as integer", "frames", "content_hash", -5_i, "-5"},
      {"hash text with blanks", "frames", "content_hash", std::string("  0042 "), "42"},
      {"hash text that is no number", "frames", "content_hash", std::string("abc"), nullptr},
      {"hash at the bottom of the range", "frames", "simhash",
       std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"bool 2", "frames", "focused", 2_i, true},
      {"bool 0", "frames", "focused", 0_i, false},
      {"bool null", "frames", "focused", nullptr, nullptr},
      {"bool text 'true' casts to 0", "frames", "focused", std::string("true"), false},
      {"integer column holding text", "frames", "video_chunk_id", std::string("12abc"), 12},
      {"real", "frames", "capture_relative_ms", 2.25, 2.25},
      {"infinite real", "frames", "capture_relative_ms", std::numeric_limits<double>::infinity(),
       nullptr},
      {"text kept as is", "frames", "app_name", std::string("  Editor "), "  Editor "},
      {"invalid UTF-8 replaced", "frames", "window_name",
       std::string("a\xFF"
                   "b"),
       "a\xEF\xBF\xBD"
       "b"},
      {"json object embedded", "recording_gaps", "cause_details",
       std::string(R"( {"reason": "sleep", "n": [1]} )"),
       Json::parse(R"({"n":[1],"reason":"sleep"})")},
      {"json that does not parse", "recording_gaps", "cause_details", std::string("{oops"),
       nullptr},
      {"empty json text", "recording_gaps", "cause_details", std::string(""), nullptr},
  };

  CaptureDb db = create();
  std::vector<std::int64_t> ids;
  for (const auto& c : cases) {
    ColumnValues values{{c.column, c.stored}};
    if (std::string_view(c.table) == "recording_gaps") values.emplace_back("duration", 1.0);
    ids.push_back(db.insert(c.table, values));
  }

  auto batch =
      fetch_pending_with_synced_row_keys({}, {}, {}, false, MIRROR_MAX_ROW_ATTEMPTS, false);
  ASSERT_TRUE(batch) << batch.error();
  std::map<std::pair<std::string, std::int64_t>, Json> payloads;
  for (const auto& table : batch->tables) {
    for (const auto& row : table.rows) payloads[{table.table, *row.key.local_id}] = row.payload;
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto it = payloads.find({c.table, ids[i]});
    ASSERT_NE(it, payloads.end());
    // Every catalogue key is present whatever the row holds.
    EXPECT_EQ(it->second.size(), catalogue_table(c.table).columns.size());
    EXPECT_EQ(it->second.at(c.column), c.expected);
  }
}

TEST_F(MirrorQueries, MissingOptionalColumnReadsAsNull) {
  CaptureDb db = create(CaptureSchema::current().without_column("frames", "snapshot_path"));
  db.add_frame();
  auto batch =
      fetch_pending_with_synced_row_keys({}, {}, {}, false, MIRROR_MAX_ROW_ATTEMPTS, false);
  ASSERT_TRUE(batch) << batch.error();
  const auto* frames = rows_of(*batch, "frames");
  ASSERT_NE(frames, nullptr);
  ASSERT_EQ(frames->size(), 1u);
  EXPECT_TRUE(frames->at(0).payload.at("snapshot_path").is_null());
}

TEST_F(MirrorQueries, RowWithoutIdentityFailsTheWholeFetch) {
  // A composite-key table has no cursor condition, so a row with a NULL id is selected.
  CaptureDb db = create();
  db.insert("audio_tags", {{"audio_chunk_id", 1_i}, {"tag_id", 1_i}});
  db.insert("audio_tags", {{"audio_chunk_id", 2_i}, {"tag_id", nullptr}});
  sqlite::Connection connection = connect();
  auto pending = fetch_table_pending(connection, catalogue_table("audio_tags"), {}, {}, {}, false,
                                     MIRROR_MAX_ROW_ATTEMPTS, MIRROR_FETCH_ROW_LIMIT);
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error(), "Mirror row for audio_tags is missing local identity");

  // The same rule holds for single-id tables wherever such a row is selected.
  CaptureDb loose = create(CaptureSchema::current()
                               .without_column("frames", "id")
                               .with_column("frames", "id", "INTEGER"));
  loose.insert("frames", {{"id", nullptr}});
  sqlite::Connection loose_connection = connect();
  auto rows = fetch_rows(loose_connection, catalogue_table("frames"), "1 = 1", "", 10, false);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), "Mirror row for frames is missing local identity");
}

// ---------------------------------------------------------------------------
// Rounds, limits and failed rows

TEST_F(MirrorQueries, RoundReadsGapsFramesAndOptionallyInputEventsInCatalogueOrder) {
  CaptureDb db = create();
  db.add_ui_event();
  db.add_recording_gap({.duration = 0.0});
  const std::int64_t gap = db.add_recording_gap({.duration = 2.0});
  db.add_recording_gap({.duration = std::nullopt});
  db.add_frame();
  db.add_speaker();
  db.add_meeting({.meeting_end = support::timestamp_now()});
  db.add_ocr({.frame_id = 1});

  auto without =
      fetch_pending_with_synced_row_keys({}, {}, {}, false, MIRROR_MAX_ROW_ATTEMPTS, false);
  ASSERT_TRUE(without) << without.error();
  EXPECT_EQ(table_names(*without), (std::vector<std::string>{"recording_gaps", "frames"}));
  // Gaps without a positive duration are never pending.
  EXPECT_EQ(local_ids(*rows_of(*without, "recording_gaps")), std::vector<std::int64_t>{gap});

  auto with = fetch_pending_with_synced_row_keys({}, {}, {}, false, MIRROR_MAX_ROW_ATTEMPTS, true);
  ASSERT_TRUE(with) << with.error();
  EXPECT_EQ(table_names(*with),
            (std::vector<std::string>{"recording_gaps", "frames", "ui_events"}));
  EXPECT_TRUE(with->missing_failed_keys.empty());
}

TEST_F(MirrorQueries, PendingRowsAscendAboveTheCursorUpToTheLimit) {
  CaptureDb db = create();
  add_frames(db, 250);
  db.exec("BEGIN");
  for (int i = 0; i < 40; ++i) db.insert("elements", {{"text", std::string("element")}});
  db.exec("COMMIT");

  struct Case {
    const char* name;
    std::int64_t cursor;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {"from the start", 0, range(1, 100)},
      {"after 120", 120, range(121, 220)},
      {"near the end", 230, range(231, 250)},
      {"at the end", 250, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MirrorCursors cursors{{"frames", {c.cursor, 0}}};
    auto batch =
        fetch_pending_with_synced_row_keys(cursors, {}, {}, false, MIRROR_MAX_ROW_ATTEMPTS, false);
    ASSERT_TRUE(batch) << batch.error();
    const auto* rows = rows_of(*batch, "frames");
    EXPECT_EQ(rows != nullptr ? local_ids(*rows) : std::vector<std::int64_t>{}, c.expected);
  }

  sqlite::Connection connection = connect();
  const MirrorTableSpec& elements = catalogue_table("elements");
  auto pending = fetch_table_pending(connection, elements, {}, {}, {}, false,
                                     MIRROR_MAX_ROW_ATTEMPTS, fetch_row_limit(elements));
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_EQ(local_ids(pending->rows), range(1, 25));
}

TEST_F(MirrorQueries, FailedRowsComeFirstAndOnlyWhileEligible) {
  CaptureDb db = create();
  add_frames(db, 250);
  const MirrorCursors cursors{{"frames", {120, 0}}};
  const MirrorRowKey keyless{.local_frame_id = 9};
  const MirrorFailedRows failed_rows{
      {"frames",
       {failed(id_key(5), 1), failed(id_key(7), 3), failed(id_key(300), 0), failed(keyless, 0)}}};

  struct Case {
    const char* name;
    bool retry;
    std::vector<std::int64_t> ids;
    std::size_t retried;
  };
  std::vector<std::int64_t> ordinary{5};
  for (std::int64_t id : range(121, 219)) ordinary.push_back(id);
  const Case cases[] = {
      // Row 7 has used its attempts; row 300 is gone; the key without an id cannot be found.
      {"ordinary round", false, ordinary, 1},
      // A manual retry re-sends every recorded failure and nothing new.
      {"manual retry", true, {5, 7}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto batch = fetch_pending_with_synced_row_keys(cursors, failed_rows, {}, c.retry,
                                                    MIRROR_MAX_ROW_ATTEMPTS, false);
    ASSERT_TRUE(batch) << batch.error();
    const auto* rows = rows_of(*batch, "frames");
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(local_ids(*rows), c.ids);
    for (std::size_t i = 0; i < rows->size(); ++i) EXPECT_EQ((*rows)[i].is_retry, i < c.retried);
    EXPECT_EQ(batch->missing_failed_keys.at("frames"),
              (std::vector<MirrorRowKey>{id_key(300), keyless}));
  }
}

TEST_F(MirrorQueries, FailedRowsFillingTheLimitLeaveNoRoomForPendingRows) {
  CaptureDb db = create();
  add_frames(db, 250);
  std::vector<MirrorFailedRow> failures;
  for (std::int64_t id = 101; id <= 205; ++id) failures.push_back(failed(id_key(id), 0));
  auto batch = fetch_pending_with_synced_row_keys({}, {{"frames", failures}}, {}, false,
                                                  MIRROR_MAX_ROW_ATTEMPTS, false);
  ASSERT_TRUE(batch) << batch.error();
  const auto& rows = *rows_of(*batch, "frames");
  EXPECT_EQ(local_ids(rows), range(101, 200));
  for (const auto& row : rows) EXPECT_TRUE(row.is_retry);
}

TEST_F(MirrorQueries, MissingTableReportsEligibleFailedKeysWithoutError) {
  CaptureDb db = create(CaptureSchema::current().without_table("ui_events"));
  db.add_frame();
  const MirrorFailedRows failed_rows{{"ui_events", {failed(id_key(3), 0), failed(id_key(4), 5)}}};
  auto batch =
      fetch_pending_with_synced_row_keys({}, failed_rows, {}, false, MIRROR_MAX_ROW_ATTEMPTS, true);
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_EQ(table_names(*batch), std::vector<std::string>{"frames"});
  EXPECT_EQ(batch->missing_failed_keys.at("ui_events"), std::vector<MirrorRowKey>{id_key(3)});
}

TEST_F(MirrorQueries, TableMissingARequiredColumnIsSkippedWithAWarning) {
  CaptureDb db = create(CaptureSchema::current().without_column("frames", "id"));
  db.insert("frames", {{"app_name", std::string("Editor")}});
  db.add_ui_event();
  auto logs = record_logs();
  const MirrorFailedRows failed_rows{{"frames", {failed(id_key(1), 0), failed(id_key(2), 3)}}};

  auto batch =
      fetch_pending_with_synced_row_keys({}, failed_rows, {}, false, MIRROR_MAX_ROW_ATTEMPTS, true);
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_EQ(table_names(*batch), std::vector<std::string>{"ui_events"});
  EXPECT_EQ(batch->missing_failed_keys.at("frames"), std::vector<MirrorRowKey>{id_key(1)});
  EXPECT_THAT(logs->messages(),
              ::testing::Contains("Skipping mirror table frames from source table frames because "
                                  "required columns are missing: id"));

  auto counts = count_pending_with_synced_row_keys({}, {}, {}, MIRROR_MAX_ROW_ATTEMPTS);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->pending_rows, 1u);

  sqlite::Connection connection = connect();
  auto select =
      select_expr(connection, catalogue_table("frames"), catalogue_table("frames").columns[0]);
  ASSERT_FALSE(select);
  EXPECT_EQ(select.error(), "Mirror source table frames is missing required column id");
}

TEST_F(MirrorQueries, CheckpointFetchTakesUpTo500InputEvents) {
  CaptureDb db = create();
  db.exec("BEGIN");
  for (int i = 0; i < 600; ++i) db.add_ui_event();
  db.exec("COMMIT");
  db.add_frame();
  auto batch = fetch_pending_ui_events_with_synced_row_keys({{"ui_events", {50, 0}}}, {}, {}, false,
                                                            MIRROR_MAX_ROW_ATTEMPTS);
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_EQ(table_names(*batch), std::vector<std::string>{"ui_events"});
  EXPECT_EQ(local_ids(batch->tables[0].rows), range(51, 550));
}

// ---------------------------------------------------------------------------
// Counts

TEST_F(MirrorQueries, CountsCoverTheRoundTablesAndTheirFailedRows) {
  CaptureDb db = create();
  for (int i = 0; i < 10; ++i) db.add_frame();
  for (int i = 0; i < 3; ++i) db.add_ui_event();
  db.add_recording_gap({.duration = 0.0});
  db.add_recording_gap({.duration = 3.0});
  for (int i = 0; i < 4; ++i) db.add_speaker();

  const MirrorCursors cursors{{"frames", {4, 0}}, {"speakers", {0, 0}}};
  const MirrorFailedRows failed_rows{
      {"frames", {failed(id_key(2), 1), failed(id_key(3), 5)}},
      {"ui_events", {failed(id_key(99), 0)}},
      // Not a counted table.
      {"ocr_text", {failed(MirrorRowKey{.local_frame_id = 1}, 0)}},
  };
  auto counts =
      count_pending_with_synced_row_keys(cursors, failed_rows, {}, MIRROR_MAX_ROW_ATTEMPTS);
  ASSERT_TRUE(counts) << counts.error();
  // 6 frames + 3 input events + 1 gap, then the failed rows below the attempt limit.
  EXPECT_EQ(*counts, (MirrorCounts{.pending_rows = 10 + 2, .failed_rows = 3}));
}

TEST_F(MirrorQueries, NoDatabaseFailsTheFetchButCountsNothing) {
  const std::string path = (home() / ".screenpipe" / "db.sqlite").string();
  auto batch = fetch_pending_with_synced_row_keys({}, {}, {}, false, MIRROR_MAX_ROW_ATTEMPTS, true);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error(), "Screenpipe DB not found at " + path);

  auto counts = count_pending_with_synced_row_keys({}, {{"frames", {failed(id_key(1), 0)}}}, {},
                                                   MIRROR_MAX_ROW_ATTEMPTS);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(*counts, MirrorCounts{});
}

TEST_F(MirrorQueries, MissingCountedTableAddsNothing) {
  CaptureDb db = create(CaptureSchema::current().without_table("recording_gaps"));
  db.add_frame();
  auto counts = count_pending_with_synced_row_keys({}, {}, {}, MIRROR_MAX_ROW_ATTEMPTS);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->pending_rows, 1u);
}

// ---------------------------------------------------------------------------
// The capture database is only ever read

TEST_F(MirrorQueries, FetchesAndCountsLeaveTheDatabaseFileUnchanged) {
  for (JournalMode mode : {JournalMode::Wal, JournalMode::Delete}) {
    SCOPED_TRACE(mode == JournalMode::Wal ? "wal" : "rollback journal");
    CaptureDb db = create(CaptureSchema::current(), mode);
    for (int i = 0; i < 20; ++i) {
      db.add_frame();
      db.add_ui_event();
      db.add_recording_gap();
      db.insert("audio_tags", {{"audio_chunk_id", 1_i}, {"tag_id", std::int64_t{i}}});
      db.insert("memories", {{"updated_at", support::timestamp_now()}});
    }
    db.close();
    auto before = ids::sha256_file_hex(db.path());
    ASSERT_TRUE(before) << before.error();

    const MirrorFailedRows failed_rows{{"frames", {failed(id_key(3), 0)}},
                                       {"memories", {failed(id_key(2), 0)}}};
    const MirrorSyncedRowKeys synced{
        {"audio_tags", {MirrorRowKey{.local_audio_chunk_id = 1, .local_tag_id = 4}}}};
    ASSERT_TRUE(fetch_pending_with_synced_row_keys({}, failed_rows, synced, false, 3, true));
    ASSERT_TRUE(fetch_pending_ui_events_with_synced_row_keys({}, failed_rows, synced, false, 3));
    ASSERT_TRUE(count_pending_with_synced_row_keys({}, failed_rows, synced, 3));
    {
      // The key exclusions go into the connection's own temporary table.
      sqlite::Connection connection = connect();
      // audio_tags skips its synced key; memories retries its failed row first and keeps it
      // out of the pending rows.
      for (auto [table, expected] : {std::pair{"audio_tags", 19u}, {"memories", 1u + 19u}}) {
        auto pending = fetch_table_pending(connection, catalogue_table(table), {}, failed_rows,
                                           synced, false, 3, 100);
        ASSERT_TRUE(pending) << pending.error();
        EXPECT_EQ(pending->rows.size(), expected);
      }
    }
    auto after = ids::sha256_file_hex(db.path());
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(*before, *after);
  }
}

// Holds an exclusive lock on the database from another process, for `hold` or until
// the holder is destroyed, whichever comes first.
class ExclusiveLockInAnotherProcess {
 public:
  ExclusiveLockInAnotherProcess(const std::filesystem::path& path, std::chrono::milliseconds hold) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      sqlite3* db = nullptr;
      if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
          sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        ::_exit(1);
      }
      const char locked = 1;
      if (::write(ready[1], &locked, 1) != 1) ::_exit(1);
      pollfd wait_for_release{.fd = release[0], .events = POLLIN, .revents = 0};
      ::poll(&wait_for_release, 1, static_cast<int>(hold.count()));
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(db);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char locked = 0;
    const bool ok = ::read(ready[0], &locked, 1) == 1;
    ::close(ready[0]);
    if (!ok) {
      stop();
      throw std::runtime_error("the lock holder did not get its lock");
    }
  }
  ~ExclusiveLockInAnotherProcess() { stop(); }

 private:
  void stop() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  int release_ = -1;
};

TEST_F(MirrorQueries, WaitsOutAShortLockAndFailsOnALongOne) {
  struct Case {
    const char* name;
    std::chrono::milliseconds hold;
    bool succeeds;
  };
  const Case cases[] = {
      {"3 s lock", std::chrono::seconds(3), true},
      {"7 s lock", std::chrono::seconds(7), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a rollback journal an exclusive lock keeps readers out, as the engine's writes do.
    CaptureDb db = create(CaptureSchema::current(), JournalMode::Delete);
    db.add_frame();
    db.close();
    ExclusiveLockInAnotherProcess lock(db.path(), c.hold);
    auto batch =
        fetch_pending_with_synced_row_keys({}, {}, {}, false, MIRROR_MAX_ROW_ATTEMPTS, true);
    if (c.succeeds) {
      ASSERT_TRUE(batch) << batch.error();
      EXPECT_EQ(table_names(*batch), std::vector<std::string>{"frames"});
    } else {
      ASSERT_FALSE(batch);
      EXPECT_THAT(batch.error(), HasSubstr("database is locked"));
    }
  }
}

}  // namespace
}  // namespace framewell::sync::mirror
