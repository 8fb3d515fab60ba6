#include "sync/engine/telemetry_flush.h"
#include "sync/engine/telemetry_tick.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>

#include "support/capture_db.h"
#include "support/fake_workspace_server.h"
#include "support/recording_event_sink.h"
#include "support/temp_home.h"
#include "support/test_engine_services.h"
#include "sync/db_reader/access.h"
#include "sync/engine/engine.h"
#include "sync/engine/mod.h"
#include "sync/telemetry/displays.h"
#include "sync/telemetry/resources.h"
#include "sync/telemetry/upload.h"

namespace framewell::sync {
namespace {

using test_support::ScriptedReply;

constexpr const char* kTelemetry = "/api/framewell/telemetry";
constexpr const char* kUser = "user-1";

class TelemetryFlushTest : public support::TempHomeTest {
 protected:
  void SetUp() override {
    support::CaptureDb::create(home());
    // The real telemetry operations, on a fake clock and scripted system information.
    auto services = parts_.services();
    services.telemetry.operations = telemetry::default_telemetry_services().operations;
    manager_ = SyncManager::with_runtime(types::PersistedSyncState{}, {}, std::move(services));
    engine_ = manager_->engine;
    engine_->app_handle.set(AppHandle{events_});
    engine_->client.set(*WorkspaceSync::create(server_.base_url(), "api-key"));
    engine_->set_status(types::SyncStatusKind::Idle);
    manager_->auth.set("token-1", kUser);
    auto scope = engine_->prepare_telemetry_scope(kUser, server_.base_url());
    ASSERT_TRUE(scope.has_value() && scope->has_value());
    machine_id_ = **scope;
  }

