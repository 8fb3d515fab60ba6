/*
 * Tests log delivery from its pure parts up to the whole start-up. The acknowledgement reader and
 * the pause rule are called directly, and the upload call runs against a fake workspace server.
 * The delivery fixture starts real logging with a real SQLite queue and replaces only the server
 * and the clock. Its tests share one rhythm: move the fake clock, wait for the request to arrive,
 * then wait until the task sleeps again before looking at the database. The last group checks what
 * start-up does with leftover failure files and with a second start.
 */
#include "cloud_logs/delivery/delivery.h"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/fs.h"
#include "base/ids.h"
#include "base/time/clock.h"
#include "cloud_logs/delivery/startup.h"
#include "cloud_logs/delivery/upload_target.h"
#include "support/captured_logs.h"
#include "support/fake_clock.h"
#include "support/fake_workspace_server.h"
#include "support/logger_cell.h"
#include "support/odd_files.h"
#include "support/temp_home.h"

namespace framewell::cloud_logs {
namespace {

using namespace std::chrono_literals;
using observability::Level;
using sync::recording_system_client::WorkspaceSync;
using test_support::FakeWorkspaceServer;
using test_support::ScriptedReply;

constexpr std::string_view kLogsPath = "/api/framewell/logs";
constexpr std::string_view kOwnTarget = "framewell_poc_lib::sync::engine";

TEST(LogAcknowledgement, ReadingRules) {
  struct Case {
    const char* body;
    // Empty for a body that must be refused, which differs from an empty list: that one is
    // accepted with no ids.
    std::optional<std::vector<std::string>> ids;
  };
  // The refused rows include a repeated key, even with equal values, and an outer array with two
  // lists. Unknown keys beside "accepted_ids" do not matter.
  const Case cases[] = {
      {R"({"accepted_ids":["a","b"],"extra":1})", std::vector<std::string>{"a", "b"}},
      {R"({"accepted_ids":[]})", std::vector<std::string>{}},
      {R"([["a"]])", std::vector<std::string>{"a"}},
      {R"({})", std::nullopt},
      {R"({"accepted_ids":["a"],"accepted_ids":["a"]})", std::nullopt},
      {R"({"accepted_ids":[1]})", std::nullopt},
      {R"({"accepted_ids":"a"})", std::nullopt},
      {R"([["a"],["b"]])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto ids = parse_log_acknowledgement(c.body);
    if (c.ids) {
      ASSERT_TRUE(ids) << ids.error();
      EXPECT_EQ(*ids, *c.ids);
    } else {
      ASSERT_FALSE(ids);
      EXPECT_EQ(ids.error(), "Invalid log acknowledgement");
    }
  }
}

TEST(DeliveryPause, DoublesAfterFailuresUpToFiveMinutes) {
  std::vector<long> pauses;
  auto pause = kDeliveryPause;
  for (auto outcome : {CycleOutcome::NoTarget, CycleOutcome::Failed, CycleOutcome::Failed,
                       CycleOutcome::Failed, CycleOutcome::Failed, CycleOutcome::Failed,
                       CycleOutcome::NoTarget, CycleOutcome::Delivered}) {
    pause = next_delivery_pause(pause, outcome);
    pauses.push_back(pause.count());
  }
  // Starting from 30: no target keeps 30, five failures give 60, 120, 240, 300 and 300, the second
  // idle cycle keeps 300, and one success returns to 30.
  EXPECT_EQ(pauses, (std::vector<long>{30, 60, 120, 240, 300, 300, 300, 30}));
}

TEST(UploadLogs, FailureTexts) {
  FakeWorkspaceServer server;
  auto client = WorkspaceSync::create(server.base_url(), "api-key-value");
  ASSERT_TRUE(client);
  // The events may be empty here because upload_logs sends the body as given; skipping empty
  // batches is the work of upload_batch.
  const json::Json batch = {{"events", json::Json::array()}};
  struct Case {
    ScriptedReply reply;
    std::string error;
  };
  const Case cases[] = {
      {ScriptedReply::json(503, "{}"), "Log upload HTTP 503 Service Unavailable"},
      {ScriptedReply::json(401, "{}"), "Log upload HTTP 401 Unauthorized"},
      {ScriptedReply::json(200, "{}"), "Invalid log acknowledgement"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Each case queues its own reply just before the call that consumes it, so the replies cannot
    // get out of step with the expected texts.
    server.enqueue_reply(kLogsPath, c.reply);
    auto ids = upload_logs(*client, batch, "access-token-value");
    ASSERT_FALSE(ids);
    EXPECT_TRUE(ids.error().starts_with(c.error)) << ids.error();
    // Error texts end up in the log, so they must not contain the server's address.
    EXPECT_EQ(ids.error().find(server.base_url()), std::string::npos);
  }
  // Nothing listens on port 1: a transport failure, named without the address.
  auto unreachable = WorkspaceSync::create("http://127.0.0.1:1", "api-key-value");
  ASSERT_TRUE(unreachable);
  auto refused = upload_logs(*unreachable, batch, "access-token-value");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Log request failed: ")) << refused.error();
  EXPECT_EQ(refused.error().find("127.0.0.1:1"), std::string::npos);

  // The last request the fake server saw is that of the third case, since the call to port 1 never
  // reached it.
  auto request = server.requests_to(kLogsPath).back();
  EXPECT_EQ(request.header("x-api-key"), "api-key-value");
  EXPECT_EQ(request.header("authorization"), "Bearer access-token-value");
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.body, R"({"events":[]})");
}

// Cloud logging started for real against the fake server, with delivery paced by a fake
// clock.
class DeliveryTest : public support::TempHomeTest {
 protected:
  void SetUp() override {
    // Must come before init: a cell still filled by an earlier test would refuse the new logger.
    support::empty_logger_cell();
    app_dir_ = config_dir() / "velto-framewell";
    std::filesystem::create_directories(app_dir_);
  }
  void TearDown() override {
    // Logging goes first, while the clock, the server and the sign-in state it uses still exist,
    // and before the cell is emptied.
    logging_.reset();
    support::empty_logger_cell();
  }

  // A failed assertion in a helper like this one leaves only the helper, not the test that called
  // it.
  void start() {
    auto started = init(app_dir_, clock_);
    ASSERT_TRUE(started) << started.error();
    logging_.emplace(std::move(*started));
  }

  void sign_in() {
    auto client = WorkspaceSync::create(server_.base_url(), "api-key-value");
    ASSERT_TRUE(client);
    // The target receives the sign-in state before anyone is signed in. The tokens set afterwards
    // still reach it, because each upload asks that state again.
    configure(*client, auth_);
    auth_.set("access-token-value", "user-1");
  }

  void log(Level level, std::string message) {
    logging_->sink()->write(kOwnTarget, level, message);
  }

  // Lets the delivery task reach its sleep, then moves time on by `step`.
  void advance(std::chrono::seconds step) {
    // Without this wait the clock could move before the task has begun its sleep, and the step
    // would not count toward the pause.
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance(step);
  }

  // Waits until the delivery task sleeps again after the cycle `advance` started.
  void finish_cycle() { ASSERT_TRUE(clock_.wait_for_sleepers(1)); }

  // Opens its own connection to the queue's database and returns the first column of the first
  // row. No row, or a statement that did not prepare, gives -1, so a failed query is not mistaken
  // for a count of 0.
  std::int64_t sql(const std::string& statement) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((app_dir_ / "cloud-logs.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* prepared = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, statement.c_str(), -1, &prepared, nullptr), SQLITE_OK);
    std::int64_t value =
        sqlite3_step(prepared) == SQLITE_ROW ? sqlite3_column_int64(prepared, 0) : -1;
    sqlite3_finalize(prepared);
    sqlite3_close(db);
    return value;
  }

  std::vector<std::string> posted_ids(std::size_t request) {
    // at() throws when there was no such request, so a missing post fails the test instead of
    // reading past the end.
    auto body = json::Json::parse(server_.requests_to(kLogsPath).at(request).body);
    std::vector<std::string> ids;
    for (const auto& event : body["events"]) ids.push_back(event["event_id"]);
    return ids;
  }

  std::size_t log_requests() const { return server_.requests_to(kLogsPath).size(); }

  std::filesystem::path app_dir_;
  FakeWorkspaceServer server_;
  base::FakeClock clock_;
  sync::auth::SyncAuthState auth_;
  // Declared last so that it is destroyed first, ahead of the clock, server and sign-in state
  // above it.
  std::optional<CloudLogging> logging_;
};

TEST_F(DeliveryTest, EverythingAcknowledgedEmptiesTheQueue) {
  start();
  sign_in();
  log(Level::Info, "one");
  log(Level::Debug, "two");
  // Both words after the colon must be masked, the scheme as well as the token, as the expected
  // text below shows.
  log(Level::Error, "authorization: Bearer abc");

  advance(30s);
  ASSERT_TRUE(server_.wait_for_requests(kLogsPath, 1, 60s));
  // The request reaches the server before its acknowledgement is stored. Only when the task sleeps
  // again is the row count final.
  finish_cycle();

  ASSERT_EQ(log_requests(), 1u);
  auto body = json::Json::parse(server_.requests_to(kLogsPath)[0].body);
  std::vector<std::string> messages;
  for (const auto& event : body["events"]) messages.push_back(event["message"]);
  // The test is about content, not order, so the messages are sorted before they are compared.
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages,
            (std::vector<std::string>{"authorization: [REDACTED] [REDACTED]", "one", "two"}));
  EXPECT_EQ(body["dropped_events"], 0);
  // Acknowledged events are gone from the table, not just marked.
  EXPECT_EQ(sql("SELECT count(*) FROM events"), 0);
  // No event may have taken the way through a failure file when the queue was working.
  EXPECT_TRUE(std::filesystem::is_empty(app_dir_ / "cloud-logs.failures"));
}

TEST_F(DeliveryTest, OneCycleSendsUpToTenBatchesAndLeavesTheRestForTheNext) {
  start();
  sign_in();
  // A backlog of 1,050 events of this user and server, stored before the cycle once the
  // queue thread has made its table.
  const std::string backlog =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1050) "
      "INSERT INTO events(owner,endpoint,created_at,payload) SELECT 'user-1','" +
      server_.base_url() +
      "',unixepoch('now'),json_object('event_id',lower(hex(randomblob(16))),'level','INFO',"
      "'message','backlog') FROM n";
  bool stored = false;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !stored && std::chrono::steady_clock::now() < deadline;) {
    sqlite3* db = nullptr;
    sqlite3_open((app_dir_ / "cloud-logs.sqlite").c_str(), &db);
    sqlite3_busy_timeout(db, 1000);
    stored = sqlite3_exec(db, backlog.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    if (!stored) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(stored);
  ASSERT_EQ(sql("SELECT count(*) FROM events"), 1050);

  advance(30s);
  ASSERT_TRUE(server_.wait_for_requests(kLogsPath, 10, 60s));
  finish_cycle();
  EXPECT_EQ(log_requests(), 10u);
  // Ten uploads removed 1,000 of the 1,050 rows. The cycle stopped at its limit, not at an empty
  // batch, and still counts as a good one, so the next comes after 30 s.
  EXPECT_EQ(sql("SELECT count(*) FROM events"), 50);

  advance(30s);
  ASSERT_TRUE(server_.wait_for_requests(kLogsPath, 11, 60s));
  finish_cycle();
  EXPECT_EQ(log_requests(), 11u);
  EXPECT_EQ(sql("SELECT count(*) FROM events"), 0);
}

TEST_F(DeliveryTest, OneUnacknowledgedIdKeepsTheWholeBatchForTheNextCycle) {
  // Created before logging starts so that the warning from the failed cycle is captured.
  support::CapturedLogs captured;
  start();
  sign_in();
  // The server leaves one id out of its answer, so one of the two events is accepted and the other
  // is not.
  server_.withhold_log_acknowledgements(1);
  log(Level::Info, "one");
  log(Level::Info, "two");

  advance(30s);
  ASSERT_TRUE(server_.wait_for_requests(kLogsPath, 1, 60s));
  finish_cycle();
  // Both rows stay unmarked, including the one whose id did come back.
  EXPECT_EQ(sql("SELECT count(*) FROM events WHERE acknowledged=0"), 2);
  EXPECT_NE(captured.all_text().find(
                "recorder_log_delivery Cloud logs pending: Incomplete log acknowledgement"),
            std::string::npos);

  // The failed cycle doubled the pause; the same events go again.
  server_.withhold_log_acknowledgements(0);
  // The failed cycle turned 30 s into 60 s. At 59 s no second request may exist; the one second
  // more sets it off.
  advance(59s);
  EXPECT_EQ(log_requests(), 1u);
  clock_.advance(1s);
  ASSERT_TRUE(server_.wait_for_requests(kLogsPath, 2, 60s));
  finish_cycle();
  EXPECT_EQ(posted_ids(1), posted_ids(0));
  EXPECT_EQ(sql("SELECT count(*) FROM events"), 0);
}

TEST_F(DeliveryTest, AnUnavailableServerBacksOffSixtyThenOneHundredTwentyThenTwoHundredForty) {
  support::CapturedLogs captured;
  start();
  sign_in();
  // A default reply answers every request to this path, unlike a queued one, so each retry fails
  // in the same way.
  server_.set_default_reply(kLogsPath, ScriptedReply::json(503, "{}"));
  log(Level::Info, "queued");

  advance(30s);
  ASSERT_TRUE(server_.wait_for_requests(kLogsPath, 1, 60s));
  std::size_t expected = 1;
  for (auto pause : {60s, 120s, 240s}) {
    SCOPED_TRACE(pause.count());
    // Stops one second short to prove the pause is not shorter than expected; the next second
    // proves it is not longer. The helper first waits for the sleep, so the failure before it has
    // been dealt with.
    advance(pause - 1s);
    EXPECT_EQ(log_requests(), expected);
    clock_.advance(1s);
    ASSERT_TRUE(server_.wait_for_requests(kLogsPath, ++expected, 60s));
  }
  EXPECT_NE(captured.all_text().find("Cloud logs pending: Log upload HTTP 503 Service Unavailable"),
            std::string::npos);

  // One good cycle brings the pause back to 30 seconds.
  server_.set_default_reply(kLogsPath, ScriptedReply::json(200, "x"));
  server_.reset();
  // The fourth failure would have doubled 240 s to 480 s, but the limit makes it 300 s.
  advance(300s);
  ASSERT_TRUE(server_.wait_for_requests(kLogsPath, 1, 60s));
  finish_cycle();
  EXPECT_EQ(sql("SELECT count(*) FROM events"), 0);
  log(Level::Info, "later");
  // Thirty seconds are enough only because the good cycle reset the pause; at the longest pause
  // this request would not come.
  advance(30s);
  ASSERT_TRUE(server_.wait_for_requests(kLogsPath, 2, 60s));
}

TEST_F(DeliveryTest, LostEventsAreReportedUntilABatchCarryingThemIsAcknowledged) {
  start();
  sign_in();
  LOGGER.get()->dropped->fetch_add(3);  // as a full channel would have counted them
  log(Level::Info, "after the losses");
  advance(30s);
  ASSERT_TRUE(server_.wait_for_requests(kLogsPath, 1, 60s));
  finish_cycle();
  // The count set in memory has to travel with the batch.
  EXPECT_EQ(json::Json::parse(server_.requests_to(kLogsPath)[0].body)["dropped_events"], 3);
  // The stored count returns to zero only through the acknowledged batch. The counter in memory is
  // zero too, as the queue thread has moved its value into the database.
  EXPECT_EQ(sql("SELECT CAST(value AS INTEGER) FROM metadata WHERE key='dropped'"), 0);
  EXPECT_EQ(LOGGER.get()->dropped->load(), 0u);
}

TEST_F(DeliveryTest, NothingIsSentBeforeATargetAndASignedInUser) {
  start();
  log(Level::Info, "waiting");
  // The first idle cycle has no target at all. The second, after configure, has one but finds no
  // tokens, so it ends before a batch is asked for.
  advance(30s);
  finish_cycle();
  auto client = WorkspaceSync::create(server_.base_url(), "api-key-value");
  ASSERT_TRUE(client);
  configure(*client, auth_);
  advance(30s);
  finish_cycle();
  EXPECT_EQ(log_requests(), 0u);
  // Neither kind of idle cycle lengthened the pause.
  auth_.set("access-token-value", "user-1");
  // A doubled pause would need 60 s here, so the request arriving after 30 s shows that neither
  // idle cycle counted as a failure.
  advance(30s);
  ASSERT_TRUE(server_.wait_for_requests(kLogsPath, 1, 60s));
}

TEST_F(DeliveryTest, AnEmptyQueueSendsNothing) {
  start();
  sign_in();
  // Target and user are both present, so the cycle does ask for a batch; with no events in it
  // nothing is posted.
  advance(30s);
  finish_cycle();
  EXPECT_EQ(log_requests(), 0u);
}

TEST_F(DeliveryTest, AQueueThatCannotOpenDropsEventsAndFailsDelivery) {
  // A folder in the place of the database file makes opening it fail.
  std::filesystem::create_directories(app_dir_ / "cloud-logs.sqlite");
  support::CapturedLogs captured;
  testing::internal::CaptureStderr();
  start();
  // Keeps the shared state at hand to watch the channel, whose closing is the sign that the queue
  // thread has given up.
  auto logs = LOGGER.shared();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!logs->commands->closed() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  // Ends the capture before the assertion below can leave the test, so standard error is always
  // restored.
  std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(logs->commands->closed()) << "the queue that cannot open was never given up";
  EXPECT_NE(printed.find("Cloud log queue unavailable: "), std::string::npos);

  log(Level::Info, "lost");
  // The sink finds the channel closed and counts the record as lost.
  EXPECT_EQ(logs->dropped->load(), 1u);
  sign_in();
  advance(30s);
  finish_cycle();
  // The cycle meets the same closed channel: its request for a batch cannot be sent, and the
  // failure is logged without any post.
  EXPECT_NE(captured.all_text().find("Cloud logs pending: Log queue unavailable"),
            std::string::npos);
}

TEST_F(DeliveryTest, StoppingCancelsARequestInFlightAtOnce) {
  start();
  sign_in();
  // The server takes the request but does not answer, which keeps the upload waiting until
  // something cancels it.
  server_.set_default_reply(kLogsPath, ScriptedReply::stall());
  log(Level::Info, "stuck");
  advance(30s);
  ASSERT_TRUE(server_.wait_for_requests(kLogsPath, 1, 60s));
  // Measured on the real clock, since the fake one moves only when told. The limit is half of the
  // 20 s upload timeout, so running into that timeout cannot pass as a cancellation.
  auto began = std::chrono::steady_clock::now();
  logging_->stop();
  // Cut off, not waited out to the upload's own limit.
  EXPECT_LT(std::chrono::steady_clock::now() - began, kLogUploadTimeout / 2);
  // The unsent event is still stored for the next run.
  EXPECT_EQ(sql("SELECT count(*) FROM events"), 1);
}

// Calls init directly with folders of its own, and only needs the logger cell empty before and
// after.
class StartUpTest : public support::TempHomeTest {
 protected:
  void SetUp() override { support::empty_logger_cell(); }
  void TearDown() override { support::empty_logger_cell(); }
};

TEST_F(StartUpTest, SettlesCompletePendingFilesAndKeepsTheRest) {
  auto dir = home() / "app";
  auto failures = dir / "cloud-logs.failures";
  std::filesystem::create_directories(failures);
  // Whole JSON marks a file as complete. The cut and the empty one do not parse, and
  // "upper.PENDING" is left alone even though its content is complete.
  const std::string complete = R"({"scope":{"endpoint":""},"event":{"event_id":"a"}})";
  ASSERT_TRUE(fs::write_owner_only(failures / "complete.pending", complete));
  ASSERT_TRUE(fs::write_owner_only(failures / "cut.pending", R"({"scope":{"endp)"));
  ASSERT_TRUE(fs::write_owner_only(failures / "empty.pending", ""));
  ASSERT_TRUE(fs::write_owner_only(failures / "upper.PENDING", complete));
  // A complete file whose ".json" name is taken by a folder cannot be settled; it stays
  // and the start-up goes on.
  ASSERT_TRUE(fs::write_owner_only(failures / "stuck.pending", complete));
  std::filesystem::create_directories(failures / "stuck.json" / "inside");

  testing::internal::CaptureStderr();
  auto started = init(dir);
  std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started) << started.error();

  // Settling changes the name and not the content: the same bytes appear under ".json" and the
  // pending name is gone.
  EXPECT_EQ(*fs::read_file(failures / "complete.json"), complete);
  EXPECT_FALSE(std::filesystem::exists(failures / "complete.pending"));
  for (auto kept : {"cut.pending", "empty.pending", "upper.PENDING", "stuck.pending"})
    EXPECT_TRUE(std::filesystem::exists(failures / kept)) << kept;
  EXPECT_NE(
      printed.find("Incomplete failure log retained at " + (failures / "cut.pending").string()),
      std::string::npos);
  EXPECT_NE(printed.find("Failure log could not be settled at "), std::string::npos);
  EXPECT_NE(LOGGER.get(), nullptr);
  // The sink and the process-wide cell must share one instance, or counts and settings made
  // through one would be missed by the other.
  EXPECT_EQ(LOGGER.get(), started->sink()->logs().get());
}

// Read on the main thread before the signal watch runs: a FIFO there held the start for
// good, so that not even SIGTERM ended the program, and a device link filled its memory.
TEST_F(StartUpTest, OddPendingFilesAreKeptWithoutHoldingTheStart) {
  auto dir = home() / "app";
  auto failures = dir / "cloud-logs.failures";
  std::filesystem::create_directories(failures);
  std::vector<std::filesystem::path> odd;
  for (const auto& kind : support::odd_files()) {
    // A fresh id for each kind keeps the names distinct while all end in ".pending", the ending
    // the start-up looks for.
    odd.push_back(failures / (ids::new_uuid_v4() + ".pending"));
    kind.make(odd.back());
  }
  // Set up before init, so that a start blocked on a FIFO is let go and counted instead of hanging
  // the test run.
  support::FifoWatch watch(odd);

  testing::internal::CaptureStderr();
  auto started = init(dir);
  const std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(watch.releases(), 0) << "the start waited on a FIFO";
  for (const auto& path : odd) {
    // Looks at the entry itself. Following a link would report a dangling one as missing although
    // it was kept.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path))) << path;
    EXPECT_NE(printed.find("Incomplete failure log retained at " + path.string()),
              std::string::npos)
        << printed;
  }
}

TEST_F(StartUpTest, AFolderThatCannotBeMadeFailsAndASecondStartFails) {
  ASSERT_TRUE(fs::write_owner_only(home() / "plain-file", "x"));
  // A folder cannot be created below a regular file. The failed start must leave the cell empty,
  // otherwise the next init would be refused.
  auto below_file = init(home() / "plain-file" / "app");
  ASSERT_FALSE(below_file);
  EXPECT_EQ(LOGGER.get(), nullptr);

  auto first = init(home() / "app");
  ASSERT_TRUE(first) << first.error();
  auto* installed = LOGGER.get();
  auto second = init(home() / "app2");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Cloud logger already initialized");
  // The refused second start must not replace the instance that the first one installed.
  EXPECT_EQ(LOGGER.get(), installed);
}

}  // namespace
}  // namespace framewell::cloud_logs
