#include "sync/db_reader/sql.h"

#include <gtest/gtest.h>

#include "support/capture_db.h"
#include "support/temp_home.h"
#include "sync/db_reader/access.h"
#include "sync/db_reader/media.h"

namespace framewell::sync::db_reader {
namespace {

using support::CaptureDb;
using support::CaptureSchema;

constexpr const char* kDerivedStart =
    "(SELECT ((julianday(MIN(f.timestamp)) - 2440587.5) * 86400.0) FROM frames f WHERE "
    "f.video_chunk_id = vc.id)";
constexpr const char* kDerivedEnd =
    "(SELECT ((julianday(MAX(f.timestamp)) - 2440587.5) * 86400.0) FROM frames f WHERE "
    "f.video_chunk_id = vc.id)";

class SqlBuilderTest : public support::TempHomeTest {
 protected:
  sqlite::Connection open_with(const CaptureSchema& schema) {
    CaptureDb::create(home(), schema).close();
    return open_db().value();
  }
};

TEST_F(SqlBuilderTest, ColumnExpressionsNameTheFirstPresentCandidateOrNull) {
  sqlite::Connection full = open_with(CaptureSchema::current());
  EXPECT_EQ(column_expr_or_null(full, "audio_transcriptions", {"speaker_id"}, SqlType::Integer),
            "CAST(speaker_id AS INTEGER)");
  EXPECT_EQ(aliased_column_expr_or_null(full, "frames", "f", {"full_text"}, SqlType::Text),
            "CAST(f.full_text AS TEXT)");
  EXPECT_EQ(column_expr_or_null(full, "no_such_table", {"id"}, SqlType::Real), "NULL");

  sqlite::Connection without =
      open_with(CaptureSchema::current().without_column("audio_transcriptions", "speaker_id"));
  EXPECT_EQ(column_expr_or_null(without, "audio_transcriptions", {"speaker_id"}, SqlType::Integer),
            "NULL");
}

TEST_F(SqlBuilderTest, CandidateOrderWinsOverTheTablesColumnOrder) {
  // started_at comes first in the table, start_time first in the candidate list.
  sqlite::Connection connection =
      open_with(CaptureSchema::current()
                    .rename_column("video_chunks", "start_time", "started_at")
                    .with_column("video_chunks", "start_time", "REAL"));
  EXPECT_EQ(aliased_column_expr_or_null(connection, "video_chunks", "vc",
                                        {"start_time", "started_at"}, SqlType::Real),
            "CAST(vc.start_time AS REAL)");
}

TEST_F(SqlBuilderTest, VideoTimesFallBackToTheirFrames) {
  struct Case {
    const char* name;
    CaptureSchema schema;
    std::string start;
    std::string end;
  };
  const CaptureSchema current = CaptureSchema::current();
  const Case cases[] = {
      {"own columns", current,
       fmt::format("COALESCE(CAST(vc.start_time AS REAL), {})", kDerivedStart),
       fmt::format("COALESCE(CAST(vc.end_time AS REAL), {})", kDerivedEnd)},
      {"end_timestamp only",
       current.without_column("video_chunks", "start_time")
           .rename_column("video_chunks", "end_time", "end_timestamp"),
       kDerivedStart,
       "COALESCE(CAST(vc.end_timestamp AS REAL), (SELECT ((julianday(MAX(f.timestamp)) - "
       "2440587.5) * 86400.0) FROM frames f WHERE f.video_chunk_id = vc.id))"},
      {"no time columns", CaptureSchema::legacy(), kDerivedStart, kDerivedEnd},
      {"no chunk table", current.without_table("video_chunks"), kDerivedStart, kDerivedEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sqlite::Connection connection = open_with(c.schema);
    EXPECT_EQ(video_start_time_expr(connection), c.start);
    EXPECT_EQ(video_end_time_expr(connection), c.end);
  }
}

TEST_F(SqlBuilderTest, AudioTimesFallBackToTranscriptionsThenNull) {
  const CaptureSchema current = CaptureSchema::current();
  {
    sqlite::Connection connection = open_with(current);
    EXPECT_EQ(
        audio_time_expr_or_null(connection, {"end_time", "ended_at"}, "end_time", Aggregate::Max),
        "CAST(end_time AS REAL)");
  }
  {
    sqlite::Connection connection = open_with(current.without_column("audio_chunks", "end_time"));
    EXPECT_EQ(
        audio_time_expr_or_null(connection, {"end_time", "ended_at"}, "end_time", Aggregate::Max),
        "(SELECT MAX(t.end_time) FROM audio_transcriptions t WHERE t.audio_chunk_id = ac.id)");
  }
  {
    sqlite::Connection connection =
        open_with(current.without_column("audio_chunks", "start_time")
                      .without_column("audio_transcriptions", "start_time"));
    EXPECT_EQ(audio_time_expr_or_null(connection, {"start_time"}, "start_time", Aggregate::Min),
              "NULL");
  }
}

TEST_F(SqlBuilderTest, AFailedProbeCountsAsAbsentAndTheSearchGoesOn) {
  // A broken view in place of audio_chunks makes every probe of it fail.
  CaptureDb db = CaptureDb::create(home(), CaptureSchema::current().without_table("audio_chunks"));
  db.exec("CREATE VIEW audio_chunks AS SELECT * FROM missing_table");
  db.close();
  sqlite::Connection connection = open_db().value();
  EXPECT_EQ(
      audio_time_expr_or_null(connection, {"start_time"}, "start_time", Aggregate::Min),
      "(SELECT MIN(t.start_time) FROM audio_transcriptions t WHERE t.audio_chunk_id = ac.id)");
}

TEST_F(SqlBuilderTest, FirstRowExpressionsOfFramesAndTranscriptions) {
  sqlite::Connection connection = open_with(CaptureSchema::current());
  EXPECT_EQ(first_frame_text_expr_or_null(connection, "newer", {"device", "device_name"}),
            "(SELECT CAST(f.device_name AS TEXT) FROM frames f WHERE f.video_chunk_id = newer.id "
            "ORDER BY f.id ASC LIMIT 1)");
  EXPECT_EQ(first_frame_text_expr_or_null(connection, "vc", {"monitor_id", "monitor_name"}),
            "NULL");
  EXPECT_EQ(first_transcription_expr_or_null(connection, "ac", "is_input_device", SqlType::Integer),
            "(SELECT CAST(t.is_input_device AS INTEGER) FROM audio_transcriptions t WHERE "
            "t.audio_chunk_id = ac.id ORDER BY t.id ASC LIMIT 1)");
  EXPECT_EQ(first_transcription_expr_or_null(connection, "ac", "channel", SqlType::Text), "NULL");
}

TEST_F(SqlBuilderTest, ReadinessWithEndTimesButNoSessionsNeedsFramesAndEndTime) {
  sqlite::Connection connection =
      open_with(CaptureSchema::current()
                    .without_column("video_chunks", "session_id")
                    .rename_column("video_chunks", "end_time", "ended_at"));
  EXPECT_EQ(video_chunk_ready_condition(connection, "vc", "?2"),
            "((EXISTS ( SELECT 1 FROM frames f WHERE f.video_chunk_id = vc.id AND f.id <= ?2 ) "
            "AND NOT EXISTS ( SELECT 1 FROM frames f2 WHERE f2.video_chunk_id = vc.id AND f2.id "
            "> ?2 )) AND (CAST(vc.ended_at AS REAL) IS NOT NULL))");
}

TEST_F(SqlBuilderTest, StreamIdentities) {
  sqlite::Connection connection = open_with(CaptureSchema::current());
  EXPECT_EQ(video_stream_identity_sql(connection, "vc"),
            (std::pair<std::string, std::string>(
                "COALESCE(NULLIF(TRIM(CAST(vc.device_name AS TEXT)), ''), NULLIF(TRIM((SELECT "
                "CAST(f.device_name AS TEXT) FROM frames f WHERE f.video_chunk_id = vc.id ORDER BY "
                "f.id ASC LIMIT 1)), ''))",
                "NULLIF(TRIM((SELECT CAST(f.display_id AS TEXT) FROM frames f WHERE "
                "f.video_chunk_id = vc.id ORDER BY f.id ASC LIMIT 1)), '')")));
  EXPECT_EQ(audio_stream_identity_sql(connection, "ac"),
            (std::pair<std::string, std::string>(
                "COALESCE(NULLIF(TRIM(CAST(ac.device_name AS TEXT)), ''), NULLIF(TRIM((SELECT "
                "CAST(t.device AS TEXT) FROM audio_transcriptions t WHERE t.audio_chunk_id = "
                "ac.id ORDER BY t.id ASC LIMIT 1)), ''))",
                "CAST(COALESCE(CAST(ac.is_input_device AS INTEGER), (SELECT "
                "CAST(t.is_input_device AS INTEGER) FROM audio_transcriptions t WHERE "
                "t.audio_chunk_id = ac.id ORDER BY t.id ASC LIMIT 1)) AS TEXT)")));
}

}  // namespace
}  // namespace framewell::sync::db_reader
