#include "sync/mirror/rounds.h"

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <string>
#include <vector>

#include "support/capture_db.h"
#include "support/fake_workspace_server.h"
#include "support/recording_event_sink.h"
#include "support/temp_home.h"
#include "support/test_engine_services.h"
#include "sync/engine/engine.h"
#include "sync/engine/mod.h"
#include "sync/engine/repair.h"
#include "sync/mirror/planning.h"

namespace framewell::sync::engine {
namespace {

using namespace std::chrono_literals;
using json::Json;
using test_support::ScriptedReply;
using types::MirrorCursorState;
using types::MirrorFailedRow;
using types::MirrorRowKey;

constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

// ---- the row budget -----------------------------------------------------------------------

TEST(MirrorRowBudget, CutBackAfterARefusal) {
  struct Case {
    const char* name;
    std::size_t budget, ceiling, refused_rows;
    std::size_t expected_budget, expected_ceiling;
  };
  const Case cases[] = {
      {"ten rows from unlimited", kUnlimited, kUnlimited, 10, 5, 9},
      {"one row", kUnlimited, kUnlimited, 1, 1, 1},
      {"three rows", kUnlimited, kUnlimited, 3, 1, 2},
      {"never raises what is already lower", 2, 4, 10, 2, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::size_t> budget{c.budget};
    std::atomic<std::size_t> ceiling{c.ceiling};
    cut_mirror_row_budget(budget, ceiling, c.refused_rows);
    EXPECT_EQ(budget.load(), c.expected_budget);
    EXPECT_EQ(ceiling.load(), c.expected_ceiling);
  }
}

TEST(MirrorRowBudget, GrowsOnlyAfterFullFastRequestsUpToTheCeiling) {
  struct Case {
    const char* name;
    std::size_t budget, ceiling, rows;
    base::Clock::Duration elapsed;
    std::size_t expected;
  };
  const Case cases[] = {
      {"full and fast: by half", 5, 9, 5, 1s, 7},
      {"capped by the ceiling", 7, 9, 7, 1s, 9},
      {"at the ceiling it stays", 9, 9, 9, 1s, 9},
      {"one row grows by one", 1, 9, 1, 0s, 2},
      {"just under twenty seconds", 5, 9, 5, 19'999ms, 7},
      {"twenty seconds is too slow", 5, 9, 5, 20s, 5},
      {"fewer rows than the budget", 5, 9, 4, 1s, 5},
      {"unlimited never equals a request", kUnlimited, kUnlimited, 100, 1s, kUnlimited},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::size_t> budget{c.budget};
    const std::atomic<std::size_t> ceiling{c.ceiling};
    grow_mirror_row_budget(budget, ceiling, c.budget, c.rows, c.elapsed);
    EXPECT_EQ(budget.load(), c.expected);
  }
  // The growth target never lowers a budget that another round raised meanwhile.
  std::atomic<std::size_t> budget{20};
  const std::atomic<std::size_t> ceiling{30};
  grow_mirror_row_budget(budget, ceiling, 5, 5, 1s);
  EXPECT_EQ(budget.load(), 20U);
}

// ---- rounds against the fake workspace server ------------------------------------------------

constexpr const char* kSync = "/api/framewell/sync";

ScriptedReply sync_reply(std::string_view processed_tables, bool supported = true,
                         std::string_view device_id = "dev-1") {
  return ScriptedReply::json(
      200, fmt::format(R"({{"device_id":"{}","mirror_support":{},"processed_tables":{}}})",
                       device_id, supported ? "true" : "false", processed_tables));
}

class MirrorRoundsTest : public support::TempHomeTest {
 protected:
  MirrorRoundsTest() {
    db_.emplace(support::CaptureDb::create(home()));
    manager_ = SyncManager::with_runtime(PersistedSyncState{}, {}, parts_.services());
    engine_ = manager_->engine;
    client_.emplace(*WorkspaceSync::create(server_.base_url(), "api-key"));
    machine_id_ = engine_->get_persisted().machine_id;
  }

  // A device the server already knows, so rounds go straight to the rows.
  void known_device() {
    engine_->mirror_support.set(MirrorSupport::Supported);
    engine_->persisted.lock()->supabase_device_id = "dev-1";
  }

  void add_frames(int count, std::size_t text_bytes = 0) {
    for (int i = 0; i < count; ++i) {
      support::Frame frame;
      if (text_bytes > 0) frame.full_text = std::string(text_bytes, 'w');
      db_->add_frame(frame);
    }
  }

  Result<void> run(std::optional<std::size_t> max_rounds = 1, bool retry = false) {
    return run_mirror_table_sync(*engine_, *client_, "token-1", "user-1", machine_id_, max_rounds,
                                 retry);
  }

  std::vector<Json> mirror_bodies() const {
    std::vector<Json> bodies;
    for (const auto& request : server_.requests_to(kSync)) {
      auto body = Json::parse(request.body);
      if (body.contains("tables")) bodies.push_back(std::move(body));
    }
    return bodies;
  }

  MirrorCursorState cursor(const std::string& table) {
    auto state = engine_->get_persisted();
    auto found = state.mirror_cursors.find(table);
    return found == state.mirror_cursors.end() ? MirrorCursorState{} : found->second;
  }

  support::TestEngineParts parts_;
  std::optional<support::CaptureDb> db_;
  test_support::FakeWorkspaceServer server_;
  std::shared_ptr<SyncManager> manager_;
  std::shared_ptr<SyncEngine> engine_;
  std::optional<WorkspaceSync> client_;
  std::string machine_id_;
};

TEST_F(MirrorRoundsTest, RejectedRowsBecomeFailuresAndTheCursorPassesThem) {
  known_device();
  add_frames(10);
  server_.enqueue_reply(kSync, sync_reply(R"({"frames":{"accepted":8,"rejected":[
      {"local_id":3,"error":"bad frame"},{"local_id":4,"error":"bad frame"}]}})"));
  auto result = run();
  ASSERT_TRUE(result.has_value()) << result.error();

  auto state = engine_->get_persisted();
  const auto& failed = state.mirror_failed_rows.at("frames");
  ASSERT_EQ(failed.size(), 2U);
  EXPECT_EQ(failed[0], (MirrorFailedRow{MirrorRowKey{.local_id = 3}, 1, "bad frame"}));
  EXPECT_EQ(failed[1], (MirrorFailedRow{MirrorRowKey{.local_id = 4}, 1, "bad frame"}));
  EXPECT_EQ(state.mirror_cursors.at("frames"), (MirrorCursorState{10, 0}));
  EXPECT_EQ(state.mirror_rows_synced, 8U);
  EXPECT_EQ(state.supabase_device_id, "dev-1");

  auto bodies = mirror_bodies();
  ASSERT_EQ(bodies.size(), 1U);
  const Json& body = bodies[0];
  ASSERT_EQ(body["tables"]["frames"].size(), 10U);
  EXPECT_EQ(body["tables"]["frames"][0]["user_id"], "user-1");
  EXPECT_EQ(body["tables"]["frames"][0]["device_id"], "dev-1");
  EXPECT_EQ(body["frames"], Json::array());
  EXPECT_EQ(body["device"]["machine_id"], machine_id_);
  EXPECT_EQ(body["device"]["os_version"], "");
}

TEST_F(MirrorRoundsTest, ARefusedRequestCutsTheBudgetAndLaterRequestsGrowIt) {
  known_device();
  add_frames(10);
  server_.enqueue_reply(kSync, ScriptedReply::json(413, R"({"code":"SYNC_BUDGET_EXCEEDED"})"));
  auto refused = run();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("Sync ingest failed (413"), std::string::npos) << refused.error();
  EXPECT_EQ(engine_->mirror_row_budget.load(), 5U);
  EXPECT_EQ(engine_->mirror_row_budget_ceiling.load(), 9U);
  EXPECT_EQ(cursor("frames"), MirrorCursorState{});

