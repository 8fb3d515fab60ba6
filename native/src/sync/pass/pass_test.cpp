#include "sync/pass/pass.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/capture_db.h"
#include "support/captured_logs.h"
#include "support/deep_tree.h"
#include "support/fake_workspace_server.h"
#include "support/recording_event_sink.h"
#include "support/temp_home.h"
#include "support/test_engine_services.h"
#include "support/unreadable_state_file.h"
#include "sync/engine/mod.h"
#include "sync/engine/state.h"
#include "sync/pass/loop.h"
#include "sync/pass/manual_sync.h"
#include "sync/pass/phases.h"
#include "sync/pass/stats.h"
#include "sync/session/manifest.h"

namespace framewell::sync {
namespace {

using namespace std::chrono_literals;
using test_support::ScriptedReply;
using types::SyncStatus;

constexpr const char* kSync = "/api/framewell/sync";
constexpr const char* kSessions = "/api/framewell/sessions";
constexpr const char* kCheckpoint = "/api/framewell/checkpoint-v2";
constexpr const char* kConfirmAll =
    R"({"device_id":"dev-1","processed_collections":{"frame_useful_text":100000,
        "speakers":100000,"meetings":100000}})";

// A capture database with five frames, a signed-in user and an engine configured against
// the fake server, as init_sync leaves it (without the loops).
class PassTest : public support::TempHomeTest {
 protected:
  PassTest() {
    db_.emplace(support::CaptureDb::create(home()));
    const auto chunk = db_->add_video_chunk({.end_time = 1'700'000'000.0});
    for (int i = 0; i < 5; ++i) db_->add_frame({.video_chunk_id = chunk, .offset_index = i});
    db_->close();
    server_.set_default_reply(kSync, ScriptedReply::json(200, kConfirmAll));
    manager_ = SyncManager::with_runtime(types::PersistedSyncState{}, {}, parts_.services());
    engine_ = manager_->engine;
    manager_->auth.set("token-1", "user-1");
    engine_->client.set(*WorkspaceSync::create(server_.base_url(), "api-key"));
    engine_->app_handle.set(AppHandle{events_});
    engine_->initialized.set(true);
    engine_->set_status(types::SyncStatusKind::Idle);
    // Mirroring has tests of its own; here the server takes no mirrored tables.
    engine_->mirror_support.set(MirrorSupport::Unsupported);
  }

  // Scheduled runs need two fit samples in a row after the first one.
 public:
  void settle_conditions() {
    engine_->sync_conditions_allow_run(false);
    engine_->sync_conditions_allow_run(false);
  }

  void save_session(bool ended) {
    session_health::StoredSession session;
    session.user_id = "user-1";
    session.process_id = static_cast<std::uint32_t>(::getpid());
    session.manifest.session_id = "0b9e3c52-3d0e-4e4a-9a43-7b8f4f7a1c11";
    session.manifest.started_at = "2025-03-01T09:30:00+00:00";
    if (ended) session.manifest.ended_at = "2025-03-01T10:30:00+00:00";
    ASSERT_TRUE(session_health::save(session).has_value());
  }

  support::TestEngineParts parts_;
  std::optional<support::CaptureDb> db_;
  test_support::FakeWorkspaceServer server_;
  std::shared_ptr<support::RecordingEventSink> events_ =
      std::make_shared<support::RecordingEventSink>();
  std::shared_ptr<SyncManager> manager_;
  std::shared_ptr<SyncEngine> engine_;
};

TEST_F(PassTest, APassDeliversTheBatchEndsIdleAndSavesItsProgress) {
  save_session(false);
  ASSERT_TRUE(engine::run_once_internal(*engine_, true).has_value());
  EXPECT_EQ(engine_->get_status(), SyncStatus(types::SyncStatusKind::Idle));
  auto state = engine_->get_persisted();
  EXPECT_EQ(state.last_synced_frames_id, 5);
  ASSERT_TRUE(state.last_sync_at.has_value());
  EXPECT_TRUE(state.last_sync_at->ends_with("+00:00")) << *state.last_sync_at;
  EXPECT_EQ(engine_->pending_counts.get(), db_reader::PendingCounts{});
  // Manifests go before the capture batch.
  auto requests = server_.requests();
  ASSERT_GE(requests.size(), 2U);
  EXPECT_EQ(requests.front().path, kSessions);
  EXPECT_EQ(requests.back().path, kSync);
  // The run's log scope went with the batch.
  EXPECT_TRUE(requests.back().header("x-recorder-operation-id").has_value());
  auto saved = state::sync_state_path();
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(std::filesystem::exists(*saved));
}

// The fresh start a manual sync gives failed uploads needs the upload state: one that cannot
// be read fails the request before any pass, and nothing is saved over it.
TEST_F(PassTest, AManualSyncStopsAtAnUnreadableUploadStateAndKeepsIt) {
  media_state::RecordingUploadState failed;
  failed.mark_failed(types::RecordingChunkKind::Video, 1, "boom");
  const support::UnreadableStateFile uploads(
      home() / ".screenpipe" / "velto-recording-upload-state.json", failed.serialize());
  auto result = trigger_now(*manager_);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to read media upload state ")) << result.error();
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(uploads.untouched());
}

TEST_F(PassTest, TheGateLetsNothingThroughWhileSyncingPausedOrDisabled) {
  for (auto kind : {types::SyncStatusKind::Syncing, types::SyncStatusKind::Paused,
                    types::SyncStatusKind::Disabled}) {
    SCOPED_TRACE(std::string(types::variant_name(kind)));
    engine_->set_status(kind);
    ASSERT_TRUE(engine::run_once_internal(*engine_, true).has_value());
    EXPECT_EQ(engine_->get_status(), SyncStatus(kind));
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(PassTest, AFailedPhaseLeavesTheErrorAndNoSyncTime) {
  engine_->set_status(SyncStatus::error("earlier"));
  server_.enqueue_reply(kSync, ScriptedReply::json(500, R"({"error":"down"})"));
  support::CapturedLogs logs;
  auto result = engine::run_once_internal(*engine_, true);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Sync ingest failed (500 Internal Server Error)"))
      << result.error();
  EXPECT_EQ(engine_->get_status(), SyncStatus::error(result.error()));
  EXPECT_FALSE(engine_->get_persisted().last_sync_at.has_value());
  bool warned = false;
  for (const auto& record : logs.records()) {
    if (record.message.starts_with("Sync operation finished: ")) {
      warned = record.level == observability::Level::Warn;
      auto summary = json::Json::parse(record.message.substr(25));
      EXPECT_EQ(summary["error"], result.error());
      EXPECT_EQ(summary["manual"], true);
    }
  }
  EXPECT_TRUE(warned);
}

TEST_F(PassTest, APauseDuringThePhasesHolds) {
  auto reply = ScriptedReply::json(200, kConfirmAll);
  reply.delay = 300ms;
  server_.enqueue_reply(kSync, reply);
  auto pass =
      std::async(std::launch::async, [&] { return engine::run_once_internal(*engine_, true); });
  ASSERT_TRUE(server_.wait_for_requests(kSync, 1, 60s));
  engine_->set_status(types::SyncStatusKind::Paused);
  ASSERT_TRUE(pass.get().has_value());
  EXPECT_EQ(engine_->get_status(), SyncStatus(types::SyncStatusKind::Paused));
}

TEST_F(PassTest, ScheduledTicksReactToTheOutcome) {
  struct Case {
    const char* name;
    std::function<void(PassTest&)> arrange;
    SyncStatus expected;
    std::size_t auth_events;
  };
  const Case cases[] = {
      {"expired session pauses and tells the page once",
       [](PassTest& t) {
         t.server_.enqueue_reply(kSync, ScriptedReply::json(401, R"({"error":"jwt expired"})"));
       },
       SyncStatus(types::SyncStatusKind::Paused), 1},
      {"nobody signed in stays silent", [](PassTest& t) { t.manager_->auth.clear(); },
       SyncStatus(types::SyncStatusKind::Idle), 0},
      {"not initialised stays silent", [](PassTest& t) { t.engine_->client.set(std::nullopt); },
       SyncStatus(types::SyncStatusKind::Idle), 0},
      {"other failures become the Error status",
       [](PassTest& t) {
         t.server_.enqueue_reply(kSync, ScriptedReply::json(200, R"({"device_id":""})"));
       },
       SyncStatus::error("Ingest response missing device_id"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PassTest& self = *this;
    manager_->auth.set("token-1", "user-1");
    engine_->client.set(*WorkspaceSync::create(server_.base_url(), "api-key"));
    engine_->set_status(types::SyncStatusKind::Idle);
    {
      auto state = engine_->persisted.lock();
      state->last_synced_frames_id = 0;
    }
    const auto before = events_->count(SYNC_AUTH_EXPIRED_EVENT);
    c.arrange(self);
    settle_conditions();
    engine::run_scheduled_tick(*engine_);
    EXPECT_EQ(engine_->get_status(), c.expected);
    EXPECT_EQ(events_->count(SYNC_AUTH_EXPIRED_EVENT) - before, c.auth_events);
  }
}

TEST_F(PassTest, SummaryCarriesTheConstantsAndKeysInNameOrder) {
  types::SyncStats stats;
  stats.frames_pending = 4;
  auto summary = engine::operation_summary({}, false, 12, stats);
  std::vector<std::string> keys;
  for (const auto& [key, value] : summary.items()) keys.push_back(key);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.size(), 13U);
  EXPECT_TRUE(summary["error"].is_null());
  EXPECT_EQ(summary["mirror_batch_limit"], 1);
  EXPECT_EQ(summary["mirror_batch_max_bytes"], 921600);
  EXPECT_EQ(summary["next_tick_seconds"], 60);
  EXPECT_EQ(summary["pending"]["frames"], 4);
  EXPECT_EQ(summary["status"], "Disabled");
}

// ---- statistics -----------------------------------------------------------------------

TEST_F(PassTest, StatisticsUseThePassCountsAndReuseTheStorageFigureForFiveMinutes) {
  const auto media = home() / ".screenpipe" / "data" / "a.mp4";
  std::filesystem::create_directories(media.parent_path());
  std::ofstream(media) << std::string(1000, 'x');

  auto first = engine::get_stats(*engine_);
  EXPECT_EQ(first.frames_pending, 5);  // counted: no pass has completed
  EXPECT_EQ(first.recording_bytes_used, 1000U);
  EXPECT_FALSE(first.session_manifest_error.has_value());
  engine_->pending_counts.set(db_reader::PendingCounts{1, 2, 3});
  std::ofstream(media) << std::string(2000, 'x');

  parts_.clock.advance(299s + 900ms);
  auto cached = engine::get_stats(*engine_);
  EXPECT_EQ(cached.frames_pending, 1);
  EXPECT_EQ(cached.transcriptions_pending, 3);
  EXPECT_EQ(cached.recording_bytes_used, 1000U);

  parts_.clock.advance(100ms);
  EXPECT_EQ(engine::get_stats(*engine_).recording_bytes_used, 2000U);

  parts_.clock.advance(300s);
  support::make_too_deep_tree(media.parent_path() / "deep");
  auto failed = engine::get_stats(*engine_);
  support::remove_too_deep_tree(media.parent_path() / "deep");
  EXPECT_EQ(failed.recording_bytes_used, 2000U);  // the last good figure, however old
  ASSERT_TRUE(failed.recording_storage_error.has_value());
  EXPECT_TRUE(failed.recording_storage_error->starts_with("Could not measure recording storage: "));
  EXPECT_EQ(failed.mirror_rows_pending, 0U);  // mirror support unknown: nothing counted
}

TEST_F(PassTest, StatisticsReportUnreadableSessionFiles) {
  const auto dir = home() / ".screenpipe" / "recording-sessions";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "0b9e3c52-3d0e-4e4a-9a43-7b8f4f7a1c11.json") << "{";
  EXPECT_EQ(engine::get_stats(*engine_).session_manifest_error,
            std::string(session_health::UNREADABLE_SESSION_MESSAGE));
}

// ---- the loop -------------------------------------------------------------------------

TEST(SyncLoopPacing, OffsetFromTheMachineId) {
  EXPECT_EQ(engine::pacing_offset("abc"), std::chrono::nanoseconds(1'952'114'874));
  EXPECT_EQ(engine::pacing_offset(""), std::chrono::nanoseconds(50'991'872'227));
  auto schedule = engine::paced_sync_interval("abc");
  EXPECT_EQ(schedule.period, 60s);
  EXPECT_EQ(schedule.missed, base::MissedTicks::Skip);
  EXPECT_EQ(schedule.first_delay, std::chrono::nanoseconds(1'952'114'874));
  // A shortened interval keeps the machine's place within it.
  auto short_schedule = engine::paced_sync_interval("", 5s);
  EXPECT_EQ(short_schedule.period, 5s);
  EXPECT_EQ(short_schedule.first_delay, std::chrono::nanoseconds(50'991'872'227 % 5'000'000'000));
}

TEST(SyncLoopPacing, TheTestSettingShortensTheIntervalOnlyToWholeSecondsUpToAMinute) {
  const std::pair<const char*, std::chrono::seconds> cases[] = {
      {nullptr, 60s}, {"", 60s},   {"5", 5s},   {"1", 1s},   {"60", 60s},  {"0", 60s},
      {"61", 60s},    {"-5", 60s}, {"5s", 60s}, {" 5", 60s}, {"2.5", 60s},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value ? value : "(unset)");
    EXPECT_EQ(engine::sync_interval(value), expected);
  }
}

TEST_F(PassTest, TheThirdTickSendsAfterTheConditionsSettled) {
  save_session(false);
  db_->exec("BEGIN");
  for (int i = 0; i < 3; ++i)
    db_->add_ui_event({.session_id = "0b9e3c52-3d0e-4e4a-9a43-7b8f4f7a1c11"});
  db_->exec("COMMIT");
  db_->close();
  engine_->mirror_support.set(MirrorSupport::Unknown);
  server_.set_default_reply(
      kCheckpoint,
      ScriptedReply::json(202, R"({"accepted":true,"message_id":"m","persisted":true})"));
  // The mirror device registration, the mirror request, then the capture batch.
  server_.enqueue_reply(kSync,
                        ScriptedReply::json(200, R"({"device_id":"dev-1","mirror_support":true})"));
  server_.enqueue_reply(kSync,
                        ScriptedReply::json(200, R"({"device_id":"dev-1","mirror_support":true,
      "processed_tables":{"frames":{"accepted":5},"video_chunks":{"accepted":1}}})"));
  engine_->persisted.with([](types::PersistedSyncState& state) { state.machine_id = "abc"; });

  auto loops = engine::start_loop(engine_);
  // Both loops wait on the clock: the cleanup tick has already run once.
  ASSERT_TRUE(parts_.clock.wait_for_sleepers(2));
  auto tick = [&] {
    parts_.clock.advance(60s);
    ASSERT_TRUE(parts_.clock.wait_for_sleepers(2));
  };
  parts_.clock.advance(1'952'114'874ns);
  ASSERT_TRUE(parts_.clock.wait_for_sleepers(2));
  EXPECT_EQ(engine_->blockers.get(), std::vector<std::string>{"collecting sync condition sample"});
  EXPECT_EQ(engine_->get_status(), SyncStatus(types::SyncStatusKind::WaitingForConditions));
  tick();
  EXPECT_TRUE(server_.requests_to(kSync).empty());
  tick();

  std::vector<std::string> order;
  for (const auto& request : server_.requests()) {
    std::string step = request.path;
    if (request.path == kSync) {
      auto body = json::Json::parse(request.body);
      step = body.contains("tables")  ? "mirror"
             : body["frames"].empty() ? "registration"
                                      : "capture";
    }
    if (order.empty() || order.back() != step) order.push_back(step);
  }
  EXPECT_EQ(order, (std::vector<std::string>{kSessions, kCheckpoint, "registration", "mirror",
                                             "capture"}));
  EXPECT_TRUE(engine_->get_persisted().last_sync_at.has_value());
  EXPECT_EQ(engine_->get_status(), SyncStatus(types::SyncStatusKind::Idle));

  const auto before = std::chrono::steady_clock::now();
  loops->stop();
  // The loops sleep on a clock nobody advances any more: only the stop ends their waits.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
}

}  // namespace
}  // namespace framewell::sync
