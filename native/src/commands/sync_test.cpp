#include "commands/sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "base/files/fs.h"
#include "cloud_logs/cloud_logs.h"
#include "cloud_logs/delivery/upload_target.h"

#include "support/capture_db.h"
#include "support/fake_workspace_server.h"
#include "support/logger_cell.h"
#include "support/recording_event_sink.h"
#include "support/temp_home.h"
#include "support/test_engine_services.h"
#include "sync/engine/state.h"
#include "sync/pass/loop.h"
#include "sync/pass/manual_sync.h"

namespace framewell::commands::sync {
namespace {

using namespace std::chrono_literals;
using framewell::sync::SyncManager;
using framewell::sync::types::SyncStatus;
using framewell::sync::types::SyncStatusKind;
using test_support::ScriptedReply;

class SyncCommandsTest : public support::TempHomeTest {
 protected:
  SyncCommandsTest() {
    manager_ = SyncManager::with_runtime(framewell::sync::types::PersistedSyncState{}, {},
                                         parts_.services());
  }
  ~SyncCommandsTest() override {
    if (auto loops = manager_->background_loops.get()) loops->stop();
  }

  Result<json::Json> init(std::string url) {
    return init_sync(*manager_, json::Json{{"workspaceUrl", url}, {"apiKey", "api-key-123456"}},
                     framewell::sync::AppHandle{events_});
  }

