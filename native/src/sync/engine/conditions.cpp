#include "sync/engine/conditions.h"

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/text/strings.h"

namespace framewell::sync::conditions {

namespace {

constexpr std::string_view COLLECTING_BLOCKER = "collecting sync condition sample";
constexpr std::string_view METERED_BLOCKER = "mobile or metered connection";

// Whole percent, ties to the even neighbour (the default rounding mode), as the page shows it.
std::string whole_percent(float value) {
  return fmt::format("{:.0f}", std::nearbyint(static_cast<double>(value)));
}

}  // namespace

bool is_metered_interface_name(std::string_view name) {
  const std::string normalised = strings::to_ascii_lower(strings::trim(name));
  for (std::string_view marker : METERED_INTERFACE_MARKERS) {
    if (normalised.find(marker) != std::string::npos) return true;
  }
  return false;
}

float cpu_limit_percent(const char* value) {
  if (value == nullptr || *value == '\0') return SYNC_CPU_LIMIT_PERCENT;
  const std::optional<float> limit = strings::parse_decimal_float(value);
  if (!limit || !std::isfinite(*limit) || *limit <= 0.0F) return SYNC_CPU_LIMIT_PERCENT;
  return *limit;
}

SyncConditionDecision evaluate_sync_conditions(const SyncConditionSample& sample,
                                               std::uint8_t stable_samples,
                                               std::uint8_t required_samples, float cpu_limit) {
  SyncConditionDecision decision;
  if (sample.metered) decision.blockers.emplace_back(METERED_BLOCKER);
  // A usage that is not a number compares false and never blocks.
  if (sample.cpu_usage >= cpu_limit) {
    decision.blockers.push_back(fmt::format("CPU {}% above {}%", whole_percent(sample.cpu_usage),
                                            whole_percent(cpu_limit)));
  }
  if (!decision.blockers.empty()) return decision;

  const std::uint8_t next = stable_samples == UINT8_MAX ? UINT8_MAX : stable_samples + 1;
  decision.stable_samples = next;
  if (next < required_samples) {
    decision.blockers.push_back(
        fmt::format("waiting for {} stable low-load samples", required_samples));
    return decision;
  }
  decision.allowed = true;
  return decision;
}

SyncConditionMonitor::SyncConditionMonitor(std::unique_ptr<platform::SystemInfo> system,
                                           base::Clock& clock)
    : system_(std::move(system)),
      clock_(clock),
      cpu_limit_(cpu_limit_percent(std::getenv(std::string(SYNC_CPU_LIMIT_VARIABLE).c_str()))) {
  system_->refresh_cpu_usage();
}

SyncConditionSample SyncConditionMonitor::current_sample() {
  SyncConditionSample sample;
  sample.cpu_usage = system_->refresh_cpu_usage();
  for (const auto& name : system_->network_interface_names()) {
    if (is_metered_interface_name(name)) {
      sample.metered = true;
      break;
    }
  }
  return sample;
}

SyncConditionDecision SyncConditionMonitor::sample() {
  const auto now = clock_.now();
  const SyncConditionSample current = current_sample();
  const bool first = !last_sample_at_.has_value();
  last_sample_at_ = now;
  if (first) {
    stable_samples_ = 0;
    return {{std::string(COLLECTING_BLOCKER)}, false, 0};
  }
  auto decision =
      evaluate_sync_conditions(current, stable_samples_, SCHEDULED_STABLE_SAMPLES, cpu_limit_);
  stable_samples_ = decision.stable_samples;
  return decision;
}

SyncConditionDecision SyncConditionMonitor::sample_for_manual_run() {
  return evaluate_sync_conditions(current_sample(), 0, MANUAL_STABLE_SAMPLES, cpu_limit_);
}

}  // namespace framewell::sync::conditions
