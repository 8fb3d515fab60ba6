#include "commands/sync_auth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "cloud_logs/cloud_logs.h"
#include "cloud_logs/scope.h"
#include "deep_link/auth.h"
#include "support/logger_cell.h"
#include "support/temp_home.h"
#include "support/test_engine_services.h"

namespace framewell::commands::sync {
namespace {

using framewell::sync::SyncStatus;
using framewell::sync::SyncStatusKind;
using namespace std::chrono_literals;

json::Json credentials(const std::string& token, const std::string& user) {
  return json::Json{{"accessToken", token}, {"userId", user}};
}

class SyncAuthTest : public support::TempHomeTest {
 protected:
  SyncAuthTest() {
    support::empty_logger_cell();
    cloud_logs::SCOPE.reset();
    logs_ = std::make_shared<cloud_logs::CloudLogs>(
        home() / "failures", "run-id",
        std::make_shared<cloud_logs::QueueChannel>(cloud_logs::QUEUE_COMMAND_CAPACITY),
        std::make_shared<std::atomic<std::uint64_t>>(0));
    EXPECT_TRUE(cloud_logs::install_logger(logs_));
    manager_ = framewell::sync::SyncManager::with_runtime(
        framewell::sync::types::PersistedSyncState{}, {}, parts_.services());
  }
  ~SyncAuthTest() override {
    // A tick started by set_sync_auth may still hold the engine; let it end first.
    parts_.telemetry->release_ticks();
    tick_ended();
    support::empty_logger_cell();
  }

  // Waits for the engine's telemetry tick to end, as long as a loaded machine may take.
  bool tick_ended() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (manager_->engine->telemetry_tick_running.load()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  void set(const std::string& token, const std::string& user) {
    ASSERT_TRUE(set_sync_auth(*manager_, credentials(token, user)));
  }
  std::optional<std::string> log_user() { return cloud_logs::current_scope().user_id; }
  std::vector<std::string> secrets() {
    std::lock_guard lock(logs_->secrets.mutex);
    return logs_->secrets.value;
  }
  SyncStatus status() { return manager_->engine->get_status(); }
  bool paused_for_auth() { return manager_->engine->paused_for_auth.get(); }

  support::TestEngineParts parts_;
  std::shared_ptr<cloud_logs::CloudLogs> logs_;
  std::shared_ptr<framewell::sync::SyncManager> manager_;
};

enum class Step { set, clear, suppress, pause_sync, auth_expired };

TEST_F(SyncAuthTest, ANewHandOverLiftsOnlyAPauseLeftByAnExpiredSession) {
  struct Case {
    const char* name;
    SyncStatus start;
    std::vector<Step> steps;
    SyncStatus expected;
    bool expected_flag;
  };
  const Case cases[] = {
      {"idle: suppress", SyncStatusKind::Idle, {Step::suppress}, SyncStatusKind::Paused, true},
      {"idle: suppress then set",
       SyncStatusKind::Idle,
       {Step::suppress, Step::set},
       SyncStatusKind::Idle,
       false},
      {"idle: clear", SyncStatusKind::Idle, {Step::clear}, SyncStatusKind::Paused, false},
      {"idle: clear then set",
       SyncStatusKind::Idle,
       {Step::clear, Step::set},
       SyncStatusKind::Paused,
       false},
      {"disabled: suppress then set",
       SyncStatusKind::Disabled,
       {Step::suppress, Step::set},
       SyncStatusKind::Disabled,
       false},
      {"disabled: clear", SyncStatusKind::Disabled, {Step::clear}, SyncStatusKind::Paused, false},
      {"syncing: suppress",
       SyncStatusKind::Syncing,
       {Step::suppress},
       SyncStatusKind::Paused,
       true},
      {"waiting: suppress then set",
       SyncStatusKind::WaitingForConditions,
       {Step::suppress, Step::set},
       SyncStatusKind::Idle,
       false},
      {"error: clear", SyncStatus::error("boom"), {Step::clear}, SyncStatusKind::Paused, false},
      {"error: suppress then set",
       SyncStatus::error("boom"),
       {Step::suppress, Step::set},
       SyncStatusKind::Idle,
       false},
      {"paused by the worker: suppress then set",
       SyncStatusKind::Paused,
       {Step::suppress, Step::set},
       SyncStatusKind::Paused,
       false},
      {"the engine's own expiry then set",
       SyncStatusKind::Idle,
       {Step::auth_expired, Step::set},
       SyncStatusKind::Idle,
       false},
      {"suppress, pause_sync, then set",
       SyncStatusKind::Idle,
       {Step::suppress, Step::pause_sync, Step::set},
       SyncStatusKind::Paused,
       false},
      {"suppress then clear then set",
       SyncStatusKind::Idle,
       {Step::suppress, Step::clear, Step::set},
       SyncStatusKind::Paused,
       false},
      {"set while idle changes nothing",
       SyncStatusKind::Idle,
       {Step::set},
       SyncStatusKind::Idle,
       false},
      {"set while syncing changes nothing",
       SyncStatusKind::Syncing,
       {Step::set},
       SyncStatusKind::Syncing,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_->engine->set_status(c.start);
    for (Step step : c.steps) {
      switch (step) {
        case Step::set:
          set("token-abcdefgh", "user-1");
          break;
        case Step::clear:
          ASSERT_TRUE(clear_sync_auth(*manager_));
          break;
        case Step::suppress:
          ASSERT_TRUE(suppress_sync_auth(*manager_));
          break;
        case Step::pause_sync:
          manager_->engine->set_status(SyncStatusKind::Paused);
          break;
        case Step::auth_expired:
          manager_->engine->handle_auth_expired();
          break;
      }
    }
    EXPECT_EQ(status(), c.expected);
    EXPECT_EQ(paused_for_auth(), c.expected_flag);
  }
}

TEST_F(SyncAuthTest, SignInIdIsKeptForTheSameWorkerAndRenewedOtherwise) {
  set("token-one-abcdef", "user-1");
  auto first = manager_->auth.get();
  ASSERT_TRUE(first);

  set("token-two-abcdef", "user-1");
  auto refreshed = manager_->auth.get();
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->access_token, "token-two-abcdef");
  EXPECT_EQ(refreshed->auth_session_id, first->auth_session_id);

  set("token-three-abc", "user-2");
  auto other = manager_->auth.get();
  ASSERT_TRUE(other);
  EXPECT_NE(other->auth_session_id, first->auth_session_id);
  EXPECT_EQ(log_user(), "user-2");

  ASSERT_TRUE(clear_sync_auth(*manager_));
  EXPECT_FALSE(manager_->auth.get());
  EXPECT_EQ(log_user(), std::nullopt);
  set("token-three-abc", "user-2");
  auto after_clear = manager_->auth.get();
  ASSERT_TRUE(after_clear);
  EXPECT_NE(after_clear->auth_session_id, other->auth_session_id);

  ASSERT_TRUE(suppress_sync_auth(*manager_));
  EXPECT_FALSE(manager_->auth.get());
  EXPECT_EQ(log_user(), std::nullopt);
  set("token-three-abc", "user-2");
  auto after_suppress = manager_->auth.get();
  ASSERT_TRUE(after_suppress);
  EXPECT_NE(after_suppress->auth_session_id, after_clear->auth_session_id);
}

TEST_F(SyncAuthTest, TokensStayMaskedAndShortOnesAreStoredButNotMasked) {
  set("seven77", "user-1");
  EXPECT_EQ(manager_->auth.get()->access_token, "seven77");
  EXPECT_TRUE(secrets().empty());

  set("eight888", "user-1");
  set("eight888", "user-1");
  EXPECT_EQ(secrets(), (std::vector<std::string>{"eight888"}));

  ASSERT_TRUE(clear_sync_auth(*manager_));
  ASSERT_TRUE(suppress_sync_auth(*manager_));
  EXPECT_EQ(secrets(), (std::vector<std::string>{"eight888"}));
}

TEST_F(SyncAuthTest, HandingOverABrowserSignInsTokenAcceptsItsCallback) {
  auto callback = deep_link_auth::parse_callback(
      "velto-recorder://callback?state=s#access_token=browser-access-1"
      "&refresh_token=browser-refresh-2");
  ASSERT_TRUE(callback);
  deep_link_auth::await_acceptance(*callback);
  EXPECT_TRUE(secrets().empty());

  set("browser-access-1", "user-1");
  EXPECT_EQ(secrets(), (std::vector<std::string>{"browser-access-1", "browser-refresh-2"}));
}

TEST_F(SyncAuthTest, EmptyValuesAreStoredAsTheyAre) {
  set("", "");
  auto tokens = manager_->auth.get();
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->access_token, "");
  EXPECT_EQ(tokens->user_id, "");
}

TEST_F(SyncAuthTest, ClearingWithoutTokensIsNoError) {
  auto cleared = clear_sync_auth(*manager_);
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->is_null());
  auto suppressed = suppress_sync_auth(*manager_);
  ASSERT_TRUE(suppressed);
  EXPECT_TRUE(suppressed->is_null());
  EXPECT_EQ(status(), SyncStatus(SyncStatusKind::Paused));
}

TEST_F(SyncAuthTest, OneTelemetryTickAtATimeAndTheReplyDoesNotWaitForIt) {
  parts_.telemetry->hold_ticks();
  auto reply = set_sync_auth(*manager_, credentials("token-abcdefgh", "user-1"));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->is_null());
  ASSERT_TRUE(parts_.telemetry->wait_for_ticks(1));

