/*
 * Checks the capture database fixture by building a file under a temporary home and reading it
 * back with SQL. The first four tests go through CaptureDb, which both writes the rows and runs
 * the queries. The generator test instead opens the finished file through its own read-only
 * connection and compares row counts with the options and the returned summary. Each test creates
 * its own database, so literal ids such as 1 refer to the first row inserted there.
 */
#include "support/capture_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <stdexcept>

#include "support/temp_home.h"

namespace framewell::support {
namespace {

class CaptureDbTest : public TempHomeTest {};

TEST_F(CaptureDbTest, CreatesTheDatabaseInTheEngineFolderWithEveryTable) {
  CaptureDb db = CaptureDb::create(home());
  EXPECT_EQ(db.path(), home() / ".screenpipe" / "db.sqlite");
  EXPECT_TRUE(std::filesystem::exists(db.path()));
  // The name filter leaves out SQLite's internal tables, such as the sqlite_sequence table that
  // AUTOINCREMENT ids bring in, so only the schema's own tables are counted.
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT "
                         "LIKE 'sqlite_%'"),
            14);
}

TEST_F(CaptureDbTest, TypedRowsLandInTheirColumnsAndUnsetFieldsStayNull) {
  CaptureDb db = CaptureDb::create(home());
  const std::int64_t chunk = db.add_video_chunk({.end_time = 1'700'000'000.5});
  const std::int64_t frame = db.add_frame({.video_chunk_id = chunk, .app_name = "Mail"});
  db.add_ocr({.frame_id = frame});
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM frames WHERE app_name = 'Mail' AND "
                         "window_name IS NULL AND video_chunk_id = 1"),
            1);
  // query_int returns an integer, so the value is scaled by ten to keep the half second:
  // 1700000000.5 becomes 17000000005.
  EXPECT_EQ(db.query_int("SELECT CAST(end_time * 10 AS INTEGER) FROM video_chunks"),
            17'000'000'005);
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM ocr_text WHERE frame_id = 1"), 1);
}

TEST_F(CaptureDbTest, TimestampsAreReadableBySqliteAndRelativeToNow) {
  CaptureDb db = CaptureDb::create(home());
  // Taken before the row is stamped, so the elapsed time measured after the query covers any delay
  // between the two and the upper bound holds on a slow machine.
  const auto stamped = std::chrono::steady_clock::now();
  db.add_frame({.timestamp = timestamp_ago(std::chrono::minutes(10))});
  const std::int64_t age_seconds = db.query_int(
      "SELECT CAST((julianday('now') - julianday(timestamp)) * 86400 AS INTEGER) "
      "FROM frames");
  // Ten minutes, plus however long this machine took between the stamp and the query.
  const auto since_stamped =
      std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - stamped);
  // The cast truncates, so an age computed as 599.99 seconds reads as 599.
  EXPECT_GE(age_seconds, 599);
  EXPECT_LE(age_seconds, 601 + since_stamped.count());
}

TEST_F(CaptureDbTest, VariantsRenameAndDropColumnsAndTables) {
  const CaptureSchema schema = CaptureSchema::current()
                                   .rename_column("video_chunks", "end_time", "ended_at")
                                   .without_column("audio_transcriptions", "speaker_id")
                                   .without_table("ocr_text");
  CaptureDb db = CaptureDb::create(home(), schema);
  // The field is still called end_time here; the insert picks the first spelling the schema has,
  // which is now ended_at.
  db.add_video_chunk({.end_time = 5.0});
  EXPECT_EQ(db.query_int("SELECT CAST(ended_at AS INTEGER) FROM video_chunks"), 5);
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM pragma_table_info('audio_transcriptions') "
                         "WHERE name = 'speaker_id'"),
            0);
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'ocr_text'"), 0);
  // A field whose column the variant lacks is a mistake in the test, not a silent NULL.
  EXPECT_THROW(db.add_transcription({.speaker_id = 1}), std::runtime_error);
}

TEST_F(CaptureDbTest, GeneratorWritesProportionalRows) {
  const GeneratedDbSummary summary =
      generate_capture_db(home(), {.frames = 1'200, .ui_events_per_frame = 2});
  sqlite::Connection generated =
      *sqlite::Connection::open(CaptureDb::path_in(home()), SQLITE_OPEN_READONLY, 1000);
  const auto count = [&](const char* sql) {
    auto statement = generated.prepare(sql);
    EXPECT_TRUE(statement.has_value());
    EXPECT_TRUE(*statement->step());
    return statement->column_int64(0);
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM frames"), 1'200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ocr_text"), summary.ocr_rows);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ui_events"), 2'400);
  // 1200 frames at the default 60 per chunk give 20 chunks.
  EXPECT_EQ(count("SELECT COUNT(*) FROM video_chunks"), 20);
  EXPECT_EQ(count("SELECT COUNT(*) FROM video_chunks WHERE end_time IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audio_transcriptions"), summary.transcriptions);
  // The default session spans 3600 frames, so 1200 frames fit in one.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT session_id) FROM ui_events"), 1);
  // Frames are a second apart and the newest is about a minute old.
  EXPECT_EQ(count("SELECT CAST(ROUND((julianday(MAX(timestamp)) - julianday(MIN(timestamp))) "
                  "* 86400) AS INTEGER) FROM frames"),
            1'199);
}

}  // namespace
}  // namespace framewell::support
