/*
 * Checks the JSON forms of the sync records in both directions. Write tests compare compact text
 * character by character, which covers key order, number format and the difference between a null
 * and a missing key. Read tests are mostly tables that pair an input with a variant holding either
 * the expected record or the exact error text, and the loop picks its check by the alternative
 * held. The mirror and kind readers get a value that is already parsed, while the upload-url reply
 * is given as raw text, which lets its tests cover repeated keys and nesting depth.
 */
#include "sync/types/types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>
#include <variant>

#include "base/text/json_nesting.h"

namespace framewell::sync::types {
namespace {

using json::Json;

// Comparing text and not values makes key order count, and tells 250.0 from 250.
std::string compact(const json::OrderedJson& value) {
  return json::dump_compact(value);
}

// The parse result is dereferenced without a check, so the text passed in must be valid JSON.
// Inputs meant to fail here fail in the record readers, not in the parser.
Json parsed(const char* text) {
  return *json::parse(text);
}

// ---------------------------------------------------------------- media upload requests

RecordingUploadUrlRequest audio_request() {
  // Shared starting point for the audio tests. Session, duration, fps and geometry stay unset so
  // that their absence can be checked. The fractions .5 and .25 are exact in binary, so the times
  // print without rounding digits.
  RecordingUploadUrlRequest request;
  request.user_id = "user-1";
  request.device_id = "";
  request.kind = RecordingChunkKind::Audio;
  request.local_chunk_id = 41;
  request.size_bytes = 1024;
  request.sha256 = "abc123";
  request.time_start = 1712000000.5;
  request.time_end = 1712000030.25;
  request.content_type = "audio/mp4";
  return request;
}

// Unset members such as session_id, duration and fps must be missing from the text, not null. The
// empty device_id is different: it is plain text and is written as "".
TEST(RecordingRequests, AudioChunkLeavesOutEveryAbsentMember) {
  EXPECT_EQ(compact(to_json_value(audio_request())),
            R"({"user_id":"user-1","device_id":"","kind":"audio","local_chunk_id":41,)"
            R"("size_bytes":1024,"sha256":"abc123","time_start":1712000000.5,)"
            R"("time_end":1712000030.25,"content_type":"audio/mp4"})");
}

// JSON has no form for NaN or infinity, so a time that is set but not finite becomes null. The
// reset content_type drops its key altogether, which keeps "set but unusable" apart from "not
// set".
TEST(RecordingRequests, NonFiniteNumbersAreNullButAbsentOnesAreLeftOut) {
  auto request = audio_request();
  request.time_start = std::nan("");
  request.time_end = std::numeric_limits<double>::infinity();
  request.content_type.reset();
  EXPECT_EQ(compact(to_json_value(request)),
            R"({"user_id":"user-1","device_id":"","kind":"audio","local_chunk_id":41,)"
            R"("size_bytes":1024,"sha256":"abc123","time_start":null,"time_end":null})");
}

// The kind is not set here, so the expected "video" also pins the default of the request.
TEST(RecordingRequests, VideoGeometryFollowsContentTypeInItsOwnOrder) {
  RecordingUploadUrlRequest request;
  request.user_id = "u";
  request.local_chunk_id = 7;
  request.session_id = "session-9";
  request.capture_start_relative_ms = 250.0;
  // The largest unsigned 64-bit number, 2^64 - 1. It would turn negative as a signed integer and
  // lose digits as a double, so the exact text shows that it passes through neither.
  request.size_bytes = 18446744073709551615ULL;
  request.sha256 = "ff";
  request.time_start = 1.5;
  request.time_end = 2.5;
  request.duration = 1.0;
  request.fps = 30.0;
  request.device_name = "Built-in Display";
  request.content_type = "video/mp4";
  // With two of the ten geometry members set, they follow content_type directly, at the top level
  // and not in a nested object.
  request.coordinate_metadata.video_width = 1920;
  request.coordinate_metadata.video_height = 1080;
  EXPECT_EQ(compact(to_json_value(request)),
            R"({"user_id":"u","device_id":"","kind":"video","local_chunk_id":7,)"
            R"("session_id":"session-9","capture_start_relative_ms":250.0,)"
            R"("size_bytes":18446744073709551615,"sha256":"ff","time_start":1.5,)"
            R"("time_end":2.5,"duration":1.0,"fps":30.0,"device_name":"Built-in Display",)"
            R"("content_type":"video/mp4","video_width":1920,"video_height":1080})");

  // Now all ten are set. The video size, which came first above, has to move behind the coordinate
  // space and the display pixels, and the display id and scale factor close the object.
  request.coordinate_metadata = RecordingCoordinateMetadata{
      .coordinate_space_origin_x = -1440.0,
      .coordinate_space_origin_y = 0.0,
      .coordinate_space_width = 1440.0,
      .coordinate_space_height = 900.0,
      .display_pixel_width = 2880,
      .display_pixel_height = 1800,
      .video_width = 1440,
      .video_height = 900,
      .display_id = "69733382",
      .display_scale_factor = 2.0,
  };
  // The members before content_type were compared above, so the tail is enough. On failure the
  // whole text is printed, since ends_with alone would not show the difference.
  std::string text = compact(to_json_value(request));
  EXPECT_TRUE(text.ends_with(R"("content_type":"video/mp4","coordinate_space_origin_x":-1440.0,)"
                             R"("coordinate_space_origin_y":0.0,"coordinate_space_width":1440.0,)"
                             R"("coordinate_space_height":900.0,"display_pixel_width":2880,)"
                             R"("display_pixel_height":1800,"video_width":1440,"video_height":900,)"
                             R"("display_id":"69733382","display_scale_factor":2.0})"))
      << text;
}

// The trace belongs between the capture start and the object key, and the sizes come after both.
// Times, fps and content type are unset and must not appear.
TEST(RecordingRequests, CompleteRequestAddsCursorTraceAndObjectKey) {
  RecordingUploadCompleteRequest request;
  request.user_id = "u";
  request.local_chunk_id = 3;
  request.session_id = "s";
  request.capture_start_relative_ms = 0.5;
  request.cursor_trace = "trace";
  request.object_key = "users/u/video/3.mp4";
  request.size_bytes = 10;
  request.sha256 = "00";
  EXPECT_EQ(compact(to_json_value(request)),
            R"({"user_id":"u","device_id":"","kind":"video","local_chunk_id":3,)"
            R"("session_id":"s","capture_start_relative_ms":0.5,"cursor_trace":"trace",)"
            R"("object_key":"users/u/video/3.mp4","size_bytes":10,"sha256":"00"})");
}

// This record's members are all plain values, so there is no absent form to test, just the names
// and their order.
TEST(RecordingRequests, DiagnosticsRequestWritesEveryKey) {
  DiagnosticsUploadUrlRequest request{.bundle_id = "b",
                                      .machine_id = "m",
                                      .size_bytes = 5,
                                      .sha256 = "s",
                                      .content_type = "application/zip",
                                      .app_version = "1.2.3",
                                      .os_name = "linux",
                                      .os_version = "6.1"};
  EXPECT_EQ(compact(to_json_value(request)),
            R"({"bundle_id":"b","machine_id":"m","size_bytes":5,"sha256":"s",)"
            R"("content_type":"application/zip","app_version":"1.2.3","os_name":"linux",)"
            R"("os_version":"6.1"})");
}

// ---------------------------------------------------------------- upload-url reply

struct ResponseCase {
  const char* name;
  const char* body;
  // A record here means that the read must succeed and equal it; a string means that it must fail
  // with exactly this text.
  std::variant<RecordingUploadUrlResponse, std::string> expected;
};

// Headers and the local flag have defaults, {} and false, but these apply to a missing key and not
// to an explicit null, which is a type error. A repeated known key fails, whereas repeated unknown
// keys pass and a repeated header keeps its last value. The array form goes by position: two
// elements leave the defaults in place, four fill everything, one is too short and five are too
// long.
TEST(RecordingUploadUrlResponseRead, ObjectAndArrayFormsWithServerErrorTexts) {
  const ResponseCase cases[] = {
      {"only the required keys", R"({"upload_url":"https://s/put","object_key":"k"})",
       RecordingUploadUrlResponse{"https://s/put", "k", {}, false}},
      {"unknown keys are skipped",
       R"({"extra":{"a":[1,2]},"upload_url":"u","object_key":"k","local":true,"more":null})",
       RecordingUploadUrlResponse{"u", "k", {}, true}},
      {"a header named twice keeps its last value",
       R"({"upload_url":"u","object_key":"k","upload_headers":{"x-a":"1","x-a":"2","b":"3"}})",
       RecordingUploadUrlResponse{"u", "k", {{"x-a", "2"}, {"b", "3"}}, false}},
      {"missing object_key", R"({"upload_url":"u"})", std::string("missing field `object_key`")},
      {"missing upload_url", R"({"object_key":"k"})", std::string("missing field `upload_url`")},
      {"repeated top-level key", R"({"upload_url":"u","object_key":"k","upload_url":"v"})",
       std::string("duplicate field `upload_url`")},
      {"repeated unknown key is fine", R"({"x":1,"x":2,"upload_url":"u","object_key":"k"})",
       RecordingUploadUrlResponse{"u", "k", {}, false}},
      {"null local is no default", R"({"upload_url":"u","object_key":"k","local":null})",
       std::string("invalid type: null, expected a boolean")},
      {"null headers are no default",
       R"({"upload_url":"u","object_key":"k","upload_headers":null})",
       std::string("invalid type: null, expected a map")},
      {"a header value must be text",
       R"({"upload_url":"u","object_key":"k","upload_headers":{"a":5}})",
       std::string("invalid type: integer `5`, expected a string")},
      {"url of the wrong type", R"({"upload_url":1,"object_key":"k"})",
       std::string("invalid type: integer `1`, expected a string")},
      {"array of the two required members", R"(["u","k"])",
       RecordingUploadUrlResponse{"u", "k", {}, false}},
      {"array of all four members", R"(["u","k",{"h":"v"},true])",
       RecordingUploadUrlResponse{"u", "k", {{"h", "v"}}, true}},
      {"array too short", R"(["u"])",
       std::string("invalid length 1, expected struct RecordingUploadUrlResponse with 4 elements")},
      {"array too long", R"(["u","k",{},false,1])",
       std::string("invalid length 5, expected fewer elements in array")},
      {"neither object nor array", R"("u")",
       std::string("invalid type: string \"u\", expected struct RecordingUploadUrlResponse")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = parse_recording_upload_url_response(c.body);
    if (const auto* expected = std::get_if<RecordingUploadUrlResponse>(&c.expected)) {
      // The assertion leaves the test when the read failed, so the next line does not dereference
      // a missing value. The cases after it are then not run.
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(*read, *expected);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), std::get<std::string>(c.expected));
    }
  }
}

// The text breaks off after a comma. Just the failure is checked, not its wording.
TEST(RecordingUploadUrlResponseRead, MalformedBodyFails) {
  EXPECT_FALSE(parse_recording_upload_url_response(R"({"upload_url":"u",)").has_value());
}

TEST(RecordingUploadUrlResponseRead, NestingPastTheLimitIsRefused) {
  // Builds arrays nested to the given depth with nothing inside: 2 gives [[]].
  const auto arrays = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  // Opens 100,000 arrays and closes none. The expected answer is the nesting refusal and not a
  // syntax error, so the depth has to be noticed before the end of the input is reached.
  const std::string object_cut_short =
      R"({"upload_url":"u","object_key":"k","x":)" + std::string(100'000, '[');
  // The surrounding object counts as a level: 1 + (MAX_NESTING - 1) reaches the limit and is
  // refused, as is the bare array of MAX_NESTING levels at the end. The second and third bodies
  // put the depth where headers are expected, and the nesting text must win over the type error.
  const std::string bodies[] = {
      R"({"upload_url":"u","object_key":"k","x":)" + arrays(json::MAX_NESTING - 1) + "}",
      R"({"upload_url":"u","object_key":"k","upload_headers":{"a":)" + arrays(200) + "}}",
      R"(["u","k",)" + arrays(100'000) + "]",
      object_cut_short,
      arrays(json::MAX_NESTING),
  };
  for (const auto& body : bodies) {
    // Some bodies run to 200,000 characters, so the trace shows their start.
    SCOPED_TRACE(body.substr(0, 60));
    auto read = parse_recording_upload_url_response(body);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), json::NESTING_REFUSED);
  }
  // One level less reads.
  auto within = parse_recording_upload_url_response(R"({"upload_url":"u","object_key":"k","x":)" +
                                                    arrays(json::MAX_NESTING - 2) + "}");
  // Here the object and its arrays make 1 + (MAX_NESTING - 2) levels, one below the limit. The
  // deep value sits under an unknown key and is skipped, so the known members still read.
  ASSERT_TRUE(within.has_value()) << within.error();
  EXPECT_EQ(within->object_key, "k");
}

// A kind reads from its bare name or from an object with that name as the key and null as the
// value. Names are matched by case, so "Video" is refused, and the error lists the names that
// would do.
TEST(MediaKinds, ReadFromNameOrSingleKeyObject) {
  struct Case {
    const char* json;
    std::variant<RecordingChunkKind, std::string> expected;
  };
  const Case cases[] = {
      {R"("video")", RecordingChunkKind::Video},
      {R"("audio")", RecordingChunkKind::Audio},
      {R"({"audio":null})", RecordingChunkKind::Audio},
      {R"("image")", std::string("unknown variant `image`, expected `video` or `audio`")},
      {R"("Video")", std::string("unknown variant `Video`, expected `video` or `audio`")},
      {"3", std::string("invalid type: integer `3`, expected string or map")},
      {"null", std::string("invalid type: null, expected string or map")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = read_recording_chunk_kind(parsed(c.json));
    if (const auto* kind = std::get_if<RecordingChunkKind>(&c.expected)) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(*read, *kind);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), std::get<std::string>(c.expected));
    }
  }
  EXPECT_EQ(read_frame_image_source_type(parsed(R"("preview")")), FrameImageSourceType::Preview);
  EXPECT_EQ(read_frame_image_source_type(parsed(R"({"snapshot":null})")),
            FrameImageSourceType::Snapshot);
  // A valid name of the other kind is unknown here, as the two kinds do not share their names.
  EXPECT_EQ(read_frame_image_source_type(parsed(R"("video")")).error(),
            "unknown variant `video`, expected `snapshot` or `preview`");
  EXPECT_EQ(to_text(RecordingChunkKind::Video), "video");
  EXPECT_EQ(to_text(FrameImageSourceType::Snapshot), "snapshot");
}

