#include "sync/types/capture_rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace framewell::sync::types {
namespace {

std::string text_of(const json::OrderedJson& value) {
  return json::dump_compact(value);
}

TEST(SupabaseRows, FrameWithoutChunkSessionOrUrlStillCarriesEveryKey) {
  const LocalFrame frame{.id = 7,
                         .video_chunk_id = std::nullopt,
                         .offset_index = 3,
                         .timestamp = "2025-03-01T09:30:00.000000+00:00",
                         .device_name = "monitor_1",
                         .session_id = std::nullopt,
                         .browser_url = std::nullopt,
                         .app_name = "Mail",
                         .window_name = std::nullopt,
                         .focused = true};
  EXPECT_EQ(text_of(to_json(SupabaseFrame::from_local(frame, "user-1", ""))),
            R"({"user_id":"user-1","device_id":"","local_id":7,"video_chunk_id":null,)"
            R"("offset_index":3,"timestamp":"2025-03-01T09:30:00.000000+00:00",)"
            R"("device_name":"monitor_1","session_id":null,"browser_url":null,"app_name":"Mail",)"
            R"("window_name":null,"focused":true})");
}

TEST(SupabaseRows, EveryKindIsWrittenWithItsKeysInOrder) {
  struct Case {
    const char* name;
    json::OrderedJson value;
    const char* expected;
  };
  const Case cases[] = {
      {"device",
       to_json(SupabaseDevice{.user_id = "u",
                              .device_name = "studio",
                              .machine_id = "m-1",
                              .os_name = "Linux",
                              .os_version = std::nullopt}),
       R"({"user_id":"u","device_name":"studio","machine_id":"m-1","os_name":"Linux",)"
       R"("os_version":null})"},
      {"ocr result",
       to_json(SupabaseOcrResult::from_local({.frame_id = 12,
                                              .text = "Inbox \"3\"",
                                              .app_name = "",
                                              .ocr_engine = "unknown",
                                              .window_name = "Mail",
                                              .focused = false,
                                              .text_length = std::nullopt,
                                              .timestamp = "t12"},
                                             "u", "")),
       R"({"user_id":"u","device_id":"","local_frame_id":12,"text":"Inbox \"3\"","app_name":"",)"
       R"("window_name":"Mail","ocr_engine":"unknown","focused":false,"text_length":null,)"
       R"("timestamp":"t12"})"},
      {"transcription",
       to_json(SupabaseTranscription::from_local({.id = 4,
                                                  .audio_chunk_id = 2,
                                                  .offset_index = 0,
                                                  .timestamp = "t4",
                                                  .transcription = "hello",
                                                  .device = "mic",
                                                  .is_input_device = true,
                                                  .transcription_engine = "Whisper",
                                                  .start_time = 1.5,
                                                  .end_time = 3.0,
                                                  .text_length = 5,
                                                  .speaker_id = std::nullopt},
                                                 "u", "")),
       R"({"user_id":"u","device_id":"","local_id":4,"audio_chunk_id":2,"offset_index":0,)"
       R"("timestamp":"t4","transcription":"hello","device_name":"mic","is_input_device":true,)"
       R"("transcription_engine":"Whisper","start_time":1.5,"end_time":3.0,"text_length":5,)"
       R"("speaker_id":null})"},
      {"frame useful text",
       to_json(SupabaseFrameUsefulText::from_local({.frame_id = 9,
                                                    .timestamp = "t9",
                                                    .text = "héllo",
                                                    .text_source = "full_text",
                                                    .text_length = 5,
                                                    .app_name = "Safari",
                                                    .window_name = std::nullopt,
                                                    .browser_url = "https://a.example",
                                                    .focused = true},
                                                   "u", "")),
       R"({"user_id":"u","device_id":"","local_frame_id":9,"timestamp":"t9","text":"héllo",)"
       R"("text_source":"full_text","text_length":5,"app_name":"Safari","window_name":null,)"
       R"("browser_url":"https://a.example","focused":true})"},
      {"video chunk metadata",
       to_json(SupabaseVideoChunkMetadata::from_local({.id = 3,
                                                       .fps = 0.5,
                                                       .time_start = 1700000000.25,
                                                       .time_end = std::nullopt,
                                                       .duration = 60.0,
                                                       .device_name = "monitor_1"},
                                                      "u", "")),
       R"({"user_id":"u","device_id":"","local_chunk_id":3,"fps":0.5,"time_start":1700000000.25,)"
       R"("time_end":null,"duration":60.0,"device_name":"monitor_1"})"},
      {"meeting",
       to_json(SupabaseMeeting::from_local({.id = 5,
                                            .meeting_start = "s",
                                            .meeting_end = "e",
                                            .meeting_app = "zoom",
                                            .title = std::nullopt,
                                            .attendees = "a, b",
                                            .detection_source = "app",
                                            .note = std::nullopt},
                                           "u", "")),
       R"({"user_id":"u","device_id":"","local_id":5,"meeting_start":"s","meeting_end":"e",)"
       R"("meeting_app":"zoom","title":null,"attendees":"a, b","detection_source":"app",)"
       R"("note":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(c.value), c.expected);
  }
}

TEST(SupabaseRows, SpeakerMetadataIsEmbeddedAsJsonOrNull) {
  struct Case {
    const char* name;
    std::optional<std::string> metadata;
    const char* expected_metadata;
  };
  const Case cases[] = {
      {"object, keys come out sorted", R"({"z":1,"a":{"y":true,"b":null}})",
       R"({"a":{"b":null,"y":true},"z":1})"},
      {"array", "[1, \"two\", 3.5]", R"([1,"two",3.5])"},
      {"string", R"("plain")", R"("plain")"},
      {"number with white space around", " 42 ", "42"},
      {"not JSON", "{name: 'x'}", "null"},
      {"empty text", "", "null"},
      {"absent", std::nullopt, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LocalSpeaker speaker{.id = 1,
                               .name = "Ana",
                               .metadata = c.metadata,
                               .hallucination = false,
                               .embedding_count = 2};
    EXPECT_EQ(
        text_of(to_json(SupabaseSpeaker::from_local(speaker, "u", ""))),
        std::string(R"({"user_id":"u","device_id":"","local_id":1,"name":"Ana","metadata":)") +
            c.expected_metadata + R"(,"hallucination":false,"embedding_count":2})");
  }
}

TEST(SupabaseRows, NumbersThatAreNotFiniteAreNull) {
  for (double value :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(value);
    const LocalVideoChunkMetadata chunk{.id = 1,
                                        .fps = value,
                                        .time_start = std::nullopt,
                                        .time_end = std::nullopt,
                                        .duration = value,
                                        .device_name = std::nullopt};
    const json::OrderedJson row = to_json(SupabaseVideoChunkMetadata::from_local(chunk, "u", ""));
    EXPECT_TRUE(row["duration"].is_null());
    EXPECT_TRUE(row["fps"].is_null());
  }
}

TEST(PendingDataBatch, IsEmptyOnlyWithoutRowsAndWithoutCursorMovement) {
  PendingDataBatch batch;
  batch.frame_text_cursor = 40;
  EXPECT_TRUE(batch.is_empty(40));
  EXPECT_FALSE(batch.is_empty(39));
  batch.meetings.push_back({});
  EXPECT_FALSE(batch.is_empty(40));
}

}  // namespace
}  // namespace framewell::sync::types
