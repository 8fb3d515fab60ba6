#include "sync/db_reader/media.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/capture_db.h"
#include "support/temp_home.h"
#include "sync/db_reader/access.h"
#include "sync/db_reader/jobs.h"

namespace framewell::sync::db_reader {
namespace {

using namespace std::chrono_literals;
using support::CaptureDb;
using support::CaptureSchema;
using support::timestamp_ago;
using types::LocalRecordingChunk;
using types::RecordingChunkKind;

struct Bounds {
  std::int64_t frame = 1'000;
  std::int64_t transcription = 1'000;
  std::int64_t video_chunk = 1'000;
};

class MediaCandidatesTest : public support::TempHomeTest {
 protected:
  Result<std::vector<LocalRecordingChunk>> fetch(Bounds bounds = {}) {
    auto connection = open_db();
    if (!connection) return fail(connection.error());
    return fetch_eligible_chunks_with_conn(*connection, bounds.frame, bounds.transcription,
                                           bounds.video_chunk);
  }
  // "video 3", "audio 5": kind and id of each candidate, in order.
  std::vector<std::string> listed(Bounds bounds = {}) {
    auto chunks = fetch(bounds);
    EXPECT_TRUE(chunks.has_value()) << chunks.error();
    std::vector<std::string> out;
    for (const auto& chunk : chunks.value_or(std::vector<LocalRecordingChunk>{})) {
      out.push_back(fmt::format("{} {}", types::to_text(chunk.kind), chunk.id));
    }
    return out;
  }
};

using Listed = std::vector<std::string>;

TEST_F(MediaCandidatesTest, NoChunkTablesGiveNoCandidates) {
  CaptureDb::create(home(), CaptureSchema::current()
                                .without_table("video_chunks")
                                .without_table("audio_chunks")
                                .without_table("audio_transcriptions"));
  // Without any chunk table nothing is prepared, so a missing transcription table is no error.
  EXPECT_EQ(listed(), Listed{});
}

TEST_F(MediaCandidatesTest, CandidatesAreSortedByIdVideoFirst) {
  CaptureDb db = CaptureDb::create(home());
  db.add_video_chunk({.id = 7, .end_time = 100.0, .session_id = "s"});
  db.add_audio_chunk({.id = 7, .end_time = 100.0});
  db.add_audio_chunk({.id = 5, .end_time = 100.0});
  EXPECT_EQ(listed(), (Listed{"audio 5", "video 7", "audio 7"}));
}

// The cleanup deleted an evicted chunk's file after its upload was confirmed, and its
// upload entry may be retired since: only the row's mark keeps it from being sent again.
TEST_F(MediaCandidatesTest, EvictedChunksAreNeverCandidates) {
  CaptureDb db = CaptureDb::create(home());
  db.add_video_chunk({.id = 1, .end_time = 100.0, .session_id = "s"});
  db.add_video_chunk(
      {.id = 2, .end_time = 100.0, .session_id = "s", .extra = {{"evicted_at", "2025-01-01"}}});
  db.add_audio_chunk({.id = 3, .end_time = 100.0});
  db.add_audio_chunk({.id = 4, .end_time = 100.0, .extra = {{"evicted_at", "2025-01-01"}}});
  EXPECT_EQ(listed(), (Listed{"video 1", "audio 3"}));
}

TEST_F(MediaCandidatesTest, VideoChunksWaitForTheirMetadataAndFramesToBeConfirmed) {
  CaptureDb db = CaptureDb::create(home());
  db.add_video_chunk({.id = 1, .end_time = 100.0, .session_id = "s"});
  db.add_video_chunk({.id = 2, .end_time = 200.0, .session_id = "s"});
  // Without a session a chunk is judged by its frames: chunk 3 has one above the bound.
  db.add_video_chunk({.id = 3});
  db.add_video_chunk({.id = 4});
  db.add_frame({.id = 1, .video_chunk_id = 3, .timestamp = timestamp_ago(5min)});
  db.add_frame({.id = 2, .video_chunk_id = 3, .timestamp = timestamp_ago(5min)});
  db.add_frame({.id = 3, .video_chunk_id = 4});
  EXPECT_EQ(listed({.frame = 3, .video_chunk = 1}), (Listed{"video 1"}));
  EXPECT_EQ(listed({.frame = 1, .video_chunk = 4}), (Listed{"video 1", "video 2"}));
  EXPECT_EQ(listed({.frame = 2, .video_chunk = 4}), (Listed{"video 1", "video 2", "video 3"}));
}

TEST_F(MediaCandidatesTest, WithoutEndTimesTheNewestChunkWaitsUntilItIsIdle) {
  const CaptureSchema schema = CaptureSchema::legacy();
  struct Case {
    const char* name;
    std::chrono::seconds last_frame_age;
    Listed expected;
  };
  for (const Case& c :
       {Case{"10 seconds old", 10s, {}}, Case{"31 seconds old", 31s, {"video 1"}}}) {
    SCOPED_TRACE(c.name);
    CaptureDb db = CaptureDb::create(home(), schema);
    db.add_video_chunk({.id = 1});
    db.add_frame({.id = 1, .video_chunk_id = 1, .timestamp = timestamp_ago(2min)});
    db.add_frame({.id = 2, .video_chunk_id = 1, .timestamp = timestamp_ago(c.last_frame_age)});
    EXPECT_EQ(listed({.frame = 2}), c.expected);
  }
}

TEST_F(MediaCandidatesTest, AChunkWithoutFramesIsReadyOnlyThroughItsSessionAndEndTime) {
  CaptureDb db = CaptureDb::create(home());
  db.add_video_chunk({.id = 1, .end_time = 100.0});                     // no session, no frames
  db.add_video_chunk({.id = 2, .end_time = 100.0, .session_id = "s"});  // session-owned
  db.add_video_chunk({.id = 3, .session_id = "s"});                     // session, still open
  EXPECT_EQ(listed(), (Listed{"video 2"}));
}

TEST_F(MediaCandidatesTest, ANewerChunkOfTheSameStreamClosesAnOlderOne) {
  struct Case {
    const char* name;
    std::optional<std::string> first_device;
    std::optional<std::string> second_device;
    Listed expected;
  };
  const Case cases[] = {
      {"nothing known of either", std::nullopt, std::nullopt, {"video 1"}},
      {"same device once trimmed", "monitor_1", " monitor_1 ", {"video 1"}},
      {"different devices", "monitor_1", "monitor_2", {}},
      {"one side unknown", "monitor_1", std::nullopt, {}},
      {"blank counts as unknown", " ", std::nullopt, {"video 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureDb db = CaptureDb::create(home(), CaptureSchema::legacy());
    db.add_video_chunk({.id = 1, .device_name = c.first_device});
    db.add_video_chunk({.id = 2, .device_name = c.second_device});
    // Fresh frames without a device of their own: only the chunks' devices tell streams apart.
    db.add_frame({.id = 1, .video_chunk_id = 1, .device_name = std::nullopt});
    db.add_frame({.id = 2, .video_chunk_id = 2, .device_name = std::nullopt});
    EXPECT_EQ(listed(), c.expected);
  }
}

TEST_F(MediaCandidatesTest, AudioChunksWaitForTheirTranscriptionsAndTheirEnd) {
  CaptureDb db = CaptureDb::create(home());
  db.add_audio_chunk({.id = 1, .end_time = 100.0});  // closed, no transcriptions
  db.add_audio_chunk({.id = 2, .end_time = 100.0});
  db.add_audio_chunk({.id = 3});  // still recording
  db.add_transcription({.id = 1, .audio_chunk_id = 2});
  db.add_transcription({.id = 2, .audio_chunk_id = 2});
  EXPECT_EQ(listed({.transcription = 1}), (Listed{"audio 1"}));
  EXPECT_EQ(listed({.transcription = 2}), (Listed{"audio 1", "audio 2"}));
}

TEST_F(MediaCandidatesTest, WithoutAudioEndTimesTheNewestChunkOfEachStreamWaits) {
  CaptureDb db = CaptureDb::create(home(), CaptureSchema::current()
                                               .without_column("audio_chunks", "end_time")
                                               .without_column("audio_chunks", "is_input_device"));
  db.add_audio_chunk({.id = 1, .extra = {{"device_name", "mic"}}});
  db.add_audio_chunk({.id = 2, .extra = {{"device_name", "speakers"}}});
  db.add_audio_chunk({.id = 3, .extra = {{"device_name", "mic"}}});
  db.add_audio_chunk({.id = 4, .extra = {{"device_name", "speakers"}}});
  db.add_audio_chunk({.id = 5, .extra = {{"device_name", "mic"}}});
  EXPECT_EQ(listed(), (Listed{"audio 1", "audio 2", "audio 3"}));
}

TEST_F(MediaCandidatesTest, RowsCarryEveryColumnTheEngineHas) {
  CaptureDb db = CaptureDb::create(home());
  db.add_video_chunk({.id = 1,
                      .file_path = "/data/v1.mp4",
                      .device_name = "monitor_1",
                      .start_time = 1000.0,
                      .end_time = 1060.0,
                      .duration = 60.0,
                      .fps = 0.5,
                      .session_id = "s",
                      .size_bytes = 1234,
                      .sha256 = "abc",
                      .content_type = "video/mp4",
                      .extra = {{"capture_start_relative_ms", 250.0},
                                {"coordinate_space_origin_x", -1440.0},
                                {"coordinate_space_origin_y", 0.0},
                                {"coordinate_space_width", 1440.0},
                                {"coordinate_space_height", 900.0},
                                {"display_pixel_width", std::int64_t{2880}},
                                {"display_pixel_height", std::int64_t{1800}},
                                {"video_width", std::int64_t{1920}},
                                {"video_height", std::int64_t{1200}},
                                {"display_id", "2"},
                                {"display_scale_factor", 2.0},
                                {"cursor_trace", "[]"}}});
  db.add_audio_chunk({.id = 1, .file_path = "/data/a1.mp4", .size_bytes = 99});
  db.add_transcription({.audio_chunk_id = 1, .start_time = 3.0, .end_time = 4.0});
  db.add_transcription({.audio_chunk_id = 1, .start_time = 1.0, .end_time = 2.0});
  db.exec("UPDATE audio_chunks SET end_time = NULL");
  db.add_audio_chunk({.id = 2});  // closes nothing: audio has an end-time column

  auto chunks = fetch();
  ASSERT_TRUE(chunks.has_value()) << chunks.error();
  ASSERT_EQ(chunks->size(), 1u);
  EXPECT_EQ((*chunks)[0],
            (LocalRecordingChunk{.id = 1,
                                 .kind = RecordingChunkKind::Video,
                                 .session_id = "s",
                                 .capture_start_relative_ms = 250.0,
                                 .cursor_trace = "[]",
                                 .file_path = "/data/v1.mp4",
                                 .size_bytes = 1234,
                                 .sha256 = "abc",
                                 .time_start = 1000.0,
                                 .time_end = 1060.0,
                                 .duration = 60.0,
                                 .fps = 0.5,
                                 .device_name = "monitor_1",
                                 .content_type = "video/mp4",
                                 .coordinate_metadata = {.coordinate_space_origin_x = -1440.0,
                                                         .coordinate_space_origin_y = 0.0,
                                                         .coordinate_space_width = 1440.0,
                                                         .coordinate_space_height = 900.0,
                                                         .display_pixel_width = 2880,
                                                         .display_pixel_height = 1800,
                                                         .video_width = 1920,
                                                         .video_height = 1200,
                                                         .display_id = "2",
                                                         .display_scale_factor = 2.0}}));

  // Audio times come from the transcriptions when the chunk table keeps none; the video-only
  // fields stay absent.
  db.close();
  CaptureDb audio = CaptureDb::create(home(), CaptureSchema::current()
                                                  .without_column("audio_chunks", "start_time")
                                                  .without_column("audio_chunks", "end_time"));
  audio.add_audio_chunk(
      {.id = 1, .file_path = "/data/a1.mp4", .size_bytes = 99, .extra = {{"device_name", "mic"}}});
  audio.add_audio_chunk({.id = 2, .extra = {{"device_name", "mic"}}});
  audio.add_transcription({.audio_chunk_id = 1, .start_time = 3.0, .end_time = 4.0});
  audio.add_transcription({.audio_chunk_id = 1, .start_time = 1.0, .end_time = 2.0});
  auto audio_chunks = fetch();
  ASSERT_TRUE(audio_chunks.has_value()) << audio_chunks.error();
  ASSERT_EQ(audio_chunks->size(), 1u);
  EXPECT_EQ((*audio_chunks)[0], (LocalRecordingChunk{.id = 1,
                                                     .kind = RecordingChunkKind::Audio,
                                                     .file_path = "/data/a1.mp4",
                                                     .size_bytes = 99,
                                                     .time_start = 1.0,
                                                     .time_end = 4.0}));
}

TEST_F(MediaCandidatesTest, AlternativeSpellingsOfSizeHashAndContentType) {
  CaptureDb db =
      CaptureDb::create(home(), CaptureSchema::current()
                                    .rename_column("video_chunks", "file_size", "bytes")
                                    .rename_column("video_chunks", "sha256", "hash")
                                    .rename_column("video_chunks", "content_type", "mime_type"));
  db.add_video_chunk({.id = 1,
                      .end_time = 1.0,
                      .session_id = "s",
                      .size_bytes = 10,
                      .extra = {{"hash", "h"}, {"mime_type", "video/mp4"}}});
  auto chunks = fetch();
  ASSERT_TRUE(chunks.has_value()) << chunks.error();
  ASSERT_EQ(chunks->size(), 1u);
  EXPECT_EQ((*chunks)[0].size_bytes, 10u);
  EXPECT_EQ((*chunks)[0].sha256, "h");
  EXPECT_EQ((*chunks)[0].content_type, "video/mp4");
}

TEST_F(MediaCandidatesTest, ANegativeSizeFailsTheWholeRead) {
  CaptureDb db = CaptureDb::create(home());
  db.add_video_chunk({.id = 1, .end_time = 1.0, .session_id = "s", .size_bytes = 5});
  db.add_video_chunk({.id = 2, .end_time = 1.0, .session_id = "s", .size_bytes = -1});
  EXPECT_EQ(fetch().error(), "Failed to read video chunk row: Integer -1 out of range at index 2");

  db.exec("DELETE FROM video_chunks");
  db.add_audio_chunk({.id = 1, .end_time = 1.0, .size_bytes = -1});
  EXPECT_EQ(fetch().error(), "Failed to read audio chunk row: Integer -1 out of range at index 2");
}

TEST_F(MediaCandidatesTest, JobsOpenTheirOwnConnection) {
  const std::string missing =
      "Screenpipe DB not found at " + (home() / ".screenpipe" / "db.sqlite").string();
  EXPECT_EQ(recording_chunks_job(0, 0, 0).get().error(), missing);
  EXPECT_EQ(media_registration_check_job(0, 0, 0).get().error(), missing);

  CaptureDb db = CaptureDb::create(home());
  EXPECT_EQ(media_registration_check_job(10, 10, 10).get(), false);
  db.add_audio_chunk({.id = 1, .end_time = 1.0});
  EXPECT_EQ(media_registration_check_job(10, 10, 10).get(), true);
  auto chunks = recording_chunks_job(10, 10, 10).get();
  ASSERT_TRUE(chunks.has_value());
  EXPECT_EQ(chunks->size(), 1u);
}

TEST(RecordingCoordinateMetadata, ReadsNumbersAndRefusesOtherTypes) {
  auto connection = sqlite::Connection::open(":memory:", SQLITE_OPEN_READWRITE, 1000).value();
  const auto read = [&](std::string_view columns_12_to_21) {
    auto statement =
        connection.prepare(fmt::format("SELECT 0,1,2,3,4,5,6,7,8,9,10,11,{},22", columns_12_to_21))
            .value();
    EXPECT_TRUE(statement.step().value());
    return read_recording_coordinate_metadata(statement);
  };
  EXPECT_EQ(read("NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL"),
            types::RecordingCoordinateMetadata{});
  EXPECT_EQ(read("1,2.5,3,4,5,6,7,8,'d',2"),
            (types::RecordingCoordinateMetadata{.coordinate_space_origin_x = 1.0,
                                                .coordinate_space_origin_y = 2.5,
                                                .coordinate_space_width = 3.0,
                                                .coordinate_space_height = 4.0,
                                                .display_pixel_width = 5,
                                                .display_pixel_height = 6,
                                                .video_width = 7,
                                                .video_height = 8,
                                                .display_id = "d",
                                                .display_scale_factor = 2.0}));
  EXPECT_EQ(read("NULL,NULL,NULL,NULL,5.5,NULL,NULL,NULL,NULL,NULL").error(),
            "Invalid column type Real at index: 16, name: 5.5");
  EXPECT_EQ(read("'x',NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL").error(),
            "Invalid column type Text at index: 12, name: 'x'");
  EXPECT_EQ(read("NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,7,NULL").error(),
            "Invalid column type Integer at index: 20, name: 7");
}

}  // namespace
}  // namespace framewell::sync::db_reader