// ---------------------------------------------------------------- status records

TEST(SyncStatusJson, PlainNamesAndTheErrorObject) {
  // One status with both of its renderings, as JSON and as debug text.
  struct Case {
    SyncStatus status;
    const char* json;
    const char* debug;
  };
  const Case cases[] = {
      {SyncStatusKind::Idle, R"("Idle")", "Idle"},
      {SyncStatusKind::Syncing, R"("Syncing")", "Syncing"},
      {SyncStatusKind::WaitingForConditions, R"("WaitingForConditions")", "WaitingForConditions"},
      {SyncStatusKind::Paused, R"("Paused")", "Paused"},
      {SyncStatusKind::Disabled, R"("Disabled")", "Disabled"},
      {SyncStatus::error(""), R"({"Error":""})", R"x(Error(""))x"},
      {SyncStatus::error("say \"no\" \\ then\n\x01"), R"({"Error":"say \"no\" \\ then\n\u0001"})",
       R"x(Error("say \"no\" \\ then\n\u{1}"))x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(compact(to_json_value(c.status)), c.json);
    // The dynamic form sorts its keys, yet the text must be the same, because a status has at most
    // one key.
    EXPECT_EQ(json::dump_compact(to_dynamic_json(c.status)), c.json);
    EXPECT_EQ(debug_text(c.status), c.debug);
  }
  // A default status is Disabled with an empty message, not Idle.
  EXPECT_EQ(SyncStatus{}, SyncStatus(SyncStatusKind::Disabled));
}

