#include "sync/db_reader/pending.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/capture_db.h"
#include "support/temp_home.h"

namespace framewell::sync::db_reader {
namespace {

using namespace std::chrono_literals;
using support::CaptureDb;
using support::CaptureSchema;
using support::timestamp_ago;

class PendingBatchTest : public support::TempHomeTest {
 protected:
  PendingDataBatch fetch(const PendingCursors& cursors = {},
                         std::int64_t limit = PENDING_BATCH_ROW_LIMIT) {
    auto batch = fetch_all_pending(cursors, limit);
    EXPECT_TRUE(batch.has_value()) << batch.error();
    return batch.value_or(PendingDataBatch{});
  }
  std::string fetch_error(const PendingCursors& cursors = {}) {
    auto batch = fetch_all_pending(cursors, PENDING_BATCH_ROW_LIMIT);
    EXPECT_FALSE(batch.has_value());
    return batch ? "" : batch.error();
  }
};

template <typename Row, typename Field>
std::vector<std::int64_t> ids(const std::vector<Row>& rows, Field field) {
  std::vector<std::int64_t> out;
  for (const Row& row : rows) out.push_back(row.*field);
  return out;
}

using Ids = std::vector<std::int64_t>;

TEST_F(PendingBatchTest, EmptyDatabaseGivesSevenEmptyLists) {
  CaptureDb::create(home());
  const PendingDataBatch batch = fetch();
  EXPECT_EQ(batch, PendingDataBatch{});
  EXPECT_TRUE(batch.is_empty(0));
}

TEST_F(PendingBatchTest, MissingDatabaseFailsWithTheOpenText) {
  EXPECT_EQ(fetch_error(),
            "Screenpipe DB not found at " + (home() / ".screenpipe" / "db.sqlite").string());
}

TEST_F(PendingBatchTest, ReadsEveryKindAboveItsCursorWithTheDefaultsOfNullColumns) {
  CaptureDb db = CaptureDb::create(home());
  const std::string t1 = timestamp_ago(10min);
  const std::string t2 = timestamp_ago(9min);
  db.add_frame({.id = 1, .timestamp = t1});
  db.add_frame({.id = 2,
                .video_chunk_id = 5,
                .offset_index = 4,
                .timestamp = t2,
                .device_name = std::nullopt,
                .app_name = "Mail",
                .window_name = "Inbox",
                .browser_url = "https://mail.example",
                .focused = 1});
  db.add_ocr({.frame_id = 1, .text = "old"});
  db.add_ocr({.frame_id = 2, .text = "Inbox (3)", .window_name = "Inbox", .text_length = 9});
  db.add_transcription({.id = 1});
  db.add_transcription({.id = 2,
                        .audio_chunk_id = 8,
                        .transcription = "hi there",
                        .device = std::nullopt,
                        .is_input_device = std::nullopt,
                        .start_time = 1.0,
                        .end_time = 2.5,
                        .speaker_id = 3});
  db.add_speaker({.id = 1, .name = "Ana"});
  db.add_speaker({.id = 2, .metadata = R"({"a":1})", .hallucination = 2});
  db.add_meeting({.id = 1, .meeting_end = timestamp_ago(1min)});
  db.add_meeting({.id = 2,
                  .meeting_start = "s",
                  .meeting_end = "e",
                  .title = "Standup",
                  .detection_source = std::nullopt});

  const PendingDataBatch batch = fetch({.last_synced_frames_id = 1,
                                        .last_synced_ocr_frame_id = 1,
                                        .last_synced_transcriptions_id = 1,
                                        .last_synced_frame_text_id = 1,
                                        .last_synced_video_chunk_metadata_id = 0,
                                        .last_synced_speakers_id = 1,
                                        .last_synced_meetings_id = 1});
  EXPECT_EQ(batch.frames, (std::vector<types::LocalFrame>{{.id = 2,
                                                           .video_chunk_id = 5,
                                                           .offset_index = 4,
                                                           .timestamp = t2,
                                                           .device_name = "",
                                                           .session_id = std::nullopt,
                                                           .browser_url = "https://mail.example",
                                                           .app_name = "Mail",
                                                           .window_name = "Inbox",
                                                           .focused = true}}));
  EXPECT_EQ(batch.ocr, (std::vector<types::LocalOcrText>{{.frame_id = 2,
                                                          .text = "Inbox (3)",
                                                          .app_name = "",
                                                          .ocr_engine = "unknown",
                                                          .window_name = "Inbox",
                                                          .focused = false,
                                                          .text_length = 9,
                                                          .timestamp = t2}}));
  EXPECT_EQ(batch.transcriptions,
            (std::vector<types::LocalTranscription>{
                {.id = 2,
                 .audio_chunk_id = 8,
                 .offset_index = 0,
                 .timestamp = batch.transcriptions.empty() ? "" : batch.transcriptions[0].timestamp,
                 .transcription = "hi there",
                 .device = "",
                 .is_input_device = true,
                 .transcription_engine = "Whisper",
                 .start_time = 1.0,
                 .end_time = 2.5,
                 .text_length = std::nullopt,
                 .speaker_id = 3}}));
  EXPECT_EQ(batch.speakers, (std::vector<types::LocalSpeaker>{{.id = 2,
                                                               .name = std::nullopt,
                                                               .metadata = R"({"a":1})",
                                                               .hallucination = true,
                                                               .embedding_count = std::nullopt}}));
  EXPECT_EQ(batch.meetings, (std::vector<types::LocalMeeting>{{.id = 2,
                                                               .meeting_start = "s",
                                                               .meeting_end = "e",
                                                               .meeting_app = "zoom",
                                                               .title = "Standup",
                                                               .attendees = std::nullopt,
                                                               .detection_source = "app",
                                                               .note = std::nullopt}}));
}

TEST_F(PendingBatchTest, EachListStopsAtTheRowLimit) {
  CaptureDb db = CaptureDb::create(home());
  for (int i = 1; i <= 5; ++i) {
    db.add_frame({.id = i, .full_text = "text"});
    db.add_ocr({.frame_id = i});
    db.add_transcription({.id = i});
    db.add_speaker({.id = i});
    db.add_meeting({.id = i, .meeting_end = "e"});
  }
  const PendingDataBatch batch = fetch({.last_synced_frames_id = 0}, 2);
  EXPECT_EQ(ids(batch.frames, &types::LocalFrame::id), (Ids{1, 2}));
  EXPECT_EQ(ids(batch.ocr, &types::LocalOcrText::frame_id), (Ids{1, 2}));
  EXPECT_EQ(ids(batch.transcriptions, &types::LocalTranscription::id), (Ids{1, 2}));
  EXPECT_EQ(ids(batch.speakers, &types::LocalSpeaker::id), (Ids{1, 2}));
  EXPECT_EQ(ids(batch.meetings, &types::LocalMeeting::id), (Ids{1, 2}));

  const PendingDataBatch texts = fetch({.last_synced_frames_id = 5}, 2);
  EXPECT_EQ(ids(texts.frame_useful_text, &types::LocalFrameUsefulText::frame_id), (Ids{1, 2}));
  EXPECT_EQ(texts.frame_text_cursor, 2);
}

// ---------------------------------------------------------------------------
// Sessions

TEST_F(PendingBatchTest, FramesBelongToTheLatestStartedSessionWhoseInputEventsSpanThem) {
  CaptureDb db = CaptureDb::create(home());
  // Session a spans 60..10 minutes ago, b spans 30..20 minutes ago (inside a).
  db.add_ui_event({.timestamp = timestamp_ago(60min), .session_id = "a"});
  db.add_ui_event({.timestamp = timestamp_ago(10min), .session_id = "a"});
  db.add_ui_event({.timestamp = timestamp_ago(30min), .session_id = "b"});
  db.add_ui_event({.timestamp = timestamp_ago(20min), .session_id = "b"});
  // Blank sessions and blank times take no part.
  db.add_ui_event({.timestamp = timestamp_ago(90min), .session_id = "  "});
  db.add_ui_event({.timestamp = timestamp_ago(1min), .session_id = ""});
  db.add_ui_event({.timestamp = " ", .session_id = "c"});
  db.add_frame({.id = 1, .timestamp = timestamp_ago(50min)});
  db.add_frame({.id = 2, .timestamp = timestamp_ago(25min)});
  db.add_frame({.id = 3, .timestamp = timestamp_ago(5min)});
  db.add_frame({.id = 4, .timestamp = timestamp_ago(80min)});

  const PendingDataBatch batch = fetch();
  ASSERT_EQ(batch.frames.size(), 4u);
  EXPECT_EQ(batch.frames[0].session_id, "a");
  EXPECT_EQ(batch.frames[1].session_id, "b");
  EXPECT_EQ(batch.frames[2].session_id, std::nullopt);
  EXPECT_EQ(batch.frames[3].session_id, std::nullopt);
}

// A session id that is not text is the aggregate's to answer; the read still gives the
// statement's failure for it.
TEST_F(PendingBatchTest, ASessionIdThatIsNotTextIsLeftToTheAggregate) {
  CaptureDb db = CaptureDb::create(home());
  db.add_frame({.id = 1, .timestamp = timestamp_ago(30min)});
  db.add_ui_event({.timestamp = timestamp_ago(40min), .session_id = "a"});
  db.add_ui_event({.timestamp = timestamp_ago(20min), .session_id = "a"});
  EXPECT_EQ(fetch().frames.at(0).session_id, "a");
  db.exec(
      "INSERT INTO ui_events (timestamp, session_id) VALUES (strftime('%Y-%m-%dT%H:%M:%fZ', "
      "'now', '-35 minutes'), x'6262')");
  db.exec(
      "INSERT INTO ui_events (timestamp, session_id) VALUES (strftime('%Y-%m-%dT%H:%M:%fZ', "
      "'now', '-25 minutes'), x'6262')");
  EXPECT_TRUE(fetch_error().starts_with("Failed to read frame row: ")) << fetch_error();
}

TEST_F(PendingBatchTest, WithoutSessionLookupFramesHaveNoSession) {
  CaptureDb db =
      CaptureDb::create(home(), CaptureSchema::current().without_column("ui_events", "timestamp"));
  db.add_ui_event({.timestamp = std::nullopt, .session_id = "a"});
  db.add_frame({.id = 1});
  const PendingDataBatch batch = fetch();
  ASSERT_EQ(batch.frames.size(), 1u);
  EXPECT_EQ(batch.frames[0].session_id, std::nullopt);
}

// ---------------------------------------------------------------------------
// OCR

// Reads batch after batch as the engine does (the OCR cursor moves to the last row's frame)
// and gives the frame ids of each batch's OCR list.
std::vector<Ids> ocr_batches(std::int64_t limit) {
  std::vector<Ids> batches;
  std::int64_t cursor = 0;
  while (true) {
    auto batch = fetch_all_pending({.last_synced_ocr_frame_id = cursor}, limit);
    EXPECT_TRUE(batch.has_value()) << batch.error();
    if (!batch || batch->ocr.empty() || batches.size() > 50) return batches;
    batches.push_back(ids(batch->ocr, &types::LocalOcrText::frame_id));
    cursor = batch->ocr.back().frame_id;
  }
}

TEST_F(PendingBatchTest, OcrListsKeepFramesWholeAndStayWithinTheLimit) {
  struct Case {
    std::string name;
    // OCR rows per frame, frames numbered from 1.
    std::vector<int> rows_per_frame;
    // Rows per batch, in order.
    std::vector<std::size_t> expected_batch_sizes;
  };
  const std::vector<Case> cases = {
      {"limit falls exactly after a frame", {97, 3, 1}, {100, 1}},
      {"limit falls inside a frame of three", {98, 3, 1}, {98, 4}},
      {"limit falls after the last row", {99, 1}, {100}},
      {"one row over the limit starts a new batch", {99, 1, 1}, {100, 1}},
      {"a large frame after small ones waits for its own batch", {1, 3, 150, 1}, {4, 150, 1}},
      {"a first frame above the limit goes whole", {150, 3, 1}, {150, 4}},
      {"small frames around a large one", {3, 1, 150, 3, 1, 99}, {4, 150, 4, 99}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home() / ".screenpipe");
    CaptureDb db = CaptureDb::create(home());
    db.exec("BEGIN");
    Ids expected_frames;
    for (std::size_t frame = 1; frame <= c.rows_per_frame.size(); ++frame) {
      db.add_frame({.id = static_cast<std::int64_t>(frame)});
      for (int row = 0; row < c.rows_per_frame[frame - 1]; ++row) {
        db.add_ocr({.frame_id = static_cast<std::int64_t>(frame)});
        expected_frames.push_back(static_cast<std::int64_t>(frame));
      }
    }
    db.exec("COMMIT");
    db.close();

    const std::vector<Ids> batches = ocr_batches(PENDING_BATCH_ROW_LIMIT);
    std::vector<std::size_t> sizes;
    Ids delivered;
    for (const Ids& batch : batches) {
      sizes.push_back(batch.size());
      // Above the limit only when the batch holds a single frame.
      if (batch.size() > static_cast<std::size_t>(PENDING_BATCH_ROW_LIMIT)) {
        EXPECT_EQ(batch.front(), batch.back());
      }
      delivered.insert(delivered.end(), batch.begin(), batch.end());
    }
    EXPECT_EQ(sizes, c.expected_batch_sizes);
    // Every row once: no frame split across batches, none lost.
    EXPECT_EQ(delivered, expected_frames);
  }
}

TEST_F(PendingBatchTest, OcrRowsWithoutTheirFrameAreNotRead) {
  CaptureDb db = CaptureDb::create(home());
  db.add_frame({.id = 2});
  db.add_ocr({.frame_id = 1, .text = "orphan"});
  db.add_ocr({.frame_id = 2, .text = "kept"});
  EXPECT_EQ(ids(fetch().ocr, &types::LocalOcrText::frame_id), (Ids{2}));
}

// ---------------------------------------------------------------------------
// Frame useful text

TEST_F(PendingBatchTest, UsefulTextIsNotReadWhenTheFrameCursorHasCaughtUp) {
  CaptureDb db = CaptureDb::create(home());
  for (int frame = 1; frame <= 60; ++frame) db.add_frame({.id = frame, .full_text = "text"});
  const PendingDataBatch batch =
      fetch({.last_synced_frames_id = 50, .last_synced_frame_text_id = 50});
  EXPECT_TRUE(batch.frame_useful_text.empty());
  EXPECT_EQ(batch.frame_text_cursor, 50);
}

TEST_F(PendingBatchTest, FramesWithoutTextAboveTheOcrBoundWaitForTheirOcr) {
  CaptureDb db = CaptureDb::create(home());
  for (int frame = 1; frame <= 50; ++frame) db.add_frame({.id = frame});
  // OCR rows exist up to frame 45, all of them blank.
  for (int frame = 41; frame <= 45; ++frame) db.add_ocr({.frame_id = frame, .text = "  "});
  const PendingDataBatch batch = fetch({.last_synced_frames_id = 50,
                                        .last_synced_ocr_frame_id = 40,
                                        .last_synced_frame_text_id = 40});
  EXPECT_EQ(ids(batch.ocr, &types::LocalOcrText::frame_id), (Ids{41, 42, 43, 44, 45}));
  EXPECT_TRUE(batch.frame_useful_text.empty());
  EXPECT_EQ(batch.frame_text_cursor, 45);
}

TEST_F(PendingBatchTest, ALaterFrameWithTextCarriesTheCursorPastTextlessFrames) {
  CaptureDb db = CaptureDb::create(home());
  for (int frame = 1; frame <= 5; ++frame) db.add_frame({.id = frame});
  db.add_frame({.id = 6, .accessibility_text = "Settings"});
  const PendingDataBatch batch = fetch({.last_synced_frames_id = 6, .last_synced_ocr_frame_id = 2});
  EXPECT_EQ(ids(batch.frame_useful_text, &types::LocalFrameUsefulText::frame_id), (Ids{6}));
  EXPECT_EQ(batch.frame_text_cursor, 6);
}

TEST_F(PendingBatchTest, UsefulTextIsChosenByTheFirstUsableSource) {
  struct Case {
    const char* name;
    support::Frame frame;
    std::optional<support::Ocr> ocr;
    std::optional<std::string> text;  // nullopt: no row
    std::optional<std::string> source;
  };
  const Case cases[] = {
      {"full text with its source",
       {.full_text = " Report ", .text_source = "accessibility"},
       std::nullopt,
       "Report",
       "accessibility"},
      {"full text with a blank source",
       {.full_text = "Report", .text_source = " "},
       std::nullopt,
       "Report",
       "full_text"},
      {"accessibility text after blank full text",
       {.full_text = "\t", .accessibility_text = "Button OK"},
       std::nullopt,
       "Button OK",
       "accessibility_text"},
      {"OCR text with its engine",
       {},
       support::Ocr{.text = "\nscan\n", .ocr_engine = "tesseract"},
       "scan",
       "tesseract"},
      {"OCR text without engine",
       {},
       support::Ocr{.text = "scan", .ocr_engine = std::nullopt},
       "scan",
       "ocr"},
      {"spaces and tabs only", {.full_text = " \t \t"}, std::nullopt, std::nullopt, std::nullopt},
      {"no-break spaces only",
       {.full_text = "\u00a0\u00a0"},
       std::nullopt,
       std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureDb db = CaptureDb::create(home());
    support::Frame frame = c.frame;
    frame.id = 1;
    db.add_frame(frame);
    if (c.ocr) {
      support::Ocr ocr = *c.ocr;
      ocr.frame_id = 1;
      db.add_ocr(ocr);
    }
    const PendingDataBatch batch =
        fetch({.last_synced_frames_id = 1, .last_synced_ocr_frame_id = 1});
    if (!c.text) {
      EXPECT_TRUE(batch.frame_useful_text.empty());
      continue;
    }
    ASSERT_EQ(batch.frame_useful_text.size(), 1u);
    EXPECT_EQ(batch.frame_useful_text[0].text, *c.text);
    EXPECT_EQ(batch.frame_useful_text[0].text_source, c.source);
    EXPECT_EQ(batch.frame_text_cursor, 1);
  }
}

TEST_F(PendingBatchTest, UsefulTextIsCutToWholeCharactersWithin2048Bytes) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t bytes;
    std::int32_t characters;
  };
  std::string two_byte_3000;
  for (int i = 0; i < 1500; ++i) two_byte_3000 += "é";
  std::string two_byte_2048;
  for (int i = 0; i < 1024; ++i) two_byte_2048 += "é";
  std::string three_byte;
  for (int i = 0; i < 700; ++i) three_byte += "€";
  const Case cases[] = {
      {"3000 bytes of two-byte characters", two_byte_3000, 2048, 1024},
      {"exactly 2048 bytes", two_byte_2048, 2048, 1024},
      {"three-byte characters stop below the limit", three_byte, 2046, 682},
      {"characters, not bytes, are counted", "aéb", 4, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureDb db = CaptureDb::create(home());
    db.add_frame({.id = 1, .full_text = c.text});
    const PendingDataBatch batch = fetch({.last_synced_frames_id = 1});
    ASSERT_EQ(batch.frame_useful_text.size(), 1u);
    EXPECT_EQ(batch.frame_useful_text[0].text.size(), c.bytes);
    EXPECT_EQ(batch.frame_useful_text[0].text, c.text.substr(0, c.bytes));
    EXPECT_EQ(batch.frame_useful_text[0].text_length, c.characters);
  }
}

TEST_F(PendingBatchTest, UsefulTextCarriesTheFramesFields) {
  CaptureDb db = CaptureDb::create(home());
  const std::string t = timestamp_ago(3min);
  db.add_frame({.id = 1,
                .timestamp = t,
                .app_name = "Safari",
                .browser_url = "https://a.example",
                .focused = 7,
                .full_text = "page"});
  const PendingDataBatch batch = fetch({.last_synced_frames_id = 1});
  EXPECT_EQ(batch.frame_useful_text,
            (std::vector<types::LocalFrameUsefulText>{{.frame_id = 1,
                                                       .timestamp = t,
                                                       .text = "page",
                                                       .text_source = "full_text",
                                                       .text_length = 4,
                                                       .app_name = "Safari",
                                                       .window_name = std::nullopt,
                                                       .browser_url = "https://a.example",
                                                       .focused = true}}));
}

TEST_F(PendingBatchTest, WithoutOcrTableUsefulTextSettlesUpToTheFramesCursor) {
  CaptureDb db = CaptureDb::create(home(), CaptureSchema::current().without_table("ocr_text"));
  db.add_frame({.id = 1});
  db.add_frame({.id = 2, .full_text = "x"});
  db.add_frame({.id = 3});
  const PendingDataBatch batch = fetch({.last_synced_frames_id = 3});
  EXPECT_TRUE(batch.ocr.empty());
  EXPECT_EQ(ids(batch.frame_useful_text, &types::LocalFrameUsefulText::frame_id), (Ids{2}));
  EXPECT_EQ(batch.frame_text_cursor, 3);
}

// ---------------------------------------------------------------------------
// Video chunk metadata

TEST_F(PendingBatchTest, TheFirstUnreadyChunkStopsTheChunkList) {
  CaptureDb db = CaptureDb::create(home());
  // Chunks 5 and 7 ended; 6 has neither end time nor session yet and is the newest of its
  // stream with a fresh frame.
  db.add_video_chunk({.id = 5, .end_time = 100.0, .session_id = "s"});
  db.add_video_chunk({.id = 6, .device_name = "monitor_2"});
  db.add_video_chunk({.id = 7, .end_time = 200.0, .session_id = "s"});
  db.add_frame({.id = 1, .video_chunk_id = 5});
  db.add_frame({.id = 2, .video_chunk_id = 6, .device_name = "monitor_2"});
  db.add_frame({.id = 3, .video_chunk_id = 7});
  const PendingDataBatch batch =
      fetch({.last_synced_frames_id = 3, .last_synced_video_chunk_metadata_id = 4});
  EXPECT_EQ(ids(batch.video_chunk_metadata, &types::LocalVideoChunkMetadata::id), (Ids{5}));
}

TEST_F(PendingBatchTest, AChunkWhoseReadinessCannotBeDecidedStillBlocksLaterChunks) {
  CaptureDb db = CaptureDb::create(home());
  db.add_video_chunk({.id = 1, .device_name = "monitor_2"});
  db.add_video_chunk({.id = 2, .end_time = 200.0, .session_id = "s"});
  // Chunk 1's only frame has a time SQLite cannot read, so its idle test is NULL.
  db.add_frame({.id = 1, .video_chunk_id = 1, .timestamp = "yesterday"});
  db.add_frame({.id = 2, .video_chunk_id = 2});
  const PendingDataBatch batch = fetch({.last_synced_frames_id = 2});
  EXPECT_TRUE(batch.video_chunk_metadata.empty());
}

TEST_F(PendingBatchTest, ChunksWaitUntilTheirFramesAreConfirmed) {
  CaptureDb db = CaptureDb::create(home());
  db.add_video_chunk({.id = 1, .end_time = 100.0, .session_id = "s"});
  db.add_video_chunk({.id = 2, .end_time = 200.0, .session_id = "s"});
  db.add_frame({.id = 1, .video_chunk_id = 1});
  db.add_frame({.id = 2, .video_chunk_id = 2});
  db.add_frame({.id = 3, .video_chunk_id = 2});
  // Session-owned chunks are finished once they have an end time, confirmed frames or not.
  EXPECT_EQ(ids(fetch({.last_synced_frames_id = 2}).video_chunk_metadata,
                &types::LocalVideoChunkMetadata::id),
            (Ids{1, 2}));

  // Without sessions, a chunk with an end time still waits for all its frames.
  db.close();
  CaptureDb plain = CaptureDb::create(
      home(), CaptureSchema::current().without_column("video_chunks", "session_id"));
  plain.add_video_chunk({.id = 1, .end_time = 100.0});
  plain.add_video_chunk({.id = 2, .end_time = 200.0});
  plain.add_frame({.id = 1, .video_chunk_id = 1});
  plain.add_frame({.id = 2, .video_chunk_id = 2});
  plain.add_frame({.id = 3, .video_chunk_id = 2});
  EXPECT_EQ(ids(fetch({.last_synced_frames_id = 2}).video_chunk_metadata,
                &types::LocalVideoChunkMetadata::id),
            (Ids{1}));
}

TEST_F(PendingBatchTest, ChunkMetadataFallsBackToItsFrames) {
  CaptureDb db = CaptureDb::create(
      home(), CaptureSchema::legacy().without_column("video_chunks", "device_name"));
  db.add_video_chunk({.id = 1, .device_name = std::nullopt});
  db.add_video_chunk({.id = 2, .device_name = std::nullopt});
  db.add_frame({.id = 1,
                .video_chunk_id = 1,
                .timestamp = "2025-01-01T00:00:00+00:00",
                .device_name = "display 3"});
  db.add_frame({.id = 2, .video_chunk_id = 1, .timestamp = "2025-01-01T00:00:30+00:00"});
  db.add_frame({.id = 3, .video_chunk_id = 2});
  const PendingDataBatch batch = fetch({.last_synced_frames_id = 3});
  ASSERT_EQ(batch.video_chunk_metadata.size(), 1u);  // chunk 2 is the newest and fresh
  const types::LocalVideoChunkMetadata& chunk = batch.video_chunk_metadata[0];
  EXPECT_EQ(chunk.id, 1);
  EXPECT_EQ(chunk.fps, std::nullopt);
  EXPECT_NEAR(chunk.time_start.value(), 1735689600.0, 1e-3);
  EXPECT_NEAR(chunk.time_end.value(), 1735689630.0, 1e-3);
  EXPECT_NEAR(chunk.duration.value(), 30.0, 1e-3);
  EXPECT_EQ(chunk.device_name, "display 3");
}

TEST_F(PendingBatchTest, ChunkTimesComeFromEverySpellingOfTheTimeColumns) {
  const std::pair<const char*, const char*> spellings[] = {
      {"start_time", "end_time"},
      {"start_timestamp", "end_timestamp"},
      {"start_ts", "end_ts"},
      {"started_at", "ended_at"},
  };
  for (const auto& [start, end] : spellings) {
    SCOPED_TRACE(start);
    CaptureSchema schema = CaptureSchema::current()
                               .without_column("video_chunks", "start_time")
                               .without_column("video_chunks", "end_time")
                               .with_column("video_chunks", start, "REAL")
                               .with_column("video_chunks", end, "REAL");
    CaptureDb db = CaptureDb::create(home(), schema);
    db.add_video_chunk({.id = 1,
                        .start_time = 1000.0,
                        .end_time = 1060.0,
                        .duration = 60.0,
                        .fps = 0.5,
                        .session_id = "s"});
    db.add_frame({.id = 1, .video_chunk_id = 1});
    const PendingDataBatch batch = fetch({.last_synced_frames_id = 1});
    ASSERT_EQ(batch.video_chunk_metadata.size(), 1u);
    EXPECT_EQ(batch.video_chunk_metadata[0],
              (types::LocalVideoChunkMetadata{.id = 1,
                                              .fps = 0.5,
                                              .time_start = 1000.0,
                                              .time_end = 1060.0,
                                              .duration = 60.0,
                                              .device_name = "monitor_1"}));
  }
}

// ---------------------------------------------------------------------------
// Meetings

TEST_F(PendingBatchTest, ARunningMeetingStopsTheMeetingList) {
  CaptureDb db = CaptureDb::create(home());
  db.add_meeting({.id = 3, .meeting_end = "e3"});
  db.add_meeting({.id = 4});
  db.add_meeting({.id = 5, .meeting_end = "e5"});
  const PendingCursors cursors{.last_synced_meetings_id = 2};
  EXPECT_EQ(ids(fetch(cursors).meetings, &types::LocalMeeting::id), (Ids{3}));
  EXPECT_TRUE(fetch({.last_synced_meetings_id = 3}).meetings.empty());

  db.exec("UPDATE meetings SET meeting_end = 'e4' WHERE id = 4");
  EXPECT_EQ(ids(fetch({.last_synced_meetings_id = 3}).meetings, &types::LocalMeeting::id),
            (Ids{4, 5}));
}

// ---------------------------------------------------------------------------
// Older and newer schemas

TEST_F(PendingBatchTest, OptionalTablesMayBeMissing) {
  CaptureDb db = CaptureDb::create(home(), CaptureSchema::current()
                                               .without_table("ocr_text")
                                               .without_table("video_chunks")
                                               .without_table("speakers")
                                               .without_table("meetings"));
  db.add_frame({.id = 1, .full_text = "x"});
  db.add_frame({.id = 2});
  db.add_transcription({.id = 1});
  const PendingDataBatch batch = fetch({.last_synced_frames_id = 1});
  EXPECT_EQ(batch.frames.size(), 1u);
  EXPECT_EQ(batch.transcriptions.size(), 1u);
  EXPECT_EQ(batch.frame_useful_text.size(), 1u);
  EXPECT_TRUE(batch.ocr.empty());
  EXPECT_TRUE(batch.video_chunk_metadata.empty());
  EXPECT_TRUE(batch.speakers.empty());
  EXPECT_TRUE(batch.meetings.empty());
}

TEST_F(PendingBatchTest, TranscriptionsWithoutSpeakerColumnHaveNoSpeaker) {
  CaptureDb db = CaptureDb::create(
      home(), CaptureSchema::current().without_column("audio_transcriptions", "speaker_id"));
  db.add_transcription({.id = 1});
  const PendingDataBatch batch = fetch();
  ASSERT_EQ(batch.transcriptions.size(), 1u);
  EXPECT_EQ(batch.transcriptions[0].speaker_id, std::nullopt);
}

TEST_F(PendingBatchTest, FailuresNameTheStepAndDropTheWholeBatch) {
  struct Case {
    const char* name;
    CaptureSchema schema;
    const char* setup_sql;
    const char* expected;
  };
  const Case cases[] = {
      {"no transcriptions table", CaptureSchema::current().without_table("audio_transcriptions"),
       "", "Failed to prepare transcriptions query: no such table: audio_transcriptions"},
      {"frames without a column the statement names",
       CaptureSchema::current().without_column("frames", "browser_url"), "",
       "Failed to prepare frames query: no such column: f.browser_url"},
      {"a transcription without text", CaptureSchema::current(),
       "INSERT INTO audio_transcriptions (offset_index, timestamp) VALUES (0, 't')",
       "Failed to read transcription row: Invalid column type Null at index: 4, name: "
       "transcription"},
      {"a frame index beyond 32 bits", CaptureSchema::current(),
       "INSERT INTO frames (offset_index, timestamp) VALUES (4294967296, 't')",
       "Failed to read frame row: Integer 4294967296 out of range at index 2"},
      {"OCR text that is a number", CaptureSchema::current(),
       "INSERT INTO frames (id, offset_index, timestamp) VALUES (1, 0, 't');"
       "INSERT INTO ocr_text (frame_id, text) VALUES (1, X'31')",
       "Failed to read OCR row: Invalid column type Blob at index: 1, name: text"},
      {"a meeting without start", CaptureSchema::current(),
       "INSERT INTO meetings (meeting_end, meeting_app) VALUES ('e', 'zoom')",
       "Failed to read meeting row: Invalid column type Null at index: 1, name: meeting_start"},
      {"a speaker with a text id", CaptureSchema::current(),
       "INSERT INTO speakers (id) VALUES (2); UPDATE speakers SET embedding_count = 'many'",
       "Failed to read speaker row: Invalid column type Text at index: 4, name: embedding_count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureDb db = CaptureDb::create(home(), c.schema);
    db.add_frame({.id = 100});  // something to read before the failing step
    if (*c.setup_sql != '\0') db.exec(c.setup_sql);
    EXPECT_EQ(fetch_error({.last_synced_frames_id = 0}), c.expected);
  }
}

TEST_F(PendingBatchTest, InvalidUtf8TextFailsTheRow) {
  CaptureDb db = CaptureDb::create(home());
  db.exec(
      "INSERT INTO frames (id, offset_index, timestamp, app_name) VALUES (1, 0, 't', "
      "CAST(X'66FF6F' AS TEXT))");
  EXPECT_EQ(fetch_error(),
            "Failed to read frame row: Invalid UTF-8 text at index: 7, name: app_name");
}

}  // namespace
}  // namespace framewell::sync::db_reader
