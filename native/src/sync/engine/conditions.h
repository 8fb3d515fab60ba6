// Whether the machine is fit for a sync pass right now. A mobile or metered connection
// and a high system-wide CPU load block a run; scheduled runs also wait until the machine
// has looked fit on two samples in a row, so a pass does not start on a momentary lull.
// Manual runs need only the current sample.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time/clock.h"
#include "platform/system_info.h"

namespace framewell::sync::conditions {

inline constexpr float SYNC_CPU_LIMIT_PERCENT = 90.0F;
inline constexpr std::uint8_t SCHEDULED_STABLE_SAMPLES = 2;
inline constexpr std::uint8_t MANUAL_STABLE_SAMPLES = 1;
inline constexpr std::array<std::string_view, 10> METERED_INTERFACE_MARKERS = {
    "cellular", "mobile", "wwan", "wwp", "pdp_ip", "rmnet", "ccmni", "ipheth", "iphone", "usbmodem",
};

struct SyncConditionSample {
  float cpu_usage = 0.0F;
  bool metered = false;
};

struct SyncConditionDecision {
  std::vector<std::string> blockers;
  bool allowed = false;
  std::uint8_t stable_samples = 0;

  friend bool operator==(const SyncConditionDecision&, const SyncConditionDecision&) = default;
};

// Only the name is looked at: trimmed, ASCII letters lower-cased, then searched for any
// marker as a plain substring.
bool is_metered_interface_name(std::string_view name);

// A test setting, read when the monitor is built: the CPU usage in percent (a number above 0)
// at or above which runs wait, in place of SYNC_CPU_LIMIT_PERCENT; above 100 the load never
// blocks. End-to-end runs on a busy build machine set it so the machine's other work does
// not hold sync back. Unset, or anything else, keeps the limit.
inline constexpr std::string_view SYNC_CPU_LIMIT_VARIABLE = "VELTO_SYNC_CPU_LIMIT_PERCENT";

// The CPU limit `value` (the variable's text, or null) names.
float cpu_limit_percent(const char* value);

// The verdict for one sample, given how many fit samples came just before it and how many
// a run needs. Blockers come metered first, then CPU; a blocked sample restarts the count.
SyncConditionDecision evaluate_sync_conditions(const SyncConditionSample& sample,
                                               std::uint8_t stable_samples,
                                               std::uint8_t required_samples,
                                               float cpu_limit = SYNC_CPU_LIMIT_PERCENT);

// The engine's one sampler, kept for the life of the process. Not thread-safe on its own:
// the engine keeps it in a locked cell, so two checks never sample at once.
class SyncConditionMonitor {
 public:
  // Refreshes the CPU figure once right away, so the first sample measures the load since
  // the monitor was built.
  explicit SyncConditionMonitor(std::unique_ptr<platform::SystemInfo> system,
                                base::Clock& clock = base::real_clock());

  // Fresh CPU usage and metered flag; every sample of either kind refreshes the CPU figure.
  SyncConditionSample current_sample();
  // For a scheduled run: the first one after start-up only collects; later ones need
  // SCHEDULED_STABLE_SAMPLES fit samples in a row.
  SyncConditionDecision sample();
  // For a manual run: the current sample alone decides; the scheduled count is untouched.
  SyncConditionDecision sample_for_manual_run();

  std::optional<base::Clock::TimePoint> last_sample_at() const { return last_sample_at_; }
  std::uint8_t stable_samples() const { return stable_samples_; }
  platform::SystemInfo& system() { return *system_; }

 private:
  std::unique_ptr<platform::SystemInfo> system_;
  base::Clock& clock_;
  std::optional<base::Clock::TimePoint> last_sample_at_;
  std::uint8_t stable_samples_ = 0;
  float cpu_limit_ = SYNC_CPU_LIMIT_PERCENT;
};

}  // namespace framewell::sync::conditions