// An untouched record must still give the full set of keys: absent texts and cleanup figures as
// null, the blockers as [].
TEST(SyncStatsJson, EveryKeyInOrderWithNullsAndEmptyBlockers) {
  SyncStats stats;
  // The frame counts are signed, so -1 has to come out as it is; an unsigned member would show a
  // huge number instead.
  stats.frames_pending = -1;
  EXPECT_EQ(
      compact(to_json_value(stats)),
      R"({"status":"Disabled","sync_blockers":[],"session_manifest_error":null,)"
      R"("initialized":false,"last_sync_at":null,"frames_synced":0,"frames_pending":-1,)"
      R"("ocr_synced":0,"ocr_pending":0,"transcriptions_synced":0,"transcriptions_pending":0,)"
      R"("recording_uploads_synced":0,"recording_uploads_pending":0,)"
      R"("recording_upload_pending_bytes":0,"recording_upload_uploaded_bytes":0,)"
      R"("last_media_upload_error":null,"image_uploads_synced":0,"image_uploads_pending":0,)"
      R"("image_upload_pending_bytes":0,"image_upload_uploaded_bytes":0,)"
      R"("last_image_upload_error":null,"mirror_rows_synced":0,"mirror_rows_pending":0,)"
      R"("mirror_rows_failed":0,"cleanup_enabled":true,"cleanup_retention_days":0,)"
      R"("cleanup_stats":null,"recording_bytes_used":0,"recording_storage_error":null})");

  stats.status = SyncStatus::error("boom");
  stats.sync_blockers = {"mobile or metered connection", "low battery"};
  // The three counts differ, so two swapped members would show up in the text.
  stats.cleanup_stats = CleanupStats{1, 2, 3, "2024-05-01T10:00:00Z"};
  auto value = to_json_value(stats);
  EXPECT_EQ(compact(value["status"]), R"({"Error":"boom"})");
  EXPECT_EQ(compact(value["sync_blockers"]), R"(["mobile or metered connection","low battery"])");
  EXPECT_EQ(compact(value["cleanup_stats"]),
            R"({"files_deleted":1,"ui_events_deleted":2,"bytes_freed":3,)"
            R"("last_cleanup_at":"2024-05-01T10:00:00Z"})");
}