  server_.set_default_reply(kSync, sync_reply(R"({"frames":{"accepted":100}})"));
  add_frames(20);
  std::vector<std::size_t> sizes;
  std::vector<std::size_t> budgets;
  for (int pass = 0; pass < 4; ++pass) {
    ASSERT_TRUE(run().has_value());
    sizes.push_back(mirror_bodies().back()["tables"]["frames"].size());
    budgets.push_back(engine_->mirror_row_budget.load());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{5, 7, 9, 9}));
  EXPECT_EQ(budgets, (std::vector<std::size_t>{7, 9, 9, 9}));
  EXPECT_EQ(cursor("frames"), (MirrorCursorState{30, 0}));
}

TEST_F(MirrorRoundsTest, BudgetCodeAnywhereInTheErrorCutsTheBudget) {
  known_device();
  add_frames(3);
  server_.enqueue_reply(
      kSync, ScriptedReply::json(500, R"({"error":"too big","code":"SYNC_BUDGET_EXCEEDED"})"));
  ASSERT_FALSE(run().has_value());
  EXPECT_EQ(engine_->mirror_row_budget.load(), 1U);
  EXPECT_EQ(engine_->mirror_row_budget_ceiling.load(), 2U);

  // Other refusals leave it alone.
  engine_->mirror_row_budget.store(kUnlimited);
  server_.enqueue_reply(kSync, ScriptedReply::json(500, R"({"error":"down"})"));
  ASSERT_FALSE(run().has_value());
  EXPECT_EQ(engine_->mirror_row_budget.load(), kUnlimited);
}

