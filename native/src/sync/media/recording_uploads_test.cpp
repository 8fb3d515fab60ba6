#include "sync/media/recording_uploads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "base/files/fs.h"
#include "base/ids.h"
#include "support/capture_db.h"
#include "support/captured_logs.h"
#include "support/fake_workspace_server.h"
#include "support/media_files.h"
#include "support/temp_home.h"
#include "support/unreadable_state_file.h"

namespace framewell::sync::media_state {
namespace {

namespace stdfs = std::filesystem;
using test_support::FakeWorkspaceServer;
using test_support::ScriptedReply;

constexpr std::string_view kUploadUrl = "/api/framewell/recordings/upload-url";
constexpr std::string_view kComplete = "/api/framewell/recordings/complete";

// A secret as a reply may spell it: its "/", "+" and "=" written another way.
std::string spelt(std::string_view secret, const char* slash, const char* plus,
                  const char* equals) {
  std::string out;
  for (char c : secret) {
    out += c == '/' ? slash : c == '+' ? plus : c == '=' ? equals : std::string(1, c);
  }
  return out;
}
std::string raw(std::string_view s) {
  return std::string(s);
}
std::string percent(std::string_view s) {
  return spelt(s, "%2F", "%2B", "%3D");
}
std::string percent_twice(std::string_view s) {
  return spelt(s, "%252F", "%252B", "%253D");
}
std::string json_u(std::string_view s) {
  return spelt(s, "\\/", "\\u002b", "\\u003d");
}
std::string json_u_twice(std::string_view s) {
  return spelt(s, "\\\\\\/", "\\\\u002b", "\\\\u003d");
}
std::string entities(std::string_view s) {
  return spelt(s, "&#47;", "&#x2B;", "&#61;");
}

class RecordingUploads : public support::TempHomeTest {
 protected:
  void SetUp() override {
    db_.emplace(support::CaptureDb::create(home()));
    client_.emplace(
        *recording_system_client::WorkspaceSync::create(server_.base_url(), "api-key-1"));
  }

  // A finished video chunk with one confirmed frame, backed by a real H.264 file.
  stdfs::path add_chunk(std::int64_t id, bool make_file = true) {
    const stdfs::path file = home() / ".screenpipe" / "data" / fmt::format("video_{}.mp4", id);
    if (make_file) {
      EXPECT_TRUE(support::make_video(file, {.seconds = 2, .fps = "30"}));
    }
    support::VideoChunk chunk;
    chunk.id = id;
    chunk.file_path = file.string();
    chunk.start_time = 1000.0 + static_cast<double>(id);
    chunk.end_time = 1002.0 + static_cast<double>(id);
    db_->add_video_chunk(chunk);
    // Its last frame is old enough that the chunk counts as closed.
    db_->add_frame(
        {.video_chunk_id = id, .timestamp = support::timestamp_ago(std::chrono::minutes(5))});
    return file;
  }

  std::string upload_url_reply(const std::string& key) const {
    return fmt::format(R"({{"upload_url": "{}", "object_key": "{}", "upload_headers": {{}}}})",
                       server_.storage_url(key, ""), key);
  }

  Result<std::optional<std::string>> run() {
    RecordingPhaseContext context{
        lock_,
        [this] { return std::string(machine_replaced_.load() ? "machine-2" : "machine-1"); },
        [this](const UploadAggregate& uploads) { aggregate_ = uploads; },
        support::system_ffprobe(),
        {}};
    return run_recording_uploads(context, *client_,
                                 {"token-1", "user-1", "device-1", 1000, 1000, 1000});
  }

  FakeWorkspaceServer server_;
  std::optional<support::CaptureDb> db_;
  std::optional<recording_system_client::WorkspaceSync> client_;
  std::mutex lock_;
  std::optional<UploadAggregate> aggregate_;
  // Set when the capture database was replaced (the sync state gets a new machine id).
  std::atomic<bool> machine_replaced_{false};
};

TEST_F(RecordingUploads, AnExpiredAddressIsRetriedOnceAndTheStoredObjectMatchesTheFile) {
  const stdfs::path file = add_chunk(1);
  db_->close();
  // An audio entry from an older version goes at the first phase.
  RecordingUploadState old;
  old.mark_failed(RecordingChunkKind::Audio, 7, "x");
  ASSERT_TRUE(old.save());
  server_.enqueue_reply(kUploadUrl, ScriptedReply::json(200, upload_url_reply("obj-1a")));
  server_.enqueue_reply(kUploadUrl, ScriptedReply::json(200, upload_url_reply("obj-1b")));
  server_.enqueue_reply("/storage/obj-1a", ScriptedReply::text(403, "<Error>Expired</Error>"));

  auto result = run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->has_value());
  EXPECT_EQ(server_.requests_to(kUploadUrl).size(), 2U);
  const auto completions = server_.requests_to(kComplete);
  ASSERT_EQ(completions.size(), 1U);
  EXPECT_NE(completions[0].body.find(R"("object_key":"obj-1b")"), std::string::npos);
  EXPECT_EQ(ids::sha256_hex(*server_.stored_object("obj-1b")), *read_file_sha256(file));