TEST(SyncDiagnosticsJson, DeclarationOrderForRepliesNameOrderForTheBundle) {
  SyncDiagnostics diagnostics;
  diagnostics.state_file_path = "unavailable (Could not determine home directory)";
  diagnostics.loaded_from = "default";
  diagnostics.machine_id = "m";
  diagnostics.last_synced_frames_id = 5;
  // The path ends in a parenthesis followed by a quote, which would close a plain raw string. The
  // x delimiter prevents that.
  const char* declaration_order =
      R"x({"state_file_path":"unavailable (Could not determine home directory)",)x"
      R"("state_file_exists":false,"loaded_from":"default","migrated_from_legacy":false,)"
      R"("migration_error":null,"last_load_error":null,"last_save_error":null,)"
      R"("machine_id":"m","supabase_device_id":null,"last_synced_frames_id":5,)"
      R"("last_synced_ocr_frame_id":0,"last_synced_transcriptions_id":0,"last_sync_at":null})";
  EXPECT_EQ(compact(to_json_value(diagnostics)), declaration_order);
  // Parsing the expected text into a dynamic value sorts it too, so this proves equal members and
  // values but would hold for whatever order such a value uses.
  EXPECT_EQ(json::dump_compact(to_dynamic_json(diagnostics)),
            json::dump_compact(Json::parse(declaration_order)));
  // Pins the name order itself: last_load_error sorts before all other keys, though it is the
  // sixth one declared.
  EXPECT_TRUE(
      json::dump_compact(to_dynamic_json(diagnostics)).starts_with(R"({"last_load_error")"));
}

