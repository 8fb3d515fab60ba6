// Video chunks from capture to clean-up against the fake workspace server: init_sync as the
// page calls it, a capture database whose chunks are real H.264 files, storage that refuses
// the first upload as expired, and the loops driven by a fake clock. Every chunk ends up in
// storage byte for byte, recorded as uploaded, and then deleted locally by the cleanup.
// The whole flow runs under a comma-decimal locale, as the program does for a German user.
#include <gtest/gtest.h>

#include <thread>

#include <chrono>

#include "base/ids.h"
#include "commands/cleanup.h"
#include "commands/sync.h"
#include "support/capture_db.h"
#include "support/comma_decimal_locale.h"
#include "support/fake_workspace_server.h"
#include "support/media_files.h"
#include "support/recording_event_sink.h"
#include "support/temp_home.h"
#include "support/test_engine_services.h"
#include "sync/db_reader/access.h"
#include "sync/engine/mod.h"
#include "sync/media/upload_state.h"
#include "sync/pass/loop.h"

namespace framewell {
namespace {

using namespace std::chrono_literals;
using test_support::ScriptedReply;

// How long a sync pass may take on a loaded machine before a test gives up on it.
constexpr std::chrono::milliseconds kPassLimit = 120s;
namespace media_state = sync::media_state;

constexpr const char* kSync = "/api/framewell/sync";
constexpr const char* kUploadUrl = "/api/framewell/recordings/upload-url";
constexpr const char* kComplete = "/api/framewell/recordings/complete";

class MediaEndToEndTest : public support::TempHomeTest {
 protected:
  void SetUp() override { ASSERT_TRUE(locale_.installed()); }

  std::vector<std::filesystem::path> fill_capture_db() {
    auto db = support::CaptureDb::create(home());
    std::vector<std::filesystem::path> files;
    for (std::int64_t chunk = 1; chunk <= 2; ++chunk) {
      const auto file = home() / ".screenpipe" / "data" / fmt::format("video_{}.mp4", chunk);
      EXPECT_TRUE(support::make_video(file, {.seconds = 2, .fps = "30"}));
      files.push_back(file);
      db.add_video_chunk(
          {.id = chunk, .file_path = file.string(), .end_time = support::unix_seconds_ago(10min)});
      for (int frame = 0; frame < 10; ++frame)
        db.add_frame({.video_chunk_id = chunk, .timestamp = support::timestamp_ago(15min)});
    }
    db.close();
    return files;
  }

  std::string upload_url_reply(const std::string& key) const {
    return fmt::format(R"({{"upload_url": "{}", "object_key": "{}", "upload_headers": {{}}}})",
                       server_.storage_url(key, ""), key);
  }

