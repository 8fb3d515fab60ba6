#include "sync/mirror/conditions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/capture_db.h"
#include "support/temp_home.h"
#include "sync/mirror/queries.h"

namespace framewell::sync::mirror {
namespace {

using support::AudioChunk;
using support::CaptureDb;
using support::CaptureSchema;
using support::Frame;
using support::JournalMode;
using support::VideoChunk;
using ::testing::HasSubstr;
using types::MirrorCursorState;
using types::MirrorFailedRow;
using types::MirrorRowKey;

const MirrorTableSpec& catalogue_table(std::string_view name) {
  const MirrorTableSpec* table_entry = find_mirror_table(name);
  if (table_entry == nullptr) throw std::runtime_error("no catalogue entry");
  return *table_entry;
}

MirrorRowKey tag_key(std::int64_t chunk, std::int64_t tag) {
  return MirrorRowKey{.local_audio_chunk_id = chunk, .local_tag_id = tag};
}

std::vector<std::pair<std::int64_t, std::int64_t>> cursor_pairs(
    const std::vector<MirrorRow>& rows) {
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  for (const auto& row : rows) pairs.emplace_back(row.cursor, row.secondary);
  return pairs;
}

std::vector<std::int64_t> local_ids(const std::vector<MirrorRow>& rows) {
  std::vector<std::int64_t> ids;
  for (const auto& row : rows) ids.push_back(row.key.local_id.value_or(-1));
  return ids;
}

class MirrorConditions : public support::TempHomeTest {
 protected:
  CaptureDb create(const CaptureSchema& schema = CaptureSchema::current()) {
    return CaptureDb::create(home(), schema, JournalMode::Wal);
  }
  static sqlite::Connection connect() {
    auto connection = open_db();
    if (!connection) throw std::runtime_error(connection.error());
    return std::move(*connection);
  }
  static Result<TablePendingRows> pending(const sqlite::Connection& connection,
                                          std::string_view table, MirrorCursors cursors = {},
                                          MirrorFailedRows failed_rows = {},
                                          MirrorSyncedRowKeys synced = {}) {
    return fetch_table_pending(connection, catalogue_table(table), cursors, failed_rows, synced,
                               false, MIRROR_MAX_ROW_ATTEMPTS, MIRROR_FETCH_ROW_LIMIT);
  }
};

// ---------------------------------------------------------------------------
// Key exclusions of the composite-key tables

TEST_F(MirrorConditions, CompositeTableWithNothingToExcludeMatchesEveryRow) {
  create();
  sqlite::Connection connection = connect();
  auto where = pending_where_clause(connection, catalogue_table("audio_tags"), {}, {}, {});
  ASSERT_TRUE(where) << where.error();
  EXPECT_EQ(*where, "1 = 1");
}

TEST_F(MirrorConditions, SyncedAndFailedKeysAreExcludedThroughTheTemporaryTable) {
  CaptureDb db = create();
  for (auto [chunk, tag] : {std::pair{3, 7}, {3, 8}, {4, 7}, {4, 8}, {5, 1}}) {
    db.insert("audio_tags",
              {{"audio_chunk_id", std::int64_t{chunk}}, {"tag_id", std::int64_t{tag}}});
  }
  sqlite::Connection connection = connect();
  const std::vector<MirrorRowKey> synced{tag_key(3, 7), tag_key(3, 8), tag_key(3, 7),
                                         MirrorRowKey{.local_audio_chunk_id = 6}};
  const std::vector<MirrorFailedRow> failed{
      {.key = tag_key(4, 7), .attempts = 5, .last_error = {}}};

  auto clause =
      tracked_key_exclusion_clause(connection, catalogue_table("audio_tags"), synced, failed);
  ASSERT_TRUE(clause) << clause.error();
  ASSERT_TRUE(clause->has_value());
  EXPECT_THAT(**clause, HasSubstr("SELECT 1 FROM __velto_mirror_key_exclusions excluded"));
  EXPECT_THAT(**clause, HasSubstr("excluded.local_id = audio_tags.audio_chunk_id AND "
                                  "excluded.local_secondary_id = audio_tags.tag_id"));
  const auto excluded = [&] {
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    auto statement = connection.prepare(
        "SELECT local_id, local_secondary_id FROM __velto_mirror_key_exclusions ORDER BY 1, 2");
    if (!statement) throw std::runtime_error(statement.error());
    while (*statement->step())
      pairs.emplace_back(statement->column_int64(0), statement->column_int64(1));
    return pairs;
  };
  EXPECT_EQ(excluded(),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{3, 7}, {3, 8}, {4, 7}}));