  support::TestEngineParts parts_;
  test_support::FakeWorkspaceServer server_;
  std::shared_ptr<support::RecordingEventSink> events_ =
      std::make_shared<support::RecordingEventSink>();
  std::shared_ptr<SyncManager> manager_;
  std::shared_ptr<SyncEngine> engine_;
  std::string machine_id_;
};

TEST_F(TelemetryFlushTest, OneBoundedPostAPartialAcceptAndAnExpiredSession) {
  std::vector<std::string> event_ids;
  {
    auto queue = engine_->telemetry_queue.lock();
    for (int i = 0; i < 150; ++i) {
      event_ids.push_back((*queue)->enqueue_event(kUser, server_.base_url(), machine_id_,
                                                  time::system_now(), "sync_action", {{"n", i}}));
    }
    for (std::uint64_t cpus = 1; cpus <= 3; ++cpus) {
      telemetry::SystemConfigSnapshotData snapshot;
      snapshot.machine_id = machine_id_;
      snapshot.cpu_count = cpus;
      (*queue)->enqueue_system_config_if_changed(kUser, server_.base_url(), snapshot,
                                                 time::system_now(), std::nullopt);
    }
  }
  // The server takes the first 60 events and every snapshot.
  json::Json accepted = json::Json::array();
  for (int i = 0; i < 60; ++i) accepted.push_back(event_ids[i]);
  {
    auto queue = engine_->telemetry_queue.lock();
    for (const auto& snapshot : (*queue)->system_config_snapshots)
      accepted.push_back(snapshot.client_id);
  }
  server_.enqueue_reply(kTelemetry,
                        ScriptedReply::json(200, json::Json{{"accepted_ids", accepted}}.dump()));

  telemetry::flush_telemetry_queue_inner(*engine_);
  auto posts = server_.requests_to(kTelemetry);
  ASSERT_EQ(posts.size(), 1U);
  EXPECT_EQ(posts[0].header("authorization"), "Bearer token-1");
  EXPECT_EQ(posts[0].header("x-api-key"), "api-key");
  const auto body = json::Json::parse(posts[0].body);
  EXPECT_EQ(body["events"].size(), 100U);
  EXPECT_EQ(body["system_config_snapshots"].size(), 3U);
  EXPECT_EQ(body["events"][0]["payload"]["n"], 0);

  const auto saved = telemetry::TelemetryQueue::load();
  EXPECT_EQ(saved.events.size(), 90U);
  EXPECT_EQ(saved.events.front().payload["n"], 60);
  EXPECT_TRUE(saved.system_config_snapshots.empty());
  EXPECT_EQ(saved.last_uploaded_system_config_hashes.size(), 1U);

  // An expired session: the items sent count a failure, sync pauses, the page is told.
  server_.enqueue_reply(kTelemetry, ScriptedReply::json(401, R"({"error":"expired"})"));
  telemetry::flush_telemetry_queue_inner(*engine_);
  EXPECT_EQ(server_.requests_to(kTelemetry).size(), 2U);
  EXPECT_EQ(engine_->get_status().kind, types::SyncStatusKind::Paused);
  EXPECT_EQ(events_->count(SYNC_AUTH_EXPIRED_EVENT), 1U);
  const auto after = telemetry::TelemetryQueue::load();
  ASSERT_EQ(after.events.size(), 90U);
  EXPECT_EQ(after.events.front().retry_count, 1U);
  EXPECT_TRUE(after.events.front().last_error->starts_with("AUTH_EXPIRED: "))
      << *after.events.front().last_error;
  EXPECT_EQ(after.events.back().retry_count, 1U);
}

TEST_F(TelemetryFlushTest, AServerRefusingTheOldestEventsForEverDoesNotHoldBackNewerOnes) {
  std::set<std::string> refused;
  std::string newest;
  {
    auto queue = engine_->telemetry_queue.lock();
    for (int i = 0; i < 100; ++i)
      refused.insert((*queue)->enqueue_event(kUser, server_.base_url(), machine_id_,
                                             time::system_now(), "sync_action", i));
    newest = (*queue)->enqueue_event(kUser, server_.base_url(), machine_id_, time::system_now(),
                                     "sync_action", 100);
  }
  server_.set_responder(kTelemetry, [&](const test_support::RecordedRequest& request) {
    json::Json reply = {{"accepted_ids", json::Json::array()}, {"rejected", json::Json::array()}};
    const json::Json body = json::Json::parse(request.body);
    for (const auto& event : body["events"]) {
      const std::string id = event["client_id"];
      if (refused.contains(id)) {
        reply["rejected"].push_back({{"client_id", id}, {"error", "invalid payload"}});
      } else {
        reply["accepted_ids"].push_back(id);
      }
    }
    return ScriptedReply::json(200, reply.dump());
  });

  engine_->flush_telemetry_queue();
  engine_->flush_telemetry_queue();
  ASSERT_EQ(server_.requests_to(kTelemetry).size(), 2U);
  const auto saved = telemetry::TelemetryQueue::load();
  EXPECT_EQ(saved.events.size(), 100U);
  EXPECT_TRUE(std::ranges::none_of(saved.events,
                                   [&](const auto& event) { return event.client_id == newest; }));
}

// A server that takes no part of a request holding an item it finds invalid.
test_support::FakeWorkspaceServer::Responder refusing_whole_requests_with(
    const std::set<std::string>& bad, int status) {
  return [&bad, status](const test_support::RecordedRequest& request) {
    const json::Json body = json::Json::parse(request.body);
    json::Json accepted = json::Json::array();
    for (const char* kind : {"system_config_snapshots", "events"}) {
      for (const auto& item : body[kind]) {
        if (bad.contains(item["client_id"].get<std::string>()))
          return ScriptedReply::json(status, R"({"error":"invalid telemetry item"})");
        accepted.push_back(item["client_id"]);
      }
    }
    return ScriptedReply::json(200, json::Json{{"accepted_ids", accepted}}.dump());
  };
}

TEST_F(TelemetryFlushTest, AnItemThatGetsWholeRequestsRefusedHoldsBackNoOther) {
  struct Case {
    const char* name;
    int bad_ahead;
    int good_after;
    int status;
    bool new_event_each_flush;
  };
  const Case cases[] = {
      {"one bad item, 100 newer", 1, 100, 400, false},
      {"the same with 422", 1, 100, 422, false},
      {"a new event before each flush", 1, 100, 400, true},
      {"100 bad items ahead of one good one", 100, 1, 400, false},
  };
  // Every good item queued so far is taken within this many flushes, and at every one after.
  constexpr int kFlushBound = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(*telemetry::telemetry_queue_path());
    engine_->telemetry_queue.set(std::make_unique<telemetry::TelemetryQueue>());
    auto enqueue = [&](int n) {
      auto queue = engine_->telemetry_queue.lock();
      return (*queue)->enqueue_event(kUser, server_.base_url(), machine_id_, time::system_now(),
                                     "sync_action", {{"n", n}});
    };
    std::set<std::string> bad;
    int n = 0;
    for (; n < c.bad_ahead; ++n) bad.insert(enqueue(n));
    for (; n < c.bad_ahead + c.good_after; ++n) enqueue(n);
    server_.set_responder(kTelemetry, refusing_whole_requests_with(bad, c.status));

    auto good_left = [&] {
      const auto saved = telemetry::TelemetryQueue::load();
      return std::ranges::count_if(
          saved.events, [&](const auto& event) { return !bad.contains(event.client_id); });
    };
    std::size_t requests = server_.requests_to(kTelemetry).size();
    for (int flush = 1; flush <= kFlushBound + 2; ++flush) {
      if (c.new_event_each_flush) enqueue(n++);
      engine_->flush_telemetry_queue();
      const std::size_t now = server_.requests_to(kTelemetry).size();
      EXPECT_LE(now - requests, telemetry::MAX_REQUESTS_PER_UPLOAD);
      requests = now;
      if (flush >= kFlushBound) {
        EXPECT_EQ(good_left(), 0) << "after flush " << flush;
      }
    }

    // The bad items stay, or left counted as dropped; those tried carry the server's refusal.
    const auto saved = telemetry::TelemetryQueue::load();
    EXPECT_EQ(saved.events.size() + saved.dropped_items, bad.size());
    for (const auto& event : saved.events) {
      EXPECT_TRUE(bad.contains(event.client_id));
      if (event.retry_count == 0) continue;
      ASSERT_TRUE(event.last_error.has_value());
      EXPECT_NE(event.last_error->find("invalid telemetry item"), std::string::npos)
          << *event.last_error;
    }
  }
}

TEST_F(TelemetryFlushTest, AServerRefusingEverythingGetsOneRequestPerFlushAndCostsNoItem) {
  {
    auto queue = engine_->telemetry_queue.lock();
    for (int i = 0; i < 150; ++i)
      (*queue)->enqueue_event(kUser, server_.base_url(), machine_id_, time::system_now(), "x", i);
  }
  std::atomic<std::size_t> alone = 0;
  server_.set_responder(kTelemetry, [&](const test_support::RecordedRequest& request) {
    if (json::Json::parse(request.body)["events"].size() == 1) ++alone;
    return ScriptedReply::json(422, R"({"error":"invalid telemetry item"})");
  });
  // Half the budget refused and nothing taken: the refusal is not about the items.
  engine_->flush_telemetry_queue();
  const std::size_t first = telemetry::REFUSED_REQUESTS_BEFORE_BACKING_OFF;
  EXPECT_EQ(server_.requests_to(kTelemetry).size(), first);
  for (int flush = 1; flush <= 3; ++flush) {
    engine_->flush_telemetry_queue();
    EXPECT_EQ(server_.requests_to(kTelemetry).size(), first + flush);
  }
  // Only the items sent alone count a refusal, and none counts against the drop bound.
  auto saved = telemetry::TelemetryQueue::load();
  ASSERT_EQ(saved.events.size(), 150U);
  EXPECT_TRUE(saved.refusal_search.backed_off);
  std::size_t counted = 0;
  for (const auto& event : saved.events) {
    EXPECT_EQ(event.refused_alone, 0U);
    counted += event.retry_count;
  }
  EXPECT_EQ(counted, alone.load());
  EXPECT_GE(alone.load(), 3U + 1U);
  EXPECT_EQ(saved.dropped_items, 0U);

  // A refusal, then an expired session: nothing more is sent, only the item of the request
  // that met the expiry counts it, and sync pauses.
  engine_->telemetry_queue.set(std::make_unique<telemetry::TelemetryQueue>(saved));
  {
    auto queue = engine_->telemetry_queue.lock();
    (*queue)->refusal_search = {};
  }
  std::atomic<int> answered = 0;
  server_.set_responder(kTelemetry, [&](const test_support::RecordedRequest&) {
    return ++answered == 1 ? ScriptedReply::json(400, R"({"error":"invalid telemetry item"})")
                           : ScriptedReply::json(401, R"({"error":"expired"})");
  });
  engine_->flush_telemetry_queue();
  EXPECT_EQ(answered.load(), 2);
  EXPECT_EQ(engine_->get_status().kind, types::SyncStatusKind::Paused);
  saved = telemetry::TelemetryQueue::load();
  const auto expired = std::ranges::count_if(saved.events, [](const auto& event) {
    return event.last_error && event.last_error->starts_with("AUTH_EXPIRED: ");
  });
  const auto posts = server_.requests_to(kTelemetry);
  EXPECT_EQ(static_cast<std::size_t>(expired),
            json::Json::parse(posts.back().body)["events"].size());
  EXPECT_LT(expired, 150);
}

// A fake server over a table of refusal patterns: how many flushes a good item waits, how
// many requests a flush sends, and when the bad items leave. A running agent keeps queueing
// items (audits, snapshots, resource events); `arrivals` good events come before each flush.
// Without them, once the good items have left, the refused ones cannot be told from a
// server refusing everything: they wait, uncounted, and cost one request a flush. The server
// refuses (with `status`) every request holding a bad item.
struct RefusalCase {
  const char* name;
  int queued;
  bool (*bad)(int);  // by position among the queued events
  std::uint32_t refused_alone_before;
  int status;
  std::size_t largest_body;  // bigger requests are refused with 413; 0: no limit
  int arrivals;              // new good events before each flush
  int good_within;           // flushes a good item waits at most, its first one included
  int bad_gone_within;       // flushes until every bad item left counted, or:
};
constexpr int kStay = -1;     // they stay, uncounted, once the good items have left
constexpr int kLeaving = -2;  // still leaving after kLeavingRun flushes, all counted
constexpr int kLeavingRun = 40;
constexpr std::size_t kLeavingAtLeast = 100;

// Test names show the row's name, not the bytes of the row.
void PrintTo(const RefusalCase& row, std::ostream* out) {
  *out << row.name;
}

const RefusalCase kRefusals[] = {
    {"OneBadAmong100", 100, [](int i) { return i == 37; }, 0, 400, 0, 1, 1, 3},
    {"TenBadEveryTenth", 100, [](int i) { return i % 10 == 0; }, 0, 422, 0, 1, 5, 7},
    {"ThirtyFourBadEveryThird", 100, [](int i) { return i % 3 == 0; }, 0, 400, 0, 1, 11, 16},
    {"TenBadAndNothingQueuedAfterThem", 100, [](int i) { return i % 10 == 0; }, 0, 422, 0, 0, 5,
     kStay},
    {"EveryItemRefused", 100, [](int) { return true; }, 0, 422, 0, 0, 0, kStay},
    {"EveryItemRefusedEachRefusedAloneBefore", 100, [](int) { return true; },
     telemetry::MAX_REFUSALS_ALONE - 1, 422, 0, 0, 0, kStay},
    {"TooLargeAboveASize", 100, [](int) { return false; }, 0, 413, 4000, 0, 2, 1},
    {"Bad150AheadOf10Good", 160, [](int i) { return i < 150; }, 0, 400, 0, 1, 2, 40},
    {"Bad400AheadOf10Good", 410, [](int i) { return i < 400; }, 0, 422, 0, 1, 2, kLeaving},
};

// One test per row: the longer rows run dozens of flushes of up to 32 requests each, and on
// a loaded machine the whole table came near one test's time limit.
class TelemetryFlushRefusals : public TelemetryFlushTest,
                               public testing::WithParamInterface<RefusalCase> {};

INSTANTIATE_TEST_SUITE_P(Rows, TelemetryFlushRefusals, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<RefusalCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_P(TelemetryFlushRefusals, RefusedItemsLeaveAfterTheirBoundAndGoodOnesGoWithinAFewFlushes) {
  const RefusalCase& c = GetParam();
  std::set<std::string> bad;
  std::map<std::string, int> queued_before;  // good items: the flush they were queued before
  int n = 0;
  auto enqueue = [&](int flush, bool is_bad) {
    auto queue = engine_->telemetry_queue.lock();
    const std::string id = (*queue)->enqueue_event(kUser, server_.base_url(), machine_id_,
                                                   time::system_now(), "sync_action", n++);
    (*queue)->events.back().refused_alone = c.refused_alone_before;
    if (is_bad) {
      bad.insert(id);
    } else {
      queued_before[id] = flush;
    }
  };
  for (int i = 0; i < c.queued; ++i) enqueue(1, c.bad(i));

  std::map<std::string, int> taken;  // id: the flush it was taken in
  std::map<std::string, int> refused_alone;
  std::map<std::string, int> alone_this_flush;
  int flush = 0;
  std::mutex answers;
  server_.set_responder(kTelemetry, [&](const test_support::RecordedRequest& request) {
    const json::Json body = json::Json::parse(request.body);
    std::lock_guard lock(answers);
    if (body["events"].size() == 1) {
      const std::string id = body["events"][0]["client_id"];
      EXPECT_EQ(++alone_this_flush[id], 1) << "sent alone twice in flush " << flush;
    }
    if (c.largest_body > 0 && request.body.size() > c.largest_body)
      return ScriptedReply::json(413, R"({"error":"request too large"})");
    json::Json accepted = json::Json::array();
    for (const auto& item : body["events"]) {
      const std::string id = item["client_id"];
      if (bad.contains(id)) {
        if (body["events"].size() == 1) ++refused_alone[id];
        return ScriptedReply::json(c.status, R"({"error":"invalid telemetry item"})");
      }
      accepted.push_back(id);
    }
    for (const auto& id : accepted) taken.emplace(id.get<std::string>(), flush);
    return ScriptedReply::json(200, json::Json{{"accepted_ids", accepted}}.dump());
  });

  const bool refusing_everything = static_cast<int>(bad.size()) == c.queued && c.arrivals == 0;
  const int flushes =
      c.bad_gone_within == kLeaving ? kLeavingRun : std::max(30, c.bad_gone_within + 5);
  int bad_done = -1;
  std::size_t sent = 0;
  std::size_t requests = server_.requests_to(kTelemetry).size();
  testing::internal::CaptureStderr();
  for (flush = 1; flush <= flushes; ++flush) {
    for (int i = 0; i < c.arrivals; ++i) enqueue(flush, false);
    {
      std::lock_guard lock(answers);
      alone_this_flush.clear();
    }
    engine_->flush_telemetry_queue();
    const std::size_t now = server_.requests_to(kTelemetry).size();
    sent = now - requests;
    requests = now;
    EXPECT_LE(sent, telemetry::MAX_REQUESTS_PER_UPLOAD) << "flush " << flush;
    if (refusing_everything) {
      EXPECT_EQ(sent, flush == 1 ? telemetry::REFUSED_REQUESTS_BEFORE_BACKING_OFF : 1U)
          << "flush " << flush;
    }
    const auto saved = telemetry::TelemetryQueue::load();
    // The queue keeps its order.
    for (std::size_t i = 1; i < saved.events.size(); ++i)
      EXPECT_LT(saved.events[i - 1].payload.get<int>(), saved.events[i].payload.get<int>());
    if (bad_done < 0 && std::ranges::none_of(saved.events, [&](const auto& event) {
          return bad.contains(event.client_id);
        }))
      bad_done = flush;
  }
  const std::string printed = testing::internal::GetCapturedStderr();
  const auto saved = telemetry::TelemetryQueue::load();
  std::lock_guard lock(answers);

  // Every good item taken within the bound of flushes, counted from the one it came before.
  int longest_wait = 0;
  for (const auto& [id, before] : queued_before) {
    const auto it = taken.find(id);
    if (it == taken.end()) {
      ADD_FAILURE() << "good item queued before flush " << before << " never taken";
      continue;
    }
    longest_wait = std::max(longest_wait, it->second - before + 1);
  }
  EXPECT_LE(longest_wait, c.good_within);
  if (c.bad_gone_within == kStay) {
    // Nothing counts against the items left: those refused alone before keep their count,
    // none of them dropped since the good items left.
    EXPECT_EQ(bad_done, -1);
    EXPECT_EQ(saved.events.size() + saved.dropped_items, bad.size());
    for (const auto& event : saved.events)
      EXPECT_LT(event.refused_alone, telemetry::MAX_REFUSALS_ALONE);
    // Backed off: one single item a flush.
    EXPECT_EQ(sent, 1U);
    EXPECT_TRUE(saved.refusal_search.backed_off);
    if (refusing_everything) {
      EXPECT_EQ(saved.dropped_items, 0U);
      EXPECT_EQ(printed, "");
      for (const auto& event : saved.events) EXPECT_EQ(event.refused_alone, c.refused_alone_before);
    }
    return;
  }
  if (c.bad_gone_within == kLeaving) {
    // Only bad items are left; every one that went was counted.
    EXPECT_GE(saved.dropped_items, kLeavingAtLeast);
    EXPECT_EQ(saved.events.size() + saved.dropped_items, bad.size());
    std::set<std::string> left;
    for (const auto& event : saved.events) {
      EXPECT_TRUE(bad.contains(event.client_id));
      left.insert(event.client_id);
    }
    for (const auto& id : bad) {
      if (left.contains(id)) continue;
      EXPECT_GE(refused_alone[id], int{telemetry::MAX_REFUSALS_ALONE});
    }
    return;
  }
  EXPECT_GE(bad_done, 0) << "bad items never all gone";
  EXPECT_LE(bad_done, c.bad_gone_within);
  EXPECT_EQ(saved.dropped_items, bad.size());
  // One line per dropped item, naming its kind.
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = printed.find("\"sync_action\" event", at)) != std::string::npos;
       ++at)
    ++lines;
  EXPECT_EQ(lines, bad.size());
  for (const auto& id : bad) EXPECT_GE(refused_alone[id], int{telemetry::MAX_REFUSALS_ALONE});
}

