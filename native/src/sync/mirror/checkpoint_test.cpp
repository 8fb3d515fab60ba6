#include "sync/mirror/checkpoint.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "support/capture_db.h"
#include "support/fake_workspace_server.h"
#include "support/recording_event_sink.h"
#include "support/temp_home.h"
#include "support/test_engine_services.h"
#include "sync/engine/engine.h"
#include "sync/engine/mod.h"
#include "sync/engine/repair.h"
#include "sync/engine/state.h"
#include "sync/mirror/planning.h"

namespace framewell::sync::checkpoint {
namespace {

using namespace std::chrono_literals;
using json::Json;
using mirror::MirrorPendingBatch;
using mirror::MirrorRow;
using mirror::MirrorTableBatch;
using test_support::ScriptedReply;
using types::MirrorCursorState;
using types::MirrorRowKey;
using types::PersistedSyncState;

const CheckpointDevice kDevice{"host", "machine-1", "macos", ""};

MirrorRow event(std::int64_t id, Json session = "A", std::size_t text_bytes = 10) {
  MirrorRow row;
  row.key = MirrorRowKey{.local_id = id};
  row.payload = Json{{"local_id", id},
                     {"event_type", "key"},
                     {"session_id", std::move(session)},
                     {"text_content", std::string(text_bytes, 't')}};
  row.cursor = id;
  return row;
}

MirrorRow click(std::int64_t id, Json session = "A") {
  MirrorRow row = event(id, std::move(session), 0);
  row.payload["event_type"] = "click";
  row.payload["click_count"] = 0;
  return row;
}

std::vector<MirrorTableBatch> input_events(std::vector<MirrorRow> rows) {
  return {MirrorTableBatch{"ui_events", std::move(rows)}};
}

std::vector<std::int64_t> ids_of(const MirrorPendingBatch& batch) {
  std::vector<std::int64_t> ids;
  for (const auto& table : batch.tables) {
    EXPECT_EQ(table.table, "ui_events");
    for (const auto& row : table.rows) ids.push_back(*row.key.local_id);
  }
  return ids;
}

// The planned rows of any form that carries rows; empty for NothingToSend.
const MirrorPendingBatch* batch_of(const CheckpointPlan& plan) {
  if (auto* ready = std::get_if<CheckpointReadyToSend>(&plan)) return &ready->batch;
  if (auto* clicks = std::get_if<CheckpointClicksOnly>(&plan)) return &clicks->batch;
  if (auto* oversized = std::get_if<CheckpointOversized>(&plan)) return &oversized->batch;
  return nullptr;
}

// ---- request and device ---------------------------------------------------------------------

TEST(CheckpointRequestJson, DeviceWithoutUserAndEventsInOrder) {
  types::SupabaseDevice device{"user-1", "host", "machine-1", std::nullopt, std::nullopt};
  CheckpointRequest request{checkpoint_device(device), {Json{{"b", 1}, {"a", 2}}, Json{{"c", 3}}}};
  EXPECT_EQ(
      *checkpoint_request_json(request),
      R"({"device":{"device_name":"host","machine_id":"machine-1","os_name":"","os_version":""},)"
      R"("ui_events":[{"a":2,"b":1},{"c":3}]})");
  EXPECT_EQ(*checkpoint_request_json_bytes(request), checkpoint_request_json(request)->size());
}

// ---- planning -------------------------------------------------------------------------------

TEST(PlanCheckpointUiEvents, PlansALeadingRunOfOneSession) {
  struct Case {
    const char* name;
    std::vector<MirrorRow> rows;
    std::vector<std::int64_t> planned;
    std::size_t events;
  };
  std::vector<MirrorRow> many;
  for (std::int64_t id = 1; id <= 600; ++id) many.push_back(event(id));
  std::vector<std::int64_t> first_500;
  for (std::int64_t id = 1; id <= 500; ++id) first_500.push_back(id);
  const Case cases[] = {
      {"sessions A, A, B", {event(1, "A"), event(2, "A"), event(3, "B")}, {1, 2}, 2},
      {"no session after a session", {event(1, "A"), event(2, nullptr)}, {1}, 1},
      {"rows without a session string group together",
       {event(1, nullptr), event(2, 7), event(3, "A")},
       {1, 2},
       2},
      {"600 small events: the first 500", many, first_500, 500},
      {"clicks belong to the plan, not the request",
       {click(1), event(2), click(3), event(4)},
       {1, 2, 3, 4},
       2},
      {"a click of another session ends the plan", {event(1, "A"), click(2, "B")}, {1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckpointRequest request{kDevice, {}};
    auto plan = plan_checkpoint_ui_events(request, input_events(c.rows));
    ASSERT_TRUE(plan.has_value()) << plan.error();
    auto* ready = std::get_if<CheckpointReadyToSend>(&*plan);
    ASSERT_NE(ready, nullptr);
    EXPECT_EQ(ids_of(ready->batch), c.planned);
    EXPECT_EQ(request.ui_events.size(), c.events);
    EXPECT_EQ(ready->body_bytes, *checkpoint_request_json_bytes(request));
  }
}

TEST(PlanCheckpointUiEvents, SizeCapEdges) {
  // How long a request holding only event 1 with `text` bytes of text is.
  auto request_bytes = [](std::size_t text) {
    return *checkpoint_request_json_bytes(
        CheckpointRequest{kDevice, {event(1, "A", text).payload}});
  };
  const std::size_t overhead = request_bytes(0);
  const std::size_t exact = engine::MIRROR_REQUEST_BYTE_CAP - overhead;

  {
    SCOPED_TRACE("exactly the cap fits");
    CheckpointRequest request{kDevice, {}};
    auto plan = plan_checkpoint_ui_events(request, input_events({event(1, "A", exact)}));
    ASSERT_TRUE(std::holds_alternative<CheckpointReadyToSend>(*plan));
    EXPECT_EQ(std::get<CheckpointReadyToSend>(*plan).body_bytes, engine::MIRROR_REQUEST_BYTE_CAP);
  }
  {
    SCOPED_TRACE("one byte more is set aside alone");
    CheckpointRequest request{kDevice, {}};
    auto plan =
        plan_checkpoint_ui_events(request, input_events({event(1, "A", exact + 1), event(2)}));
    auto* oversized = std::get_if<CheckpointOversized>(&*plan);
    ASSERT_NE(oversized, nullptr);
    EXPECT_EQ(oversized->bytes, engine::MIRROR_REQUEST_BYTE_CAP + 1);
    EXPECT_EQ(ids_of(oversized->batch), std::vector<std::int64_t>{1});
    EXPECT_TRUE(request.ui_events.empty());
  }
  {
    SCOPED_TRACE("an event that fits alone but not after others waits");
    CheckpointRequest request{kDevice, {}};
    auto plan = plan_checkpoint_ui_events(
        request, input_events({event(1, "A", 100), event(2, "A", exact - 50), event(3)}));
    EXPECT_EQ(ids_of(*batch_of(*plan)), std::vector<std::int64_t>{1});
    EXPECT_EQ(request.ui_events.size(), 1U);
  }
  {
    SCOPED_TRACE("clicks ahead of an oversized event are committed first");
    CheckpointRequest request{kDevice, {}};
    auto plan = plan_checkpoint_ui_events(
        request, input_events({click(1), click(2), event(3, "A", exact + 9)}));
    ASSERT_TRUE(std::holds_alternative<CheckpointClicksOnly>(*plan));
    EXPECT_EQ(ids_of(*batch_of(*plan)), (std::vector<std::int64_t>{1, 2}));
  }
}

TEST(PlanCheckpointUiEvents, AddedUpSizeEqualsTheWholeRequestOnRandomEvents) {
  std::mt19937 random(7);
  const std::vector<std::string> texts = {"", "\"quoted\"", "\xc3\xa9\xe2\x82\xac", "bad \xff utf8",
                                          "\n\t\x02"};
  for (int trial = 0; trial < 25; ++trial) {
    SCOPED_TRACE(trial);
    // Every fifth trial has rows large enough to reach the cap.
    const std::size_t largest_text = trial % 5 == 0 ? 60'000 : 3'000;
    std::vector<MirrorRow> rows;
    for (int id = 1; id <= 40; ++id) {
      MirrorRow row =
          event(id, "A", std::uniform_int_distribution<std::size_t>(0, largest_text)(random));
      row.payload["note"] =
          texts[std::uniform_int_distribution<std::size_t>(0, texts.size() - 1)(random)];
      row.payload["x"] = std::uniform_int_distribution<std::int64_t>(-1'000'000, 1'000'000)(random);
      rows.push_back(std::move(row));
    }
    CheckpointRequest request{kDevice, {}};
    auto plan = plan_checkpoint_ui_events(request, input_events(rows));
    auto* ready = std::get_if<CheckpointReadyToSend>(&*plan);
    ASSERT_NE(ready, nullptr);
    EXPECT_EQ(ready->body_bytes, *checkpoint_request_json_bytes(request));
    EXPECT_LE(ready->body_bytes, engine::MIRROR_REQUEST_BYTE_CAP);
  }
}

TEST(PlanCheckpointUiEvents, NothingToSendWithoutInputEvents) {
  CheckpointRequest request{kDevice, {}};
  EXPECT_TRUE(
      std::holds_alternative<CheckpointNothingToSend>(*plan_checkpoint_ui_events(request, {})));
  EXPECT_TRUE(std::holds_alternative<CheckpointNothingToSend>(
      *plan_checkpoint_ui_events(request, std::vector{MirrorTableBatch{"frames", {event(1)}}})));
}

// ---- replies ----------------------------------------------------------------------------------

TEST(ReadCheckpointResponse, Table) {
  struct Case {
    const char* name;
    const char* body;
    std::optional<CheckpointResponse> expected;
    const char* error;
  };
  const Case cases[] = {
      {"all four",
       R"({"accepted":true,"message_id":"m","persisted":false,"committed_local_ids":[1,3]})",
       CheckpointResponse{true, "m", false, {1, 3}}, nullptr},
      {"persisted null and ids absent",
       R"({"accepted":false,"message_id":"m","persisted":null,"x":1})",
       CheckpointResponse{false, "m", std::nullopt, {}}, nullptr},
      {"missing accepted", R"({"message_id":"m"})", std::nullopt, "missing field `accepted`"},
      {"message id of the wrong type", R"({"accepted":true,"message_id":5})", std::nullopt,
       "invalid type: integer `5`, expected a string"},
      {"an id that is not an integer",
       R"({"accepted":true,"message_id":"m","committed_local_ids":[1.5]})", std::nullopt,
       "invalid type: floating point `1.5`, expected i64"},
      {"a key given twice",
       R"({"accepted":true,"message_id":"m","persisted":true,"persisted":false})", std::nullopt,
       "duplicate field `persisted`"},
      {"not an object", R"([true,"m"])", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = read_checkpoint_response(c.body);
    if (c.expected) {
      ASSERT_TRUE(response.has_value()) << response.error();
      EXPECT_EQ(*response, *c.expected);
    } else {
      ASSERT_FALSE(response.has_value());
      if (c.error != nullptr) {
        EXPECT_EQ(response.error(), c.error);
      }
    }
  }
}

TEST(EvaluateCheckpointResponse, Table) {
  struct Case {
    const char* name;
    CheckpointResponse response;
    const char* error;  // nullptr: a submission
    bool pending;
  };
  const Case cases[] = {
      {"persisted and accepted", {true, " m-1 ", true, {}}, nullptr, false},
      {"pending, accepted not consulted", {false, "m-1", false, {1}}, nullptr, true},
      {"blank message id",
       {true, "   ", true, {}},
       "Recorder checkpoint response missing message_id",
       false},
      {"persisted not given",
       {true, "m-1", std::nullopt, {}},
       "Recorder checkpoint server cannot confirm database commits; upgrade Recording System "
       "before syncing inputs",
       false},
      {"persisted but not accepted",
       {false, "m-1", true, {}},
       "Recorder checkpoint was not accepted",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto submission = evaluate_checkpoint_response(c.response);
    if (c.error != nullptr) {
      ASSERT_FALSE(submission.has_value());
      EXPECT_EQ(submission.error(), c.error);
      continue;
    }
    ASSERT_TRUE(submission.has_value()) << submission.error();
    if (c.pending) {
      EXPECT_EQ(std::get<CheckpointPending>(*submission).message_id, "m-1");
      EXPECT_EQ(std::get<CheckpointPending>(*submission).committed_local_ids,
                std::vector<std::int64_t>{1});
    } else {
      EXPECT_EQ(std::get<CheckpointPersisted>(*submission).message_id, "m-1");
    }
  }
}

TEST(CommittedCheckpointPrefix, StopsAtTheFirstUncommittedEvent) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> prefix;
  };
  // Planned: click 1, events 2, 3, 4, click 5.
  const Case cases[] = {
      {"first and third event", {2, 4}, {1, 2}},
      {"none", {}, {1}},
      {"all events", {2, 3, 4}, {1, 2, 3, 4, 5}},
      {"ids in any order", {4, 3, 2}, {1, 2, 3, 4, 5}},
      {"later ids do not count past a gap", {3, 4}, {1}},
  };
  MirrorPendingBatch planned;
  planned.tables = input_events({click(1), event(2), event(3), event(4), click(5)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids_of(committed_checkpoint_prefix(planned, c.ids)), c.prefix);
  }
}

// ---- against the fake workspace server ----------------------------------------------------

constexpr const char* kCheckpoint = "/api/framewell/checkpoint-v2";

class CheckpointStepTest : public support::TempHomeTest {
 protected:
  CheckpointStepTest() {
    db_.emplace(support::CaptureDb::create(home()));
    manager_ = SyncManager::with_runtime(PersistedSyncState{}, {}, parts_.services());
    engine_ = manager_->engine;
    engine_->app_handle.set(AppHandle{events_});
    client_.emplace(*recording_system_client::WorkspaceSync::create(server_.base_url(), "api-key"));
    machine_id_ = engine_->get_persisted().machine_id;
  }

  void add_events(int count, std::string session = "s-1") {
    for (int i = 0; i < count; ++i) db_->add_ui_event({.session_id = session});
  }

  Result<CheckpointProgress> step() {
    return try_sync_ui_checkpoint(*engine_, *client_, "token-1", "user-1", machine_id_);
  }

  MirrorCursorState cursor() {
    auto state = engine_->get_persisted();
    auto found = state.mirror_cursors.find("ui_events");
    return found == state.mirror_cursors.end() ? MirrorCursorState{} : found->second;
  }

  bool state_saved() const {
    return std::filesystem::exists(home() / ".screenpipe" / "velto-sync-state.json");
  }

  support::TestEngineParts parts_;
  std::optional<support::CaptureDb> db_;
  test_support::FakeWorkspaceServer server_;
  std::shared_ptr<support::RecordingEventSink> events_ =
      std::make_shared<support::RecordingEventSink>();
  std::shared_ptr<SyncManager> manager_;
  std::shared_ptr<SyncEngine> engine_;
  std::optional<recording_system_client::WorkspaceSync> client_;
  std::string machine_id_;
};

TEST_F(CheckpointStepTest, PendingReplyCommitsOnlyTheLeadingCommittedEvents) {
  add_events(3);
  server_.enqueue_reply(kCheckpoint,
                        ScriptedReply::json(202, R"({"accepted":true,"message_id":"m-1",
                                                     "persisted":false,"committed_local_ids":[1,3]})"));
  auto progress = step();
  ASSERT_TRUE(progress.has_value()) << progress.error();
  EXPECT_EQ(*progress, CheckpointProgress::Committed);
  EXPECT_EQ(cursor(), (MirrorCursorState{1, 0}));
  EXPECT_EQ(engine_->get_persisted().mirror_rows_synced, 1U);
  EXPECT_TRUE(state_saved());

  auto requests = server_.requests_to(kCheckpoint);
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].header("x-recorder-checkpoint-ack"), "async");
  EXPECT_EQ(requests[0].header("x-api-key"), "api-key");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer token-1");
  auto body = Json::parse(requests[0].body);
  EXPECT_EQ(body["device"], (Json{{"device_name", "test-host"},
                                  {"machine_id", machine_id_},
                                  {"os_name", "macos"},
                                  {"os_version", ""}}));
  ASSERT_EQ(body["ui_events"].size(), 3U);
  EXPECT_FALSE(body["ui_events"][0].contains("user_id"));

  // The next step sends the events the server has not stored yet, and nothing else.
  server_.enqueue_reply(kCheckpoint,
                        ScriptedReply::json(202, R"({"accepted":true,"message_id":"m-2",
                                                                  "persisted":true})"));
  ASSERT_EQ(*step(), CheckpointProgress::Committed);
  auto resent = Json::parse(server_.requests_to(kCheckpoint)[1].body)["ui_events"];
  ASSERT_EQ(resent.size(), 2U);
  EXPECT_EQ(resent[0]["local_id"], 2);
  EXPECT_EQ(cursor(), (MirrorCursorState{3, 0}));
  EXPECT_EQ(engine_->get_persisted().mirror_rows_synced, 3U);
}

TEST_F(CheckpointStepTest, OnlyAcceptedRepliesCommit) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    const char* error_prefix;
  };
  const Case cases[] = {
      {"200 is not acceptance",
       ScriptedReply::json(200, R"({"accepted":true,"message_id":"m","persisted":true})"),
       "Recorder checkpoint submission failed (200 OK): {\"accepted\""},
      {"server error", ScriptedReply::text(500, "boom"),
       "Recorder checkpoint submission failed (500 Internal Server Error): boom"},
      // Error pages are summarised: no markup, and a long body is cut.
      {"html error page",
       ScriptedReply::text(502, "<html><body>" + std::string(20'000, 'x') + "</body></html>",
                           "text/html"),
       "Recorder checkpoint submission failed (502 Bad Gateway): <html response"},
      {"long error body", ScriptedReply::text(500, std::string(20'000, 'y')),
       "Recorder checkpoint submission failed (500 Internal Server Error): yyy"},
      {"expired session", ScriptedReply::json(401, R"({"error":"expired"})"), "AUTH_EXPIRED: "},
      {"persisted missing", ScriptedReply::json(202, R"({"accepted":true,"message_id":"m"})"),
       "Recorder checkpoint server cannot confirm database commits"},
      {"persisted but refused",
       ScriptedReply::json(202, R"({"accepted":false,"message_id":"m","persisted":true})"),
       "Recorder checkpoint was not accepted"},
      {"unreadable body", ScriptedReply::json(202, "not json"),
       "Failed to parse recorder checkpoint response: "},
  };
  add_events(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.enqueue_reply(kCheckpoint, c.reply);
    auto progress = step();
    ASSERT_FALSE(progress.has_value());
    EXPECT_TRUE(progress.error().starts_with(c.error_prefix)) << progress.error();
    EXPECT_LE(progress.error().size(), 400U);
    EXPECT_EQ(cursor(), MirrorCursorState{});
    EXPECT_FALSE(state_saved());
  }
}

TEST_F(CheckpointStepTest, MissingEndpointSwitchesToMirroringForGood) {
  for (int status : {404, 405}) {
    SCOPED_TRACE(status);
    engine_->ui_events_via_mirror.set(false);
    server_.reset();
    add_events(1);
    server_.enqueue_reply(kCheckpoint, ScriptedReply::text(status, "<html>not here</html>"));
    ASSERT_EQ(*step(), CheckpointProgress::ViaMirror);
    EXPECT_TRUE(engine_->ui_events_via_mirror.get());
    ASSERT_EQ(*step(), CheckpointProgress::ViaMirror);
    EXPECT_EQ(server_.requests_to(kCheckpoint).size(), 1U);
    EXPECT_EQ(cursor(), MirrorCursorState{});
  }
}

TEST_F(CheckpointStepTest, NothingPendingSendsAndSavesNothing) {
  ASSERT_EQ(*step(), CheckpointProgress::Done);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(state_saved());
}

TEST_F(CheckpointStepTest, EmptyClicksAreCommittedWithoutARequest) {
  for (int i = 0; i < 2; ++i) {
    db_->add_ui_event({.session_id = "s-1", .event_type = "click", .click_count = 0});
  }
  ASSERT_EQ(*step(), CheckpointProgress::Committed);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(cursor(), (MirrorCursorState{2, 0}));
  EXPECT_EQ(engine_->get_persisted().mirror_rows_synced, 0U);
  EXPECT_TRUE(state_saved());
}

TEST_F(CheckpointStepTest, AnOversizedEventIsQuarantinedAndPassed) {
  db_->add_ui_event(
      {.session_id = "s-1",
       .extra = {{"text_content", std::string(engine::MIRROR_REQUEST_BYTE_CAP, 'x')}}});
  add_events(1);
  ASSERT_EQ(*step(), CheckpointProgress::Done);
  EXPECT_TRUE(server_.requests().empty());
  auto state = engine_->get_persisted();
  EXPECT_EQ(state.mirror_cursors.at("ui_events"), (MirrorCursorState{1, 0}));
  const auto& failed = state.mirror_failed_rows.at("ui_events");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0].attempts, 1U);
  EXPECT_TRUE(failed[0].last_error->starts_with("Mirror row would serialize to "));
  EXPECT_TRUE(failed[0].last_error->ends_with(" bytes, above the 921600 byte sync request cap"));
  EXPECT_TRUE(state_saved());

  // A failed row is fetched again first while under its attempt limit, so it is set aside
  // twice more; then the event behind it goes out.
  for (std::uint32_t attempts = 2; attempts <= 3; ++attempts) {
    ASSERT_EQ(*step(), CheckpointProgress::Done);
    EXPECT_EQ(engine_->get_persisted().mirror_failed_rows.at("ui_events")[0].attempts, attempts);
  }
  EXPECT_TRUE(server_.requests().empty());
  server_.enqueue_reply(kCheckpoint, ScriptedReply::json(202, R"({"accepted":true,"message_id":"m",
                                                                  "persisted":true})"));
  ASSERT_EQ(*step(), CheckpointProgress::Committed);
  auto sent = Json::parse(server_.requests_to(kCheckpoint).at(0).body)["ui_events"];
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0]["local_id"], 2);
  EXPECT_EQ(cursor(), (MirrorCursorState{2, 0}));
}

TEST_F(CheckpointStepTest, AReplyAfterANamespaceRotationCommitsNothing) {
  add_events(2);
  auto reply = ScriptedReply::json(202, R"({"accepted":true,"message_id":"m","persisted":true})");
  reply.delay = 300ms;
  server_.enqueue_reply(kCheckpoint, reply);
  auto running = std::async(std::launch::async, [&] { return step(); });
  ASSERT_TRUE(server_.wait_for_requests(kCheckpoint, 1, 60s));
  engine_->persisted.with([](PersistedSyncState& state) {
    engine::reset_persisted_state_after_owner_change(state, "user-2", "https://other.example");
  });
  auto progress = running.get();
  ASSERT_FALSE(progress.has_value());
  auto state = engine_->get_persisted();
  EXPECT_TRUE(state.mirror_cursors.empty());
  EXPECT_EQ(state.mirror_rows_synced, 0U);
  EXPECT_FALSE(state_saved());
}

}  // namespace
}  // namespace framewell::sync::checkpoint
