#include "sync/engine/telemetry_flush.h"
#include "sync/engine/telemetry_tick.h"

#include <gtest/gtest.h>

#include "support/capture_db.h"
#include "support/fake_workspace_server.h"
#include "support/recording_event_sink.h"
#include "support/temp_home.h"
#include "support/test_engine_services.h"
#include "sync/engine/engine.h"
#include "sync/engine/mod.h"

namespace framewell::sync {
namespace {

using test_support::ScriptedReply;

constexpr const char* kTelemetry = "/api/framewell/telemetry";
constexpr const char* kUser = "user-1";

class TelemetryFlushTest : public support::TempHomeTest {
 protected:
  void SetUp() override {
    support::CaptureDb::create(home());
    manager_ = SyncManager::with_runtime(types::PersistedSyncState{}, {}, parts_.services());
    engine_ = manager_->engine;
    engine_->app_handle.set(AppHandle{events_});
    engine_->client.set(*WorkspaceSync::create(server_.base_url(), "api-key"));
    engine_->set_status(types::SyncStatusKind::Idle);
    manager_->auth.set("token-1", kUser);
    auto scope = engine_->prepare_telemetry_scope(kUser, server_.base_url());
    ASSERT_TRUE(scope.has_value() && scope->has_value());
    machine_id_ = **scope;
  }