TEST_F(TelemetryFlushTest, NothingIsSentWithoutEligibleItemsOrWhileAPassRuns) {
  {
    auto queue = engine_->telemetry_queue.lock();
    (*queue)->enqueue_event("user-2", server_.base_url(), machine_id_, time::system_now(), "x", {});
  }
  telemetry::flush_telemetry_queue_inner(*engine_);
  {
    auto queue = engine_->telemetry_queue.lock();
    (*queue)->enqueue_event(kUser, server_.base_url(), machine_id_, time::system_now(), "x", {});
  }
  engine_->set_status(types::SyncStatusKind::Syncing);
  telemetry::flush_telemetry_queue_inner(*engine_);
  EXPECT_TRUE(server_.requests_to(kTelemetry).empty());
}

TEST_F(TelemetryFlushTest, AuditsQueueOnlyForASignedInUserAndNeverUpload) {
  types::SyncStatus failed(types::SyncStatusKind::Error);
  failed.message = "disk full";
  telemetry::record_sync_action_audit(*engine_, "sync_now", failed, "blocked",
                                      {"sync status is Error: disk full"});
  manager_->auth.clear();
  telemetry::record_sync_action_audit(*engine_, "pause", failed, "accepted", {});

  EXPECT_TRUE(server_.requests_to(kTelemetry).empty());
  const auto saved = telemetry::TelemetryQueue::load();
  ASSERT_EQ(saved.events.size(), 1U);
  EXPECT_EQ(saved.events[0].event_type, "sync_action");
  EXPECT_EQ(saved.events[0].machine_id, machine_id_);
  EXPECT_EQ(saved.events[0].payload.dump(),
            R"({"action":"sync_now","details":["sync status is Error: disk full"],)"
            R"("previous_status":"Error: disk full","result":"blocked"})");
}