  const auto state = RecordingUploadState::load().value();
  ASSERT_EQ(state.uploads.size(), 1U);
  const auto& entry = state.uploads.at("video:1");
  EXPECT_EQ(entry.status, UploadStatus::Uploaded);
  EXPECT_EQ(entry.object_key, "obj-1b");
  EXPECT_EQ(entry.attempts, 1U);
  EXPECT_EQ(entry.sha256, *read_file_sha256(file));
  EXPECT_TRUE(entry.completed_at.has_value());
  ASSERT_TRUE(aggregate_.has_value());
  EXPECT_EQ(aggregate_->synced, 1U);
}

// A storage service or a proxy in front of it may echo the signed request in its refusal in
// any form it writes text in. Whatever form, the signed address's secrets never reach the
// failure text, the log or the state file, while the service's sentences stay whole.
TEST_F(RecordingUploads, ARefusalEchoingTheSignedAddressKeepsItsSecretsOutOfEverything) {
  const std::string sig = "5ec7e7519300aa11bb22cc33dd44ee55ff66778899aabbccddeeff0011223344";
  const std::string cred = "AKIASECRETKEY0123/20260101/us-east-1/s3/aws4_request";
  const std::string tok = "IQoJb3JpZ2luSECRETTOKEN+ab/cd==";
  const std::string azure = "AzureSECRETsig/xy+z=";
  // Parts of each secret that survive every encoding below.
  const std::vector<std::string> cores = {"5ec7e75193", "SECRETKEY0123", "SECRETTOKEN",
                                          "AzureSECRETsig"};
  const std::string query =
      "X-Amz-Algorithm=AWS4-HMAC-SHA256"
      "&X-Amz-Credential=AKIASECRETKEY0123%2F20260101%2Fus-east-1%2Fs3%2Faws4_request"
      "&X-Amz-Date=20260101T000000Z&X-Amz-Expires=900&X-Amz-SignedHeaders=host"
      "&X-Amz-Security-Token=IQoJb3JpZ2luSECRETTOKEN%2Bab%2Fcd%3D%3D&X-Amz-Signature=" +
      sig + "&sig=AzureSECRETsig%2Fxy%2Bz%3D";

  using Encode = std::string (*)(std::string_view);

  const std::string no_match =
      "The request signature we calculated does not match the signature you provided.";
  const std::string expired = "invalid token: expired at 2026-12-17T10:00:00Z, sign in again";
  const std::string token_expired = "ExpiredToken: The provided token has expired.";
  const std::string unknown_key =
      "InvalidAccessKeyId: The AWS Access Key Id you provided does not exist in our records.";
  struct Case {
    const char* name;
    std::string body;  // {SIG}, {CRED}, {TOK}, {AZ} stand for the secrets
    Encode encode;
    std::string sentence;
    const char* content_type = "text/plain";
    bool utf16 = false;
  };
  const Case cases[] = {
      {"JSON escaping = and &",
       R"({"error":"SignatureDoesNotMatch: )" + no_match +
           R"(","request":"X-Amz-Signature\u003d{SIG}\u0026X-Amz-Credential\u003d{CRED})"
           R"(\u0026X-Amz-Security-Token\u003d{TOK}"})",
       json_u, "SignatureDoesNotMatch: " + no_match, "application/json"},
      {"Go url.Values as JSON",
       R"({"message":")" + expired +
           R"(","query":{"X-Amz-Credential":["{CRED}"],"X-Amz-Security-Token":["{TOK}"],)"
           R"("X-Amz-Signature":["{SIG}"]}})",
       raw, expired, "application/json"},
      {"Go url.Values as %v",
       token_expired + " map[X-Amz-Credential:[{CRED}] X-Amz-Security-Token:[{TOK}] "
                       "X-Amz-Signature:[{SIG}] sig:[{AZ}]]",
       raw, token_expired},
      {"a Ruby hash",
       unknown_key + R"( {"X-Amz-Signature"=>"{SIG}", "X-Amz-Credential"=>"{CRED}", )"
                     R"("X-Amz-Security-Token"=>"{TOK}"})",
       raw, unknown_key},
      {"a multipart part",
       token_expired +
           "\r\n--b\r\nContent-Disposition: form-data; name=\"X-Amz-Signature\"\r\n\r\n{SIG}"
           "\r\n--b\r\nContent-Disposition: form-data; name=\"X-Amz-Security-Token\"\r\n\r\n"
           "{TOK}\r\n--b--",
       raw, token_expired, "multipart/form-data; boundary=b"},
      {"name and value objects",
       R"({"error":")" + expired +
           R"(","params":[{"name":"X-Amz-Signature","value":"{SIG}"},)"
           R"({"name":"X-Amz-Credential","value":"{CRED}"},{"name":"sig","value":"{AZ}"}]})",
       raw, expired, "application/json"},
      {"an address encoded twice",
       unknown_key + " retry https%253A%252F%252Fs.example%252Fc%253FX-Amz-Signature%253D{SIG}"
                     "%2526X-Amz-Credential%253D{CRED}%2526X-Amz-Security-Token%253D{TOK}",
       percent_twice, unknown_key},
      {"HTML entities",
       token_expired + " X-Amz-Signature&#61;{SIG}&amp;X-Amz-Credential&#61;{CRED} "
                       "<input value=&quot;{TOK}&quot;>",
       entities, token_expired, "text/html"},
      {"JSON escaped twice",
       R"({"error":"{\"detail\":\")" + expired +
           R"(\",\"echo\":\"{\\\"X-Amz-Security-Token\\\":\\\"{TOK}\\\",)"
           R"(\\\"X-Amz-Signature\\\":\\\"{SIG}\\\",\\\"sig\\\":\\\"{AZ}\\\"}\"}"})",
       json_u_twice, expired, "application/json"},
      {"a tab or a no-break space before the value",
       unknown_key + "\nX-Amz-Signature\t{SIG}\nX-Amz-Credential\xc2\xa0{CRED}\n"
                     "X-Amz-Security-Token:\t{TOK}",
       raw, unknown_key},
      {"a body in UTF-16",
       "SignatureDoesNotMatch: " + no_match +
           " X-Amz-Signature={SIG}&X-Amz-Credential={CRED}"
           "&X-Amz-Security-Token={TOK}",
       percent, "SignatureDoesNotMatch: " + no_match, "text/plain; charset=utf-16", true},
      {"an Azure sig",
       "<?xml version=\"1.0\"?><Error><Code>AuthenticationFailed</Code><Message>Server failed "
       "to authenticate the request. Signature did not match; sig={AZ} sv=2024-05-04"
       "</Message></Error>",
       percent, "AuthenticationFailed: Server failed to authenticate the request.",
       "application/xml"},
  };

  add_chunk(1);
  db_->close();
  const std::string url_reply =
      fmt::format(R"({{"upload_url": "{}", "object_key": "obj-s", "upload_headers": {{}}}})",
                  server_.storage_url("obj-s", query));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = c.body;
    for (const auto& [mark, secret] : {std::pair<std::string, std::string>{"{SIG}", sig},
                                       {"{CRED}", cred},
                                       {"{TOK}", tok},
                                       {"{AZ}", azure}}) {
      for (auto at = body.find(mark); at != std::string::npos; at = body.find(mark, at)) {
        body.replace(at, mark.size(), c.encode(secret));
      }
    }
    if (c.utf16) {
      std::string wide = "\xff\xfe";
      for (char ch : body) wide += std::string{ch, '\0'};
      body = std::move(wide);
    }
    ScriptedReply refusal = ScriptedReply::text(403, body, c.content_type);
    // The storage service's ids may echo the request as well.
    refusal.headers = {{"x-guploader-uploadid", sig}};
    for (int attempt = 0; attempt < 2; ++attempt) {
      server_.enqueue_reply(kUploadUrl, ScriptedReply::json(200, url_reply));
      server_.enqueue_reply("/storage/obj-s", refusal);
    }

    support::CapturedLogs logs;
    auto result = run();
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(result->has_value());
    const std::string& error = **result;
    EXPECT_TRUE(error.starts_with("SIGNED_UPLOAD_EXPIRED (Recording, 403 Forbidden): ")) << error;
    EXPECT_NE(error.find(c.sentence), std::string::npos) << error;
    const std::string state_file = *fs::read_file(*state_path());
    EXPECT_NE(state_file.find("SIGNED_UPLOAD_EXPIRED"), std::string::npos);
    const std::string log = logs.all_text();
    for (const std::string& core : cores) {
      EXPECT_EQ(error.find(core), std::string::npos) << core << " in " << error;
      EXPECT_EQ(state_file.find(core), std::string::npos) << core << " in the state file";
      EXPECT_EQ(log.find(core), std::string::npos) << core << " in the log:\n" << log;
    }
  }
}

