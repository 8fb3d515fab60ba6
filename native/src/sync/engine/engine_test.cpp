/*
 * Exercises the sync engine through a SyncManager built on fake services: status changes,
 * persisting, run conditions, the update hold, audits and telemetry ticks. The fixture takes the
 * engine out of the manager, so a test can act on either and see the same state. Many tests write
 * a status, blocker list or flag straight into the engine, call one operation, and then read back
 * the engine, the recorded events or the fake telemetry. The tests of the thirty-second wait move
 * a fake clock by hand, and those with real background work wait for it with a deadline. Without
 * an application handle the engine saves no state file, so tests that need a save install one
 * first.
 */
#include "sync/engine/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/files/fs.h"
#include "cloud_logs/scope.h"
#include "support/captured_logs.h"
#include "support/recording_event_sink.h"
#include "support/temp_home.h"
#include "support/test_engine_services.h"
#include "sync/engine/mod.h"
#include "sync/engine/state.h"

namespace framewell::sync {
namespace {

using namespace std::chrono_literals;
using types::SyncStatusKind;

class EngineTest : public support::TempHomeTest {
 protected:
  EngineTest() {
    // These two interfaces raise no connection blocker. The blocked test swaps in wwan0 to get
    // one.
    parts_.system->interfaces = {"lo", "eth0"};
    manager_ = SyncManager::with_runtime(types::PersistedSyncState{}, {}, parts_.services());
    // This is a second owner of the engine, so dropping manager_ alone would not destroy it. The
    // last test therefore builds its own manager.
    engine_ = manager_->engine;
  }

  // What init_sync leaves behind: an application handle whose events the test can read.
  void give_app_handle() { engine_->app_handle.set(AppHandle{events_}); }

