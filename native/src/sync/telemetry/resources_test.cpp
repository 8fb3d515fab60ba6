#include "sync/telemetry/resources.h"

#include <cmath>
#include <deque>
#include <limits>

#include <gtest/gtest.h>

namespace framewell::sync::telemetry {
namespace {

using std::chrono::seconds;

time::SystemTime at(int second) {
  return time::SystemTime(seconds(1'000'000 + second));
}

TEST(ResourceThresholdTracker, OnlyARiseFiresAndAtMostOncePerQuietPeriod) {
  struct Step {
    int second;
    double value;
    bool fires;
  };
  const Step steps[] = {
      {0, 85.0, true},      // first sample above
      {60, 85.0, false},    // still above: no second event
      {120, 50.0, false},   // falls
      {180, 90.0, false},   // rises inside the quiet period: swallowed
      {1000, 90.0, false},  // stays above after the period: the swallowed rise counted
      {1100, 79.99, false},
      {1200, 80.0, true},  // exactly the threshold counts, period over
      {1300, std::numeric_limits<double>::quiet_NaN(), false},  // NaN counts as below
      {1400, 95.0, false},  // rose again, but inside the period of the event at 1200
  };
  ResourceThresholdTracker tracker;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.second);
    EXPECT_EQ(tracker.evaluate("cpu", at(step.second), step.value), step.fires);
  }
  // Metrics are independent.
  EXPECT_TRUE(tracker.evaluate("memory", at(1400), 80.0));
}

TEST(ResourceThresholdTracker, AClockSetBackStaysInsideTheQuietPeriod) {
  ResourceThresholdTracker tracker;
  EXPECT_TRUE(tracker.evaluate("cpu", at(5000), 90.0));
  EXPECT_FALSE(tracker.evaluate("cpu", at(0), 10.0));
  EXPECT_FALSE(tracker.evaluate("cpu", at(10), 90.0));
}

TEST(ResourceEventPayloads, KeysAndValuesAsQueued) {
  const float cpu = 85.3f;
  TelemetryEventDraft draft = resource_threshold_event(
      "cpu", json::Json{{"cpu_usage_percent", static_cast<double>(cpu)}}, cpu);
  EXPECT_EQ(draft.event_type, "resource_threshold");
  EXPECT_EQ(draft.payload.dump(),
            R"({"details":{"cpu_usage_percent":85.30000305175781},"metric":"cpu",)"
            R"("threshold_percent":80.0,"value_percent":85.30000305175781})");
  EXPECT_EQ(sync_action_event_payload("pause", "Error: disk full", "blocked", {"offline"}).dump(),
            R"({"action":"pause","details":["offline"],"previous_status":"Error: disk full",)"
            R"("result":"blocked"})");
}

struct Scripted {
  std::deque<float> cpu;
  platform::MemoryUse memory;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> volume;
  int volume_reads = 0;

  ResourceSources sources() {
    return {[this] {
              float value = cpu.front();
              cpu.pop_front();
              return value;
            },
            [this] { return memory; },
            [this] {
              ++volume_reads;
              return volume;
            }};
  }
};

TEST(ResourceMonitor, DraftsInMetricOrderWithByteCountDetails) {
  Scripted machine{{90.0f}, {1000, 850}, std::pair<std::uint64_t, std::uint64_t>{200, 20}};
  ResourceMonitor monitor(machine.sources());
  auto drafts = monitor.sample_threshold_events(at(0));
  ASSERT_EQ(drafts.size(), 3u);
  EXPECT_EQ(drafts[0].payload["metric"], "cpu");
  EXPECT_EQ(drafts[1].payload.dump(),
            R"({"details":{"total_memory_bytes":1000,"used_memory_bytes":850},"metric":"memory",)"
            R"("threshold_percent":80.0,"value_percent":85.0})");
  EXPECT_EQ(drafts[2].payload.dump(),
            R"({"details":{"free_bytes":20,"total_bytes":200,"used_bytes":180},)"
            R"("metric":"recorder_storage","threshold_percent":80.0,"value_percent":90.0})");
}

TEST(ResourceMonitor, MetricsWithoutFiguresAreNotEvaluated) {
  // Memory total 0 and no disk: neither is evaluated, so neither remembers "above".
  Scripted machine{{10.0f, 10.0f, 10.0f}, {0, 0}, std::nullopt};
  ResourceMonitor monitor(machine.sources());
  EXPECT_TRUE(monitor.sample_threshold_events(at(0)).empty());
  // A disk whose available space exceeds its total is 0 % used.
  machine.volume = std::pair<std::uint64_t, std::uint64_t>{100, 150};
  EXPECT_TRUE(monitor.sample_threshold_events(at(1)).empty());
  // A disk total of 0 is not evaluated either.
  machine.volume = std::pair<std::uint64_t, std::uint64_t>{0, 0};
  machine.memory = {100, 95};
  auto drafts = monitor.sample_threshold_events(at(2));
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0].payload["metric"], "memory");
  EXPECT_EQ(machine.volume_reads, 3);
}

}  // namespace
}  // namespace framewell::sync::telemetry
