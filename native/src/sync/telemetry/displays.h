// The displays of a configuration snapshot. Telemetry sits below the shell, so the shell's
// monitor list reaches it through a source that the application registers once the shell
// exists; without one (no display, tests) the list is empty.
#pragma once

#include <memory>
#include <vector>

#include "base/result.h"
#include "platform/displays.h"
#include "sync/telemetry/snapshot.h"

namespace framewell::sync::telemetry {

// Registers (or, with null, forgets) the monitor source of the running program. Any thread.
void set_display_source(std::shared_ptr<platform::DisplaySource> source);

// The reported monitors as snapshot displays: primary first, then by position (x, then y),
// then by name (none first, names byte by byte), otherwise in the window system's order.
// A monitor is primary when it equals the reported primary in name, position, size and
// scale factor (bit for bit). A failed report gives no displays.
std::vector<ConnectedDisplayData> connected_displays(const Result<platform::MonitorList>& reported);

// The displays of the registered source, or none without one.
std::vector<ConnectedDisplayData> collect_connected_displays();

}  // namespace framewell::sync::telemetry
