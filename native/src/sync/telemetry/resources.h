// Resource warnings and sync-action audits as telemetry events.
//
// The monitor samples processor load, memory use and the fill level of the disk that holds
// the capture folder at every telemetry tick, and reports a metric only when it rises to
// 80 % or more, at most once per metric in 15 minutes, so a machine that stays busy does not
// fill the queue. The tracker lives in memory only: after a restart every metric starts
// again from "below".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text/json.h"
#include "base/time/time.h"
#include "platform/machine_facts.h"
#include "platform/system_info.h"

namespace framewell::sync::telemetry {

inline constexpr double RESOURCE_THRESHOLD_PERCENT = 80.0;
inline constexpr std::chrono::seconds RESOURCE_EVENT_QUIET_PERIOD{900};

// An event before it is queued.
struct TelemetryEventDraft {
  std::string event_type;
  json::Json payload;
};

class ResourceThresholdTracker {
 public:
  // True when `value` is a rise from below to the threshold or above and the metric's last
  // event is at least the quiet period old. A swallowed rise still counts as "above", so the
  // metric must fall and rise again before it can fire. Not a number counts as below.
  bool evaluate(const std::string& metric, time::SystemTime now, double value);

 private:
  struct MetricState {
    bool above = false;
    std::optional<time::SystemTime> last_event;
  };
  std::map<std::string, MetricState> metrics_;
};

TelemetryEventDraft resource_threshold_event(const std::string& metric, json::Json details,
                                             double value_percent);
json::Json sync_action_event_payload(const std::string& action, const std::string& previous_status,
                                     const std::string& result, std::vector<std::string> details);

// What the monitor reads; the machine's own by default, scripted in tests.
struct ResourceSources {
  std::function<float()> cpu_usage;
  std::function<platform::MemoryUse()> memory;
  // (total, available) bytes of the capture folder's disk.
  std::function<std::optional<std::pair<std::uint64_t, std::uint64_t>>()> recorder_volume;
};

ResourceSources machine_resource_sources();

class ResourceMonitor {
 public:
  explicit ResourceMonitor(ResourceSources sources = machine_resource_sources());

  // Zero to three drafts, in the order cpu, memory, recorder_storage. A metric whose figures
  // cannot be had (memory total 0, no disk, disk total 0) is not evaluated.
  std::vector<TelemetryEventDraft> sample_threshold_events(time::SystemTime now);

 private:
  ResourceSources sources_;
  ResourceThresholdTracker tracker_;
};

}  // namespace framewell::sync::telemetry