  support::TestEngineParts parts_;
  test_support::FakeWorkspaceServer server_;
  std::shared_ptr<support::RecordingEventSink> events_ =
      std::make_shared<support::RecordingEventSink>();
  std::shared_ptr<SyncManager> manager_;
  std::shared_ptr<SyncEngine> engine_;
  std::string machine_id_;
};

TEST_F(TelemetryFlushTest, OneBoundedPostAPartialAcceptAndAnExpiredSession) {
  std::vector<std::string> event_ids;
  {
    auto queue = engine_->telemetry_queue.lock();
    for (int i = 0; i < 150; ++i) {
      event_ids.push_back((*queue)->enqueue_event(kUser, server_.base_url(), machine_id_,
                                                  time::system_now(), "sync_action", {{"n", i}}));
    }
    for (std::uint64_t cpus = 1; cpus <= 3; ++cpus) {
      telemetry::SystemConfigSnapshotData snapshot;
      snapshot.machine_id = machine_id_;
      snapshot.cpu_count = cpus;
      (*queue)->enqueue_system_config_if_changed(kUser, server_.base_url(), snapshot,
                                                 time::system_now(), std::nullopt);
    }
  }
  // The server takes the first 60 events and every snapshot.
  json::Json accepted = json::Json::array();
  for (int i = 0; i < 60; ++i) accepted.push_back(event_ids[i]);
  {
    auto queue = engine_->telemetry_queue.lock();
    for (const auto& snapshot : (*queue)->system_config_snapshots)
      accepted.push_back(snapshot.client_id);
  }
  server_.enqueue_reply(kTelemetry,
                        ScriptedReply::json(200, json::Json{{"accepted_ids", accepted}}.dump()));

  telemetry::flush_telemetry_queue_inner(*engine_);
  auto posts = server_.requests_to(kTelemetry);
  ASSERT_EQ(posts.size(), 1U);
  EXPECT_EQ(posts[0].header("authorization"), "Bearer token-1");
  EXPECT_EQ(posts[0].header("x-api-key"), "api-key");
  const auto body = json::Json::parse(posts[0].body);
  EXPECT_EQ(body["events"].size(), 100U);
  EXPECT_EQ(body["system_config_snapshots"].size(), 3U);
  EXPECT_EQ(body["events"][0]["payload"]["n"], 0);

  const auto saved = telemetry::TelemetryQueue::load();
  EXPECT_EQ(saved.events.size(), 90U);
  EXPECT_EQ(saved.events.front().payload["n"], 60);
  EXPECT_TRUE(saved.system_config_snapshots.empty());
  EXPECT_EQ(saved.last_uploaded_system_config_hashes.size(), 1U);

  // An expired session: the items sent count a failure, sync pauses, the page is told.
  server_.enqueue_reply(kTelemetry, ScriptedReply::json(401, R"({"error":"expired"})"));
  telemetry::flush_telemetry_queue_inner(*engine_);
  EXPECT_EQ(server_.requests_to(kTelemetry).size(), 2U);
  EXPECT_EQ(engine_->get_status().kind, types::SyncStatusKind::Paused);
  EXPECT_EQ(events_->count(SYNC_AUTH_EXPIRED_EVENT), 1U);
  const auto after = telemetry::TelemetryQueue::load();
  ASSERT_EQ(after.events.size(), 90U);
  EXPECT_EQ(after.events.front().retry_count, 1U);
  EXPECT_TRUE(after.events.front().last_error->starts_with("AUTH_EXPIRED: "))
      << *after.events.front().last_error;
  EXPECT_EQ(after.events.back().retry_count, 1U);
}

TEST_F(TelemetryFlushTest, NothingIsSentWithoutEligibleItemsOrWhileAPassRuns) {
  {
    auto queue = engine_->telemetry_queue.lock();
    (*queue)->enqueue_event("user-2", server_.base_url(), machine_id_, time::system_now(), "x", {});
  }
  telemetry::flush_telemetry_queue_inner(*engine_);
  {
    auto queue = engine_->telemetry_queue.lock();
    (*queue)->enqueue_event(kUser, server_.base_url(), machine_id_, time::system_now(), "x", {});
  }
  engine_->set_status(types::SyncStatusKind::Syncing);
  telemetry::flush_telemetry_queue_inner(*engine_);
  EXPECT_TRUE(server_.requests_to(kTelemetry).empty());
}

TEST_F(TelemetryFlushTest, AuditsQueueOnlyForASignedInUserAndNeverUpload) {
  types::SyncStatus failed(types::SyncStatusKind::Error);
  failed.message = "disk full";
  telemetry::record_sync_action_audit(*engine_, "sync_now", failed, "blocked",
                                      {"sync status is Error: disk full"});
  manager_->auth.clear();
  telemetry::record_sync_action_audit(*engine_, "pause", failed, "accepted", {});

  EXPECT_TRUE(server_.requests_to(kTelemetry).empty());
  const auto saved = telemetry::TelemetryQueue::load();
  ASSERT_EQ(saved.events.size(), 1U);
  EXPECT_EQ(saved.events[0].event_type, "sync_action");
  EXPECT_EQ(saved.events[0].machine_id, machine_id_);
  EXPECT_EQ(saved.events[0].payload.dump(),
            R"({"action":"sync_now","details":["sync status is Error: disk full"],)"
            R"("previous_status":"Error: disk full","result":"blocked"})");
}

TEST_F(TelemetryFlushTest, ATickRecordsASnapshotOnceAndUploadsIt) {
  server_.enqueue_reply(kTelemetry, ScriptedReply::json(200, R"({"accepted_ids":[]})"));
  telemetry::run_telemetry_tick(*engine_);
  auto posts = server_.requests_to(kTelemetry);
  ASSERT_EQ(posts.size(), 1U);
  const auto body = json::Json::parse(posts[0].body);
  ASSERT_EQ(body["system_config_snapshots"].size(), 1U);
  EXPECT_EQ(body["system_config_snapshots"][0]["machine_id"], machine_id_);

  // Unchanged machine: the second tick queues no new snapshot and resends the kept one.
  server_.enqueue_reply(kTelemetry, ScriptedReply::json(200, R"({"accepted_ids":[]})"));
  telemetry::run_telemetry_tick(*engine_);
  ASSERT_EQ(server_.requests_to(kTelemetry).size(), 2U);
  EXPECT_EQ(telemetry::TelemetryQueue::load().system_config_snapshots.size(), 1U);

  // A held run lock (a pass, a flush, an update hold) skips the tick.
  auto pass = engine_->run_lock.acquire();
  telemetry::run_telemetry_tick(*engine_);
  EXPECT_EQ(server_.requests_to(kTelemetry).size(), 2U);
}

}  // namespace
}  // namespace framewell::sync