TEST_F(MirrorRoundsTest, UnsupportedServerIsNeitherAskedNorRead) {
  engine_->mirror_support.set(MirrorSupport::Unsupported);
  add_frames(3);
  const auto before = engine_->get_persisted();
  ASSERT_TRUE(run().has_value());
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(engine_->get_persisted(), before);
}

TEST_F(MirrorRoundsTest, UnknownSupportRegistersTheDeviceFirst) {
  struct Case {
    const char* name;
    bool registration_supported;
    std::size_t expected_requests;
    MirrorSupport expected_support;
  };
  const Case cases[] = {
      {"server takes mirrored tables", true, 2, MirrorSupport::Supported},
      {"server refuses them", false, 1, MirrorSupport::Unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.reset();
    engine_->mirror_support.set(MirrorSupport::Unknown);
    {
      auto state = engine_->persisted.lock();
      *state = PersistedSyncState{};
      state->machine_id = machine_id_;
      state->supabase_device_id = "old-device";
    }
    if (db_->query_int("SELECT COUNT(*) FROM frames") == 0) add_frames(2);
    server_.enqueue_reply(kSync, sync_reply("{}", c.registration_supported, "dev-new"));
    server_.enqueue_reply(kSync, sync_reply(R"({"frames":{"accepted":2}})", true, "dev-new"));
    auto result = run();
    ASSERT_TRUE(result.has_value()) << result.error();
    auto requests = server_.requests_to(kSync);
    ASSERT_EQ(requests.size(), c.expected_requests);
    EXPECT_FALSE(Json::parse(requests[0].body).contains("tables"));
    EXPECT_EQ(engine_->mirror_support.get(), c.expected_support);
    EXPECT_EQ(engine_->get_persisted().supabase_device_id, "dev-new");
    if (c.expected_requests == 2) {
      EXPECT_EQ(Json::parse(requests[1].body)["tables"]["frames"][0]["device_id"], "dev-new");
      EXPECT_EQ(cursor("frames"), (MirrorCursorState{2, 0}));
    } else {
      EXPECT_EQ(cursor("frames"), MirrorCursorState{});
    }
  }
}

TEST_F(MirrorRoundsTest, AReplyWithoutMirrorSupportAppliesNothing) {
  known_device();
  add_frames(2);
  server_.enqueue_reply(kSync, sync_reply(R"({"frames":{"accepted":2}})", false, "dev-2"));
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(engine_->mirror_support.get(), MirrorSupport::Unsupported);
  auto state = engine_->get_persisted();
  EXPECT_TRUE(state.mirror_cursors.empty());
  EXPECT_EQ(state.mirror_rows_synced, 0U);
  EXPECT_EQ(state.supabase_device_id, "dev-1");
}

TEST_F(MirrorRoundsTest, NothingFetchedStillForgetsVanishedFailures) {
  engine_->persisted.lock()->mirror_failed_rows["frames"] = {
      MirrorFailedRow{MirrorRowKey{.local_id = 99}, 1, "gone"}};
  ASSERT_TRUE(run().has_value());
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(engine_->get_persisted().mirror_failed_rows.empty());
}

TEST_F(MirrorRoundsTest, AnOversizedRowIsQuarantinedWithoutARequest) {
  known_device();
  add_frames(1, MIRROR_REQUEST_BYTE_CAP);
  add_frames(1);
  ASSERT_TRUE(run().has_value());
  EXPECT_TRUE(server_.requests().empty());
  auto state = engine_->get_persisted();
  EXPECT_EQ(state.mirror_cursors.at("frames"), (MirrorCursorState{1, 0}));
  const auto& failed = state.mirror_failed_rows.at("frames");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0].attempts, 1U);
  EXPECT_TRUE(failed[0].last_error->starts_with("Mirror row would serialize to "))
      << *failed[0].last_error;
}

TEST_F(MirrorRoundsTest, ClicksOnlyAreCommittedWithoutARequest) {
  known_device();
  engine_->ui_events_via_mirror.set(true);
  for (int i = 0; i < 3; ++i) db_->add_ui_event({.event_type = "click", .click_count = 0});
  ASSERT_TRUE(run().has_value());
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(cursor("ui_events"), (MirrorCursorState{3, 0}));
}