// ---------------------------------------------------------------- mirror records

TEST(MirrorRecordsWrite, KeysHoldOnlyPresentIds) {
  // An absent id leaves no key behind, and a key without ids is an empty object. Negative ids are
  // written unchanged.
  EXPECT_EQ(compact(to_json_value(MirrorRowKey{.local_id = 12})), R"({"local_id":12})");
  EXPECT_EQ(compact(to_json_value(MirrorRowKey{})), "{}");
  EXPECT_EQ(compact(to_json_value(MirrorRowKey{.local_audio_chunk_id = 4, .local_tag_id = -2})),
            R"({"local_audio_chunk_id":4,"local_tag_id":-2})");
  EXPECT_EQ(compact(to_json_value(MirrorCursorState{})),
            R"({"local_id":0,"local_secondary_id":0})");
  // Unlike the ids inside the key, an absent last_error stays visible as null.
  EXPECT_EQ(compact(to_json_value(MirrorFailedRow{.key = {.local_frame_id = 3}, .attempts = 2})),
            R"({"key":{"local_frame_id":3},"attempts":2,"last_error":null})");
  EXPECT_EQ(compact(to_json_value(MirrorFailedRow{.key = {}, .last_error = "x"})),
            R"({"key":{},"attempts":0,"last_error":"x"})");
}

