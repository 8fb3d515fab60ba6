/*
 * Turns the window system's monitor list into the sorted display list of a snapshot. A
 * process-wide source, guarded by a mutex, supplies the monitors. collect_connected_displays takes
 * its own reference to that source and passes the answer to connected_displays, which marks the
 * primary monitor and sorts without using any shared state.
 */
#include "sync/telemetry/displays.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <mutex>
#include <utility>

namespace framewell::sync::telemetry {

namespace {

std::mutex source_mutex;
std::shared_ptr<platform::DisplaySource> registered_source;  // guarded by source_mutex

// Comparing bits instead of values means that 0.0 and -0.0 differ, while a NaN equals a NaN with
// the same bits.
bool same_monitor(const platform::Monitor& a, const platform::Monitor& b) {
  // The work area is not compared; the scale factor is, bit for bit.
  return a.name == b.name && a.x == b.x && a.y == b.y && a.width == b.width &&
         a.height == b.height &&
         std::bit_cast<std::uint64_t>(a.scale_factor) ==
             std::bit_cast<std::uint64_t>(b.scale_factor);
}

ConnectedDisplayData display_of(const platform::Monitor& monitor, bool is_primary) {
  ConnectedDisplayData display;
  display.name = monitor.name;
  display.is_primary = is_primary;
  display.physical_x = monitor.x;
  display.physical_y = monitor.y;
  display.physical_width = monitor.width;
  display.physical_height = monitor.height;
  display.scale_factor = monitor.scale_factor;
  display.work_area_x = monitor.work_area_x;
  display.work_area_y = monitor.work_area_y;
  display.work_area_width = monitor.work_area_width;
  display.work_area_height = monitor.work_area_height;
  return display;
}

// std::optional orders an absent name before any present one, and std::string compares
// bytes as unsigned values, a prefix first.
bool display_order(const ConnectedDisplayData& a, const ConnectedDisplayData& b) {
  // Different flags decide at once, so position and name only order displays with the same flag.
  if (a.is_primary != b.is_primary) return a.is_primary;
  if (a.physical_x != b.physical_x) return a.physical_x < b.physical_x;
  if (a.physical_y != b.physical_y) return a.physical_y < b.physical_y;
  return a.name < b.name;
}

}  // namespace

void set_display_source(std::shared_ptr<platform::DisplaySource> source) {
  std::lock_guard lock(source_mutex);
  // If this releases the last reference, the old source is destroyed while the lock is held, so
  // its destructor must not call back into these functions.
  registered_source = std::move(source);
}

std::vector<ConnectedDisplayData> connected_displays(
    const Result<platform::MonitorList>& reported) {
  std::vector<ConnectedDisplayData> displays;
  if (!reported) return displays;
  displays.reserve(reported->monitors.size());
  for (const auto& monitor : reported->monitors) {
    // Without a reported primary no display is marked. Monitors that are equal in every compared
    // field would all be marked.
    const bool is_primary = reported->primary && same_monitor(*reported->primary, monitor);
    displays.push_back(display_of(monitor, is_primary));
  }
  std::stable_sort(displays.begin(), displays.end(), display_order);
  return displays;
}

std::vector<ConnectedDisplayData> collect_connected_displays() {
  std::shared_ptr<platform::DisplaySource> source;
  {
    std::lock_guard lock(source_mutex);
    // The copied pointer keeps the source alive after the lock is released, even if another thread
    // replaces it. The monitors are then queried without the lock, so a slow answer does not block
    // registration.
    source = registered_source;
  }
  if (!source) return {};
  return connected_displays(source->monitors());
}

}  // namespace framewell::sync::telemetry
