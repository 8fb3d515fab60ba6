// The monitors of the desktop as the window system reports them. Only the GTK shell can ask
// (platform/shell); the rest of the agent sees the answer through `DisplaySource`, and a
// program without a display has no source at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace framewell::platform {

// One monitor, in physical pixels (logical pixels times the scale factor).
struct Monitor {
  // The window system's name for it (the model); none when it reports none.
  std::optional<std::string> name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale_factor = 1.0;
  // The part that windows may use (without panels and docks).
  std::int32_t work_area_x = 0;
  std::int32_t work_area_y = 0;
  std::uint32_t work_area_width = 0;
  std::uint32_t work_area_height = 0;

  bool operator==(const Monitor&) const = default;
};

struct MonitorList {
  // None when the window system names no primary monitor or could not say which.
  std::optional<Monitor> primary;
  // In the window system's order.
  std::vector<Monitor> monitors;
};

class DisplaySource {
 public:
  virtual ~DisplaySource() = default;
  // Any thread. Fails when the window system cannot be asked (no display, shell gone).
  virtual Result<MonitorList> monitors() = 0;
};

}  // namespace framewell::platform
