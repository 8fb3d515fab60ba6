#include "sync/media/recording_uploads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "base/fs.h"
#include "base/ids.h"
#include "support/capture_db.h"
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
