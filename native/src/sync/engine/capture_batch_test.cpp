#include "sync/engine/capture_batch.h"

#include <gtest/gtest.h>

#include <future>

#include "support/capture_db.h"
#include "support/fake_workspace_server.h"
#include "support/recording_event_sink.h"
#include "support/temp_home.h"
#include "support/test_engine_services.h"
#include "sync/engine/engine.h"
#include "sync/engine/mod.h"
#include "sync/engine/repair.h"

namespace framewell::sync {
namespace {

using namespace std::chrono_literals;
using engine::ProcessedCollections;
using test_support::ScriptedReply;
using types::PendingDataBatch;
using types::PersistedSyncState;

// ---- confirmations and cursors --------------------------------------------------------------

TEST(RequireProcessedCollectionConfirmation, Table) {
  struct Case {
    const char* name;
    ProcessedCollections processed;
    std::uint64_t sent;
    const char* error;  // nullptr: confirmed
  };
  const Case cases[] = {
      {"nothing sent needs no confirmation", {}, 0, nullptr},
      {"exact confirmation", {{"speakers", 4}}, 4, nullptr},
      {"more confirmed than sent is accepted", {{"speakers", 9}}, 4, nullptr},
      {"missing collection",
       {{"meetings", 4}},
       4,
       "Workspace sync response missing processed_collections.speakers confirmation for 4 rows"},
      {"fewer confirmed",
       {{"speakers", 3}},
       5,
       "Workspace confirmed 3 speakers rows but sync batch contained 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result =
        engine::require_processed_collection_confirmation(c.processed, "speakers", c.sent);
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

PendingDataBatch sample_batch() {
  PendingDataBatch batch;
  batch.frames = {{.id = 11}, {.id = 12}};
  batch.ocr = {{.frame_id = 11}, {.frame_id = 12}, {.frame_id = 12}};
  batch.transcriptions = {{.id = 4}};
  batch.video_chunk_metadata = {{.id = 2}};
  batch.frame_useful_text = {{.frame_id = 9}};
  batch.speakers = {{.id = 3}};
  batch.meetings = {{.id = 5}, {.id = 6}};
  batch.frame_text_cursor = 9;
  return batch;
}

TEST(AdvanceCursors, MoveTogetherOnlyAfterEveryConfirmation) {
  struct Case {
    const char* name;
    ProcessedCollections processed;
    const char* error;
  };
  const Case cases[] = {
      {"all three confirmed",
       {{"frame_useful_text", 1}, {"speakers", 1}, {"meetings", 2}},
       nullptr},
      {"useful text is checked first",
       {},
       "Workspace sync response missing processed_collections.frame_useful_text confirmation for 1 "
       "rows"},
      {"speakers missing",
       {{"frame_useful_text", 1}, {"meetings", 2}},
       "Workspace sync response missing processed_collections.speakers confirmation for 1 rows"},
      {"fewer meetings",
       {{"frame_useful_text", 1}, {"speakers", 1}, {"meetings", 1}},
       "Workspace confirmed 1 meetings rows but sync batch contained 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PersistedSyncState state;
    state.last_synced_frames_id = 10;
    state.last_synced_frame_text_id = 8;
    const PersistedSyncState before = state;
    auto result =
        engine::advance_metadata_cursors_after_confirmed_sync(state, sample_batch(), c.processed);
    if (c.error != nullptr) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
      EXPECT_EQ(state, before);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(state.last_synced_frames_id, 12);
    EXPECT_EQ(state.last_synced_ocr_frame_id, 12);
    EXPECT_EQ(state.last_synced_transcriptions_id, 4);
    EXPECT_EQ(state.last_synced_frame_text_id, 9);
    EXPECT_EQ(state.last_synced_video_chunk_metadata_id, 2);
    EXPECT_EQ(state.last_synced_speakers_id, 3);
    EXPECT_EQ(state.last_synced_meetings_id, 6);
  }
}

TEST(AdvanceCursors, EmptyPartsKeepTheirCursorsAndTheMarkNeverGoesBack) {
  PersistedSyncState state;
  state.last_synced_speakers_id = 7;
  state.last_synced_frame_text_id = 20;
  PendingDataBatch batch;
  batch.frames = {{.id = 1}};
  batch.ocr = {{.frame_id = 1}};
  batch.transcriptions = {{.id = 1}};
  batch.frame_text_cursor = 15;
  // Frames, OCR and transcriptions need no confirmation of their own.
  ASSERT_TRUE(engine::advance_metadata_cursors_after_confirmed_sync(state, batch, {}).has_value());
  EXPECT_EQ(state.last_synced_frames_id, 1);
  EXPECT_EQ(state.last_synced_ocr_frame_id, 1);
  EXPECT_EQ(state.last_synced_transcriptions_id, 1);
  EXPECT_EQ(state.last_synced_speakers_id, 7);
  EXPECT_EQ(state.last_synced_frame_text_id, 20);
}

TEST(ConvertCaptureRows, StampsUserAndEmptyDeviceAndKeepsOrder) {
  PendingDataBatch batch = sample_batch();
  batch.speakers = {{.id = 3, .metadata = "{not json"}, {.id = 4, .metadata = R"({"a":1})"}};
  auto rows = engine::convert_capture_rows(batch, "user-1");
  ASSERT_EQ(rows.frames.size(), 2U);
  EXPECT_EQ(rows.frames[1].local_id, 12);
  EXPECT_EQ(rows.frames[0].user_id, "user-1");
  EXPECT_EQ(rows.frames[0].device_id, "");
  EXPECT_EQ(rows.ocr_results.size(), 3U);
  EXPECT_EQ(rows.meetings.size(), 2U);
  ASSERT_EQ(rows.speakers.size(), 2U);
  EXPECT_TRUE(rows.speakers[0].metadata.is_null());
  EXPECT_EQ(rows.speakers[1].metadata, json::Json::parse(R"({"a":1})"));
}

// ---- against the fake workspace server --------------------------------------------------------

constexpr const char* kSync = "/api/framewell/sync";

class CaptureBatchTest : public support::TempHomeTest {
 protected:
  CaptureBatchTest() {
    db_.emplace(support::CaptureDb::create(home()));
    manager_ = SyncManager::with_runtime(PersistedSyncState{}, {}, parts_.services());
    engine_ = manager_->engine;
    engine_->app_handle.set(AppHandle{events_});
    engine_->set_status(types::SyncStatusKind::Idle);
    client_.emplace(*WorkspaceSync::create(server_.base_url(), "api-key"));
    machine_id_ = engine_->get_persisted().machine_id;
  }

  // 120 frames in closed video chunks of 60, one OCR row each, three speakers and two
  // finished meetings.
  void fill_fixture() {
    db_->exec("BEGIN");
    for (int chunk = 0; chunk < 2; ++chunk) {
      const auto chunk_id = db_->add_video_chunk({.end_time = 1'700'000'000.0 + chunk * 60});
      for (int offset = 0; offset < 60; ++offset) {
        const auto frame = db_->add_frame({.video_chunk_id = chunk_id, .offset_index = offset});
        db_->add_ocr({.frame_id = frame});
      }
    }
    for (int i = 0; i < 3; ++i) db_->add_speaker({.name = "speaker"});
    for (int i = 0; i < 2; ++i) db_->add_meeting({.meeting_end = support::timestamp_now()});
    db_->exec("COMMIT");
    db_->close();
  }

  Result<void> run_batch() {
    return engine_->run_capture_batch(*client_, "token-123", "user-1", machine_id_);
  }

  json::Json last_body() const {
    auto requests = server_.requests_to(kSync);
    return requests.empty() ? json::Json() : json::Json::parse(requests.back().body);
  }

  support::TestEngineParts parts_;
  std::optional<support::CaptureDb> db_;
  test_support::FakeWorkspaceServer server_;
  std::shared_ptr<support::RecordingEventSink> events_ =
      std::make_shared<support::RecordingEventSink>();
  std::shared_ptr<SyncManager> manager_;
  std::shared_ptr<SyncEngine> engine_;
  std::optional<WorkspaceSync> client_;
  std::string machine_id_;
};

TEST_F(CaptureBatchTest, FirstBatchSendsOneHundredFramesAndMovesTheCursorOnlyOnceConfirmed) {
  fill_fixture();
  auto reply = ScriptedReply::json(200, R"({"device_id":"dev-1","mirror_support":true,
               "processed_collections":{"speakers":3,"meetings":2}})");
  reply.delay = 300ms;
  server_.enqueue_reply(kSync, reply);

  auto batch = std::async(std::launch::async, [&] { return run_batch(); });
  ASSERT_TRUE(server_.wait_for_requests(kSync, 1, 60s));
  // The request is out, the reply not yet in: nothing has moved.
  auto during = engine_->get_persisted();
  EXPECT_EQ(during.last_synced_frames_id, 0);
  EXPECT_FALSE(during.supabase_device_id.has_value());
  auto result = batch.get();
  ASSERT_TRUE(result.has_value()) << result.error();

  auto body = last_body();
  ASSERT_EQ(body["frames"].size(), 100U);
  EXPECT_EQ(body["frames"][0]["local_id"], 1);
  EXPECT_EQ(body["frames"][99]["local_id"], 100);
  EXPECT_EQ(body["ocr_results"].size(), 100U);
  EXPECT_EQ(body["speakers"].size(), 3U);
  EXPECT_EQ(body["meetings"].size(), 2U);
  EXPECT_EQ(body["device"]["device_name"], "test-host");
  EXPECT_EQ(body["device"]["machine_id"], machine_id_);
  EXPECT_EQ(body["device"]["os_name"], "macos");
  EXPECT_EQ(body["device"]["os_version"], "");
  EXPECT_FALSE(body.contains("tables"));
  EXPECT_EQ(server_.requests_to(kSync)[0].header("authorization"), "Bearer token-123");

  auto state = engine_->get_persisted();
  EXPECT_EQ(state.last_synced_frames_id, 100);
  EXPECT_EQ(state.last_synced_ocr_frame_id, 100);
  EXPECT_EQ(state.last_synced_speakers_id, 3);
  EXPECT_EQ(state.last_synced_meetings_id, 2);
  EXPECT_EQ(state.supabase_device_id, "dev-1");
  EXPECT_EQ(engine_->mirror_support.get(), MirrorSupport::Supported);

  // The next batch carries the remaining twenty frames, and the useful texts of the frames
  // delivered before, which the server must confirm.
  server_.enqueue_reply(kSync, ScriptedReply::json(200, R"({"device_id":"dev-1"})"));
  auto unconfirmed = run_batch();
  ASSERT_FALSE(unconfirmed.has_value());
  EXPECT_EQ(unconfirmed.error(),
            "Workspace sync response missing processed_collections.frame_useful_text "
            "confirmation for 100 rows");
  EXPECT_EQ(engine_->get_persisted().last_synced_frames_id, 100);
  server_.enqueue_reply(kSync, ScriptedReply::json(200, R"({"device_id":"dev-1",
      "processed_collections":{"frame_useful_text":100}})"));
  auto second = run_batch();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(last_body()["frames"].size(), 20U);
  EXPECT_EQ(last_body()["frame_useful_text"].size(), 100U);
  EXPECT_EQ(engine_->get_persisted().last_synced_frames_id, 120);
  EXPECT_EQ(engine_->mirror_support.get(), MirrorSupport::Unsupported);
}

TEST_F(CaptureBatchTest, FewerMeetingsConfirmedMovesNoCursorButLearnsMirrorSupport) {
  fill_fixture();
  server_.enqueue_reply(kSync,
                        ScriptedReply::json(200, R"({"device_id":"dev-1","mirror_support":true,
      "processed_collections":{"speakers":3,"meetings":1}})"));
  const auto before = engine_->get_persisted();
  auto result = run_batch();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Workspace confirmed 1 meetings rows but sync batch contained 2");
  EXPECT_EQ(engine_->get_persisted(), before);
  EXPECT_EQ(engine_->mirror_support.get(), MirrorSupport::Supported);
}

TEST_F(CaptureBatchTest, NothingNewSendsNothing) {
  engine_->mirror_support.set(MirrorSupport::Supported);
  const auto before = engine_->get_persisted();
  ASSERT_TRUE(run_batch().has_value());
  EXPECT_TRUE(server_.requests_to(kSync).empty());
  EXPECT_EQ(engine_->get_persisted(), before);
  EXPECT_EQ(engine_->mirror_support.get(), MirrorSupport::Supported);
}

TEST_F(CaptureBatchTest, ExpiredSessionPausesSyncAndTellsThePage) {
  fill_fixture();
  server_.enqueue_reply(kSync, ScriptedReply::json(401, R"({"error":"jwt expired"})"));
  auto result = run_batch();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("AUTH_EXPIRED: ")) << result.error();
  EXPECT_EQ(engine_->get_persisted().last_synced_frames_id, 0);
  // What the sync loop does with such a failure.
  if (result.error().starts_with("AUTH_EXPIRED")) engine_->handle_auth_expired();
  EXPECT_EQ(engine_->get_status(), types::SyncStatus(types::SyncStatusKind::Paused));
  EXPECT_TRUE(engine_->paused_for_auth.get());
  EXPECT_EQ(events_->count("sync-auth-expired"), 1U);
}

TEST_F(CaptureBatchTest, AReplyForARotatedNamespaceIsDropped) {
  fill_fixture();
  auto reply = ScriptedReply::json(
      200, R"({"device_id":"dev-old","processed_collections":{"speakers":3,"meetings":2}})");
  reply.delay = 300ms;
  server_.enqueue_reply(kSync, reply);
  auto batch = std::async(std::launch::async, [&] { return run_batch(); });
  ASSERT_TRUE(server_.wait_for_requests(kSync, 1, 60s));
  // An owner change lands while the request is on the network.
  engine_->persisted.with([](PersistedSyncState& state) {
    engine::reset_persisted_state_after_owner_change(state, "user-2", "https://other.example");
  });
  engine_->mirror_support.set(MirrorSupport::Unknown);
  auto result = batch.get();
  ASSERT_FALSE(result.has_value());
  auto state = engine_->get_persisted();
  EXPECT_EQ(state.last_synced_frames_id, 0);
  EXPECT_FALSE(state.supabase_device_id.has_value());
  EXPECT_EQ(engine_->mirror_support.get(), MirrorSupport::Unknown);
}

TEST_F(CaptureBatchTest, OnlyAFrameTextMarkStillSendsABatch) {
  // Five delivered frames without any text: their useful-text mark can move past them
  // although no row is left to send.
  for (int i = 0; i < 5; ++i) db_->add_frame();
  db_->close();
  {
    auto state = engine_->persisted.lock();
    state->last_synced_frames_id = 5;
    state->last_synced_ocr_frame_id = 5;
  }
  engine_->mirror_support.set(MirrorSupport::Supported);
  server_.enqueue_reply(kSync, ScriptedReply::json(200, R"({"device_id":"dev-2"})"));
  ASSERT_TRUE(run_batch().has_value());
  auto body = last_body();
  ASSERT_TRUE(body.is_object());
  for (const char* list : {"frames", "ocr_results", "transcriptions", "video_chunk_metadata",
                           "frame_useful_text", "speakers", "meetings"}) {
    EXPECT_EQ(body[list], json::Json::array()) << list;
  }
  auto state = engine_->get_persisted();
  EXPECT_EQ(state.last_synced_frame_text_id, 5);
  EXPECT_EQ(state.last_synced_frames_id, 5);
  EXPECT_EQ(state.supabase_device_id, "dev-2");
  EXPECT_EQ(engine_->mirror_support.get(), MirrorSupport::Unsupported);
}

TEST_F(CaptureBatchTest, UnknownHostName) {
  fill_fixture();
  parts_.system->host_name.reset();
  manager_ = SyncManager::with_runtime(engine_->get_persisted(), {}, parts_.services());
  engine_ = manager_->engine;
  server_.enqueue_reply(kSync, ScriptedReply::json(200, R"({"device_id":"dev-1",
      "processed_collections":{"speakers":3,"meetings":2}})"));
  ASSERT_TRUE(run_batch().has_value());
  EXPECT_EQ(last_body()["device"]["device_name"], "unknown");
}

}  // namespace
}  // namespace framewell::sync