  support::TestEngineParts parts_;
  test_support::FakeWorkspaceServer server_;
  std::shared_ptr<support::RecordingEventSink> events_ =
      std::make_shared<support::RecordingEventSink>();
  std::shared_ptr<SyncManager> manager_;
};

TEST_F(SyncCommandsTest, InitSyncRefusesOtherSchemesAndChangesNothing) {
  for (const char* url : {"ftp://example.com", "HTTPS://example.com", " https://example.com"}) {
    SCOPED_TRACE(url);
    auto result = init(url);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Workspace URL must use HTTP or HTTPS");
    EXPECT_EQ(manager_->engine->get_status(), SyncStatus(SyncStatusKind::Disabled));
  }
  auto missing = init_sync(*manager_, json::Json{{"workspaceUrl", "https://x"}}, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("apiKey"), std::string::npos);
  EXPECT_FALSE(manager_->engine->initialized.get());
}

TEST_F(SyncCommandsTest, InitSyncConfiguresAndStartsTheLoopsOnce) {
  support::empty_logger_cell();
  auto logs = std::make_shared<cloud_logs::CloudLogs>(
      home() / "cloud-logs.failures", "run-id",
      std::make_shared<cloud_logs::QueueChannel>(cloud_logs::QUEUE_COMMAND_CAPACITY),
      std::make_shared<std::atomic<std::uint64_t>>(0));
  ASSERT_TRUE(cloud_logs::install_logger(logs));
  manager_->engine->set_status(SyncStatusKind::Paused);
  ASSERT_TRUE(init(server_.base_url() + "//").has_value());
  // Log delivery now knows the server, the key to mask and the user's token cell.
  EXPECT_EQ(cloud_logs::current_scope().endpoint, server_.base_url());
  ASSERT_TRUE(logs->upload_target.value != nullptr);
  EXPECT_EQ(logs->upload_target.value->client.workspace_url(), server_.base_url());
  manager_->auth.set("access-token-value", "user-1");
  EXPECT_EQ(logs->upload_target.value->auth.get()->user_id, "user-1");
  EXPECT_NE(std::find(logs->secrets.value.begin(), logs->secrets.value.end(), "api-key-123456"),
            logs->secrets.value.end());
  support::empty_logger_cell();

  EXPECT_EQ(manager_->engine->current_workspace_url(), server_.base_url());
  EXPECT_EQ(manager_->engine->get_status(), SyncStatus(SyncStatusKind::Idle));
  EXPECT_TRUE(manager_->engine->initialized.get());
  auto loops = manager_->background_loops.get();
  ASSERT_NE(loops, nullptr);
  ASSERT_TRUE(init(server_.base_url()).has_value());
  EXPECT_EQ(manager_->background_loops.get(), loops);
}

TEST_F(SyncCommandsTest, PauseAndResumeWithTheirAudits) {
  ASSERT_TRUE(pause_sync(*manager_).has_value());
  EXPECT_EQ(manager_->engine->get_status(), SyncStatus(SyncStatusKind::Paused));
  ASSERT_TRUE(resume_sync(*manager_).has_value());
  EXPECT_EQ(manager_->engine->get_status(), SyncStatus(SyncStatusKind::Idle));
  manager_->engine->set_status(SyncStatusKind::WaitingForConditions);
  ASSERT_TRUE(resume_sync(*manager_).has_value());
  EXPECT_EQ(manager_->engine->get_status(), SyncStatus(SyncStatusKind::WaitingForConditions));
  ASSERT_TRUE(parts_.telemetry->wait_for_audits(3));
  auto audits = parts_.telemetry->audits();
  std::sort(audits.begin(), audits.end(), [](const auto& a, const auto& b) {
    return a.previous_status.kind < b.previous_status.kind;
  });
  // Resuming from WaitingForConditions changes nothing and is still audited.
  EXPECT_EQ(audits[0].previous_status, SyncStatus(SyncStatusKind::WaitingForConditions));
  EXPECT_EQ(audits[0].action, "resume");
  EXPECT_EQ(audits[0].outcome, "accepted");
}

TEST_F(SyncCommandsTest, ManualSyncIsRateLimitedToOnePerTenSeconds) {
  auto first = trigger_sync_now(*manager_);
  ASSERT_TRUE(first.has_value());  // Disabled: refused politely, but the window starts
  parts_.clock.advance(9900ms);
  auto second = trigger_sync_now(*manager_);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "Rate limited: wait at least 10 seconds between manual syncs");
  parts_.clock.advance(100ms);
  manager_->engine->set_status(SyncStatusKind::Idle);
  auto third = trigger_sync_now(*manager_);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error(), "Sync not initialized");
  ASSERT_TRUE(parts_.telemetry->wait_for_audits(3));
  auto audits = parts_.telemetry->audits();
  const auto blocked_by_rate = std::count_if(audits.begin(), audits.end(), [](const auto& a) {
    return a.outcome == "blocked" &&
           a.details ==
               std::vector<std::string>{std::string(framewell::sync::MANUAL_SYNC_RATE_LIMITED)};
  });
  EXPECT_EQ(blocked_by_rate, 1);
}

TEST_F(SyncCommandsTest, ManualSyncGivesFailedMediaUploadsAFreshStartFirst) {
  const auto state_file = home() / ".screenpipe" / "velto-recording-upload-state.json";
  std::filesystem::create_directories(state_file.parent_path());
  std::ofstream(state_file) << R"({"schema_version":4,"uploads":{"video:3":{"kind":"video",
      "local_chunk_id":3,"size_bytes":10,"status":"failed","attempts":3,"last_error":"boom","object_key":"k"}},"image_uploads":{}})";
  manager_->engine->set_status(SyncStatusKind::Idle);
  auto result = trigger_sync_now(*manager_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Sync not initialized");
  auto saved = json::Json::parse(*fs::read_file(state_file));
  EXPECT_EQ(saved["uploads"]["video:3"]["status"], "pending");
  EXPECT_EQ(saved["uploads"]["video:3"]["attempts"], 0);
  EXPECT_EQ(saved["uploads"]["video:3"]["last_error"], "boom");
}

TEST_F(SyncCommandsTest, RetryIsHeldBackUntilTheConditionsSettle) {
  manager_->engine->set_status(SyncStatusKind::Idle);
  ASSERT_TRUE(retry_failed_sync_data(*manager_).has_value());
  EXPECT_EQ(manager_->engine->get_status(), SyncStatus(SyncStatusKind::WaitingForConditions));
  EXPECT_EQ(manager_->engine->blockers.get(),
            std::vector<std::string>{"collecting sync condition sample"});
}

