#include "screenpipe/storage/system_config.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"
#include "support/test_engine_services.h"

namespace framewell::screenpipe {
namespace {

class SystemConfigBeforeHdCapture : public support::TempHomeTest {
 protected:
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

}  // namespace
}  // namespace framewell::screenpipe