TEST_F(RecordingUploads, AnExpiredSessionDefersTheChunkWithItsAttemptGivenBack) {
  add_chunk(1);
  db_->close();
  server_.enqueue_reply(kUploadUrl, ScriptedReply::json(401, R"({"error":"jwt expired"})"));
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("AUTH_EXPIRED: ")) << result.error();
  const auto state = RecordingUploadState::load().value();
  const auto& entry = state.uploads.at("video:1");
  EXPECT_EQ(entry.status, UploadStatus::Pending);
  EXPECT_EQ(entry.attempts, 0U);
  EXPECT_FALSE(aggregate_.has_value());  // the counters are not refreshed
}

TEST_F(RecordingUploads, AnUnavailableCompletionDefersAndStopsTheLoop) {
  add_chunk(1);
  add_chunk(2);
  db_->close();
  server_.enqueue_reply(kUploadUrl, ScriptedReply::json(200, upload_url_reply("obj-1")));
  server_.enqueue_reply(kComplete, ScriptedReply::json(503, R"({"error":"busy"})"));
  auto result = run();
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(result->has_value());
  EXPECT_TRUE((*result)->starts_with("Recording upload completion failed (503")) << **result;
  EXPECT_EQ(server_.requests_to(kUploadUrl).size(), 1U);  // chunk 2 waits for the next pass
  const auto state = RecordingUploadState::load().value();
  EXPECT_EQ(state.uploads.at("video:1").status, UploadStatus::Pending);
  EXPECT_EQ(state.uploads.at("video:1").attempts, 0U);
  EXPECT_FALSE(state.uploads.contains("video:2"));
}