TEST_F(MirrorRoundsTest, RetryRunSendsEachFailureOnceAndIncludesInputEvents) {
  known_device();
  add_frames(2);
  db_->add_ui_event();
  {
    auto state = engine_->persisted.lock();
    state->mirror_cursors["frames"] = {2, 0};
    state->mirror_cursors["ui_events"] = {1, 0};
    state->mirror_failed_rows["frames"] = {{MirrorRowKey{.local_id = 1}, 3, "x"},
                                           {MirrorRowKey{.local_id = 2}, 5, "x"}};
    state->mirror_failed_rows["ui_events"] = {{MirrorRowKey{.local_id = 1}, 3, "x"}};
  }
  // Frame 1 is refused again; the others go through. A second request would find no reply.
  server_.enqueue_reply(
      kSync, sync_reply(R"({"frames":{"accepted":1,"rejected":[{"local_id":1,"error":"again"}]},
                                             "ui_events":{"accepted":1}})"));
  auto result = run(std::nullopt, /*retry=*/true);
  ASSERT_TRUE(result.has_value()) << result.error();
  auto bodies = mirror_bodies();
  ASSERT_EQ(bodies.size(), 1U);
  EXPECT_EQ(bodies[0]["tables"]["frames"].size(), 2U);
  EXPECT_EQ(bodies[0]["tables"]["ui_events"].size(), 1U);
  auto state = engine_->get_persisted();
  ASSERT_EQ(state.mirror_failed_rows.size(), 1U);
  EXPECT_EQ(state.mirror_failed_rows.at("frames"),
            (std::vector<MirrorFailedRow>{{MirrorRowKey{.local_id = 1}, 4, "again"}}));
  // Retries never move the cursors.
  EXPECT_EQ(cursor("frames"), (MirrorCursorState{2, 0}));
}

TEST_F(MirrorRoundsTest, AReplyAfterANamespaceRotationChangesNothing) {
  known_device();
  add_frames(4);
  auto reply = sync_reply(R"({"frames":{"accepted":4}})", true, "dev-stale");
  reply.delay = 300ms;
  server_.enqueue_reply(kSync, reply);
  auto running = std::async(std::launch::async, [&] { return run(); });
  ASSERT_TRUE(server_.wait_for_requests(kSync, 1, 60s));
  engine_->persisted.with([](PersistedSyncState& state) {
    reset_persisted_state_after_owner_change(state, "user-2", "https://other.example");
  });
  engine_->mirror_support.set(MirrorSupport::Unknown);
  ASSERT_FALSE(running.get().has_value());
  auto state = engine_->get_persisted();
  EXPECT_TRUE(state.mirror_cursors.empty());
  EXPECT_EQ(state.mirror_rows_synced, 0U);
  EXPECT_FALSE(state.supabase_device_id.has_value());
  EXPECT_EQ(engine_->mirror_support.get(), MirrorSupport::Unknown);
}

TEST_F(MirrorRoundsTest, EveryBodyStaysWithinTheCapAndAPassSendsOneRequest) {
  known_device();
  // 60 frames of about 60 KB: about 15 fit into one request.
  for (int i = 0; i < 60; ++i) db_->add_frame({.full_text = std::string(60'000 + i * 7, 'a')});
  server_.set_default_reply(kSync, sync_reply(R"({"frames":{"accepted":100}})"));

  ASSERT_TRUE(run(1).has_value());
  EXPECT_EQ(server_.requests_to(kSync).size(), 1U);

  ASSERT_TRUE(run(std::nullopt).has_value());
  EXPECT_EQ(cursor("frames"), (MirrorCursorState{60, 0}));
  std::size_t rows = 0;
  const auto requests = server_.requests_to(kSync);
  for (std::size_t index = 0; index < requests.size(); ++index) {
    SCOPED_TRACE(index);
    EXPECT_LE(requests[index].body.size(), MIRROR_REQUEST_BYTE_CAP);
    // Filled up to the cap, but for the last one, which takes what is left.
    if (index + 1 < requests.size()) {
      EXPECT_GT(requests[index].body.size(), MIRROR_REQUEST_BYTE_CAP - 70'000);
    }
    rows += Json::parse(requests[index].body)["tables"]["frames"].size();
  }
  EXPECT_EQ(rows, 60U);
}

}  // namespace
}  // namespace framewell::sync::engine