TEST_F(TelemetryFlushTest, ATickRecordsASnapshotOnceAndUploadsIt) {
  server_.enqueue_reply(kTelemetry, ScriptedReply::json(200, R"({"accepted_ids":[]})"));
  telemetry::run_telemetry_tick(*engine_);
  auto posts = server_.requests_to(kTelemetry);
  ASSERT_EQ(posts.size(), 1U);
  const auto body = json::Json::parse(posts[0].body);
  ASSERT_EQ(body["system_config_snapshots"].size(), 1U);
  EXPECT_EQ(body["system_config_snapshots"][0]["machine_id"], machine_id_);

  // Unchanged machine: the second tick queues no new snapshot and resends the kept one.
  server_.enqueue_reply(kTelemetry, ScriptedReply::json(200, R"({"accepted_ids":[]})"));
  telemetry::run_telemetry_tick(*engine_);
  ASSERT_EQ(server_.requests_to(kTelemetry).size(), 2U);
  EXPECT_EQ(telemetry::TelemetryQueue::load().system_config_snapshots.size(), 1U);

  // A held run lock (a pass, a flush, an update hold) skips the tick.
  auto pass = engine_->run_lock.acquire();
  telemetry::run_telemetry_tick(*engine_);
  EXPECT_EQ(server_.requests_to(kTelemetry).size(), 2U);
}