TEST_F(SyncCommandsTest, RetryWithoutMirrorSupportStampsTheSyncTime) {
  support::CaptureDb::create(home()).close();
  server_.set_default_reply(
      "/api/framewell/sync",
      ScriptedReply::json(200, R"({"device_id":"dev-1","mirror_support":false})"));
  ASSERT_TRUE(init(server_.base_url()).has_value());
  manager_->auth.set("token-1", "user-1");
  manager_->engine->sync_conditions_allow_run(false);
  manager_->engine->sync_conditions_allow_run(false);
  manager_->engine->set_status(SyncStatus::error("earlier"));
  ASSERT_TRUE(retry_failed_sync_data(*manager_).has_value());
  EXPECT_EQ(manager_->engine->get_status(), SyncStatus(SyncStatusKind::Idle));
  EXPECT_TRUE(manager_->engine->get_persisted().last_sync_at.has_value());
  // One registration told that mirrored tables are not taken; nothing was mirrored.
  EXPECT_EQ(server_.requests_to("/api/framewell/sync").size(), 1U);
}

TEST_F(SyncCommandsTest, StatusKeysInTheirOrder) {
  auto status = get_sync_status(*manager_);
  ASSERT_TRUE(status.has_value());
  std::vector<std::string> keys;
  for (const auto& [key, value] : status->items()) keys.push_back(key);
  const std::vector<std::string> expected = {"status",
                                             "sync_blockers",
                                             "session_manifest_error",
                                             "initialized",
                                             "last_sync_at",
                                             "frames_synced",
                                             "frames_pending",
                                             "ocr_synced",
                                             "ocr_pending",
                                             "transcriptions_synced",
                                             "transcriptions_pending",
                                             "recording_uploads_synced",
                                             "recording_uploads_pending",
                                             "recording_upload_pending_bytes",
                                             "recording_upload_uploaded_bytes",
                                             "last_media_upload_error",
                                             "image_uploads_synced",
                                             "image_uploads_pending",
                                             "image_upload_pending_bytes",
                                             "image_upload_uploaded_bytes",
                                             "last_image_upload_error",
                                             "mirror_rows_synced",
                                             "mirror_rows_pending",
                                             "mirror_rows_failed",
                                             "cleanup_enabled",
                                             "cleanup_retention_days",
                                             "cleanup_stats",
                                             "recording_bytes_used",
                                             "recording_storage_error"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ((*status)["status"], "Disabled");
  EXPECT_EQ((*status)["initialized"], false);
  EXPECT_EQ((*status)["frames_pending"], 0);
}

TEST_F(SyncCommandsTest, DiagnosticsTellWhereTheStateLives) {
  auto diagnostics = get_sync_diagnostics(*manager_);
  ASSERT_TRUE(diagnostics.has_value());
  EXPECT_EQ((*diagnostics)["state_file_path"],
            (home() / ".screenpipe" / "velto-sync-state.json").string());
  EXPECT_EQ((*diagnostics)["state_file_exists"], false);
  EXPECT_EQ((*diagnostics)["machine_id"], manager_->engine->get_persisted().machine_id);
  EXPECT_TRUE((*diagnostics)["last_save_error"].is_null());

  std::filesystem::create_directories(home() / ".screenpipe" / "velto-sync-state.json");
  EXPECT_EQ((*get_sync_diagnostics(*manager_))["state_file_exists"], true);

  unsetenv("HOME");
  auto homeless = get_sync_diagnostics(*manager_);
  EXPECT_EQ((*homeless)["state_file_path"], "unavailable (Could not determine home directory)");
  EXPECT_EQ((*homeless)["state_file_exists"], false);
}

}  // namespace
}  // namespace framewell::commands::sync
