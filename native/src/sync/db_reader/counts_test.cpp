#include "sync/db_reader/counts.h"

#include <gtest/gtest.h>

#include <fstream>

#include "cloud_logs/scope.h"
#include "support/capture_db.h"
#include "support/temp_home.h"
#include "sync/db_reader/access.h"
#include "sync/db_reader/jobs.h"

namespace framewell::sync::db_reader {
namespace {

using support::CaptureDb;
using support::CaptureSchema;

class CountsTest : public support::TempHomeTest {
 protected:
  std::string missing_text() const {
    return "Screenpipe DB not found at " + (home() / ".screenpipe" / "db.sqlite").string();
  }
};

TEST_F(CountsTest, PendingCountsAreRowsAboveEachCursor) {
  CaptureDb db = CaptureDb::create(home());
  EXPECT_EQ(count_pending(0, 0, 0), (PendingCounts{0, 0, 0}));
  for (int frame = 1; frame <= 5; ++frame) db.add_frame({.id = frame});
  db.add_ocr({.frame_id = 4});
  db.add_ocr({.frame_id = 5});
  db.add_ocr({.frame_id = 5});  // OCR rows are counted, not frames
  for (int i = 1; i <= 3; ++i) db.add_transcription({.id = i});
  EXPECT_EQ(count_pending(2, 3, 1), (PendingCounts{3, 3, 2}));
}

TEST_F(CountsTest, PendingCountsWithoutOcrTableAndWithoutFrames) {
  CaptureDb::create(home(), CaptureSchema::current().without_table("ocr_text")).add_frame();
  EXPECT_EQ(count_pending(0, 0, 0), (PendingCounts{1, 0, 0}));

  CaptureDb::create(home(), CaptureSchema::current().without_table("frames"));
  EXPECT_EQ(count_pending(0, 0, 0).error(),
            "Failed to count pending frames: no such table: frames");
}

TEST_F(CountsTest, PendingCountJobTurnsEveryFailureIntoZeros) {
  EXPECT_EQ(pending_count_job(0, 0, 0).get(), (PendingCounts{0, 0, 0}));
  CaptureDb db = CaptureDb::create(home());
  db.add_frame();
  EXPECT_EQ(pending_count_job(0, 0, 0).get(), (PendingCounts{1, 0, 0}));
}

TEST_F(CountsTest, HighestIdsOfEveryTable) {
  CaptureDb db = CaptureDb::create(home());
  EXPECT_EQ(max_local_ids(), (LocalMaxIds{.max_frame_id = 0,
                                          .max_ocr_frame_id = 0,
                                          .max_transcription_id = 0,
                                          .max_video_chunk_id = 0,
                                          .max_speaker_id = 0,
                                          .max_meeting_id = 0}));
  db.add_frame({.id = 12});
  db.add_ocr({.frame_id = 11});
  db.add_transcription({.id = 7});
  db.add_video_chunk({.id = 3});
  db.add_speaker({.id = 4});
  db.add_meeting({.id = 9});
  EXPECT_EQ(max_local_ids(), (LocalMaxIds{.max_frame_id = 12,
                                          .max_ocr_frame_id = 11,
                                          .max_transcription_id = 7,
                                          .max_video_chunk_id = 3,
                                          .max_speaker_id = 4,
                                          .max_meeting_id = 9}));
}

TEST_F(CountsTest, HighestChunkIdKeepsTheSequenceOfDeletedChunks) {
  CaptureDb db = CaptureDb::create(home());
  for (int chunk = 1; chunk <= 40; ++chunk) db.add_video_chunk();
  db.exec("DELETE FROM video_chunks WHERE id > 25");
  EXPECT_EQ(max_local_ids()->max_video_chunk_id, 40);
  db.exec("DELETE FROM video_chunks");
  EXPECT_EQ(max_local_ids()->max_video_chunk_id, 40);

  CaptureDb::create(home(), CaptureSchema::current().without_autoincrement());
  EXPECT_EQ(max_local_ids()->max_video_chunk_id, 0);
}

TEST_F(CountsTest, MissingOptionalTables) {
  CaptureDb::create(home(), CaptureSchema::current()
                                .without_table("ocr_text")
                                .without_table("video_chunks")
                                .without_table("speakers")
                                .without_table("meetings"))
      .add_frame({.id = 2});
  EXPECT_EQ(max_local_ids(), (LocalMaxIds{.max_frame_id = 2,
                                          .max_ocr_frame_id = std::nullopt,
                                          .max_transcription_id = 0,
                                          .max_video_chunk_id = 0,
                                          .max_speaker_id = 0,
                                          .max_meeting_id = 0}));
}

TEST_F(CountsTest, HighestIdsNeedFramesAndTranscriptions) {
  CaptureDb::create(home(), CaptureSchema::current().without_table("audio_transcriptions"));
  EXPECT_EQ(max_local_ids().error(),
            "Failed to read max transcription id: no such table: audio_transcriptions");
  EXPECT_EQ(max_local_ids_with_conn(open_db().value()).error(),
            "Failed to read max transcription id: no such table: audio_transcriptions");
  EXPECT_EQ(highest_ids_job().get().error(), max_local_ids().error());
}

TEST_F(CountsTest, RepairReadPairsTheIdsWithTheFingerprint) {
  EXPECT_EQ(repair_read_job().get().error(), missing_text());
  CaptureDb db = CaptureDb::create(home());
  db.add_frame({.id = 5});
  db.close();
  auto identity = repair_read_job().get();
  ASSERT_TRUE(identity.has_value()) << identity.error();
  EXPECT_EQ(identity->first.max_frame_id, 5);
  EXPECT_EQ(identity->second, local_db_fingerprint().value());
}

// ---------------------------------------------------------------------------
// Session inventory

TEST_F(CountsTest, InventoryListsChunksMissingFilesInputsAndGaps) {
  CaptureDb db = CaptureDb::create(home());
  const std::filesystem::path kept = home() / "kept.mp4";
  const std::filesystem::path deleted = home() / "deleted.mp4";
  std::ofstream(kept) << "video";
  db.add_video_chunk({.id = 3, .file_path = kept.string(), .session_id = "s1"});
  db.add_video_chunk({.id = 1, .session_id = "s1"});
  db.exec("UPDATE video_chunks SET file_path = NULL WHERE id = 1");
  db.add_video_chunk({.id = 2, .file_path = deleted.string(), .session_id = "s1"});
  db.add_video_chunk({.id = 4, .file_path = "", .session_id = "s1"});
  db.add_video_chunk({.id = 5, .file_path = kept.string(), .session_id = "other"});
  db.add_ui_event({.session_id = "s1", .event_type = "click", .click_count = 0});
  db.add_ui_event({.session_id = "s1", .event_type = "click", .click_count = std::nullopt});
  db.add_ui_event({.session_id = "s1", .event_type = "key"});
  db.add_ui_event({.session_id = "other", .event_type = "key"});
  db.add_recording_gap({.session_id = "s1", .duration = 2.5});
  db.add_recording_gap({.session_id = "s1", .duration = 0.0});
  db.add_recording_gap({.session_id = "other", .duration = 2.5});

  auto inventory = session_health_inventory("s1");
  ASSERT_TRUE(inventory.has_value()) << inventory.error();
  EXPECT_EQ(*inventory, (SessionInventory{.video_ids = {1, 2, 3, 4},
                                          .missing_video_ids = {1, 2, 4},
                                          .input_count = 2,
                                          .gap_count = 1}));
}

TEST_F(CountsTest, InventoryFieldsAbsentWithoutTheirTables) {
  CaptureDb db = CaptureDb::create(home(), CaptureSchema::current()
                                               .without_table("recording_gaps")
                                               .without_column("ui_events", "session_id"));
  db.add_video_chunk({.id = 1, .session_id = "s1"});
  EXPECT_EQ(session_health_inventory("s1"), (SessionInventory{.video_ids = {1},
                                                              .missing_video_ids = {1},
                                                              .input_count = std::nullopt,
                                                              .gap_count = std::nullopt}));

  CaptureDb::create(home(), CaptureSchema::current().without_table("recording_gaps"))
      .add_ui_event({.session_id = "s1"});
  EXPECT_EQ(
      session_health_inventory("s1"),
      (SessionInventory{
          .video_ids = {}, .missing_video_ids = {}, .input_count = 1, .gap_count = std::nullopt}));
}

TEST_F(CountsTest, InventoryNeedsSessionOwnedChunks) {
  CaptureDb::create(home(), CaptureSchema::current().without_column("video_chunks", "session_id"));
  EXPECT_EQ(session_health_inventory("s1").error(), "Session-owned video inventory is unavailable");
}

TEST_F(CountsTest, InventoryBindsTheSessionIdAsAValue) {
  CaptureDb db = CaptureDb::create(home());
  db.add_video_chunk({.id = 1, .session_id = "s1"});
  EXPECT_TRUE(session_health_inventory("s1' OR '1'='1")->video_ids.empty());
}

}  // namespace
}  // namespace framewell::sync::db_reader
