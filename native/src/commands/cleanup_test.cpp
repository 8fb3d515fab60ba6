/*
 * Runs the cleanup commands against a real SyncManager in a temporary home folder. The tests
 * follow a setting from the page's arguments to the saved state file, and check that failures of
 * the save and of the cleanup pass come back as error texts.
 */
#include "commands/cleanup.h"

#include <gtest/gtest.h>

#include "support/recording_event_sink.h"
#include "support/temp_home.h"
#include "support/test_engine_services.h"
#include "sync/engine/state.h"

namespace framewell::commands::cleanup {
namespace {

using framewell::sync::SyncManager;

class CleanupCommandsTest : public support::TempHomeTest {
 protected:
  // Starts from a default sync state and records events instead of showing them. parts_ is
  // declared before manager_, so it is destroyed after the manager built on its services.
  CleanupCommandsTest() {
    manager_ = SyncManager::with_runtime(framewell::sync::types::PersistedSyncState{}, {},
                                         parts_.services());
    manager_->engine->app_handle.set(
        framewell::sync::AppHandle{std::make_shared<support::RecordingEventSink>()});
  }
  support::TestEngineParts parts_;
  std::shared_ptr<SyncManager> manager_;
};

TEST_F(CleanupCommandsTest, SettingsAreCheckedStoredAndSaved) {
  struct Refused {
    json::Json arguments;
    const char* error_start;
  };
  const Refused refused[] = {
      {{{"enabled", true}, {"retentionDays", -1}}, "invalid args `retentionDays`"},
      {{{"enabled", true}, {"retentionDays", 2.5}}, "invalid args `retentionDays`"},
      {{{"enabled", true}, {"retentionDays", 4294967296LL}}, "invalid args `retentionDays`"},
      {{{"enabled", "yes"}, {"retentionDays", 3}}, "invalid args `enabled`"},
      {{{"enabled", true}}, "command set_cleanup_config missing required key retentionDays"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.arguments.dump());
    auto result = set_cleanup_config(*manager_, c.arguments);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.error_start)) << result.error();
  }
  // The refused calls changed nothing: the defaults, 0 days and enabled, are still in place. This
  // includes the call with a valid `enabled` and no retentionDays.
  EXPECT_EQ(manager_->engine->get_persisted().cleanup_retention_days, 0U);
  EXPECT_TRUE(manager_->engine->get_persisted().cleanup_enabled);

  auto stored = set_cleanup_config(*manager_, {{"enabled", false}, {"retentionDays", 45}});
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_TRUE(stored->is_null());
  // Loads the state anew instead of asking the manager, which shows that the values were saved and
  // not just held in memory.
  auto saved = framewell::sync::state::load();
  EXPECT_FALSE(saved.cleanup_enabled);
  EXPECT_EQ(saved.cleanup_retention_days, 45U);
}

TEST_F(CleanupCommandsTest, AFailedSaveReachesThePage) {
  // A folder where the sync-state file belongs: the save cannot replace it.
  std::filesystem::create_directories(home() / ".screenpipe" / "velto-sync-state.json" / "x");
  // Keeps what the failed save prints out of the test output; the captured text is thrown away and
  // not checked.
  testing::internal::CaptureStderr();
  auto result = set_cleanup_config(*manager_, {{"enabled", true}, {"retentionDays", 7}});
  (void)testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
}

TEST_F(CleanupCommandsTest, ARunWithoutACaptureDatabaseFailsWithItsText) {
  auto result = trigger_cleanup_now(*manager_);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to open screenpipe DB for cleanup: "))
      << result.error();
  // A pass that fails this early leaves no stats behind, so it cannot be taken for a finished one.
  EXPECT_FALSE(manager_->engine->cleanup_stats.get().has_value());
}

}  // namespace
}  // namespace framewell::commands::cleanup