TEST_F(RecordingUploads, NothingOutsideTheManagedFolderIsRead) {
  const stdfs::path outside = home() / "outside.mp4";
  ASSERT_TRUE(support::make_video(outside, {.seconds = 2}));
  const stdfs::path link = add_chunk(1, /*make_file=*/false);
  stdfs::create_directories(link.parent_path());
  stdfs::create_symlink(outside, link);
  add_chunk(2, /*make_file=*/false);  // gone
  db_->close();

  auto result = run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result,
            "Refusing to upload video recording chunk 1 outside managed .screenpipe "
            "directory");
  EXPECT_TRUE(server_.requests_to(kUploadUrl).empty());
  const auto state = RecordingUploadState::load().value();
  EXPECT_EQ(state.uploads.at("video:1").status, UploadStatus::Failed);
  EXPECT_EQ(state.uploads.at("video:1").attempts, 1U);
  EXPECT_FALSE(state.uploads.at("video:1").sha256.has_value());  // nothing was hashed
  EXPECT_TRUE(state.uploads.at("video:2").local_file_deleted);
}

TEST_F(RecordingUploads, ChunksFailingTheirChecksAreRecordedAndGiveUpAfterThreeAttempts) {
  const auto hevc = home() / ".screenpipe" / "data" / "video_1.mp4";
  ASSERT_TRUE(support::make_video(hevc, {.seconds = 2, .encoder = "libx265"}));
  add_chunk(1, /*make_file=*/false);
  add_chunk(2);
  db_->exec("UPDATE video_chunks SET file_size = 0 WHERE id = 2");
  db_->close();

  for (int pass = 1; pass <= 4; ++pass) {
    SCOPED_TRACE(pass);
    auto result = run();
    ASSERT_TRUE(result) << result.error();
    const auto state = RecordingUploadState::load().value();
    const std::uint32_t expected_attempts = std::min(pass, 3);
    EXPECT_EQ(state.uploads.at("video:1").attempts, expected_attempts);
    EXPECT_EQ(state.uploads.at("video:1").last_error,
              "Video recording chunk 1 failed media validation: primary video stream is not "
              "H.264");
    EXPECT_EQ(state.uploads.at("video:2").last_error,
              "Missing file size for video recording chunk 2");
    EXPECT_EQ(state.uploads.at("video:2").attempts, expected_attempts);
  }
  EXPECT_TRUE(server_.requests_to(kUploadUrl).empty());
}