// Record must not be std::string, because get_if by type needs the two alternatives of the variant
// to differ.
template <typename Record>
struct ReadCase {
  const char* input;
  std::variant<Record, std::string> expected;
};

// Parses each input, hands the value to the reader and compares the outcome. A failed assertion
// returns from this helper and not from the calling test, so a test with two tables still runs the
// second one.
template <typename Record>
void expect_reads(const std::vector<ReadCase<Record>>& cases, Result<Record> (*read)(const Json&)) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto result = read(parsed(c.input));
    if (const auto* expected = std::get_if<Record>(&c.expected)) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, *expected);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), std::get<std::string>(c.expected));
    }
  }
}

// In the array form the ids go by position, and those beyond its end are absent, so [12] equals
// {"local_id":12}. A null id counts as absent in both forms, unknown keys are skipped, and a sixth
// element is an error.
TEST(MirrorRecordsRead, RowKey) {
  const MirrorRowKey twelve{.local_id = 12};
  // The largest id is 2^63 - 1. One more is still an integer, so it fails as an invalid value,
  // while 5.0 and "5" fail as invalid types even though both stand for a whole number.
  expect_reads<MirrorRowKey>(
      {
          {R"({"local_id":12})", twelve},
          {"[12]", twelve},
          {"[12,null,null,null,null]", twelve},
          {"{}", MirrorRowKey{}},
          {"[]", MirrorRowKey{}},
          {R"({"local_tag_id":null,"local_vision_id":4,"other":"x"})",
           MirrorRowKey{.local_vision_id = 4}},
          {R"({"local_id":-5})", MirrorRowKey{.local_id = -5}},
          {R"({"local_id":9223372036854775807})",
           MirrorRowKey{.local_id = std::numeric_limits<std::int64_t>::max()}},
          {R"({"local_id":9223372036854775808})",
           std::string("invalid value: integer `9223372036854775808`, expected i64")},
          {R"({"local_id":5.0})", std::string("invalid type: floating point `5.0`, expected i64")},
          {R"({"local_id":"5"})", std::string("invalid type: string \"5\", expected i64")},
          {"[1,2,3,4,5,6]", std::string("invalid length 6, expected fewer elements in array")},
          {"null", std::string("invalid type: null, expected struct MirrorRowKey")},
          {"7", std::string("invalid type: integer `7`, expected struct MirrorRowKey")},
      },
      read_mirror_row_key);
}