TEST_F(TelemetryFlushTest, StoppingTheTickLoopCancelsTheUploadInFlight) {
  {
    auto queue = engine_->telemetry_queue.lock();
    (*queue)->enqueue_event(kUser, server_.base_url(), machine_id_, time::system_now(), "x", {});
  }
  server_.enqueue_reply(kTelemetry, ScriptedReply::stall());
  engine_->spawn_telemetry_tick();
  ASSERT_TRUE(server_.wait_for_requests(kTelemetry, 1, std::chrono::seconds(60)));

  const auto started = std::chrono::steady_clock::now();
  engine_->stop_telemetry_ticks();
  // Far below the upload's own 10-second limit: the request was cut off, not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(engine_->telemetry_tick_running.load());
  // Every item sent (the tick may have added resource events of this machine) counts one
  // failed upload.
  const auto saved = telemetry::TelemetryQueue::load();
  ASSERT_FALSE(saved.events.empty());
  for (const auto& event : saved.events) {
    EXPECT_EQ(event.retry_count, 1U) << event.event_type;
    ASSERT_TRUE(event.last_error.has_value());
    EXPECT_TRUE(event.last_error->starts_with("Network error uploading telemetry: "))
        << *event.last_error;
  }

  // A stopped loop takes no more requests and leaves the flag clear.
  engine_->spawn_telemetry_tick();
  EXPECT_FALSE(engine_->telemetry_tick_running.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(server_.requests_to(kTelemetry).size(), 1U);
}

TEST_F(TelemetryFlushTest, RecordingStartVouchesForTheMachineOnlyWhenOwnerAndDatabaseMatch) {
  auto pass = engine_->run_lock.acquire();  // the tick it starts stays out of the way
  EXPECT_TRUE(engine_->record_system_config_for_recording_start());
  {
    auto queue = engine_->telemetry_queue.lock();
    ASSERT_EQ((*queue)->system_config_snapshots.size(), 1U);
    EXPECT_EQ((*queue)->system_config_snapshots[0].snapshot.machine_id, machine_id_);
    EXPECT_FALSE((*queue)->system_config_snapshots[0].pending_database_fingerprint.has_value());
  }

  // Another user on the same machine: the state is not theirs yet, so the snapshot waits for
  // the database's machine id.
  manager_->auth.set("token-2", "user-2");
  EXPECT_TRUE(engine_->record_system_config_for_recording_start());
  {
    auto queue = engine_->telemetry_queue.lock();
    ASSERT_EQ((*queue)->system_config_snapshots.size(), 2U);
    const auto& waiting = (*queue)->system_config_snapshots[1];
    EXPECT_EQ(waiting.user_id, "user-2");
    EXPECT_EQ(waiting.snapshot.machine_id, "");
    EXPECT_EQ(waiting.pending_database_fingerprint, *db_reader::local_db_fingerprint());
  }
  EXPECT_EQ(telemetry::TelemetryQueue::load().system_config_snapshots.size(), 2U);

  manager_->auth.clear();
  EXPECT_FALSE(engine_->record_system_config_for_recording_start());
  EXPECT_EQ(telemetry::TelemetryQueue::load().system_config_snapshots.size(), 2U);
}

TEST_F(TelemetryFlushTest, RecordingStartAfterTheDatabaseWasReplacedDoesNotVouchForTheMachine) {
  auto pass = engine_->run_lock.acquire();  // the tick it starts stays out of the way
  const auto old_fingerprint = db_reader::local_db_fingerprint();
  ASSERT_TRUE(old_fingerprint);
  // The engine put a new database in place of the one the state was made with.
  const auto folder = home() / ".screenpipe";
  std::filesystem::rename(folder / "db.sqlite", folder / "db-before.sqlite");
  support::CaptureDb::create(home());
  const auto new_fingerprint = db_reader::local_db_fingerprint();
  ASSERT_TRUE(new_fingerprint);
  ASSERT_NE(*new_fingerprint, *old_fingerprint);

  EXPECT_TRUE(engine_->record_system_config_for_recording_start());
  auto queue = engine_->telemetry_queue.lock();
  ASSERT_EQ((*queue)->system_config_snapshots.size(), 1U);
  const auto& waiting = (*queue)->system_config_snapshots[0];
  EXPECT_EQ(waiting.snapshot.machine_id, "");
  EXPECT_EQ(waiting.pending_database_fingerprint, *new_fingerprint);
}

TEST_F(TelemetryFlushTest, ATickQueuesAResourceRiseForItsScopeAndSendsIt) {
  telemetry::ResourceSources sources;
  sources.cpu_usage = [] { return 91.5F; };
  sources.memory = [] { return platform::MemoryUse{}; };  // total unknown: not evaluated
  sources.recorder_volume = [] { return std::nullopt; };
  engine_->resource_monitor.set(std::make_unique<telemetry::ResourceMonitor>(sources));
  server_.enqueue_reply(kTelemetry, ScriptedReply::json(200, R"({"accepted_ids":[]})"));

  telemetry::run_telemetry_tick(*engine_);
  auto posts = server_.requests_to(kTelemetry);
  ASSERT_EQ(posts.size(), 1U);
  const auto body = json::Json::parse(posts[0].body);
  ASSERT_EQ(body["events"].size(), 1U);
  const auto& event = body["events"][0];
  EXPECT_EQ(event["event_type"], "resource_threshold");
  EXPECT_EQ(event["user_id"], kUser);
  EXPECT_EQ(event["machine_id"], machine_id_);
  EXPECT_EQ(event["payload"]["metric"], "cpu");
  EXPECT_EQ(event["payload"]["threshold_percent"], 80.0);
  // Kept, and saved, until the server accepts it.
  ASSERT_EQ(telemetry::TelemetryQueue::load().events.size(), 1U);
}

TEST_F(TelemetryFlushTest, TheCurrentOwnersSnapshotIsRecordedAndFlushedOnlyWithTheRunLockFree) {
  server_.enqueue_reply(kTelemetry, ScriptedReply::json(200, R"({"accepted_ids":[]})"));
  {
    auto pass = engine_->run_lock.acquire();
    EXPECT_TRUE(engine_->record_system_config_for_current_owner());
    engine_->flush_telemetry_queue();  // a pass holds the lock: skipped
  }
  EXPECT_TRUE(server_.requests_to(kTelemetry).empty());
  engine_->flush_telemetry_queue();
  auto posts = server_.requests_to(kTelemetry);
  ASSERT_EQ(posts.size(), 1U);
  EXPECT_EQ(json::Json::parse(posts[0].body)["system_config_snapshots"].size(), 1U);

  manager_->auth.clear();
  EXPECT_FALSE(engine_->record_system_config_for_current_owner());
}

class ScriptedDisplays final : public platform::DisplaySource {
 public:
  Result<platform::MonitorList> monitors() override {
    platform::MonitorList list;
    platform::Monitor monitor;
    monitor.name = "Built-in";
    monitor.width = 2560;
    monitor.height = 1600;
    monitor.scale_factor = 2.0;
    list.monitors = {monitor};
    list.primary = monitor;
    return list;
  }
};

TEST_F(TelemetryFlushTest, SnapshotsListTheShellsDisplaysOnceTheEngineHasTheApplication) {
  telemetry::set_display_source(std::make_shared<ScriptedDisplays>());
  telemetry::record_system_config_snapshot(*engine_, std::nullopt, kUser, server_.base_url(),
                                           machine_id_);
  engine_->app_handle.set(std::nullopt);
  telemetry::record_system_config_snapshot(*engine_, std::nullopt, "user-2", server_.base_url(),
                                           machine_id_);
  telemetry::set_display_source(nullptr);

  const auto saved = telemetry::TelemetryQueue::load();
  ASSERT_EQ(saved.system_config_snapshots.size(), 2U);
  const auto& displays = saved.system_config_snapshots[0].snapshot.connected_displays;
  ASSERT_EQ(displays.size(), 1U);
  EXPECT_EQ(displays[0].name, "Built-in");
  EXPECT_TRUE(displays[0].is_primary);
  EXPECT_EQ(displays[0].physical_width, 2560U);
  EXPECT_TRUE(saved.system_config_snapshots[1].snapshot.connected_displays.empty())
      << "no application handle yet";
}

}  // namespace
}  // namespace framewell::sync