// While a chunk is on the network the upload-state lock is free: others save their changes,
// and the capture database may be replaced.
TEST_F(RecordingUploads, WhatChangedDuringTheNetworkStepIsRespected) {
  struct Case {
    const char* name;
    bool database_replaced;
  };
  for (const Case c : {Case{"a save by someone else", false}, Case{"a replaced database", true}}) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(home() / ".screenpipe");
    db_.emplace(support::CaptureDb::create(home()));
    add_chunk(1);
    db_->close();
    server_.reset();
    machine_replaced_.store(false);
    server_.enqueue_reply(kUploadUrl, ScriptedReply::json(200, upload_url_reply("obj-1")));
    server_.set_responder(kComplete, [&](const test_support::RecordedRequest&) {
      if (c.database_replaced) {
        machine_replaced_.store(true);
      } else {
        RecordingUploadState other = RecordingUploadState::load().value();
        other.mark_failed(RecordingChunkKind::Video, 99, "saved meanwhile");
        EXPECT_TRUE(other.save());
      }
      return ScriptedReply::json(200, "{}");
    });

    auto result = run();
    const auto state = RecordingUploadState::load().value();
    if (c.database_replaced) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "Capture database changed during upload");
      // Nothing is recorded against the old database's chunk.
      EXPECT_EQ(state.uploads.at("video:1").status, UploadStatus::Uploading);
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(state.uploads.at("video:1").status, UploadStatus::Uploaded);
      ASSERT_TRUE(state.uploads.contains("video:99"));
      EXPECT_EQ(state.uploads.at("video:99").last_error, "saved meanwhile");
    }
  }
}

// An upload state that cannot be read says nothing of what was uploaded: the phase fails
// before any chunk is sent, and nothing is saved over the file, before or after an upload.
TEST_F(RecordingUploads, AnUnreadableUploadStateStopsThePhaseAndIsKept) {
  add_chunk(1);
  db_->close();
  const auto state_file = home() / ".screenpipe" / "velto-recording-upload-state.json";
  RecordingUploadState uploaded;
  uploaded.mark_uploaded(RecordingChunkKind::Video, 1, "obj-1");
  {
    const support::UnreadableStateFile unreadable(state_file, uploaded.serialize());
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Failed to read media upload state ")) << result.error();
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_TRUE(unreadable.untouched());
  }

  // Made unreadable while the chunk was on the network: the outcome is not recorded over it.
  stdfs::remove(state_file);
  server_.enqueue_reply(kUploadUrl, ScriptedReply::json(200, upload_url_reply("obj-1")));
  std::optional<support::UnreadableStateFile> unreadable;
  server_.set_responder(kComplete, [&](const test_support::RecordedRequest&) {
    unreadable.emplace(state_file, uploaded.serialize());
    return ScriptedReply::json(200, "{}");
  });
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to read media upload state ")) << result.error();
  ASSERT_TRUE(unreadable);
  EXPECT_TRUE(unreadable->untouched());
}

TEST(TransientUploadErrors, Table) {
  struct Case {
    const char* text;
    bool transient;
  };
  const Case cases[] = {
      {"SIGNED_UPLOAD_EXPIRED (Recording, 403 Forbidden): x", true},
      {"Recording upload URL request failed (503 Service Unavailable): busy", true},
      {"Recording upload URL request failed (429 Too Many Requests): slow", true},
      {"Network error requesting recording upload URL: refused", true},
      {"Recording upload URL request failed (404 Not Found): none", false},
      {"Recording upload URL request failed (509 <unknown status code>): x", false},
      {"Recording upload failed (403 Forbidden): x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_transient_upload_error(c.text), c.transient) << c.text;
  EXPECT_TRUE(is_missing_upload_source_error("Failed: No such file or directory (os error 2)"));
}

TEST(RecordingContentType, ChunkValueFirstThenExtension) {
  types::LocalRecordingChunk chunk;
  chunk.content_type = "  Video/MP4 ";
  EXPECT_EQ(resolve_recording_content_type(chunk, "/a.mkv"), "video/mp4");
  chunk.content_type = " ";
  EXPECT_EQ(resolve_recording_content_type(chunk, "/a.MOV"), "video/quicktime");
  EXPECT_EQ(resolve_recording_content_type(chunk, "/a.mkv"), "video/x-matroska");
  EXPECT_EQ(resolve_recording_content_type(chunk, "/a.avi"), std::nullopt);
}

}  // namespace
}  // namespace framewell::sync::media_state