// Cursor numbers are not optional as the ids of a row key are: a missing one reads as 0, but an
// explicit null is an error. In the array form [4] sets the first number and leaves the second at
// 0.
TEST(MirrorRecordsRead, CursorState) {
  expect_reads<MirrorCursorState>(
      {
          {"{}", MirrorCursorState{0, 0}},
          {R"({"local_id":-5,"local_secondary_id":9})", MirrorCursorState{-5, 9}},
          {"[4]", MirrorCursorState{4, 0}},
          {R"({"local_id":null})", std::string("invalid type: null, expected i64")},
          {"[1,2,3]", std::string("invalid length 3, expected fewer elements in array")},
          {R"("x")", std::string("invalid type: string \"x\", expected struct MirrorCursorState")},
      },
      read_mirror_cursor_state);
}

// Only the key is required, and it may itself be an object or an array. Attempts default to 0 and
// must fit 32 bits: 4294967295 reads, while 4294967296 and -1 are invalid values. A null is fine
// for last_error but not for attempts, and an empty array fails because it lacks the key.
TEST(MirrorRecordsRead, FailedRow) {
  const MirrorRowKey key{.local_id = 1};
  expect_reads<MirrorFailedRow>(
      {
          {R"({"key":{"local_id":1}})", MirrorFailedRow{key, 0, std::nullopt}},
          {R"({"key":[1],"attempts":4294967295,"last_error":"e"})",
           MirrorFailedRow{key, 4294967295U, "e"}},
          {R"([{"local_id":1}])", MirrorFailedRow{key, 0, std::nullopt}},
          {R"([[1],2,null])", MirrorFailedRow{key, 2, std::nullopt}},
          {R"({"attempts":1})", std::string("missing field `key`")},
          {R"({"key":null})", std::string("invalid type: null, expected struct MirrorRowKey")},
          {R"({"key":{},"attempts":4294967296})",
           std::string("invalid value: integer `4294967296`, expected u32")},
          {R"({"key":{},"attempts":-1})", std::string("invalid value: integer `-1`, expected u32")},
          {R"({"key":{},"attempts":null})", std::string("invalid type: null, expected u32")},
          {R"({"key":{},"last_error":3})",
           std::string("invalid type: integer `3`, expected a string")},
          {"[]", std::string("invalid length 0, expected struct MirrorFailedRow with 3 elements")},
          {"[{},1,null,4]", std::string("invalid length 4, expected fewer elements in array")},
          {"true", std::string("invalid type: boolean `true`, expected struct MirrorFailedRow")},
      },
      read_mirror_failed_row);
}