  // The first tick is held open: a second hand-over replies at once and starts none.
  set("token-abcdefgh", "user-1");
  EXPECT_EQ(parts_.telemetry->ticks_started(), 1u);

  parts_.telemetry->release_ticks();
  ASSERT_TRUE(tick_ended());
  set("token-abcdefgh", "user-1");
  EXPECT_TRUE(parts_.telemetry->wait_for_ticks(2));
}

TEST_F(SyncAuthTest, BadArgumentsFailBeforeAnythingChanges) {
  struct Case {
    const char* name;
    json::Json arguments;
    const char* expected;
  };
  const Case cases[] = {
      {"missing token", json::Json{{"userId", "u"}},
       "command set_sync_auth missing required key accessToken"},
      {"missing user", json::Json{{"accessToken", "t"}},
       "command set_sync_auth missing required key userId"},
      {"token not a string", json::Json{{"accessToken", 5}, {"userId", "u"}},
       "invalid args `accessToken` for command `set_sync_auth`: invalid type: integer `5`, "
       "expected a string"},
      {"user null", json::Json{{"accessToken", "t"}, {"userId", nullptr}},
       "invalid args `userId` for command `set_sync_auth`: invalid type: null, expected a string"},
  };
  manager_->engine->set_status(SyncStatusKind::Idle);
  ASSERT_TRUE(suppress_sync_auth(*manager_));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = set_sync_auth(*manager_, c.arguments);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
  }
  EXPECT_FALSE(manager_->auth.get());
  EXPECT_EQ(status(), SyncStatus(SyncStatusKind::Paused));
  EXPECT_TRUE(paused_for_auth());
  EXPECT_EQ(parts_.telemetry->ticks_started(), 0u);
}

}  // namespace
}  // namespace framewell::commands::sync
