// The whole sync side against the fake workspace server: init_sync as the page calls it, a
// capture database of 300 frames, and the paced loop driven by a fake clock until everything
// is delivered.
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>

#include "base/fs.h"
#include "commands/sync.h"
#include "support/capture_db.h"
#include "support/fake_workspace_server.h"
#include "support/recording_event_sink.h"
#include "support/temp_home.h"
#include "support/test_engine_services.h"
#include "sync/engine/mod.h"
#include "sync/engine/state.h"
#include "sync/pass/loop.h"

namespace framewell {
namespace {

using namespace std::chrono_literals;
using test_support::ScriptedReply;

constexpr const char* kSync = "/api/framewell/sync";
constexpr std::int64_t kFrames = 300;
constexpr std::int64_t kFramesPerChunk = 60;

class SyncEndToEndTest : public support::TempHomeTest {
 protected:
  void fill_capture_db() {
    auto db = support::CaptureDb::create(home());
    db.exec("BEGIN");
    for (std::int64_t chunk = 0; chunk < kFrames / kFramesPerChunk; ++chunk) {
      const auto chunk_id = db.add_video_chunk(
          {.end_time = support::unix_seconds_ago(10min), .session_id = std::nullopt});
      for (std::int64_t offset = 0; offset < kFramesPerChunk; ++offset) {
        const auto frame = db.add_frame({.video_chunk_id = chunk_id,
                                         .offset_index = offset,
                                         .timestamp = support::timestamp_ago(15min)});
        db.add_ocr({.frame_id = frame});
      }
    }
    db.exec("COMMIT");
    db.close();
  }

  support::TestEngineParts parts_;
  test_support::FakeWorkspaceServer server_;
  std::shared_ptr<support::RecordingEventSink> events_ =
      std::make_shared<support::RecordingEventSink>();
  std::shared_ptr<sync::SyncManager> manager_ =
      sync::SyncManager::with_runtime(sync::types::PersistedSyncState{}, {}, parts_.services());
};

TEST_F(SyncEndToEndTest, EveryFrameArrivesOnceInOrderAndTheCursorsReachTheHighestIds) {
  fill_capture_db();
  // A server that confirms whatever it gets and takes no mirrored tables.
  server_.set_default_reply(kSync, ScriptedReply::json(200, R"({"device_id":"dev-e2e",
      "mirror_support":false,"processed_collections":{"frame_useful_text":1000000,
      "speakers":1000000,"meetings":1000000}})"));
  manager_->auth.set("token-e2e", "user-e2e");
  auto initialised = commands::sync::init_sync(
      *manager_, json::Json{{"workspaceUrl", server_.base_url() + "/"}, {"apiKey", "api-key-e2e"}},
      sync::AppHandle{events_});
  ASSERT_TRUE(initialised.has_value()) << initialised.error();

  // The loop and the cleanup tick wait on the fake clock; the first sync tick comes at the
  // machine id's offset, the next ones a minute apart.
  ASSERT_TRUE(parts_.clock.wait_for_sleepers(2));
  const std::string machine_id = manager_->engine->get_persisted().machine_id;
  parts_.clock.advance(sync::engine::pacing_offset(machine_id));
  ASSERT_TRUE(parts_.clock.wait_for_sleepers(2));
  int ticks = 1;
  auto delivered = [&] {
    auto stats = commands::sync::get_sync_status(*manager_);
    return stats && (*stats)["frames_synced"] == kFrames && (*stats)["frames_pending"] == 0 &&
           (*stats)["status"] == "Idle" &&
           // Chunk descriptions follow once the frames before them are confirmed.
           manager_->engine->get_persisted().last_synced_video_chunk_metadata_id ==
               kFrames / kFramesPerChunk;
  };
  while (!delivered() && ticks < 12) {
    parts_.clock.advance(60s);
    ASSERT_TRUE(parts_.clock.wait_for_sleepers(2));
    ++ticks;
  }
  ASSERT_TRUE(delivered()) << "after " << ticks << " ticks";
  manager_->background_loops.get()->stop();

  std::vector<std::int64_t> frame_ids;
  for (const auto& request : server_.requests_to(kSync)) {
    EXPECT_EQ(request.header("authorization"), "Bearer token-e2e");
    const auto body = json::Json::parse(request.body);
    for (const auto& frame : body["frames"])
      frame_ids.push_back(frame["local_id"].get<std::int64_t>());
  }
  std::vector<std::int64_t> expected(kFrames);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(frame_ids, expected);

  auto path = sync::state::sync_state_path();
  ASSERT_TRUE(path.has_value());
  auto text = fs::read_file(*path);
  ASSERT_TRUE(text.has_value()) << text.error();
  auto saved = json::Json::parse(*text);
  EXPECT_EQ(saved["last_synced_frames_id"], kFrames);
  EXPECT_EQ(saved["last_synced_ocr_frame_id"], kFrames);
  EXPECT_EQ(saved["last_synced_video_chunk_metadata_id"], kFrames / kFramesPerChunk);
  EXPECT_EQ(saved["last_synced_transcriptions_id"], 0);
  EXPECT_EQ(saved["supabase_device_id"], "dev-e2e");
  EXPECT_EQ(saved["machine_id"], machine_id);
  EXPECT_FALSE(saved["last_sync_at"].is_null());
  EXPECT_EQ(events_->count(sync::SYNC_AUTH_EXPIRED_EVENT), 0U);
}

}  // namespace
}  // namespace framewell