// The ids stand beside the error here, so a nested "key" object is just an unknown name: it is
// skipped, and the row reads with no ids at all. The array form, which the other mirror records
// accept, is refused.
TEST(MirrorRecordsRead, RejectedRowAndTableResult) {
  expect_reads<MirrorRejectedRow>(
      {
          {R"({"local_id":7,"error":"too big","unknown":1})",
           MirrorRejectedRow{{.local_id = 7}, "too big"}},
          {R"({"key":{"local_id":7}})", MirrorRejectedRow{{}, std::nullopt}},
          {R"({"local_id":7,"error":false})",
           std::string("invalid type: boolean `false`, expected a string")},
          {"[7]", std::string("invalid type: sequence, expected struct MirrorRejectedRow")},
      },
      read_mirror_rejected_row);
  // Missing members give 0 accepted and no rejected rows, but null replaces neither. A bad element
  // in the list fails the whole result with the element's own error, as the 5 after a valid {}
  // shows.
  expect_reads<MirrorTableSyncResult>(
      {
          {"{}", MirrorTableSyncResult{}},
          {"[3]", MirrorTableSyncResult{3, {}}},
          {R"({"accepted":18446744073709551615,"rejected":[{"local_frame_id":2,"error":"e"}]})",
           MirrorTableSyncResult{18446744073709551615ULL, {{{.local_frame_id = 2}, "e"}}}},
          {R"({"accepted":-1})", std::string("invalid value: integer `-1`, expected u64")},
          {R"({"accepted":null})", std::string("invalid type: null, expected u64")},
          {R"({"rejected":null})", std::string("invalid type: null, expected a sequence")},
          {R"({"rejected":[{},5]})",
           std::string("invalid type: integer `5`, expected struct MirrorRejectedRow")},
          {"[1,[],2]", std::string("invalid length 3, expected fewer elements in array")},
      },
      read_mirror_table_sync_result);
}

TEST(MirrorRecords, KeyIdentityAndCursorOrder) {
  const MirrorRowKey a{.local_audio_chunk_id = 1, .local_tag_id = 2};
  const MirrorRowKey b{.local_audio_chunk_id = 1, .local_tag_id = 3};
  // Both keys hold the single number 5, under different ids. They must count as different rows, so
  // equality has to look at which id is present and not just at the numbers.
  const MirrorRowKey absent_first{.local_id = std::nullopt, .local_frame_id = 5};
  const MirrorRowKey absent_second{.local_id = 5};
  // Five keys go in and a is given twice, so four remain. This needs the hash and the equality to
  // agree.
  std::unordered_set<MirrorRowKey> keys{a, b, absent_first, absent_second, a};
  EXPECT_EQ(keys.size(), 4u);
  EXPECT_NE(a, b);
  EXPECT_EQ(*read_mirror_row_key(parsed(R"({"local_tag_id":null})")),
            *read_mirror_row_key(parsed("{}")));

  // The first id decides on its own: 1 with 99 comes before 2 with 0. The second id matters when
  // the first ones are equal, as in the next line.
  EXPECT_LT((MirrorCursorState{1, 99}), (MirrorCursorState{2, 0}));
  EXPECT_LT((MirrorCursorState{2, 0}), (MirrorCursorState{2, 1}));
}

TEST(MirrorRecords, ListAndMapReadersStopAtTheFirstBadEntry) {
  // The null after "x" is also bad but would give a different text, so the error shows that
  // reading ended at the first failure.
  auto list = read_list<MirrorRowKey>(parsed(R"([{"local_id":1},"x",null])"), read_mirror_row_key);
  EXPECT_EQ(list.error(), "invalid type: string \"x\", expected struct MirrorRowKey");
  EXPECT_EQ(read_list<MirrorRowKey>(parsed("{}"), read_mirror_row_key).error(),
            "invalid type: map, expected a sequence");
  // The empty array under "tags" is no bad entry: a cursor reads from it with both numbers at 0,
  // so the whole map succeeds.
  auto map = read_map<MirrorCursorState>(parsed(R"({"frames":{"local_id":3},"tags":[]})"),
                                         read_mirror_cursor_state);
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->at("frames").local_id, 3);
  // The container is checked before its entries, so even an empty array is refused where a map is
  // expected.
  EXPECT_EQ(read_map<MirrorCursorState>(parsed("[]"), read_mirror_cursor_state).error(),
            "invalid type: sequence, expected a map");
}

}  // namespace
}  // namespace framewell::sync::types