  // Members are destroyed in reverse order, so engine_ and manager_ let go of the fakes before
  // parts_ is torn down. Keep parts_ declared first.
  support::TestEngineParts parts_;
  std::shared_ptr<SyncManager> manager_;
  std::shared_ptr<SyncEngine> engine_;
  std::shared_ptr<support::RecordingEventSink> events_ =
      std::make_shared<support::RecordingEventSink>();
};

// The status tests loop over this list, so a status left out of it goes unchecked there.
const SyncStatus kAllStatuses[] = {
    SyncStatusKind::Idle,   SyncStatusKind::Syncing,   SyncStatusKind::WaitingForConditions,
    SyncStatusKind::Paused, SyncStatus::error("boom"), SyncStatusKind::Disabled,
};

// These are the two statuses that neither an auth expiry nor a failed pass may overwrite.
bool is_paused_or_disabled(const SyncStatus& status) {
  return status.kind == SyncStatusKind::Paused || status.kind == SyncStatusKind::Disabled;
}

TEST_F(EngineTest, FreshEngineIsDisabledWithoutClientOrAddress) {
  EXPECT_EQ(engine_->get_status(), SyncStatus(SyncStatusKind::Disabled));
  EXPECT_FALSE(engine_->initialized.get());
  EXPECT_FALSE(engine_->client.get().has_value());
  EXPECT_FALSE(engine_->current_workspace_url().has_value());
  EXPECT_EQ(engine_->mirror_support.get(), MirrorSupport::Unknown);
  EXPECT_EQ(engine_->mirror_row_budget.load(), std::numeric_limits<std::size_t>::max());
  EXPECT_FALSE(manager_->loop_started.get());
  // The manager and the engine share one token holder.
  manager_->auth.set("token-1234", "user-1");
  ASSERT_TRUE(engine_->auth.get().has_value());
  EXPECT_EQ(engine_->auth.get()->user_id, "user-1");
}

// The trailing slash given to create is gone from the reported address. Nothing has to listen on
// the port, as the test only reads the address back.
TEST_F(EngineTest, CurrentWorkspaceUrlIsTheClientsBaseAddress) {
  auto client = WorkspaceSync::create("http://127.0.0.1:9/", "key");
  ASSERT_TRUE(client.has_value()) << client.error();
  engine_->client.set(*client);
  EXPECT_EQ(engine_->current_workspace_url(), "http://127.0.0.1:9");
}

// Six statuses with the flag off and on make twelve cases. Idle, Syncing, WaitingForConditions and
// Error become Paused with the flag set. Paused and Disabled keep both values, so a pause that was
// not caused by auth is not relabelled as one.
TEST_F(EngineTest, PauseForAuthExpiryOnlyPausesARunningEngine) {
  for (const auto& before : kAllStatuses) {
    for (bool flag_before : {false, true}) {
      SCOPED_TRACE(engine::sync_status_audit_label(before) + (flag_before ? " flagged" : ""));
      // The status is written directly because set_status would also clear the flag, as the next
      // test shows.
      engine_->status.set(before);
      engine_->paused_for_auth.set(flag_before);
      engine_->pause_for_auth_expiry();
      if (is_paused_or_disabled(before)) {
        EXPECT_EQ(engine_->get_status(), before);
        EXPECT_EQ(engine_->paused_for_auth.get(), flag_before);
      } else {
        EXPECT_EQ(engine_->get_status(), SyncStatus(SyncStatusKind::Paused));
        EXPECT_TRUE(engine_->paused_for_auth.get());
      }
    }
  }
}

TEST_F(EngineTest, SetStatusAlwaysClearsTheAuthPause) {
  for (const auto& next : kAllStatuses) {
    SCOPED_TRACE(engine::sync_status_audit_label(next));
    // Starting from Idle lets the expiry take effect. The ASSERT below then proves the flag was
    // set, so finding it cleared afterwards is the work of set_status.
    engine_->status.set(SyncStatusKind::Idle);
    engine_->pause_for_auth_expiry();
    ASSERT_TRUE(engine_->paused_for_auth.get());
    // Setting Paused clears the flag as well, so an explicit pause is kept apart from an auth
    // pause.
    engine_->set_status(next);
    EXPECT_EQ(engine_->get_status(), next);
    EXPECT_FALSE(engine_->paused_for_auth.get());
  }
}

TEST_F(EngineTest, FailedPassKeepsAPauseOrDisabledStatus) {
  for (const auto& before : kAllStatuses) {
    SCOPED_TRACE(engine::sync_status_audit_label(before));
    engine_->status.set(before);
    // Only the Paused case carries the flag. It plays a pass that fails after an expired login has
    // already paused the engine.
    engine_->paused_for_auth.set(before.kind == SyncStatusKind::Paused);
    // The return value tells whether the error was stored. It is false when the status was Paused
    // or Disabled and had to stay.
    const bool stored = engine_->set_error_after_failed_pass("Sync ingest failed");
    EXPECT_EQ(stored, !is_paused_or_disabled(before));
    if (stored) {
      EXPECT_EQ(engine_->get_status(), SyncStatus::error("Sync ingest failed"));
    } else {
      EXPECT_EQ(engine_->get_status(), before);
      // An auth pause stays liftable by the next set_sync_auth.
      EXPECT_EQ(engine_->paused_for_auth.get(), before.kind == SyncStatusKind::Paused);
    }
  }
}

TEST_F(EngineTest, AuthExpiryBeforeInitChangesNothingAndEmitsNothing) {
  engine_->handle_auth_expired();
  EXPECT_EQ(engine_->get_status(), SyncStatus(SyncStatusKind::Disabled));
  EXPECT_FALSE(engine_->paused_for_auth.get());
  EXPECT_TRUE(events_->events().empty());
}

TEST_F(EngineTest, AuthExpiryPausesAndTellsThePage) {
  give_app_handle();
  // A fresh engine is Disabled, and an expiry leaves that status alone, so the engine has to be
  // moved to Idle first.
  engine_->set_status(SyncStatusKind::Idle);
  engine_->handle_auth_expired();
  EXPECT_EQ(engine_->get_status(), SyncStatus(SyncStatusKind::Paused));
  EXPECT_TRUE(engine_->paused_for_auth.get());
  auto events = events_->events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].name, "sync-auth-expired");
  // The event is a bare signal: its name carries the whole message.
  EXPECT_TRUE(events[0].payload.is_null());
}

