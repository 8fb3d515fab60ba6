// The whole sync side against the fake workspace server: init_sync as the page calls it, a
// capture database of 300 frames, and the paced loop driven by a fake clock until everything
// is delivered.
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

#include "base/files/fs.h"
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

  Result<json::Json> init(sync::SyncManager& manager) {
    return commands::sync::init_sync(
        manager, json::Json{{"workspaceUrl", server_.base_url() + "/"}, {"apiKey", "api-key-e2e"}},
        sync::AppHandle{events_});
  }

  // The loop and the cleanup tick wait on the fake clock; the first sync tick comes at the
  // machine id's offset, the next ones a minute apart. Ticks until every frame and chunk
  // description is confirmed.
  static void deliver_everything(support::TestEngineParts& parts, sync::SyncManager& manager) {
    ASSERT_TRUE(parts.clock.wait_for_sleepers(2));
    const std::string machine_id = manager.engine->get_persisted().machine_id;
    parts.clock.advance(sync::engine::pacing_offset(machine_id));
    ASSERT_TRUE(parts.clock.wait_for_sleepers(2));
    int ticks = 1;
    auto delivered = [&] {
      auto stats = commands::sync::get_sync_status(manager);
      return stats && (*stats)["frames_synced"] == kFrames && (*stats)["frames_pending"] == 0 &&
             (*stats)["status"] == "Idle" &&
             // Chunk descriptions follow once the frames before them are confirmed.
             manager.engine->get_persisted().last_synced_video_chunk_metadata_id ==
                 kFrames / kFramesPerChunk;
    };
    while (!delivered() && ticks < 12) {
      parts.clock.advance(60s);
      ASSERT_TRUE(parts.clock.wait_for_sleepers(2));
      ++ticks;
    }
    ASSERT_TRUE(delivered()) << "after " << ticks << " ticks";
  }

  // The frame ids of the capture batches the server confirmed, in order.
  std::vector<std::int64_t> confirmed_frame_ids() const {
    std::vector<std::int64_t> frame_ids;
    for (const auto& request : server_.requests_to(kSync)) {
      if (request.answered_status != 200) continue;
      const auto body = json::Json::parse(request.body);
      for (const auto& frame : body["frames"])
        frame_ids.push_back(frame["local_id"].get<std::int64_t>());
    }
    return frame_ids;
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
  auto initialised = init(*manager_);
  ASSERT_TRUE(initialised.has_value()) << initialised.error();

  ASSERT_NO_FATAL_FAILURE(deliver_everything(parts_, *manager_));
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
  EXPECT_EQ(saved["machine_id"], manager_->engine->get_persisted().machine_id);
  EXPECT_FALSE(saved["last_sync_at"].is_null());
  EXPECT_EQ(events_->count(sync::SYNC_AUTH_EXPIRED_EVENT), 0U);
}

TEST_F(SyncEndToEndTest, StoppingDuringAStalledIngestReturnsAtOnceAndARestartDeliversEachRowOnce) {
  fill_capture_db();
  // The server takes the batch and never answers.
  server_.set_default_reply(kSync, ScriptedReply::stall());
  manager_->auth.set("token-e2e", "user-e2e");
  ASSERT_TRUE(init(*manager_).has_value());
  ASSERT_TRUE(parts_.clock.wait_for_sleepers(2));
  parts_.clock.advance(sync::engine::pacing_offset(manager_->engine->get_persisted().machine_id));
  // A scheduled pass waits for two fit samples of the machine in a row: tick on until one
  // reaches the ingest endpoint. Each tick's pass ends in that request or, finished without
  // it, with both loops asleep again; only then does the clock move on.
  bool sent = false;
  for (int tick = 0; tick < 5 && !sent; ++tick) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!(sent = !server_.requests_to(kSync).empty()) && parts_.clock.sleepers() < 2 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    if (!sent) {
      ASSERT_GE(parts_.clock.sleepers(), 2U) << "the pass did not finish";
      parts_.clock.advance(60s);
    }
  }
  ASSERT_EQ(server_.requests_to(kSync).size(), 1U);

  // Without the stop reaching the transfer, the stalled request would hold the loops until
  // the client's two-minute stall limit; a stalled transfer looks for the stop about once a
  // second, and a loaded machine may take a few more.
  const auto started = std::chrono::steady_clock::now();
  manager_->background_loops.get()->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // Ended as a failed pass: nothing confirmed, nothing moved.
  const auto state = manager_->engine->get_persisted();
  EXPECT_EQ(state.last_synced_frames_id, 0);
  EXPECT_EQ(state.last_synced_ocr_frame_id, 0);
  EXPECT_EQ(state.last_synced_video_chunk_metadata_id, 0);
  EXPECT_NE(manager_->engine->get_status().kind, sync::types::SyncStatusKind::Syncing);

  // The next start, from the saved state, with a server that answers again.
  server_.set_default_reply(kSync, ScriptedReply::json(200, R"({"device_id":"dev-e2e",
      "mirror_support":false,"processed_collections":{"frame_useful_text":1000000,
      "speakers":1000000,"meetings":1000000}})"));
  support::TestEngineParts restarted_parts;
  auto restarted =
      sync::SyncManager::with_runtime(sync::state::load(), {}, restarted_parts.services());
  restarted->auth.set("token-e2e", "user-e2e");
  ASSERT_TRUE(init(*restarted).has_value());
  ASSERT_NO_FATAL_FAILURE(deliver_everything(restarted_parts, *restarted));
  restarted->background_loops.get()->stop();

  std::vector<std::int64_t> expected(kFrames);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(confirmed_frame_ids(), expected);
}

}  // namespace
}  // namespace framewell
