/*
 * Runs the hook against a sync manager built from test services in a temporary home. One test
 * takes away what the hook needs and expects false with a telemetry tick all the same; the other
 * supplies user, server, client and database and expects a recorded snapshot.
 */
#include "screenpipe/storage/system_config.h"

#include <gtest/gtest.h>

#include "support/capture_db.h"
#include "support/temp_home.h"
#include "support/test_engine_services.h"
#include "sync/recording_system_client/client.h"

namespace framewell::screenpipe {
namespace {

class SystemConfigBeforeHdCapture : public support::TempHomeTest {
 protected:
  // Declared before sync_, whose initializer already calls parts_.services().
  support::TestEngineParts parts_;
  std::shared_ptr<sync::SyncManager> sync_ =
      sync::SyncManager::with_runtime(sync::types::PersistedSyncState{}, {}, parts_.services());
};

TEST_F(SystemConfigBeforeHdCapture, UnavailableStillStartsATelemetryTick) {
  auto hook = system_config_before_hd_capture(sync_);
  EXPECT_FALSE(hook()) << "nobody signed in";
  sync_->auth.set("token-1", "user-1");
  EXPECT_FALSE(hook()) << "sync has no workspace address yet";
  EXPECT_TRUE(parts_.telemetry->wait_for_ticks(1)) << "one tick at a time";
}

TEST_F(SystemConfigBeforeHdCapture, ReadsTheOwnerAndServerOfTheSyncStateItBindsTo) {
  // Long enough that the texts live on the heap, where a dangling view of them shows.
  const std::string owner = "7d1c6a0e-5b8f-4e43-9a57-1f0c2d3e4b5a";
  const std::string server = "http://127.0.0.1:9/a-workspace-server-address";
  // Created and closed first, so the hook finds a database to take the fingerprint from.
  support::CaptureDb::create(home()).close();
  sync::types::PersistedSyncState state;
  // The blanks around the id make the comparison depend on trimming.
  state.sync_user_id = "  " + owner + " ";
  state.workspace_url = server;
  auto bound = sync::SyncManager::with_runtime(state, {}, parts_.services());
  bound->auth.set("token-1", owner);
  auto client = sync::recording_system_client::WorkspaceSync::create(server, "api-key");
  ASSERT_TRUE(client.has_value()) << client.error();
  bound->engine->client.set(*client);
  EXPECT_TRUE(system_config_before_hd_capture(bound)());
}

}  // namespace
}  // namespace framewell::screenpipe