// The label of an error is "Error: " followed by its message, so an empty message leaves the
// prefix with its trailing space. Both functions are checked against the same table because their
// texts must agree.
TEST(SyncStatusAuditLabel, NamesEveryStatus) {
  struct Case {
    SyncStatus status;
    const char* label;
  };
  const Case cases[] = {
      {SyncStatusKind::Idle, "Idle"},
      {SyncStatusKind::Syncing, "Syncing"},
      {SyncStatusKind::WaitingForConditions, "WaitingForConditions"},
      {SyncStatusKind::Paused, "Paused"},
      {SyncStatus::error("disk full"), "Error: disk full"},
      {SyncStatus::error(""), "Error: "},
      {SyncStatusKind::Disabled, "Disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(engine::sync_status_audit_label(c.status), c.label);
    EXPECT_EQ(sync_status_for_action_detail(c.status), c.label);
  }
}

TEST(Hostname, UnknownWhenTheSystemReportsNone) {
  auto [system, state] = support::make_fake_system_info();
  EXPECT_EQ(engine::hostname(*system), "test-host");
  // The state object is shared with the fake system, so clearing the name here changes what the
  // same system reports on the next call.
  state->host_name.reset();
  EXPECT_EQ(engine::hostname(*system), "unknown");
}

// ---- persisting ---------------------------------------------------------------------------

TEST_F(EngineTest, PersistBeforeInitWritesNothing) {
  // The planted error tells a skipped save from a successful one, because a successful save would
  // clear it.
  engine_->last_save_error.set("earlier failure");
  engine_->persist_snapshot(engine_->get_persisted());
  EXPECT_FALSE(std::filesystem::exists(*state::sync_state_path()));
  EXPECT_EQ(engine_->last_save_error.get(), "earlier failure");
}

TEST_F(EngineTest, PersistWritesTheSnapshotAndClearsTheLastError) {
  give_app_handle();
  engine_->last_save_error.set("earlier failure");
  auto snapshot = engine_->get_persisted();
  // A value set by the test shows that the file holds the snapshot passed in, and not merely the
  // state the engine already had.
  snapshot.last_synced_frames_id = 42;
  engine_->persist_snapshot(snapshot);
  EXPECT_FALSE(engine_->last_save_error.get().has_value());
  auto text = fs::read_file(*state::sync_state_path());
  ASSERT_TRUE(text.has_value());
  // Reading back through the decoder checks that what was written can be loaded again, not just
  // that a file exists.
  auto read_back = state::decode_state_value(*json::parse(*text));
  ASSERT_TRUE(read_back.has_value());
  EXPECT_EQ(read_back->last_synced_frames_id, 42);
  EXPECT_EQ(read_back->machine_id, snapshot.machine_id);
}

TEST_F(EngineTest, FailedPersistIsKeptAsTheLastSaveError) {
  // Without the handle the persist would stop before reaching the disk, and the write failure
  // would never happen.
  give_app_handle();
  // A file where the folder should be makes every write fail.
  ASSERT_TRUE(fs::write_owner_only(home() / ".screenpipe", "not a folder").has_value());
  engine_->persist_snapshot(engine_->get_persisted());
  ASSERT_TRUE(engine_->last_save_error.get().has_value());
  EXPECT_FALSE(engine_->last_save_error.get()->empty());
}

// ---- conditions on the engine ---------------------------------------------------------------

TEST_F(EngineTest, BlockedCheckMovesOnlyRunningStatusesToWaiting) {
  // Replacing both interfaces with wwan0 is what produces the "mobile or metered connection"
  // blocker expected below.
  parts_.system->interfaces = {"wwan0"};
  struct Case {
    SyncStatus before;
    SyncStatus after;
  };
  // Idle, Error and WaitingForConditions end as WaitingForConditions. A pass under way keeps
  // Syncing, and Paused and Disabled are not turned into a wait that would later lift itself.
  const Case cases[] = {
      {SyncStatusKind::Idle, SyncStatusKind::WaitingForConditions},
      {SyncStatus::error("x"), SyncStatusKind::WaitingForConditions},
      {SyncStatusKind::WaitingForConditions, SyncStatusKind::WaitingForConditions},
      {SyncStatusKind::Syncing, SyncStatusKind::Syncing},
      {SyncStatusKind::Paused, SyncStatusKind::Paused},
      {SyncStatusKind::Disabled, SyncStatusKind::Disabled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(engine::sync_status_audit_label(c.before));
    engine_->status.set(c.before);
    // The stale entry proves that a check replaces the blocker list rather than adding to it.
    engine_->blockers.set({"stale"});
    // With true the check answers on the first call. With false it first gathers samples, as the
    // scheduled test below shows.
    EXPECT_FALSE(engine_->sync_conditions_allow_run(true));
    EXPECT_EQ(engine_->get_status(), c.after);
    EXPECT_EQ(engine_->blockers.get(), std::vector<std::string>{"mobile or metered connection"});
  }
}

TEST_F(EngineTest, AllowedCheckClearsBlockersAndLeavesWaiting) {
  struct Case {
    SyncStatus before;
    SyncStatus after;
  };
  // An allowed check only undoes a wait. An Error stays, although a blocked check would have
  // replaced it with WaitingForConditions.
  const Case cases[] = {
      {SyncStatusKind::WaitingForConditions, SyncStatusKind::Idle},
      {SyncStatusKind::Syncing, SyncStatusKind::Syncing},
      {SyncStatus::error("x"), SyncStatus::error("x")},
      {SyncStatusKind::Paused, SyncStatusKind::Paused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(engine::sync_status_audit_label(c.before));
    engine_->status.set(c.before);
    engine_->blockers.set({"stale"});
    // The answer is true even for a paused engine: it speaks of the conditions and not of the
    // status.
    EXPECT_TRUE(engine_->sync_conditions_allow_run(true));
    EXPECT_EQ(engine_->get_status(), c.after);
    EXPECT_TRUE(engine_->blockers.get().empty());
  }
}

// Three calls are needed. The first collects a sample and refuses, the second still waits for two
// stable samples, and the third is allowed and turns WaitingForConditions back into Idle.
TEST_F(EngineTest, ScheduledChecksCollectFirstThenNeedTwoFitSamples) {
  engine_->set_status(SyncStatusKind::Idle);
  EXPECT_FALSE(engine_->sync_conditions_allow_run(false));
  EXPECT_EQ(engine_->blockers.get(), std::vector<std::string>{"collecting sync condition sample"});
  EXPECT_FALSE(engine_->sync_conditions_allow_run(false));
  EXPECT_EQ(engine_->blockers.get(),
            std::vector<std::string>{"waiting for 2 stable low-load samples"});
  EXPECT_EQ(engine_->get_status(), SyncStatus(SyncStatusKind::WaitingForConditions));
  EXPECT_TRUE(engine_->sync_conditions_allow_run(false));
  EXPECT_EQ(engine_->get_status(), SyncStatus(SyncStatusKind::Idle));
}

// ---- the update hold ------------------------------------------------------------------------

TEST_F(EngineTest, UpdatePreparationGivesUpAfterThirtySecondsWhileAPassRuns) {
  // Holding the run lock plays the part of a running pass. The preparation blocks while it waits,
  // so it has to run on another thread.
  auto pass = engine_->run_lock.acquire();
  auto preparation =
      std::async(std::launch::async, [&] { return engine_->pause_and_wait_for_idle(); });
  // The clock may only move once the other thread is asleep on it. Advancing earlier could miss
  // the sleeper and leave the test hanging.
  ASSERT_TRUE(parts_.clock.wait_for_sleepers(1));
  parts_.clock.advance(29s);
  // After 29 s the preparation has to be asleep again, still waiting. One more second makes 30 and
  // reaches the limit, which pins the boundary from both sides.
  ASSERT_TRUE(parts_.clock.wait_for_sleepers(1));
  EXPECT_EQ(preparation.wait_for(0ms), std::future_status::timeout);
  parts_.clock.advance(1s);
  auto result = preparation.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Sync is still busy. Try the update again shortly.");
  // Giving up must leave no hold behind, or passes would stay blocked although no update is
  // coming.
  EXPECT_FALSE(engine_->update_hold.with([](auto& hold) { return hold.has_value(); }));
}

TEST_F(EngineTest, UpdatePreparationTakesTheLockWhenThePassEndsInTime) {
  auto pass = engine_->run_lock.acquire();
  auto preparation =
      std::async(std::launch::async, [&] { return engine_->pause_and_wait_for_idle(); });
  ASSERT_TRUE(parts_.clock.wait_for_sleepers(1));
  // The lock is freed before the clock moves, so the preparation finds it available when it wakes.
  pass.release();
  parts_.clock.advance(1s);
  EXPECT_TRUE(preparation.get().has_value());
  // Success leaves the engine holding its run lock for the update, and this call gives it back.
  manager_->cancel_update();
}

TEST_F(EngineTest, UpdateHoldStopsPassesUntilCancelled) {
  give_app_handle();
  ASSERT_TRUE(engine_->pause_and_wait_for_idle().has_value());
  // The state was saved for the update.
  EXPECT_TRUE(std::filesystem::exists(*state::sync_state_path()));
  // The hold keeps the run lock after pause_and_wait_for_idle has returned, so no pass can slip in
  // before the update.
  EXPECT_FALSE(engine_->run_lock.try_acquire().has_value());

  // With a hold already in place the second call is refused with its own message, and not with the
  // one for a busy engine.
  auto second = engine_->pause_and_wait_for_idle();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "An app update is already being installed.");

  // A pass waits for the run lock; only the cancel, from another thread, lets it start.
  std::promise<void> pass_started;
  std::thread pass([&] {
    auto guard = engine_->run_lock.acquire();
    pass_started.set_value();
  });
  auto started = pass_started.get_future();
  // This wait uses real time: if the lock were free, the pass would be expected to start well
  // within 100 ms.
  EXPECT_EQ(started.wait_for(100ms), std::future_status::timeout);
  std::thread([&] { manager_->cancel_update(); }).join();
  // The generous limit matters only on failure, since the wait ends as soon as the pass starts.
  EXPECT_EQ(started.wait_for(10s), std::future_status::ready);
  // The pass drops its guard as its thread ends, so the join must come before the last try_acquire
  // or that could find the lock still taken.
  pass.join();
  // Cancelling again without a kept guard changes nothing.
  manager_->cancel_update();
  EXPECT_TRUE(engine_->run_lock.try_acquire().has_value());
}

TEST_F(EngineTest, UpdatePreparationGivesTheLockBackWhenTheSaveFails) {
  // The handle makes the preparation save its state, and the file planted on the next line makes
  // that save fail. Both the run lock and the hold must then be given back.
  give_app_handle();
  ASSERT_TRUE(fs::write_owner_only(home() / ".screenpipe", "not a folder").has_value());
  auto result = engine_->pause_and_wait_for_idle();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(engine_->run_lock.try_acquire().has_value());
  EXPECT_FALSE(engine_->update_hold.with([](auto& hold) { return hold.has_value(); }));
}

// ---- audits and telemetry ticks ---------------------------------------------------------------

TEST_F(EngineTest, OperationResultChoosesTheAuditOutcome) {
  // The three calls below cover the choice in order. A failure gives "error" with its message,
  // success while WaitingForConditions gives "blocked" with the blockers, and other success gives
  // "accepted" without details.
  const SyncStatus previous(SyncStatusKind::Idle);
  // An error wins over everything.
  manager_->record_sync_operation_result("trigger_sync_now", previous, fail("Sync ingest failed"));
  // Old blockers are not reported while the status is not WaitingForConditions.
  engine_->blockers.set({"stale"});
  engine_->status.set(SyncStatusKind::Idle);
  manager_->record_sync_operation_result("trigger_sync_now", previous, {});
  engine_->blockers.set({"mobile or metered connection", "CPU 95% above 90%"});
  engine_->status.set(SyncStatusKind::WaitingForConditions);
  manager_->record_sync_operation_result("trigger_sync_now", previous, {});

  // The audits are read without waiting, so the test relies on each record being there when its
  // call returns. Spawned audits have to be waited for instead.
  auto audits = parts_.telemetry->audits();
  ASSERT_EQ(audits.size(), 3U);
  EXPECT_EQ(audits[0].outcome, "error");
  EXPECT_EQ(audits[0].details, std::vector<std::string>{"Sync ingest failed"});
  EXPECT_EQ(audits[1].outcome, "accepted");
  EXPECT_TRUE(audits[1].details.empty());
  EXPECT_EQ(audits[2].outcome, "blocked");
  EXPECT_EQ(audits[2].details,
            (std::vector<std::string>{"mobile or metered connection", "CPU 95% above 90%"}));
  EXPECT_EQ(audits[2].previous_status, previous);
}

TEST_F(EngineTest, SpawnedAuditRunsInTheCallersScope) {
  cloud_logs::Scope scope;
  scope.user_id = "user-7";
  // The scope is active only inside this call, while the audit is recorded in the background. The
  // caller's user id therefore has to travel with it.
  cloud_logs::scoped(scope, [&] {
    manager_->spawn_sync_action_audit("pause_sync", "accepted", SyncStatusKind::Idle, {});
  });
  ASSERT_TRUE(parts_.telemetry->wait_for_audits(1));
  auto audit = parts_.telemetry->audits().at(0);
  EXPECT_EQ(audit.action, "pause_sync");
  EXPECT_EQ(audit.scope_user_id, "user-7");
}

TEST_F(EngineTest, SpawnedAuditWritesItsDebugLineFirst) {
  support::CapturedLogs logs;
  manager_->spawn_sync_action_audit("sync_now", "blocked", SyncStatus::error("disk \"full\""),
                                    {"sync status is Error: disk", "CPU 95%"});
  // The debug line is written before the audit is recorded, so once the audit has arrived the line
  // must be in the captured logs.
  ASSERT_TRUE(parts_.telemetry->wait_for_audits(1));
  const auto records = logs.records();
  // Other code may log during the test, so the line is picked out by its target.
  const auto line = std::find_if(records.begin(), records.end(), [](const auto& record) {
    return record.target == "framewell_poc_lib::sync";
  });
  ASSERT_NE(line, records.end());
  EXPECT_EQ(line->level, observability::Level::Debug);
  // The log prints the status and the details in quoted form, so the quotes inside the error
  // message are escaped. The audit label would read "Error: " and the plain message.
  EXPECT_EQ(line->message,
            "Sync action: action=sync_now previous=Error(\"disk \\\"full\\\"\") result=blocked "
            "details=[\"sync status is Error: disk\", \"CPU 95%\"]");
}

TEST_F(EngineTest, OneTelemetryTickAtATime) {
  // Holding the ticks keeps the first one running, so the second spawn meets a tick in progress.
  parts_.telemetry->hold_ticks();
  engine_->spawn_telemetry_tick();
  ASSERT_TRUE(parts_.telemetry->wait_for_ticks(1));
  engine_->spawn_telemetry_tick();
  EXPECT_TRUE(engine_->telemetry_tick_running.load());
  parts_.telemetry->release_ticks();
  // The flag clears when the tick ends; then a new one may start.
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       engine_->telemetry_tick_running.load() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(engine_->telemetry_tick_running.load());
  // The count is still 1, so the second spawn was dropped and not queued for later.
  EXPECT_EQ(parts_.telemetry->ticks_started(), 1U);
  engine_->spawn_telemetry_tick();
  EXPECT_TRUE(parts_.telemetry->wait_for_ticks(2));
}

TEST_F(EngineTest, RecordingStartWithoutASnapshotStillStartsATelemetryTick) {
  EXPECT_FALSE(engine_->record_system_config_for_recording_start()) << "nobody signed in";
  // With a user signed in the call gets past the first refusal and stops at the next one, as no
  // client has been set to supply an address.
  manager_->auth.set("token-1", "user-1");
  EXPECT_FALSE(engine_->record_system_config_for_recording_start()) << "no workspace address";
  EXPECT_TRUE(parts_.telemetry->wait_for_ticks(1));
}

// Ticks that throw what they like, audits that wait until the test lets them finish.
class UnrulyTelemetry final : public telemetry::TelemetryOperations {
 public:
  void run_telemetry_tick(SyncEngine&, std::stop_token) override {
    ++ticks;
    // The first tick throws a standard exception and later ones throw an int, which a handler for
    // std::exception would not catch.
    if (ticks == 1) throw std::runtime_error("queue file unreadable");
    throw 7;
  }
  void record_sync_action_audit(SyncEngine&, const std::string&, const SyncStatus&,
                                const std::string&, const std::vector<std::string>&) override {
    // The delay keeps audits unfinished when the manager is destroyed, so the test can see whether
    // shutdown waits for them.
    std::this_thread::sleep_for(200ms);
    ++audits;
  }
  bool record_system_config_snapshot(SyncEngine&, std::optional<std::string>, const std::string&,
                                     const std::string&, const std::string&) override {
    return true;
  }
  void flush_telemetry_queue_inner(SyncEngine&, std::stop_token) override {}

  // Both counters are atomic because background work raises them while the test thread reads them.
  std::atomic<int> ticks = 0;
  std::atomic<int> audits = 0;
};

TEST_F(EngineTest, BackgroundWorkSurvivesAnyThrowAndIsJoinedWhenTheEngineGoes) {
  support::CapturedLogs logs;
  auto telemetry = std::make_shared<UnrulyTelemetry>();
  auto services = parts_.services();
  // Only the telemetry operations are replaced; the other services are still the fixture's fakes.
  services.telemetry.operations = telemetry;
  auto manager = SyncManager::with_runtime(types::PersistedSyncState{}, {}, std::move(services));

  // A tick that throws, whatever it throws, leaves the way open for the next one.
  for (int tick = 1; tick <= 2; ++tick) {
    manager->engine->spawn_telemetry_tick();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Both conditions are needed. The count rises before the throw, so it can already be right
    // while the running flag is still set.
    while ((telemetry->ticks < tick || manager->engine->telemetry_tick_running) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(telemetry->ticks, tick);
    EXPECT_FALSE(manager->engine->telemetry_tick_running);
  }
  // The running flag clears as the throw unwinds the tick, before the loop logs the failure,
  // so the second line is waited for rather than expected at once.
  const auto failures_logged = [&logs](std::string& logged) {
    // Each call refills the caller's string, so after the loop it holds the same text that was
    // last counted.
    logged = logs.all_text();
    std::size_t failures = 0;
    for (auto at = logged.find("Loop telemetry-tick failed"); at != std::string::npos;
         at = logged.find("Loop telemetry-tick failed", at + 1))
      ++failures;
    return failures;
  };
  std::string logged;
  const auto logged_by = std::chrono::steady_clock::now() + 30s;
  while (failures_logged(logged) < 2 && std::chrono::steady_clock::now() < logged_by)
    std::this_thread::sleep_for(1ms);
  EXPECT_NE(logged.find("Loop telemetry-tick failed: queue file unreadable"), std::string::npos)
      << logged;
  // The second throw is no exception type: the loop still logs it.
  EXPECT_EQ(failures_logged(logged), 2U) << logged;

  // Audits still queued when the manager goes are recorded before it is gone: nothing runs
  // on after shutdown.
  for (int i = 0; i < 3; ++i)
    manager->spawn_sync_action_audit("pause", "accepted", SyncStatusKind::Idle, {});
  // A weak pointer lets the test see whether the engine is gone without keeping it alive.
  std::weak_ptr<SyncEngine> engine = manager->engine;
  manager.reset();
  EXPECT_TRUE(engine.expired());
  // All three audits were recorded by the time reset returned, although each of them sleeps for
  // 200 ms.
  EXPECT_EQ(telemetry->audits, 3);
}

}  // namespace
}  // namespace framewell::sync
