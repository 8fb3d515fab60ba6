// The first step of start-up: crash reporting, set up before anything else runs so that a
// failure later in start-up is reported.
#pragma once

namespace framewell::app {

// Reads the crash-report settings and starts the client when they turn it on. Never fails:
// a bad setting is reported on standard error and leaves crash reporting off.
void start_crash_reporting();

}  // namespace framewell::app
