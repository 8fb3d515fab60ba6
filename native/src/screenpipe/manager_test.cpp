#include "screenpipe/manager.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "screenpipe/process/process.h"
#include "support/captured_logs.h"
#include "support/recording_event_sink.h"

namespace framewell::screenpipe {
namespace {

using Kind = Status::Kind;

TEST(ScreenpipeStatusForms, JsonAndDebugForms) {
  struct Case {
    Status status;
    const char* json;
    const char* debug;
  };
  const Case cases[] = {
      {Status::stopped(), R"("Stopped")", "Stopped"},
      {{Kind::Preparing, {}}, R"("Preparing")", "Preparing"},
      {Status::starting(), R"("Starting")", "Starting"},
      {Status::running(), R"("Running")", "Running"},
      {Status::stopping(), R"("Stopping")", "Stopping"},
      {Status::error("Recording start was cancelled"),
       R"({"Error":"Recording start was cancelled"})", R"(Error("Recording start was cancelled"))"},
      {Status::error("say \"no\"\n"), R"({"Error":"say \"no\"\n"})", R"(Error("say \"no\"\n"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(json::dump_compact(to_json_value(c.status)), c.json);
    EXPECT_EQ(debug_form(c.status), c.debug);
  }
}

TEST(ScreenpipeManagerState, StartsStoppedWithAFreshKey) {
  auto first = Manager::with_runtime({}, false);
  auto second = Manager::with_runtime({}, false);
  EXPECT_EQ(first->get_status(), Status::stopped());
  EXPECT_EQ(first->current_recording_session_id(), std::nullopt);
  EXPECT_FALSE(first->desired_running.load());
  EXPECT_FALSE(first->hd_capture_started.load());
  EXPECT_FALSE(first->update_in_progress.load());
  EXPECT_FALSE(first->low_disk_warning.get());
  EXPECT_EQ(first->restart_attempt.load(), 0u);
  EXPECT_EQ(first->get_health_detail(), std::nullopt);
  EXPECT_EQ(first->local_api_key().size(), 42u);
  EXPECT_TRUE(first->local_api_key().starts_with("velto-"));
  EXPECT_NE(first->local_api_key(), second->local_api_key());
}

TEST(ScreenpipeManagerState, SetStatusEmitsEveryTimeAndLogsOnlyChanges) {
  support::CapturedLogs logs;
  auto sink = std::make_shared<support::RecordingEventSink>();
  AppHandle app{sink};
  auto manager = Manager::with_runtime({}, false);

  manager->set_status(app, Status::stopped());
  manager->set_status(app, Status::error("one"));
  manager->set_status(app, Status::error("two"));
  manager->set_status(app, Status::error("two"));

  const auto events = sink->events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name, "screenpipe-status");
  EXPECT_EQ(events[0].payload, json::Json("Stopped"));
  EXPECT_EQ(events[3].payload, (json::Json{{"Error", "two"}}));
  std::vector<std::string> lines;
  for (const auto& record : logs.records()) {
    if (record.target == MANAGER_LOG_TARGET) lines.push_back(record.message);
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{R"(Screenpipe status: Stopped -> Error("one"))",
                                      R"(Screenpipe status: Error("one") -> Error("two"))"}));
  EXPECT_EQ(manager->get_status(), Status::error("two"));
}

TEST(ScreenpipeManagerState, ClearingASessionEmptiesBothCells) {
  auto manager = Manager::with_runtime({}, false);
  manager->clear_recording_session();
  manager->recording_session_id.set("2f1c1b4e-3a55-4d3c-9e2b-6c1f0e9d8a7b");
  manager->recording_session_timing.set(RecordingSessionTiming{std::nullopt, 1, 2});
  manager->clear_recording_session();
  EXPECT_EQ(manager->current_recording_session_id(), std::nullopt);
  EXPECT_EQ(manager->recording_session_timing.get(), std::nullopt);
}

TEST(LaunchLock, WaitersAreServedInArrivalOrder) {
  auto held = process::acquire_launch_guard();
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 3; ++i) {
    // Each waiter queues before the next one starts.
    waiters.emplace_back([&, i] {
      auto guard = process::acquire_launch_guard();
      std::lock_guard lock(order_mutex);
      order.push_back(i);
    });
    while (process::LAUNCH_LOCK.waiting() < static_cast<std::size_t>(i + 1)) {
      std::this_thread::yield();
    }
  }
  {
    std::lock_guard lock(order_mutex);
    EXPECT_TRUE(order.empty()) << "nobody gets the lock while it is held";
  }
  held.release();
  waiters.clear();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace framewell::screenpipe