  // A new clause starts from an empty table; nothing to exclude leaves the table alone.
  auto vision = tracked_key_exclusion_clause(
      connection, catalogue_table("vision_tags"),
      std::vector<MirrorRowKey>{{.local_tag_id = 2, .local_vision_id = 1}}, {});
  ASSERT_TRUE(vision) << vision.error();
  EXPECT_EQ(excluded(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 2}}));
  auto nothing = tracked_key_exclusion_clause(connection, catalogue_table("audio_tags"), {}, {});
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_FALSE(nothing->has_value());
  EXPECT_EQ(excluded(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 2}}));

  // The fetch skips every excluded pair, failed ones included whatever their attempts.
  auto rows =
      pending(connection, "audio_tags", {}, {{"audio_tags", failed}}, {{"audio_tags", synced}});
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(cursor_pairs(rows->rows),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{4, 8}, {5, 1}}));
}

// ---------------------------------------------------------------------------
// memories: the update-time cursor

TEST_F(MirrorConditions, MemoriesUpdateTimeFollowsTheColumnsThatExist) {
  struct Case {
    const char* name;
    CaptureSchema schema;
    std::optional<std::string> expression;
    std::string where;
  };
  const std::string both =
      "COALESCE(CAST((julianday(COALESCE(NULLIF(CAST(updated_at AS TEXT), ''), "
      "NULLIF(CAST(created_at AS TEXT), ''), '')) - 2440587.5) * 86400000000 AS INTEGER), 0)";
  const std::string created_only =
      "COALESCE(CAST((julianday(COALESCE(NULLIF(CAST(created_at AS TEXT), ''), '')) - 2440587.5) "
      "* 86400000000 AS INTEGER), 0)";
  const Case cases[] = {
      {"both columns", CaptureSchema::current(), both,
       "(" + both + " > 7\n                     OR (" + both + " = 7 AND id > 2))"},
      {"only created_at", CaptureSchema::current().without_column("memories", "updated_at"),
       created_only,
       "(" + created_only + " > 7\n                     OR (" + created_only + " = 7 AND id > 2))"},
      {"neither",
       CaptureSchema::current()
           .without_column("memories", "updated_at")
           .without_column("memories", "created_at"),
       std::nullopt, "id > 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    create(c.schema);
    sqlite::Connection connection = connect();
    auto expression = memories_updated_cursor_expr(connection, catalogue_table("memories"));
    ASSERT_TRUE(expression) << expression.error();
    EXPECT_EQ(*expression, c.expression);
    // Failed rows would add exclusions; without them the condition stands alone.
    auto where = pending_where_clause(connection, catalogue_table("memories"), {7, 2}, {}, {});
    ASSERT_TRUE(where) << where.error();
    EXPECT_EQ(*where, c.where);
  }
  create();
  sqlite::Connection connection = connect();
  auto other = memories_updated_cursor_expr(connection, catalogue_table("tags"));
  ASSERT_TRUE(other) << other.error();
  EXPECT_FALSE(other->has_value());
}

TEST_F(MirrorConditions, MemoriesAtTheCursorTimeArePendingOnlyAfterTheCursorId) {
  CaptureDb db = create();
  constexpr std::int64_t kNewYear = 1'704'067'200'000'000;  // 2024-01-01T00:00:00Z in µs
  db.insert("memories", {{"updated_at", std::string("2024-01-01T00:00:00+00:00")}});  // 1
  db.insert("memories", {{"updated_at", std::string("2024-01-01T00:00:00Z")}});       // 2
  db.insert("memories", {{"created_at", std::string("2024-01-02T00:00:00Z")}});       // 3
  db.insert("memories", {{"updated_at", std::string("2023-12-31T00:00:00Z")}});       // 4
  db.insert("memories", {{"updated_at", std::string("2024-01-03T00:00:00Z")}});       // 5
  sqlite::Connection connection = connect();

  auto rows = pending(connection, "memories", {{"memories", {kNewYear, 1}}});
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(
      cursor_pairs(rows->rows),
      (std::vector<std::pair<std::int64_t, std::int64_t>>{
          {kNewYear, 2}, {kNewYear + 86'400'000'000, 3}, {kNewYear + 2 * 86'400'000'000, 5}}));

  // A recorded failure is kept out of the pending rows.
  auto without_failed =
      pending(connection, "memories", {{"memories", {kNewYear, 1}}},
              {{"memories", {{.key = {.local_id = 3}, .attempts = 9, .last_error = {}}}}});
  ASSERT_TRUE(without_failed) << without_failed.error();
  EXPECT_EQ(local_ids(without_failed->rows), (std::vector<std::int64_t>{2, 5}));
}

// ---------------------------------------------------------------------------
// Chunks: closed, and never past an open one

TEST_F(MirrorConditions, ClosedChunkUsesTheFirstEndTimeColumnThere) {
  struct Case {
    const char* name;
    CaptureSchema schema;
    std::string table;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"end_time", CaptureSchema::current(), "video_chunks",
       "CAST(video_chunks.end_time AS REAL) IS NOT NULL"},
      {"only ended_at",
       CaptureSchema::current().rename_column("video_chunks", "end_time", "ended_at"),
       "video_chunks", "CAST(video_chunks.ended_at AS REAL) IS NOT NULL"},
      {"audio end_ts", CaptureSchema::current().rename_column("audio_chunks", "end_time", "end_ts"),
       "audio_chunks", "CAST(video_chunks.end_ts AS REAL) IS NOT NULL"},
      {"not a chunk table", CaptureSchema::current(), "frames", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    create(c.schema);
    sqlite::Connection connection = connect();
    // The alias is the caller's; here the chunk is always called video_chunks.
    auto closed = media_chunk_closed_condition(connection, c.table, "video_chunks");
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_EQ(*closed, c.expected);
  }
}

struct ChunkCase {
  const char* name;
  CaptureSchema schema;
  std::function<void(CaptureDb&)> fill;
  const char* table;
  std::int64_t cursor;
  std::vector<std::int64_t> expected;
};

CaptureSchema without_video_end_time() {
  return CaptureSchema::current().without_column("video_chunks", "end_time");
}
CaptureSchema without_audio_end_time() {
  return CaptureSchema::current().without_column("audio_chunks", "end_time");
}

void video_chunks_by_device(CaptureDb& db, std::vector<const char*> devices) {
  for (const char* device : devices) db.add_video_chunk({.device_name = device});
}

void audio_chunks_by_device(CaptureDb& db, std::vector<const char*> devices) {
  for (const char* device : devices) {
    db.add_audio_chunk({.extra = {{"device_name", std::string(device)}}});
  }
}

// Chunks 1-4 closed, 5 open, 6 closed, 7 open.
void video_chunks_with_end_times(CaptureDb& db) {
  for (int id = 1; id <= 7; ++id) {
    VideoChunk chunk;
    if (id != 5 && id != 7) chunk.end_time = 100.0 + id;
    db.add_video_chunk(chunk);
  }
}

void audio_chunks_with_end_times(CaptureDb& db) {
  for (int id = 1; id <= 7; ++id) {
    AudioChunk chunk;
    if (id != 5 && id != 7) chunk.end_time = 100.0 + id;
    db.add_audio_chunk(chunk);
  }
}

TEST_F(MirrorConditions, ChunksArePendingOnceClosedAndNeverPastAnOpenOne) {
  const ChunkCase cases[] = {
      {"end times, from the start",
       CaptureSchema::current(),
       video_chunks_with_end_times,
       "video_chunks",
       0,
       {1, 2, 3, 4}},
      {"end times, chunk 5 open blocks closed chunk 6",
       CaptureSchema::current(),
       video_chunks_with_end_times,
       "video_chunks",
       4,
       {}},
      {"end times, past the open chunk",
       CaptureSchema::current(),
       video_chunks_with_end_times,
       "video_chunks",
       5,
       {6}},
      {"audio end times",
       CaptureSchema::current(),
       audio_chunks_with_end_times,
       "audio_chunks",
       4,
       {}},
      {"audio end times, from the start",
       CaptureSchema::current(),
       audio_chunks_with_end_times,
       "audio_chunks",
       0,
       {1, 2, 3, 4}},
      // Without end times a chunk is closed once a later chunk of its stream exists: 5 is the
      // only chunk of its device, 7 the newest of the other.
      {"video streams",
       without_video_end_time(),
       [](CaptureDb& db) {
         video_chunks_by_device(db, {"a", "a", "a", "a", "x", "a", "a"});
       },
       "video_chunks",
       0,
       {1, 2, 3, 4}},
      {"video streams, chunk 5 open",
       without_video_end_time(),
       [](CaptureDb& db) {
         video_chunks_by_device(db, {"a", "a", "a", "a", "x", "a", "a"});
       },
       "video_chunks",
       4,
       {}},
      {"blank device counts as unknown",
       without_video_end_time(),
       [](CaptureDb& db) {
         video_chunks_by_device(db, {"  ", "a", "", "a"});
       },
       "video_chunks",
       0,
       {1, 2}},
      {"video stream from the first frame's display",
       without_video_end_time(),
       [](CaptureDb& db) {
         // Same device, other display: another stream, so chunk 1 stays open until chunk 3.
         for (const char* display : {"1", "2", "1"}) {
           const std::int64_t chunk = db.add_video_chunk({.device_name = "a"});
           db.add_frame({.video_chunk_id = chunk, .extra = {{"display_id", std::string(display)}}});
         }
       },
       "video_chunks",
       0,
       {1}},
      {"audio streams",
       without_audio_end_time(),
       [](CaptureDb& db) {
         audio_chunks_by_device(db, {"mic", "speaker", "mic", "mic"});
       },
       "audio_chunks",
       0,
       {1}},
      {"audio stream from the first transcription",
       without_audio_end_time()
           .without_column("audio_chunks", "device_name")
           .without_column("audio_chunks", "is_input_device"),
       [](CaptureDb& db) {
         for (const char* device : {"mic", "speaker", "mic", "speaker"}) {
           const std::int64_t chunk = db.add_audio_chunk();
           db.add_transcription({.audio_chunk_id = chunk, .device = device});
         }
       },
       "audio_chunks",
       0,
       {1, 2}},
      // Nothing tells the streams apart: every chunk with a later one is closed.
      {"no identity anywhere",
       without_video_end_time()
           .without_column("video_chunks", "device_name")
           .without_column("video_chunks", "display_id")
           .without_column("frames", "device_name")
           .without_column("frames", "display_id"),
       [](CaptureDb& db) {
         for (int i = 0; i < 4; ++i) {
           db.insert("video_chunks", {{"file_path", std::string("chunk.mp4")}});
         }
       },
       "video_chunks",
       0,
       {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureDb db = create(c.schema);
    c.fill(db);
    sqlite::Connection connection = connect();
    auto rows = pending(connection, c.table, {{c.table, {c.cursor, 0}}});
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(local_ids(rows->rows), c.expected);
  }
}

TEST_F(MirrorConditions, FailedChunkIsRetriedOnlyOnceClosedAgain) {
  CaptureDb db = create();
  video_chunks_with_end_times(db);
  sqlite::Connection connection = connect();
  const auto failed = [](std::int64_t id) {
    return MirrorFailedRow{.key = {.local_id = id}, .attempts = 1, .last_error = {}};
  };
  auto rows =
      fetch_table_pending(connection, catalogue_table("video_chunks"), {{"video_chunks", {7, 0}}},
                          {{"video_chunks", {failed(5), failed(99), failed(2)}}}, {},
                          /*retry=*/true, MIRROR_MAX_ROW_ATTEMPTS, MIRROR_FETCH_ROW_LIMIT);
  ASSERT_TRUE(rows) << rows.error();
  // 5 exists but is open: it waits, and is not reported missing. 99 is gone.
  EXPECT_EQ(local_ids(rows->rows), std::vector<std::int64_t>{2});
  EXPECT_TRUE(rows->rows[0].is_retry);
  EXPECT_EQ(rows->missing_failed_keys, std::vector<MirrorRowKey>{{.local_id = 99}});
}

// ---------------------------------------------------------------------------
// Meetings and the rest

TEST_F(MirrorConditions, EndedMeetingWaitsForAnOpenEarlierOne) {
  CaptureDb db = create();
  const std::string ended = support::timestamp_now();
  db.add_meeting({.meeting_end = ended});         // 1
  db.add_meeting({.meeting_end = std::nullopt});  // 2, still running
  db.add_meeting({.meeting_end = ended});         // 3
  sqlite::Connection connection = connect();

  auto rows = pending(connection, "meetings");
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(local_ids(rows->rows), std::vector<std::int64_t>{1});

  db.exec("UPDATE meetings SET meeting_end = meeting_start WHERE id = 2");
  rows = pending(connection, "meetings", {{"meetings", {1, 0}}});
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(local_ids(rows->rows), (std::vector<std::int64_t>{2, 3}));
}

TEST_F(MirrorConditions, SimpleTablesFollowTheirCursorColumn) {
  struct Case {
    const char* table;
    std::string expected;
  };
  const Case cases[] = {
      {"ocr_text", "frame_id > 12"},
      {"recording_gaps", "id > 12 AND duration > 0"},
      {"frames", "id > 12"},
      {"tags", "id > 12"},
  };
  create();
  sqlite::Connection connection = connect();
  // Synced keys and failed rows matter only to memories and the composite-key tables.
  const std::vector<MirrorRowKey> keys{{.local_id = 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    auto where = pending_where_clause(connection, catalogue_table(c.table), {12, 3}, keys, {});
    ASSERT_TRUE(where) << where.error();
    EXPECT_EQ(*where, c.expected);
  }
}

}  // namespace
}  // namespace framewell::sync::mirror
