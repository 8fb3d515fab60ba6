/*
 * Checks how the engine's health replies become typed records and how those records are written
 * back as JSON. Literal JSON texts go through `parsed` into health_detail_from_reply or
 * read_hd_capture, and the tests compare single fields, presence or the whole compact dump. The
 * dumps are compared as exact strings, so key order and the writing of absent values as null are
 * part of what is checked.
 */
#include "screenpipe/health.h"

#include <gtest/gtest.h>

namespace framewell::screenpipe {
namespace {

// A literal that does not parse is recorded as a failed expectation, and a default value is
// returned so that the caller does not dereference an empty result.
json::Json parsed(const char* text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Json();
}

TEST(HealthReply, TopLevelFieldsAreTakenOnlyAsTexts) {
  struct Case {
    const char* body;
    const char* status;
    bool message_present;
  };
  // Fields are judged one by one: a status of 7 falls back to "unknown" while the message beside
  // it is kept, an array or null body gives "unknown", and of two status keys the last one counts.
  const Case cases[] = {
      {R"({"status":"healthy"})", "healthy", false},
      {R"({"status":7,"message":"m"})", "unknown", true},
      {R"([{"status":"healthy"}])", "unknown", false},
      {R"({"status":"a","status":"b","message":null})", "b", false},
      {"null", "unknown", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto detail = health_detail_from_reply(503, parsed(c.body));
    EXPECT_EQ(detail.status, c.status);
    EXPECT_EQ(detail.status_code, 503);
    EXPECT_EQ(detail.message.has_value(), c.message_present);
    // These bodies carry neither field; Manager::publish_health_detail sets the disk warning, and
    // the recording start once a session has timing.
    EXPECT_FALSE(detail.recording_started_at_ms);
    EXPECT_FALSE(detail.disk_space_warning);
  }
}

TEST(HealthReply, OnlyStatusGivesNullsForEverythingElse) {
  auto detail = health_detail_from_reply(200, parsed(R"({"status":"ok","other":{"x":1}})"));
  // The unknown key "other" is dropped, and status_code comes from the argument, not from the
  // body.
  EXPECT_EQ(json::dump_compact(to_json_value(detail)),
            R"({"recording_started_at_ms":null,"disk_space_warning":null,"status":"ok",)"
            R"("status_code":200,"frame_status":null,"audio_status":null,"message":null,)"
            R"("verbose_instructions":null,"hd_capture":null})");
}

TEST(HdCaptureBlock, IsTakenWholeOrNotAtAll) {
  struct Case {
    const char* block;
    bool present;
  };
  // One bad field refuses the whole block. 4294967295 is the largest 32-bit value and passes, one
  // more does not. A missing status takes its default but a null one is refused, whereas
  // last_error may be null. An array is read by position, so [1.5,2] fails because the second
  // place is the status text; the last case has 33 elements for 32 fields.
  const Case cases[] = {
      {"{}", true},
      {R"({"status":"recording","unknown_key":[1]})", true},
      {R"({"capture_dropped_frames":-1})", false},
      {R"({"capture_dropped_frames":1.5})", false},
      {R"({"current_monitor_id":4294967296})", false},
      {R"({"current_monitor_id":4294967295})", true},
      {R"({"status":null})", false},
      {R"({"last_error":null,"requested_fps":30})", true},
      {R"({"degraded":"yes"})", false},
      {R"({"hardware_encoder":1})", false},
      {"null", false},
      {R"("recording")", false},
      {"[]", true},
      {R"([1.5,"recording",true])", true},
      {R"([1.5,2])", false},
      {"[null,\"\",false,null,null,null,0,0,0,null,null,null,null,null,null,null,null,null,"
       "null,null,null,null,0,0,0,null,null,null,null,0,null,false,\"extra\"]",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    EXPECT_EQ(read_hd_capture(parsed(c.block)).has_value(), c.present);
  }
}

TEST(HdCaptureBlock, DefaultsRepeatedKeysAndArrayForm) {
  auto empty = read_hd_capture(parsed("{}"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, HdCaptureHealthDetail{});

  auto repeated = read_hd_capture(parsed(R"({"status":"a","status":"b","skipped_frames":3})"));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->status, "b");
  EXPECT_EQ(repeated->skipped_frames, 3u);

  auto array = read_hd_capture(parsed(R"([1500.5,"recording",true,"boom"])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->media_start_relative_ms, 1500.5);
  EXPECT_EQ(array->status, "recording");
  EXPECT_TRUE(array->degraded);
  EXPECT_EQ(array->last_error, "boom");
  // Positions past the end of a short array keep their defaults.
  EXPECT_EQ(array->host_restart_count, 0u);
}

TEST(HdCaptureBlock, WritesAllThirtyTwoKeysInOrder) {
  HdCaptureHealthDetail detail;
  detail.status = "recording";
  detail.requested_fps = 30;
  const auto written = to_json_value(detail);
  ASSERT_EQ(written.size(), 32u);
  EXPECT_EQ(written.begin().key(), "media_start_relative_ms");
  EXPECT_EQ(written.items().begin().key(), "media_start_relative_ms");
  std::string last;
  // Ordered JSON is walked in the order it was written, so `last` ends up holding the final key.
  for (const auto& item : written.items()) last = item.key();
  EXPECT_EQ(last, "software_encoder_approval_required");
  EXPECT_EQ(written["status"], "recording");
  EXPECT_TRUE(written["current_monitor_id"].is_null());
  EXPECT_EQ(written["capture_dropped_frames"], 0);
  // Reading the written text back must give an equal record, so the writer and the reader have to
  // change together.
  auto reread = read_hd_capture(json::Json::parse(written.dump()));
  ASSERT_TRUE(reread);
  EXPECT_EQ(*reread, detail);
}

// Manager::refresh_health_detail publishes this record when the fetch fails; its status_code of 0
// cannot be mistaken for an HTTP status.
TEST(UnreachableRecord, IsFixed) {
  EXPECT_EQ(json::dump_compact(to_json_value(unreachable_health_detail())),
            R"({"recording_started_at_ms":null,"disk_space_warning":null,"status":"unreachable",)"
            R"("status_code":0,"frame_status":null,"audio_status":null,)"
            R"("message":"Local Screenpipe API is unreachable.","verbose_instructions":null,)"
            R"("hd_capture":null})");
}

}  // namespace
}  // namespace framewell::screenpipe
