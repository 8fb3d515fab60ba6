/*
 * Turns readings of processor load, memory and the capture disk into event drafts. The monitor
 * reads its sources in turn, makes a percentage of byte counts and asks the tracker, whose state
 * per metric decides whether a draft is built. That state is changed without a lock, so calls on
 * one monitor must not overlap. The caller passes the time in, which lets a test script it.
 */
#include "sync/telemetry/resources.h"

#include <memory>

#include "sync/telemetry/collect.h"

namespace framewell::sync::telemetry {

bool ResourceThresholdTracker::evaluate(const std::string& metric, time::SystemTime now,
                                        double value) {
  // The first sample of a metric creates its entry as "below", so a first value of 85 is already a
  // rise.
  MetricState& state = metrics_[metric];
  const bool at_or_above = value >= RESOURCE_THRESHOLD_PERCENT;  // false for NaN
  if (!at_or_above || state.above) {
    state.above = at_or_above;
    return false;
  }
  // Set before the quiet-period check: otherwise a metric that rose at 180 s and stayed at 90 %
  // would fire once the period ended, without a new rise.
  state.above = true;
  // A clock set back gives a negative age, which is inside the quiet period.
  if (state.last_event && now - *state.last_event < RESOURCE_EVENT_QUIET_PERIOD) return false;
  // A swallowed rise does not get here, so it does not extend the period. After an event at 0 s
  // and a swallowed rise at 180 s, a new rise at 900 s fires.
  state.last_event = now;
  return true;
}

TelemetryEventDraft resource_threshold_event(const std::string& metric, json::Json details,
                                             double value_percent) {
  return {"resource_threshold", json::Json{{"metric", metric},
                                           {"value_percent", value_percent},
                                           {"threshold_percent", RESOURCE_THRESHOLD_PERCENT},
                                           {"details", std::move(details)}}};
}

json::Json sync_action_event_payload(const std::string& action, const std::string& previous_status,
                                     const std::string& result, std::vector<std::string> details) {
  return json::Json{{"action", action},
                    {"previous_status", previous_status},
                    {"result", result},
                    {"details", std::move(details)}};
}

ResourceSources machine_resource_sources() {
  // One handle for the monitor's life: each refresh measures the load since the last one.
  std::shared_ptr<platform::SystemInfo> info = platform::make_system_info();
  // The lambda shares ownership of the handle, so it lives as long as some copy of these sources
  // does.
  return {[info] { return info->refresh_cpu_usage(); }, [] { return platform::read_memory_use(); },
          [] { return recorder_volume(); }};
}

ResourceMonitor::ResourceMonitor(ResourceSources sources) : sources_(std::move(sources)) {}

std::vector<TelemetryEventDraft> ResourceMonitor::sample_threshold_events(time::SystemTime now) {
  std::vector<TelemetryEventDraft> drafts;
  const double cpu = static_cast<double>(sources_.cpu_usage());
  if (tracker_.evaluate("cpu", now, cpu)) {
    drafts.push_back(resource_threshold_event("cpu", json::Json{{"cpu_usage_percent", cpu}}, cpu));
  }
  const platform::MemoryUse memory = sources_.memory();
  if (memory.total_bytes != 0) {
    // Converted to double before the multiplication, so a large byte count times 100 cannot
    // overflow 64 bits; 850 of 1000 bytes gives 85.0.
    const double percent =
        static_cast<double>(memory.used_bytes) * 100.0 / static_cast<double>(memory.total_bytes);
    if (tracker_.evaluate("memory", now, percent)) {
      drafts.push_back(
          resource_threshold_event("memory",
                                   json::Json{{"total_memory_bytes", memory.total_bytes},
                                              {"used_memory_bytes", memory.used_bytes}},
                                   percent));
    }
  }
  if (auto volume = sources_.recorder_volume(); volume && volume->first != 0) {
    const auto [total, available] = *volume;
    // The subtraction is unsigned: 100 total less 150 available would wrap to a huge number
    // instead of 0.
    const std::uint64_t used = available > total ? 0 : total - available;
    const double percent = static_cast<double>(used) * 100.0 / static_cast<double>(total);
    if (tracker_.evaluate("recorder_storage", now, percent)) {
      drafts.push_back(resource_threshold_event(
          "recorder_storage",
          json::Json{{"free_bytes", available}, {"total_bytes", total}, {"used_bytes", used}},
          percent));
    }
  }
  return drafts;
}

}  // namespace framewell::sync::telemetry