  // First, so that it is installed before anything starts and undone after all has ended.
  support::CommaDecimalLocale locale_;
  support::TestEngineParts parts_;
  test_support::FakeWorkspaceServer server_;
  std::shared_ptr<support::RecordingEventSink> events_ =
      std::make_shared<support::RecordingEventSink>();
  std::shared_ptr<sync::SyncManager> manager_ = sync::SyncManager::with_runtime(
      sync::types::PersistedSyncState{},
      {.root = {}, .screenpipe = {}, .ffmpeg = {}, .ffprobe = support::system_ffprobe()},
      parts_.services());
};

TEST_F(MediaEndToEndTest, ChunksReachStorageOnceAndAreCleanedUpAfterConfirmation) {
  const auto files = fill_capture_db();
  const std::string sha1 = *media_state::read_file_sha256(files[0]);
  const std::string sha2 = *media_state::read_file_sha256(files[1]);
  media_state::RecordingUploadState old;
  old.mark_failed(media_state::RecordingChunkKind::Audio, 9, "older version");
  ASSERT_TRUE(old.save());

  server_.set_default_reply(kSync, ScriptedReply::json(200, R"({"device_id":"dev-e2e",
      "mirror_support":false,"processed_collections":{"frame_useful_text":1000000,
      "speakers":1000000,"meetings":1000000}})"));
  server_.enqueue_reply(kUploadUrl, ScriptedReply::json(200, upload_url_reply("obj-1a")));
  server_.enqueue_reply(kUploadUrl, ScriptedReply::json(200, upload_url_reply("obj-1b")));
  server_.enqueue_reply(kUploadUrl, ScriptedReply::json(200, upload_url_reply("obj-2")));
  server_.enqueue_reply("/storage/obj-1a", ScriptedReply::text(403, "<Error>Expired</Error>"));

  manager_->auth.set("token-e2e", "user-e2e");
  auto initialised = commands::sync::init_sync(
      *manager_, json::Json{{"workspaceUrl", server_.base_url()}, {"apiKey", "api-key-e2e"}},
      sync::AppHandle{events_});
  ASSERT_TRUE(initialised.has_value()) << initialised.error();
  ASSERT_TRUE(parts_.clock.wait_for_sleepers(2, kPassLimit));
  parts_.clock.advance(sync::engine::pacing_offset(manager_->engine->get_persisted().machine_id));
  ASSERT_TRUE(parts_.clock.wait_for_sleepers(2, kPassLimit));
  int ticks = 1;
  auto uploaded = [&] { return manager_->engine->get_persisted().recording_uploads_synced == 2; };
  while (!uploaded() && ticks < 6) {
    parts_.clock.advance(60s);
    ASSERT_TRUE(parts_.clock.wait_for_sleepers(2, kPassLimit));
    ++ticks;
  }
  ASSERT_TRUE(uploaded()) << "after " << ticks << " ticks";

  // Chunk 1: two address requests (the first address refused as expired), one completion.
  EXPECT_EQ(server_.requests_to(kUploadUrl).size(), 3U);
  const auto completions = server_.requests_to(kComplete);
  ASSERT_EQ(completions.size(), 2U);
  EXPECT_NE(completions[0].body.find(R"("object_key":"obj-1b")"), std::string::npos);
  EXPECT_EQ(completions[0].header("authorization"), "Bearer token-e2e");
  EXPECT_EQ(ids::sha256_hex(*server_.stored_object("obj-1b")), sha1);
  EXPECT_EQ(ids::sha256_hex(*server_.stored_object("obj-2")), sha2);

  // Confirmed media go at the cleanup (retention 0 by default), whichever of the tick or
  // the command gets there first.
  auto cleaned = commands::cleanup::trigger_cleanup_now(*manager_);
  ASSERT_TRUE(cleaned.has_value()) << cleaned.error();
  manager_->background_loops.get()->stop();
  EXPECT_FALSE(std::filesystem::exists(files[0]));
  EXPECT_FALSE(std::filesystem::exists(files[1]));
  // Their entries (and the audio one) leave the state: what they counted stays in the kept
  // totals, so the file holds only what is still on disk and still to do.
  const auto state = media_state::RecordingUploadState::load().value();
  EXPECT_TRUE(state.uploads.empty());
  EXPECT_EQ(state.retired_uploads.synced, 2U);
  EXPECT_EQ(state.retired_uploads.uploaded_bytes,
            server_.stored_object("obj-1b")->size() + server_.stored_object("obj-2")->size());
  EXPECT_EQ(manager_->engine->get_persisted().recording_uploads_synced, 2);
  auto connection = *sync::db_reader::open_db();
  auto evicted =
      *connection.prepare("SELECT count(*) FROM video_chunks WHERE evicted_at IS NOT NULL");
  ASSERT_TRUE(*evicted.step());
  EXPECT_EQ(*evicted.read_i64(0), 2);
}

TEST_F(MediaEndToEndTest, StoppingTheLoopsCancelsAnUploadInFlight) {
  fill_capture_db();
  server_.set_default_reply(kSync, ScriptedReply::json(200, R"({"device_id":"dev-e2e",
      "mirror_support":false,"processed_collections":{"frame_useful_text":1000000,
      "speakers":1000000,"meetings":1000000}})"));
  server_.set_default_reply(kUploadUrl, ScriptedReply::json(200, upload_url_reply("obj-stall")));
  server_.set_default_reply("/storage/obj-stall", ScriptedReply::stall());

  manager_->auth.set("token-e2e", "user-e2e");
  auto initialised = commands::sync::init_sync(
      *manager_, json::Json{{"workspaceUrl", server_.base_url()}, {"apiKey", "api-key-e2e"}},
      sync::AppHandle{events_});
  ASSERT_TRUE(initialised.has_value()) << initialised.error();
  ASSERT_TRUE(parts_.clock.wait_for_sleepers(2, kPassLimit));
  parts_.clock.advance(sync::engine::pacing_offset(manager_->engine->get_persisted().machine_id));
  // The first passes register the device and send the rows; a later one reaches the upload.
  // A tick's pass ends in the upload or, finished without it, with both loops asleep again.
  bool uploading = false;
  for (int tick = 0; tick < 6 && !uploading; ++tick) {
    const auto deadline = std::chrono::steady_clock::now() + kPassLimit;
    while (!(uploading = !server_.requests_to("/storage/obj-stall").empty()) &&
           parts_.clock.sleepers() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    if (!uploading) {
      ASSERT_GE(parts_.clock.sleepers(), 2U) << "the pass did not finish";
      parts_.clock.advance(60s);
    }
  }
  ASSERT_TRUE(uploading);

  // Quitting does not wait for storage that never answers: without the stop reaching the
  // transfer it would hold the loops until the client's two-minute stall limit. A stalled
  // transfer looks for the stop about once a second; a loaded machine may take a few more.
  const auto stopping = std::chrono::steady_clock::now();
  manager_->background_loops.get()->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 20s);

  // Nothing was confirmed, so nothing is recorded as uploaded or counted as delivered.
  EXPECT_TRUE(server_.requests_to(kComplete).empty());
  EXPECT_EQ(manager_->engine->get_persisted().recording_uploads_synced, 0U);
  const auto state = media_state::RecordingUploadState::load().value();
  for (const auto& [key, entry] : state.uploads) {
    SCOPED_TRACE(key);
    EXPECT_NE(entry.status, media_state::UploadStatus::Uploaded);
    // A stop is not the chunk's fault: it keeps every attempt it had.
    EXPECT_EQ(entry.attempts, 0U);
  }
}

}  // namespace
}  // namespace framewell
